/*
 * Tests a store that keeps spam and ham counts per token hash and records which message key got
 * which decision. Each test gets a new temporary folder from init, and each store is opened with a
 * day number that drives expiry. The tests cover counting a key once and moving its counts when
 * the decision changes, reopening from the one file with owner-only permissions, and naming tokens
 * by text or by hash. They also cover expiry of unseen tokens, setting damaged files aside, and
 * stopping learning when the path is unusable or a write fails, while scores stay in memory.
 */
#include "learning/LearningStore.h"

#include "support/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace HeaderTokens;

namespace {

// Training Offer yields the token subject:watches and training Note yields subject:meeting; the
// tests read both back through Counts.
const QByteArray Offer = "From: Deals <deals@offers.example>\r\nSubject: Cheap watches today\r\n"
                         "Message-ID: <x1@offers.example>\r\n";
const QByteArray Note = "From: Ann <ann@example.org>\r\nSubject: Minutes of the meeting\r\n"
                        "Message-ID: <2002.1@example.org>\r\n";
constexpr qint32 Day = 2452509; // 2002-08-22

// Builds a token list with texts, so Train gets texts as well as hashes, unlike the plain hash
// lists used in tokensAreWrittenWithTheirTextsOrNamedByHash.
TTokenList Tokens(const QByteArray &header)
{
    TTokenList tokens;
    Tokenize(header, tokens);
    return tokens;
}

// Spam and ham counts of a token text.
QPair<quint32, quint32> Counts(const TLearningStore &store, const QByteArray &token)
{
    // An absent token reads as (0, 0), so an expired or never-trained token compares equal to zero
    // counts.
    const TLearningStore::TCounts *c = store.Find(HashToken(token));
    return c ? qMakePair(c->Spam, c->Ham) : qMakePair(0u, 0u);
}

} // namespace

class TestLearningStore : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void trainingCountsOnceAndMovesOnChange();
    void survivesRestartPrivately();
    void tokensAreWrittenWithTheirTextsOrNamedByHash();
    void unseenTokensExpire();
    void damagedStoreIsSetAside_data();
    void damagedStoreIsSetAside();
    void unusableStoreStopsLearning_data();
    void unusableStoreStopsLearning();
    void fullDiskStopsLearningScoresStay();

  private:
    // Replaced before every test function and data row, so each starts with an empty folder.
    std::unique_ptr<QTemporaryDir> Folder;
    QString Path() const { return Folder->filePath(QLatin1String(TLearningStore::FileName)); }
};

void TestLearningStore::init()
{
    // Assigning the new pointer destroys the previous QTemporaryDir, which removes its folder and
    // any store left in it.
    Folder = std::make_unique<QTemporaryDir>();
    QVERIFY(Folder->isValid());
}

void TestLearningStore::trainingCountsOnceAndMovesOnChange()
{
    TLearningStore store(Path(), Day);
    QVERIFY(store.IsWritable());
    QVERIFY(store.TakeMessages().isEmpty());
    const TTokenList offer = Tokens(Offer);

    // One key goes through the sequence Trained, Unchanged and Moved.
    QCOMPARE(store.Train("acct\nuid-1", offer, true), TLearningStore::TTrainResult::Trained);
    QCOMPARE(Counts(store, "subject:watches"), qMakePair(1u, 0u));
    QCOMPARE(store.SpamMessages(), 1u);
    // The same decision again, before and after a write, adds nothing.
    QCOMPARE(store.Train("acct\nuid-1", offer, true), TLearningStore::TTrainResult::Unchanged);
    // The Flush between the two repeats checks that the written file still remembers the key's
    // decision, not just memory.
    QVERIFY(store.Flush());
    QCOMPARE(store.Train("acct\nuid-1", offer, true), TLearningStore::TTrainResult::Unchanged);
    QCOMPARE(Counts(store, "subject:watches"), qMakePair(1u, 0u));

    // The user changes their mind: the message's counts move to the other side.
    QCOMPARE(store.Train("acct\nuid-1", offer, false), TLearningStore::TTrainResult::Moved);
    QCOMPARE(Counts(store, "subject:watches"), qMakePair(0u, 1u));
    QCOMPARE(store.SpamMessages(), 0u);
    QCOMPARE(store.HamMessages(), 1u);
    // Label reads 1 for spam, 0 for ham and -1 for a key never trained.
    QCOMPARE(store.Label("acct\nuid-1"), 0);

    // Another message with the same header is a message of its own.
    QCOMPARE(store.Train("acct\nuid-2", offer, true), TLearningStore::TTrainResult::Trained);
    QCOMPARE(Counts(store, "subject:watches"), qMakePair(1u, 1u));
    // Keys match only whole: "other\nuid-2" shares the uid with "acct\nuid-2" yet is unknown.
    QCOMPARE(store.Label("other\nuid-2"), -1);
    QVERIFY(store.Flush());
    QVERIFY(!store.HasPending());
}

void TestLearningStore::survivesRestartPrivately()
{
    {
        TLearningStore store(Path(), Day);
        QCOMPARE(store.Train("u1", Tokens(Offer), true), TLearningStore::TTrainResult::Trained);
        QCOMPARE(store.Train("u2", Tokens(Note), false), TLearningStore::TTrainResult::Trained);
        // Left unflushed: closing writes it.
    }
    // Only owner bits are set; group and others get no access to the file.
    QCOMPARE(QFile::permissions(Path()),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // One file: no journal stays beside it between writes.
    QCOMPARE(QDir(Folder->path()).entryList(QDir::Files), QStringList{TLearningStore::FileName});
    {
        // A later day reopens the same file; the earlier spam decision for u1 must still be
        // undoable.
        TLearningStore store(Path(), Day + 1);
        QVERIFY(store.TakeMessages().isEmpty());
        QCOMPARE(store.SpamMessages(), 1u);
        QCOMPARE(store.HamMessages(), 1u);
        QCOMPARE(Counts(store, "subject:watches"), qMakePair(1u, 0u));
        QCOMPARE(Counts(store, "subject:meeting"), qMakePair(0u, 1u));
        QCOMPARE(store.Label("u1"), 1);
        // A decision changed after the restart still moves the counts it made before.
        QCOMPARE(store.Train("u1", Tokens(Offer), false), TLearningStore::TTrainResult::Moved);
        QCOMPARE(Counts(store, "subject:watches"), qMakePair(0u, 1u));
    }
    // The third open sees the move that the second store wrote as it closed.
    TLearningStore store(Path(), Day + 2);
    QCOMPARE(Counts(store, "subject:watches"), qMakePair(0u, 1u));
    QCOMPARE(store.SpamMessages(), 0u);
    QCOMPARE(store.HamMessages(), 2u);
}

// The file names each token for people reading it: by its text, or by its hash when it was trained
// from hashes alone; a text that comes before the write is the one written.
void TestLearningStore::tokensAreWrittenWithTheirTextsOrNamedByHash()
{
    const TTokenList offer = Tokens(Offer);
    const TTokenList note = Tokens(Note);
    QList<TTokenHash> noteHashes;
    for (qsizetype i = 0; i < note.Size(); ++i)
        noteHashes.append(note.Hash(i));
    const TTokenHash watches = HashToken("subject:watches");
    const TTokenHash meeting = HashToken("subject:meeting");
    QVERIFY(noteHashes.contains(meeting));
    {
        TLearningStore store(Path(), Day);
        // u1 trains Note from hashes alone, u2 trains only the hash of subject:watches, and u3
        // then brings that token's text before the flush. So watches is written with its text and
        // meeting only as "#" plus its hash in hex.
        QCOMPARE(store.Train("u1", noteHashes, false), TLearningStore::TTrainResult::Trained);
        QCOMPARE(store.Train("u2", QList<TTokenHash>{watches}, true), TLearningStore::TTrainResult::Trained);
        QCOMPARE(store.Train("u3", offer, true), TLearningStore::TTrainResult::Trained);
        QVERIFY(store.Flush());
    }
    QMap<qint64, QString> names;
    {
        // A named connection keeps clear of the default connection; removeDatabase waits until db
        // and the query have gone out of scope.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        db.setDatabaseName(Path());
        QVERIFY(db.open());
        QSqlQuery q(QStringLiteral("SELECT hash, token FROM tokens"), db);
        while (q.next())
            names.insert(q.value(0).toLongLong(), q.value(1).toString());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    // The hash column holds the value as a signed 64-bit number, so the key is cast to qint64.
    QCOMPARE(names.value(qint64(meeting)), QStringLiteral("#") + QString::number(meeting, 16));
    QCOMPARE(names.value(qint64(watches)), QStringLiteral("subject:watches"));
}

void TestLearningStore::unseenTokensExpire()
{
    {
        TLearningStore store(Path(), Day);
        store.Train("old", Tokens(Offer), true);
        QVERIFY(store.Flush());
    }
    {
        TLearningStore store(Path(), Day + 30);
        store.Train("new", Tokens(Note), false);
        QVERIFY(store.Flush());
    }
    // At this day Offer's tokens were last seen ExpiryDays + 1 days ago and expire with the key
    // "old". Note's tokens are ExpiryDays - 29 days old, so they stay whatever ExpiryDays is.
    TLearningStore store(Path(), Day + TLearningStore::ExpiryDays + 1);
    QCOMPARE(Counts(store, "subject:watches"), qMakePair(0u, 0u));
    QCOMPARE(store.Label("old"), -1);
    QCOMPARE(Counts(store, "subject:meeting"), qMakePair(0u, 1u));
    QCOMPARE(store.Label("new"), 0);
}

void TestLearningStore::damagedStoreIsSetAside_data()
{
    QTest::addColumn<int>("damage");
    QTest::newRow("not a database at all") << 0;
    QTest::newRow("a database cut short") << 1;
    QTest::newRow("a database with overwritten pages") << 2;
}

void TestLearningStore::damagedStoreIsSetAside()
{
    QFETCH(int, damage);
    {
        TLearningStore store(Path(), Day);
        // A distinct X-Serial line per message adds new tokens, so the file grows past the 8192
        // bytes that the damage cases cut into.
        for (int i = 0; i < 200; ++i)
            store.Train(QByteArray::number(i), Tokens(Offer + "X-Serial: " + QByteArray::number(i) + "\r\n"),
                        true);
        QVERIFY(store.Flush());
    }
    QFile file(Path());
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QByteArray good = file.readAll();
    QVERIFY(good.size() > 8192);
    QByteArray bad;
    // Case 0 replaces the file with 5000 'x' bytes, case 1 keeps its first half, and case 2 keeps
    // the first 4096 bytes and fills the rest with one repeated byte.
    if (damage == 0)
        bad = QByteArray(5000, 'x');
    else if (damage == 1)
        bad = good.first(good.size() / 2);
    else
        bad = good.first(4096) + QByteArray(good.size() - 4096, '\xA5');
    // Truncate first so the damaged bytes are the whole file, with nothing of the good file left
    // past them.
    file.resize(0);
    file.seek(0);
    file.write(bad);
    file.close();

    TLearningStore store(Path(), Day);
    const QStringList messages = store.TakeMessages();
    // Exactly one message reports the damage, and it names the file set aside.
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].contains("was damaged") && messages[0].contains("set aside as") &&
                 messages[0].contains("learning starts afresh"),
             qPrintable(messages[0]));
    // The set-aside file sits beside the store with a damaged- suffix and holds the damaged bytes
    // unchanged.
    const QStringList aside = QDir(Folder->path()).entryList({QStringLiteral("learning.sqlite.damaged-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY(messages[0].contains(aside[0]));
    QFile kept(Folder->filePath(aside[0]));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), bad);
    // A fresh store that learns and keeps what it learns.
    QVERIFY(store.IsWritable());
    QCOMPARE(store.SpamMessages(), 0u);
    QCOMPARE(store.Train("u", Tokens(Note), false), TLearningStore::TTrainResult::Trained);
    QVERIFY(store.Flush());
    // A second open with no messages shows the fresh file is a sound store.
    TLearningStore again(Path(), Day);
    QVERIFY(again.TakeMessages().isEmpty());
    QCOMPARE(again.HamMessages(), 1u);
}

void TestLearningStore::unusableStoreStopsLearning_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("the data folder is a file") << QStringLiteral("folder");
    QTest::newRow("the store is a folder") << QStringLiteral("store");
}

void TestLearningStore::unusableStoreStopsLearning()
{
    QFETCH(QString, obstacle);
    QString path = Path();
    // Either a plain file named data stands where the store's folder should be, or a folder takes
    // the store's own file name.
    if (obstacle == QLatin1String("folder")) {
        QFile blocker(Folder->filePath(QStringLiteral("data")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        path = blocker.fileName() + QStringLiteral("/") + QLatin1String(TLearningStore::FileName);
    } else {
        QVERIFY(QDir(Folder->path()).mkdir(QLatin1String(TLearningStore::FileName)));
    }
    TLearningStore store(path, Day);
    QVERIFY(!store.IsWritable());
    const QStringList messages = store.TakeMessages();
    QCOMPARE(messages.size(), 1);
    // The message shows the path with native separators.
    QVERIFY2(messages[0].startsWith("Learning stopped: cannot ") &&
                 messages[0].contains(QDir::toNativeSeparators(path)),
             qPrintable(messages[0]));
    QCOMPARE(store.Train("u", Tokens(Note), false), TLearningStore::TTrainResult::Stopped);
    // Flush reports false once learning has stopped.
    QVERIFY(!store.Flush());
    // Nothing set aside: an obstacle is no damage.
    QCOMPARE(QDir(Folder->path()).entryList({QStringLiteral("*.damaged-*")}), QStringList());
}

void TestLearningStore::fullDiskStopsLearningScoresStay()
{
    TLearningStore store(Path(), Day);
    QVERIFY(store.Train("first", Tokens(Note), false) == TLearningStore::TTrainResult::Trained);
    QVERIFY(store.Flush());
    // The size after one trained message is the base for the write limit below.
    const qint64 size = QFileInfo(Path()).size();
    for (int i = 0; i < 300; ++i)
        store.Train(QByteArray::number(i), Tokens(Offer + "X-Serial: " + QByteArray::number(i) + "\r\n"),
                    true);
    {
        // The limit exists only in this block: 1024 bytes above the current size is not enough for
        // 300 new messages, so the flush fails. The reopen below runs outside it.
        const FileSizeLimit limit(rlim_t(size + 1024));
        QVERIFY(!store.Flush());
    }
    QVERIFY(!store.IsWritable());
    const QStringList messages = store.TakeMessages();
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].startsWith("Learning stopped: cannot write"), qPrintable(messages[0]));
    // What was learned stays in memory for scoring; the file keeps its last good state.
    QCOMPARE(Counts(store, "subject:watches"), qMakePair(300u, 0u));
    QCOMPARE(store.Train("more", Tokens(Note), false), TLearningStore::TTrainResult::Stopped);
    TLearningStore reopened(Path(), Day);
    QVERIFY(reopened.TakeMessages().isEmpty());
    // The file holds only the state of the first flush: one ham message and no spam.
    QCOMPARE(reopened.HamMessages(), 1u);
    QCOMPARE(reopened.SpamMessages(), 0u);
}

QTEST_GUILESS_MAIN(TestLearningStore)
#include "TestLearningStore.moc"
