// The prefix index against hand-picked lists and against the plain scan of the list it replaces.

#include "screening/PrefixIndex.h"
#include "screening/Screening.h"

#include <QRandomGenerator>
#include <QTest>

#include <array>

namespace {
// Entries and texts are given as one text with "|" between the parts.
QList<QByteArray> Parts(const QByteArray &text)
{
    // "|spam" splits into an empty entry and "spam", which is how the rows write an empty entry
    // beside others.
    return text.split('|');
}

// Bytes of the random entries and texts: few enough that prefixes collide often, with both cases
// of a letter, bytes above 0x7F that must not be folded, and a zero byte.
constexpr std::array<char, 10> RandomAlphabet = {'a', 'A', 'z', 'Z', '_', ' ', '\xe9', '\xc9', 'b', '\0'};
// A fixed seed makes every run build the same lists and texts, so a failure can be reproduced.
constexpr quint32 RandomSeed = 20240517;
// 300 lists of 25 texts each give 7500 comparisons.
constexpr int RandomLists = 300;
constexpr int TextsPerList = 25;
// Lists have from 0 to 40 entries, so empty lists occur too.
constexpr int MaxEntries = 40;
// Entries and texts are a beginning of one of a few stems per list and a short random tail, so
// that many share more than their first eight bytes.
constexpr int StemsPerList = 3;
// Stems can be longer than eight bytes, so entries and texts built from one stem often share more
// than their first eight bytes.
constexpr int MaxStemLength = 14;
constexpr int MaxTailLength = 4;

// The length is drawn from 0 to maxLength inclusive, so an empty text is possible.
QByteArray RandomText(QRandomGenerator &random, int maxLength)
{
    QByteArray text;
    const int length = random.bounded(maxLength + 1);
    for (int i = 0; i < length; ++i)
        text += RandomAlphabet[random.bounded(int(RandomAlphabet.size()))];
    return text;
}

// The result is a prefix of one stem, of any length from zero to the stem's whole length, plus a
// random tail of up to four bytes. For example, stem "abZ_", left(2) and tail "z" give "abz".
QByteArray StemmedText(QRandomGenerator &random, const QList<QByteArray> &stems)
{
    const QByteArray &stem = stems[random.bounded(int(stems.size()))];
    return stem.left(random.bounded(int(stem.size()) + 1)) + RandomText(random, MaxTailLength);
}

} // namespace

class TestPrefixIndex : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void matchesBeginningOf_data();
    void matchesBeginningOf();
    void emptyIndexMatchesNothing();
    void copyAnswersLikeOriginal();
    void agreesWithPlainScan();
};

void TestPrefixIndex::matchesBeginningOf_data()
{
    QTest::addColumn<QList<QByteArray>>("entries");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("expected");

    const QList<QByteArray> none;
    QTest::newRow("empty list matches nothing") << none << QByteArray("anything") << false;
    // An empty entry never matches anything, not even an empty text.
    QTest::newRow("empty entry matches nothing") << QList<QByteArray>{""} << QByteArray("text") << false;
    QTest::newRow("empty entry does not match an empty text")
        << QList<QByteArray>{""} << QByteArray() << false;
    QTest::newRow("empty entry beside others is ignored") << Parts("|spam") << QByteArray("ham") << false;
    QTest::newRow("non-empty entry never matches an empty text") << Parts("a|b") << QByteArray() << false;
    QTest::newRow("entry equal to the text") << Parts("hello") << QByteArray("hello") << true;
    QTest::newRow("entry longer than the text") << Parts("hello!") << QByteArray("hello") << false;
    QTest::newRow("text shorter than every entry") << Parts("abc|abd|xyz") << QByteArray("ab") << false;
    QTest::newRow("entry must stand at the beginning") << Parts("spam") << QByteArray("a.spammer") << false;
    QTest::newRow("entry as the beginning of a longer text")
        << Parts("spam") << QByteArray("spammer@x") << true;
    // ASCII letters are folded both ways, so "re:" matches "RE:".
    QTest::newRow("lower-case entry, upper-case text") << Parts("re:") << QByteArray("RE: hello") << true;
    QTest::newRow("upper-case entry, mixed-case text") << Parts("WIN A") << QByteArray("wIn a prize") << true;
    // These two bytes are lower and upper case of one letter in Latin-1, yet only ASCII letters
    // are folded, so they do not match each other.
    QTest::newRow("e acute is not folded to E acute")
        << QList<QByteArray>{"\xe9t\xe9"} << QByteArray("\xc9T\xc9 chaud") << false;
    QTest::newRow("e acute matches itself with the letters folded")
        << QList<QByteArray>{"\xe9t\xe9"} << QByteArray("\xe9T\xe9 chaud") << true;
    QTest::newRow("UTF-8 bytes are not folded")
        << QList<QByteArray>{"gr\xc3\xbc\xc3\x9f"} << QByteArray("GR\xc3\x9c\xc3\x9f") << false;
    QTest::newRow("letters beside the alphabet are not folded") << Parts("[x]") << QByteArray("{X}") << false;
    QTest::newRow("trailing blank of an entry counts") << Parts("sale ") << QByteArray("sales") << false;
    QTest::newRow("trailing blank of an entry matched by a blank")
        << Parts("sale ") << QByteArray("SALE now") << true;
    QTest::newRow("leading blank of an entry counts") << Parts(" offer") << QByteArray("offer") << false;
    QTest::newRow("duplicates") << Parts("dup|dup|DUP") << QByteArray("Duplicate") << true;
    QTest::newRow("duplicates that do not match") << Parts("dup|dup|DUP") << QByteArray("du") << false;
    QTest::newRow("shorter of two nested entries matches")
        << Parts("abcdef|abc") << QByteArray("abcxyz") << true;
    QTest::newRow("longer of two nested entries matches") << Parts("ab|abcd") << QByteArray("abcdz") << true;
    // Sorted, the entries are "a", "ab", "abz". The greatest entry below "ac" is "abz", which is
    // not its prefix, yet "a" is, so the match must still be found.
    QTest::newRow("greatest entry below the text is not its prefix")
        << Parts("a|ab|abz") << QByteArray("ac") << true;
    // The text "abc" sorts between "abb" and "abd", and neither is its prefix.
    QTest::newRow("neighbour above the text in sort order") << Parts("abd|abb") << QByteArray("abc") << false;
    QTest::newRow("entry sorting just below a matching one")
        << Parts("news|newsletter|newsm") << QByteArray("NEWSLETTER weekly") << true;
    QTest::newRow("bytes above 0x7F sort after the letters")
        << QList<QByteArray>{"a\xe9", "a"} << QByteArray("a\xe9z") << true;
    // All three entries share their first eight bytes. "SUBSCRIPTIOn a!" folds to begin with
    // "subscription a", so the entries must be compared beyond those eight bytes.
    QTest::newRow("entries alike in their first eight bytes")
        << Parts("subscription b|subscription a|subscription") << QByteArray("SUBSCRIPTIOn a!") << true;
    QTest::newRow("entries alike in their first eight bytes, none matching")
        << Parts("subscription b|subscriptions") << QByteArray("subscription a") << false;
    // The explicit lengths keep the bytes after the NUL, which would otherwise end the literal.
    QTest::newRow("entry holding a NUL byte")
        << QList<QByteArray>{QByteArray("a\0b", 3)} << QByteArray("A\0BC", 4) << true;
}

void TestPrefixIndex::matchesBeginningOf()
{
    QFETCH(QList<QByteArray>, entries);
    QFETCH(QByteArray, text);
    QFETCH(bool, expected);

    // The index and the plain scan must each give the expected answer, so they also agree with
    // each other.
    QCOMPARE(TPrefixIndex(entries).MatchesBeginningOf(text), expected);
    QCOMPARE(TClassification::BeginsWithAny(text, entries), expected);
}

void TestPrefixIndex::emptyIndexMatchesNothing()
{
    const TPrefixIndex index;
    QVERIFY(!index.MatchesBeginningOf(QByteArray()));
    QVERIFY(!index.MatchesBeginningOf("text"));
}

// The original is destroyed before the copy is asked anything, so the copy must keep working
// without it.
void TestPrefixIndex::copyAnswersLikeOriginal()
{
    TPrefixIndex copy;
    {
        const TPrefixIndex original(Parts("alpha|beta"));
        copy = original;
    }
    QVERIFY(copy.MatchesBeginningOf("BETAMAX"));
    QVERIFY(!copy.MatchesBeginningOf("gamma"));
}

void TestPrefixIndex::agreesWithPlainScan()
{
    QRandomGenerator random(RandomSeed);
    int matches = 0;
    for (int list = 0; list < RandomLists; ++list) {
        QList<QByteArray> stems;
        for (int i = 0; i < StemsPerList; ++i)
            stems.append(RandomText(random, MaxStemLength));
        QList<QByteArray> entries;
        const int count = random.bounded(MaxEntries + 1);
        for (int i = 0; i < count; ++i)
            entries.append(StemmedText(random, stems));
        // The index is built once per list and then asked about 25 texts.
        const TPrefixIndex index(entries);
        for (int t = 0; t < TextsPerList; ++t) {
            const QByteArray text = StemmedText(random, stems);
            // BeginsWithAny, the plain scan, gives the reference answer.
            const bool expected = TClassification::BeginsWithAny(text, entries);
            if (index.MatchesBeginningOf(text) != expected)
                QFAIL(qPrintable(QStringLiteral("list %1, text \"%2\": expected %3")
                                     .arg(list)
                                     .arg(QString::fromLatin1(text))
                                     .arg(expected)));
            // A true expected answer adds 1 to the count of matches.
            matches += expected;
        }
    }
    // Both answers must occur often, or the comparison proves little.
    const int total = RandomLists * TextsPerList;
    // With 7500 comparisons, there must be more than 750 matches and fewer than 6750.
    QVERIFY2(matches > total / 10 && matches < total * 9 / 10, qPrintable(QString::number(matches)));
}

QTEST_GUILESS_MAIN(TestPrefixIndex)
#include "TestPrefixIndex.moc"
