#include "learning/Learner.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray Spam(int i)
{
    return "Received: from unknown (HELO mail" + QByteArray::number(i) + ".example) (203.0.113." +
           QByteArray::number(i % 250) + ")\r\n by mx.example.net; 19 Aug 2002 03:01:11 -0000\r\n" +
           "From: <deal" + QByteArray::number(i) + "@offers.example>\r\nTo: undisclosed-recipients:;\r\n" +
           "Subject: FREE watches and pills " + QByteArray::number(i) + "\r\nX-Mailer: Bulk Sender 2.0\r\n";
}

QByteArray Ham(int i)
{
    return QByteArray("Received: from list.example.org (list.example.org [192.0.2.10])\r\n"
                      " by mx.example.net with ESMTP; Thu, 22 Aug 2002 12:34:53 +0100\r\n"
                      "From: Ann <ann@example.org>\r\nTo: team@example.org\r\n") +
           "Subject: Re: minutes of meeting " + QByteArray::number(i) + "\r\nMessage-ID: <" +
           QByteArray::number(i) + ".1@example.org>\r\nUser-Agent: Mutt/1.4i\r\n";
}

} // namespace

class TestLearner : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void settings_data();
    void settings();
    void scoresWithCategoryAndClues();
    void offLearnsNothingAndWritesNothing();
    void trainingIsWrittenWithinTheTurn();
    void queuedDecisionsTrainInSlicesEachWrittenAfterIt();
    void queuedKeysComeBackWholeWhateverTheyShare();
    void keptHeadersStayBoundedThroughALongRun();
    void keptHeaderTrainsItsOwnTokensAfterManyOthers();
};

void TestLearner::settings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("spamCutoff");
    QTest::addColumn<int>("hamCutoff");
    const TLearningSettings d;
    QTest::newRow("no section: on, the shipped cut-offs")
        << QByteArray() << true << d.SpamCutoff << d.HamCutoff;
    QTest::newRow("turned off") << QByteArray("[Learning]\nEnabled=false\n") << false << d.SpamCutoff
                                << d.HamCutoff;
    QTest::newRow("cut-offs of the user's own")
        << QByteArray("[Learning]\nSpamCutoff=95\nHamCutoff=5\n") << true << 95 << 5;
    QTest::newRow("out of range is clamped")
        << QByteArray("[Learning]\nSpamCutoff=150\nHamCutoff=-3\n") << true << 100 << 0;
    QTest::newRow("not a number keeps the default")
        << QByteArray("[Learning]\nSpamCutoff=high\n") << true << d.SpamCutoff << d.HamCutoff;
    QTest::newRow("crossed cut-offs leave no unsure band")
        << QByteArray("[Learning]\nSpamCutoff=40\nHamCutoff=60\n") << true << 40 << 39;
}

void TestLearner::settings()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, enabled);
    QFETCH(int, spamCutoff);
    QFETCH(int, hamCutoff);
    QTemporaryDir folder;
    QFile file(folder.filePath("settings.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();
    const TLearningSettings s = TLearningSettings::Read(QSettings(file.fileName(), QSettings::IniFormat));
    QCOMPARE(s.Enabled, enabled);
    QCOMPARE(s.SpamCutoff, spamCutoff);
    QCOMPARE(s.HamCutoff, hamCutoff);
}

void TestLearner::scoresWithCategoryAndClues()
{
    QTemporaryDir folder;
    TLearner learner(folder.path(), TLearningSettings());
    QVERIFY(learner.CanLearn());
    // Nothing learned of one kind yet: no score at all.
    learner.Train("s0", Spam(0), true);
    QCOMPARE(learner.Score(Spam(1)).Category, TLearnedCategory::None);
    QCOMPARE(learner.Score(Spam(1)).Score, -1);
    for (int i = 1; i < 20; ++i) {
        learner.Train("s" + QByteArray::number(i), Spam(i), true);
        learner.Train("h" + QByteArray::number(i), Ham(i), false);
    }
    const TLearnedScore spam = learner.Score(Spam(100));
    QCOMPARE(spam.Category, TLearnedCategory::Spam);
    QVERIFY(spam.Score >= learner.Settings().SpamCutoff && spam.Score <= 100);
    QCOMPARE(spam.Clues().size(), TLearner::ClueCount);
    const QList<QByteArray> tokens = HeaderTokens::Tokenize(Spam(100));
    for (qsizetype i = 0; i < spam.Clues().size(); ++i) {
        QVERIFY(tokens.contains(spam.Clues()[i].Token));
        QVERIFY(spam.Clues()[i].Probability > 0.5);
        if (i > 0)
            QVERIFY(std::abs(spam.Clues()[i].Probability - 0.5) <=
                    std::abs(spam.Clues()[i - 1].Probability - 0.5));
    }
    const TLearnedScore ham = learner.Score(Ham(100));
    QCOMPARE(ham.Category, TLearnedCategory::Ham);
    QVERIFY(ham.Score <= learner.Settings().HamCutoff && ham.Score >= 0);
    QVERIFY(ham.Clues().first().Probability < 0.5);
    // A header whose tokens were never seen, or seen in both kinds alike, lands in between.
    const TLearnedScore unknown =
        learner.Score("Received: from h.new.example ([198.18.0.1]) by relay.new.example; "
                      "Thu, 22 Aug 2002 12:34:53 +0100\r\nFrom: Zed <z.z@zed.example>\r\n"
                      "To: nobody@new.example\r\nSubject: quarterly\r\n"
                      "Message-Id: <77@elsewhere.example>\r\n");
    QCOMPARE(unknown.Category, TLearnedCategory::Unsure);
    QCOMPARE(unknown.Score, 50);
}

void TestLearner::offLearnsNothingAndWritesNothing()
{
    QTemporaryDir folder;
    TLearningSettings off;
    off.Enabled = false;
    TLearner learner(folder.path(), off);
    QVERIFY(!learner.CanLearn());
    QCOMPARE(learner.Train("s", Spam(1), true), TLearningStore::TTrainResult::Stopped);
    QCOMPARE(learner.Score(Spam(1)).Category, TLearnedCategory::None);
    QVERIFY(learner.TakeMessages().isEmpty());
    QVERIFY(!QFile::exists(folder.filePath(TLearningStore::FileName)));
}

void TestLearner::trainingIsWrittenWithinTheTurn()
{
    QTemporaryDir folder;
    {
        TLearner learner(folder.path(), TLearningSettings());
        QSignalSpy problems(&learner, &TLearner::Problem);
        learner.Train("s", Spam(1), true);
        learner.Train("h", Ham(1), false);
        QVERIFY(learner.LearningStore()->HasPending());
        // One write for the whole turn, with no call from the caller.
        QTRY_VERIFY(!learner.LearningStore()->HasPending());
        QCOMPARE(problems.count(), 0);
        // The write happened before the learner goes: a second store on the file sees it.
        TLearningStore reader(folder.filePath(TLearningStore::FileName));
        QCOMPARE(reader.SpamMessages(), 1u);
        QCOMPARE(reader.HamMessages(), 1u);
    }
}

// A large review's decisions train a slice per turn of the event loop, never all in the click, and
// each slice is written on the turn after it, not kept in memory until the last; none is lost
// when the learner goes first.
void TestLearner::queuedDecisionsTrainInSlicesEachWrittenAfterIt()
{
    constexpr int Messages = 3 * TLearner::TrainSlice + 10;
    QTemporaryDir folder;
    {
        TLearner learner(folder.path(), TLearningSettings());
        for (int i = 0; i < Messages; ++i) {
            const QByteArray key = "alice#pop.example.org\n" + QByteArray::number(i);
            learner.ScoreAndKeep(key, i % 2 ? Spam(i) : Ham(i));
            learner.QueueTraining(key, i % 2);
        }
        QCOMPARE(learner.LearningStore()->SpamMessages() + learner.LearningStore()->HamMessages(), 0u);
        // One turn of the event loop trains one slice, and writes nothing yet.
        QCoreApplication::processEvents();
        QCOMPARE(int(learner.LearningStore()->SpamMessages() + learner.LearningStore()->HamMessages()),
                 TLearner::TrainSlice);
        QVERIFY(learner.LearningStore()->HasPending());
        // The next turn writes it while the next slice trains.
        QCoreApplication::processEvents();
        {
            TLearningStore written(folder.filePath(TLearningStore::FileName));
            QCOMPARE(int(written.SpamMessages() + written.HamMessages()), TLearner::TrainSlice);
        }
        QTRY_COMPARE(learner.QueuedCount(), 0);
        QTRY_VERIFY(!learner.LearningStore()->HasPending());
        QCOMPARE(int(learner.LearningStore()->SpamMessages() + learner.LearningStore()->HamMessages()),
                 Messages);
        // Queued again and gone before a turn: trained and written as the learner goes.
        learner.QueueTraining("alice#pop.example.org\n0", true);
    }
    TLearningStore reader(folder.filePath(TLearningStore::FileName));
    QCOMPARE(int(reader.SpamMessages()), Messages / 2 + 1);
    QCOMPARE(int(reader.HamMessages()), Messages - Messages / 2 - 1);
}

// The queue keeps each key without the start it shares with the one before: every key still
// trains as itself, with its own decision, however keys overlap.
void TestLearner::queuedKeysComeBackWholeWhateverTheyShare()
{
    const QByteArray longStart(70000, 'x'); // more than an entry can say it shares
    const QList<QPair<QByteArray, bool>> queued{
        {"alice#pop.example.org\n1", false},
        {"alice#pop.example.org\n10", true}, // the one before, and more
        {"alice#pop.example.org\n2", false}, // shares all but its last byte
        {"bob#pop.example.org\n10", true},   // shares nothing
        {"bob#pop.example.org\n1", false},   // a start of the one before
        {"alice#pop.example.org\n1", true},  // again, decided otherwise: the decision moves
        {longStart + "a", true},
        {longStart + "b", false},
    };
    QTemporaryDir folder;
    TLearner learner(folder.path(), TLearningSettings());
    int i = 0;
    for (const auto &[key, unwanted] : queued) {
        learner.ScoreAndKeep(key, ++i % 2 ? Spam(i) : Ham(i));
        learner.QueueTraining(key, unwanted);
    }
    QVERIFY(learner.Flush());
    QCOMPARE(learner.QueuedCount(), 0);
    // Each key is known with its last decision, and nothing else was trained.
    for (qsizetype k = 1; k < queued.size(); ++k) {
        const auto &[key, unwanted] = queued.at(k);
        QCOMPARE(learner.TrainKept(key, unwanted), TLearningStore::TTrainResult::Unchanged);
    }
    QCOMPARE(learner.LearningStore()->SpamMessages(), 4u);
    QCOMPARE(learner.LearningStore()->HamMessages(), 3u);
    QCOMPARE(learner.TrainKept("alice#pop.example.org\n", true), TLearningStore::TTrainResult::Unknown);

    // A message never scored has nothing to train and takes no place in the queue; one trained
    // before (no longer kept) does, and its decision moves.
    learner.QueueTraining("alice#pop.example.org\nnever scored", true);
    QCOMPARE(learner.QueuedCount(), 0);
    learner.QueueTraining("bob#pop.example.org\n10", false);
    QCOMPARE(learner.QueuedCount(), 1);
    QVERIFY(learner.Flush());
    QCOMPARE(learner.LearningStore()->SpamMessages(), 3u);
    QCOMPARE(learner.LearningStore()->HamMessages(), 4u);
}

// A long run keeps and trains message after message while others stay kept (a review left open):
// what is kept stays within a few messages' worth, and past the bound the oldest go first.
void TestLearner::keptHeadersStayBoundedThroughALongRun()
{
    QTemporaryDir folder;
    TLearner learner(folder.path(), TLearningSettings());
    learner.ScoreAndKeep("open review", Ham(0));
    const qsizetype one = learner.KeptBytes();
    QVERIFY(one > 0);
    for (int i = 1; i <= 5000; ++i) {
        const QByteArray key = "alice#pop.example.org\n" + QByteArray::number(i % 7);
        learner.ScoreAndKeep(key, Spam(i));
        // Kept again before it was decided: the newer header counts, once.
        learner.ScoreAndKeep(key, Spam(i));
        QCOMPARE(learner.TrainKept(key, true),
                 i <= 7 ? TLearningStore::TTrainResult::Trained : TLearningStore::TTrainResult::Unchanged);
        QCOMPARE(learner.KeptCount(), 1);
        QVERIFY2(learner.KeptBytes() < 100 * one, qPrintable(QString::number(learner.KeptBytes())));
    }
    QCOMPARE(learner.TrainKept("open review", false), TLearningStore::TTrainResult::Trained);
    QCOMPARE(learner.KeptCount(), 0);

    // Past the bound: the message kept first is let go, the newest stays.
    QTemporaryDir other;
    TLearner fresh(other.path(), TLearningSettings());
    fresh.ScoreAndKeep("bulk0", Ham(1));
    const int fit = int(TLearner::MaxKeptBytes / fresh.KeptBytes());
    for (int i = 1; i < fit + 10; ++i)
        fresh.ScoreAndKeep("bulk" + QByteArray::number(i), Ham(1));
    QVERIFY(fresh.KeptCount() <= fit);
    QVERIFY(fresh.KeptBytes() <= TLearner::MaxKeptBytes);
    QCOMPARE(fresh.TrainKept("bulk0", false), TLearningStore::TTrainResult::Unknown);
    QCOMPARE(fresh.TrainKept("bulk" + QByteArray::number(fit + 9), false),
             TLearningStore::TTrainResult::Trained);
}

// Thousands of messages kept and decided while one stays open: the space they leave is reused,
// and the open one still trains its own tokens, as do the others.
void TestLearner::keptHeaderTrainsItsOwnTokensAfterManyOthers()
{
    QTemporaryDir folder;
    TLearner learner(folder.path(), TLearningSettings());
    constexpr int Others = 2000;
    for (int i = 0; i < Others; ++i) {
        const QByteArray key = "alice#pop.example.org\n" + QByteArray::number(i);
        learner.ScoreAndKeep(key, Spam(i));
        if (i == 0)
            learner.ScoreAndKeep("open review",
                                 "From: <kept@only-here.example>\r\nSubject: zanzibar quokka\r\n");
        QCOMPARE(learner.TrainKept(key, true), TLearningStore::TTrainResult::Trained);
    }
    QCOMPARE(learner.TrainKept("open review", false), TLearningStore::TTrainResult::Trained);
    const auto counts = [&learner](QByteArrayView token) {
        const TTokenCounts *c = learner.LearningStore()->Find(HeaderTokens::HashToken(token));
        return c ? std::pair(int(c->Spam), int(c->Ham)) : std::pair(-1, -1);
    };
    QCOMPARE(counts("subject:zanzibar"), std::pair(0, 1));
    QCOMPARE(counts("from:addr:kept@only-here.example"), std::pair(0, 1));
    QCOMPARE(counts("from:addr:deal1999@offers.example"), std::pair(1, 0));
    QCOMPARE(counts("subject:watches"), std::pair(Others, 0));
}

QTEST_GUILESS_MAIN(TestLearner)
#include "TestLearner.moc"
