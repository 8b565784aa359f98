// The session machine driven directly: client lines and server bytes in, bytes for either side,
// rows and events out. No socket is involved, so every split of the server's bytes can be tried.

#include "base/AccountKey.h"
#include "base/DataFiles.h"
#include "screening/HeldMail.h"
#include "screening/MailAccount.h"
#include "screening/Screening.h"
#include "screening/SessionScreening.h"
#include "support/ScreeningRig.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The kept messages renumbered: 1 (server 1) and 2 (server 3); message 2 is deleted unseen.
QList<Step> HideModeCheck()
{
    // The client's first command is STAT, so the listing starts from it. After the Release the
    // answer to the session's DELE 2 comes first. The client's LIST and lower-case uidl are
    // answered from the view with no server traffic, its RETR 2 goes out as RETR 3, and its RETR 3
    // names nothing in a two-message view.
    return ListingSteps("STAT\r\n") +
           QList<Step>{
               {Step::Release, {}},           {Step::Server, "+OK message 2 deleted\r\n"},
               {Step::Client, "LIST\r\n"},    {Step::Client, "uidl\r\n"},
               {Step::Client, "RETR 2\r\n"},  {Step::Server, Body3},
               {Step::Client, "RETR 3\r\n"},  {Step::Client, "QUIT\r\n"},
               {Step::Server, "+OK bye\r\n"},
           };
}
// The STAT answer counts the two kept messages, 1200 + 300 = 1500 octets. View number 2 carries
// server message 3's size and id, and the client's RETR 3 gets a local -ERR.
const QByteArray HideModeToClient = "+OK send PASS\r\n+OK logged in\r\n"
                                    "+OK 2 1500\r\n"
                                    "+OK 2 messages (1500 octets)\r\n1 1200\r\n2 300\r\n.\r\n"
                                    "+OK\r\n1 uid-a\r\n2 uid-c\r\n.\r\n" +
                                    Body3 + "-ERR no such message\r\n+OK bye\r\n";
// Only messages 2 and 3 get a TOP, so message 1 counts as already seen. The client's STAT became
// LIST and UIDL, DELE 2 comes from the Release, and RETR 3 is the client's RETR 2 renumbered.
const QByteArray HideModeToServer =
    "USER alice\r\nPASS secret\r\nLIST\r\nUIDL\r\nTOP 2 0\r\nTOP 3 0\r\nDELE 2\r\nRETR 3\r\nQUIT\r\n";

// Every message keeps its number; the ticked message's RETR becomes DELE and fails.
QList<Step> ErrorModeCheck()
{
    // Here the client opens with LIST. After the Release that withheld LIST goes to the server and
    // its answer reaches the client unchanged. The ticked message's RETR 2 goes out as DELE 2, and
    // the lower-case retr 3 passes as it is.
    return ListingSteps("LIST\r\n") +
           QList<Step>{
               {Step::Release, {}},          {Step::Server, ListAnswer},
               {Step::Client, "RETR 2\r\n"}, {Step::Server, "+OK message 2 deleted\r\n"},
               {Step::Client, "retr 3\r\n"}, {Step::Server, Body3},
               {Step::Client, "QUIT\r\n"},   {Step::Server, "+OK bye\r\n"},
           };
}
// Where the ticked message's RETR was turned into DELE, the client sees a bare -ERR, whatever the
// server answered to that DELE.
const QByteArray ErrorModeToClient =
    "+OK send PASS\r\n+OK logged in\r\n" + ListAnswer + "-ERR\r\n" + Body3 + "+OK bye\r\n";
// LIST appears twice: once as the session's own start of the listing, once as the client's LIST,
// withheld until the Release.
const QByteArray ErrorModeToServer =
    "USER alice\r\nPASS secret\r\nLIST\r\nUIDL\r\nTOP 2 0\r\nTOP 3 0\r\nLIST\r\nDELE 2\r\nRETR 3\r\nQUIT\r\n";

// A server that offers STLS and, in plain text, appends a forged answer to its "+OK" for STLS.
const QByteArray CapaWithStls = "+OK\r\nTOP\r\nstls\r\nUIDL\r\n.\r\n";
// The stls line in CapaWithStls is lower case, and STLS is still sent, so the name is matched
// regardless of case. No client step precedes the USER line: the session sends it, and only after
// the Tls step, as StartTlsToServer shows.
QList<Step> StartTlsLogin()
{
    return {
        {Step::Server, "+OK ready\r\n"},
        {Step::Server, CapaWithStls},
        {Step::Server, "+OK Begin TLS\r\n+OK forged: logged in\r\n"},
        {Step::Tls, {}},
        {Step::Server, "+OK send PASS\r\n"},
        {Step::Client, "PASS secret\r\n"},
        {Step::Server, "+OK logged in\r\n"},
    };
}
// In plain text the server gets only CAPA and STLS; the login follows the handshake.
const QByteArray StartTlsToServer = "CAPA\r\nSTLS\r\nUSER alice\r\nPASS secret\r\n";
// Only the answers that came after the handshake reach the client, never the forged line sent with
// "+OK Begin TLS".
const QByteArray StartTlsToClient = "+OK send PASS\r\n+OK logged in\r\n";

// Greeting, user command and password, up to the server's answer to PASS.
const QList<Step> LoginSteps = ListingSteps("STAT\r\n").mid(0, 3);
// The client's whole view of a good login: the PASS prompt and the login answer.
const QByteArray LoginToClient = "+OK send PASS\r\n+OK logged in\r\n";
// A post-login CAPA answer that offers PIPELINING, which lets LIST and UIDL go out together.
const QByteArray PipeliningCapa = "+OK\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n";
} // namespace

// Lets QList<Step> serve as a QTest data column, as deadlineAnswersTheClient and
// removalDecidedInTimeOutlastsAHangUp use it.
Q_DECLARE_METATYPE(QList<Step>)

class TestScreening : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void hideModeShowsOnlyTheKeptMessages()
    {
        Rig rig;
        rig.Run(HideModeCheck());
        // rowsAtRelease keeps the review as it stood at the Release, since the answer to QUIT
        // empties the live rows.
        QCOMPARE(rig.rowsAtRelease, ExpectedRows);
        QCOMPARE(rig.toServer, HideModeToServer);
        QCOMPARE(rig.toClient, HideModeToClient);
        // The bookmark moves to the last message the client retrieved: server message 3.
        QCOMPARE(rig.Bookmark(), QByteArray("uid-c"));
        QCOMPARE(rig.session->Rows()->Count(), 0); // emptied by the answer to QUIT
        // Eight answers, as in HideModeToClient: PASS prompt, login, STAT, LIST, UIDL, the body,
        // the -ERR for RETR 3, and the farewell.
        QCOMPARE(rig.session->AnswersToClient(), 8);
    }

    void errorModeTurnsATickedRetrIntoDele()
    {
        // In error mode no message is hidden, so client numbers are server numbers and the ticked
        // message is refused instead.
        Rig rig(TRemoveMode::Error);
        // The marker says what the server is to answer next.
        rig.Run(ErrorModeCheck().mid(0, 9));
        QCOMPARE(rig.session->LastCommand(), QByteArray("-")); // the review waits
        // Steps 9 to 11 are the Release, the answer to the withheld LIST, and the client's RETR 2,
        // now out as DELE 2.
        rig.Run(ErrorModeCheck().mid(9, 3));
        QCOMPARE(rig.session->LastCommand(), QByteArray("*DELE 2"));
        rig.Run(ErrorModeCheck().mid(12));
        QCOMPARE(rig.rowsAtRelease, ExpectedRows);
        QCOMPARE(rig.toServer, ErrorModeToServer);
        QCOMPARE(rig.toClient, ErrorModeToClient);
        QCOMPARE(rig.Bookmark(), QByteArray("uid-c"));
    }

    void everySplitOfTheServerDataGivesTheSameResult()
    {
        // In both modes, each Server step is cut at every value of at from -1 to one past its
        // length. A 20-byte step gives 22 runs, and each run must produce exactly the bytes and
        // rows of the unsplit run.
        for (const bool hide : {true, false}) {
            const QList<Step> steps = hide ? HideModeCheck() : ErrorModeCheck();
            for (int i = 0; i < steps.size(); ++i) {
                if (steps.at(i).kind != Step::Server)
                    continue;
                for (int at = -1; at <= steps.at(i).bytes.size(); ++at) {
                    Rig rig(hide ? TRemoveMode::Hide : TRemoveMode::Error);
                    rig.Run(steps, i, at);
                    // Names the step and the cut in any failure message.
                    const QByteArray context = QByteArray::number(i) + " at " + QByteArray::number(at);
                    QVERIFY2(rig.toClient == (hide ? HideModeToClient : ErrorModeToClient), context);
                    QVERIFY2(rig.toServer == (hide ? HideModeToServer : ErrorModeToServer), context);
                    QVERIFY2(rig.rowsAtRelease == ExpectedRows, context);
                }
            }
        }
    }

    // A list too large to classify at one go is classified in parts, the event loop running between
    // them: every row still gets its own message's id and category, and the review is ready after.
    void largeListingIsClassifiedInPartsAndKeepsEachRowsFacts()
    {
        Rig rig;
        // More than two slices' worth of messages, so classification needs at least three turns of
        // the event loop.
        constexpr int Messages = 2 * TSessionScreening::ClassifySlice + 100;
        StartPipelinedListing(rig, Messages);
        // Every seventh message (7, 14, 21 and so on) comes from spammer@x and must end as a
        // ticked blocked sender. All others are useful and unticked.
        const auto header = [](int n) {
            return "+OK\r\nFrom: " + QByteArray(n % 7 == 0 ? "spammer@x" : "a@x") + "\r\nSubject: s" +
                   QByteArray::number(n) + "\r\n\r\n.\r\n";
        };
        QVERIFY(AnswerHeaderRequests(rig, Messages, header));
        QCOMPARE(rig.session->Rows()->Count(), Messages);
        // Right after the last header the list is not yet prepared: classification still waits for
        // the event loop.
        QVERIFY(!rig.events.contains(TScreeningEvent::ListPrepared));
        // QTRY_COMPARE spins the event loop until the last slice is done.
        QTRY_COMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        // Prepared exactly once, not once per slice.
        QCOMPARE(rig.events.count(TScreeningEvent::ListPrepared), 1);
        const TReviewModel &rows = *rig.session->Rows();
        QSet<int> seen;
        for (int i = 0; i < rows.Count(); ++i) {
            const TReviewRow &row = rows.Row(i);
            const int n = row.Number().toInt();
            // The set proves that each message number appears exactly once, with no row lost or
            // doubled across slices.
            seen.insert(n);
            QCOMPARE(row.Subject().toByteArray(), "s" + QByteArray::number(n));
            QCOMPARE(row.UID().toByteArray(), "u" + QByteArray::number(n));
            QCOMPARE(row.ImageIndex, n % 7 == 0 ? int(ctBlockedSender) : int(ctUseful));
            QCOMPARE(row.Checked, n % 7 == 0);
        }
        QCOMPARE(seen.size(), Messages);
        // At the end the review is sorted by size.
        QCOMPARE(rows.SortColumn(), int(TReviewModel::colSize));
    }

    // A large review is built over many turns of the event loop: rows arrive in batches, their
    // order by size is worked out batch by batch, classification goes a slice per turn, and the
    // end puts the rows in the order a sort of the whole list gives. A row the user selected early
    // is still that message's row.
    void largeReviewIsBuiltOverManyTurnsAndEndsInOrder()
    {
        Rig rig;
        constexpr int Messages = 2 * TSessionScreening::ClassifySlice + 100;
        // Sizes in no order, with many ties.
        const auto size = [](int n) { return (n * 7919) % 997; };
        // PIPELINING is accepted when advertised, and the CAPA answer below advertises it.
        rig.screening.Pipelining = TPipelining::Advertised;
        // No message carries this id, so every message is new and gets a row, as the count check
        // below confirms.
        rig.SetBookmark("none");
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.Client("STAT\r\n");
        rig.Server("+OK\r\nPIPELINING\r\n.\r\n");
        QByteArray list = "+OK\r\n";
        QByteArray uidl = "+OK\r\n";
        for (int n = 1; n <= Messages; ++n) {
            list += QByteArray::number(n) + ' ' + QByteArray::number(size(n)) + "\r\n";
            uidl += QByteArray::number(n) + " u" + QByteArray::number(n) + "\r\n";
        }
        rig.toServer.clear();
        // The LIST and UIDL answers arrive in one read.
        rig.Server(list + ".\r\n" + uidl + ".\r\n");

        TReviewModel &rows = *rig.session->Rows();
        QSignalSpy arrived(&rows, &QAbstractItemModel::rowsInserted);
        QPersistentModelIndex selected;
        QByteArray selectedNumber;
        // The callback runs while headers are still being answered. It picks the middle row of
        // whatever has arrived, once; that persistent index must then follow its message through
        // every later move.
        QVERIFY(AnswerHeaderRequests(rig, Messages, HeaderAnswer, [&] {
            if (!selected.isValid() && rows.Count() > 0) {
                selected = rows.index(rows.Count() / 2, 0);
                selectedNumber = rows.Row(selected.row()).Number().toByteArray();
            }
        }));
        QCOMPARE(rows.Count(), Messages);
        // More than two rowsInserted signals: the rows arrived in several batches, not all at
        // once.
        QVERIFY(arrived.count() > 2);
        // Nothing is classified or sorted in the turn the last header came in.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Listing);
        // Spied only now, so every dataChanged it counts comes from classification after the last
        // header.
        QSignalSpy classified(&rows, &QAbstractItemModel::dataChanged);
        QTRY_COMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        // Several dataChanged signals show that classification ran in more than one slice.
        QVERIFY(classified.count() > 1);

        // Biggest first, equal sizes in the order the messages came, as a sort of the whole list.
        QCOMPARE(rows.SortColumn(), int(TReviewModel::colSize));
        QVERIFY(rows.IsSorted());
        for (int i = 1; i < rows.Count(); ++i) {
            const int a = rows.Row(i - 1).Number().toInt();
            const int b = rows.Row(i).Number().toInt();
            // Sizes run downward, and equal sizes keep the lower message number first: the order a
            // stable sort of the arrival order gives.
            QVERIFY2(size(a) > size(b) || (size(a) == size(b) && a < b),
                     qPrintable(QStringLiteral("message %1 before %2").arg(a).arg(b)));
            // Each row's unique id still matches its number after every move.
            QCOMPARE(rows.Row(i).UID().toByteArray(), "u" + QByteArray::number(b));
        }
        QVERIFY(selected.isValid());
        // The persistent index now points at wherever that message went, and it is still the same
        // message.
        QCOMPARE(rows.Row(selected.row()).Number().toByteArray(), selectedNumber);
    }

    // The learned score ticks what the lists miss, shows its score and clues, and every decision
    // at "Remove Checked" teaches it: ticked rows (a list's catch too) as unwanted, the rest as wanted.
    void learnedScoreTicksWhatTheListsMissAndLearnsFromTheDecision_data()
    {
        QTest::addColumn<bool>("userUnticks");
        QTest::addColumn<int>("spamAfter");
        QTest::addColumn<int>("hamAfter");
        // Messages 2 and 3 are reviewed: 2 as a blocked sender, 3 as learned spam, both ticked.
        // Keeping both ticks adds two unwanted messages, 3 + 2 = 5, while the wanted count stays
        // 3. Unticking message 3 gives 4 and 4.
        QTest::newRow("ticks kept") << false << 5 << 3;
        QTest::newRow("the user unticks the learned spam") << true << 4 << 4;
    }
    void learnedScoreTicksWhatTheListsMissAndLearnsFromTheDecision()
    {
        QFETCH(bool, userUnticks);
        QFETCH(int, spamAfter);
        QFETCH(int, hamAfter);
        Rig rig;
        // The rig's learner must exist and be able to learn, or nothing below would be scored.
        TLearner *learner = rig.Learning();
        QVERIFY(learner && learner->CanLearn());
        // Message 3's header taught as unwanted three times, three others as wanted.
        const QByteArray lunch = Header3.mid(5, Header3.size() - 5 - 3);
        // Three distinct ids on each side, so the store counts 3 unwanted and 3 wanted messages
        // before the check.
        for (int i = 0; i < 3; ++i) {
            learner->Train("spam" + QByteArray::number(i), lunch, true);
            learner->Train("ham" + QByteArray::number(i),
                           "From: Ann <ann@example.net>\r\nSubject: minutes " + QByteArray::number(i) +
                               "\r\nMessage-ID: <" + QByteArray::number(i) + "@example.net>\r\n",
                           false);
        }
        rig.Run(ListingSteps("STAT\r\n"));
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        TReviewModel *rows = rig.session->Rows();
        const int lunchRow = rows->FindNumber("3");
        const int blockedRow = rows->FindNumber("2");
        // Message 3 lands in the learned category, ticked, with a score at or above the cutoff and
        // text in its clues column.
        QCOMPARE(rows->Row(lunchRow).ImageIndex, int(ctLearnedSpam));
        QVERIFY(rows->Row(lunchRow).Checked);
        QVERIFY(rows->Row(lunchRow).Score >= learner->Settings().SpamCutoff);
        QVERIFY(!rows->Row(lunchRow).Text(TReviewRow::tClues).isEmpty());
        // The lists go first: the blocked sender keeps its category.
        QCOMPARE(rows->Row(blockedRow).ImageIndex, int(ctBlockedSender));
        if (userUnticks)
            rows->SetChecked(lunchRow, false);
        // Nothing is learned from the review before the Release.
        QCOMPARE(int(learner->LearningStore()->SpamMessages()), 3);
        rig.session->Release();
        // The decisions train on the event loop, in slices, never inside the click.
        QCOMPARE(learner->QueuedCount(), 2);
        // QTRY waits for the two queued decisions to be trained; the expected counts come from the
        // data rows.
        QTRY_COMPARE(int(learner->LearningStore()->SpamMessages()), spamAfter);
        QCOMPARE(int(learner->LearningStore()->HamMessages()), hamAfter);
        // Trained from the kept hashes alone, and written.
        QVERIFY(learner->Flush());
        QVERIFY(learner->TakeMessages().isEmpty());
        // A decision made again trains nothing more.
        QCOMPARE(learner->TrainKept(AccountKey::Of("alice#pop.example.org") + "\nuid-c", !userUnticks),
                 TLearningStore::TTrainResult::Unchanged);
        // A changed mind moves the message's counts instead of adding more.
        QCOMPARE(learner->TrainKept(AccountKey::Of("alice#pop.example.org") + "\nuid-c", userUnticks),
                 TLearningStore::TTrainResult::Moved);
        // Two messages trained on top of the 3 + 3 from before make 8. The moved decision left
        // that total unchanged.
        QCOMPARE(int(learner->LearningStore()->SpamMessages() + learner->LearningStore()->HamMessages()), 8);
    }

    // With learning off nothing is scored: the review is the lists' alone.
    void learningOffScoresNothing()
    {
        Rig rig;
        TLearningSettings off;
        off.Enabled = false;
        // Learning is switched off through the settings handed to the rig's learner.
        rig.Learning(off);
        rig.Run(ListingSteps("STAT\r\n"));
        TReviewModel *rows = rig.session->Rows();
        for (int i = 0; i < rows->Count(); ++i) {
            // Every row keeps NoScore, and none lands in the learned category.
            QCOMPARE(rows->Row(i).Score, TReviewRow::NoScore);
            QVERIFY(rows->Row(i).ImageIndex != int(ctLearnedSpam));
        }
        // No learning store file is written to the rig's folder.
        QVERIFY(!QFile::exists(QDir(rig.folder.path()).filePath(TLearningStore::FileName)));
    }

    // A check held before its first header came shows nothing to decide: the user is told that
    // its new mail waits, unreviewed, for the account's next check, and for the reason it was held.
    void listingHeldBeforeItsIdsSaysWhyAndThatNothingWasReviewed_data()
    {
        QTest::addColumn<bool>("secondCheck");
        QTest::addColumn<QString>("reason");
        QTest::newRow("another check of the account")
            << true << QStringLiteral("another check of this account began");
        QTest::newRow("the answer deadline")
            << false << QStringLiteral("the review was not finished in time");
    }
    void listingHeldBeforeItsIdsSaysWhyAndThatNothingWasReviewed()
    {
        QFETCH(bool, secondCheck);
        QFETCH(QString, reason);
        Rig rig;
        const QList<Step> steps = ListingSteps("STAT\r\n");
        rig.Run(steps.mid(0, 5)); // logged in; the STAT's listing is asked for
        TSessionScreening *first = rig.session;
        if (secondCheck) {
            // A second session for the same account reaches the same point. That holds the first
            // check's listing before its answers come in.
            rig.session = rig.NewSession();
            rig.Run(steps.mid(0, 5));
            // The rig's later steps go back to the first session.
            rig.session = first;
        } else {
            // In the other row, the first check's deadline passes instead.
            first->AnswerDeadlinePassed();
        }
        // Only what follows from the LIST and UIDL answers is checked.
        rig.events.clear();
        rig.reasons.clear();
        rig.Run(steps.mid(5, 2)); // LIST and UIDL answers: two new messages, no header yet
        // Held belongs to a review with rows. With no header yet, HeldUnreviewed is raised
        // instead.
        QVERIFY(!rig.events.contains(TScreeningEvent::Held));
        QVERIFY(rig.events.contains(TScreeningEvent::HeldUnreviewed));
        // The reason is the row's text, then the count of new messages: 2 here, uid-b and uid-c.
        QCOMPARE(rig.reasons.value(0),
                 reason + QStringLiteral("; 2 new messages stay on the server unreviewed"));
        // Both new messages enter the held list as undecided.
        QCOMPARE(rig.Held(), TStringList({"undecided 3 uid-b", "undecided 3 uid-c"}));
    }

    // The deadline passing between two parts holds a review that is classified whole.
    void deadlineWhileClassifyingInPartsHoldsAClassifiedReview()
    {
        Rig rig;
        // One slice plus ten, so classification needs two parts and the deadline can fall between
        // them.
        constexpr int Messages = TSessionScreening::ClassifySlice + 10;
        StartPipelinedListing(rig, Messages);
        QVERIFY(AnswerHeaderRequests(rig, Messages, [](int) {
            return QByteArray("+OK\r\nFrom: spammer@x\r\nSubject: s\r\n\r\n.\r\n");
        }));
        // Still Listing: the first slice waits for the event loop.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Listing);
        // No event loop runs before this call, so holding the review must itself finish the
        // classification.
        rig.session->AnswerDeadlinePassed();
        QVERIFY(rig.events.contains(TScreeningEvent::Held));
        const TReviewModel *review = rig.session->Account()->Review();
        QVERIFY(review);
        QCOMPARE(review->Count(), Messages);
        for (int i = 0; i < review->Count(); ++i) {
            // All ClassifySlice + 10 rows are classified, as blocked senders since every one comes
            // from spammer@x, and all are held.
            QCOMPARE(review->Row(i).ImageIndex, int(ctBlockedSender));
            QCOMPARE(review->Row(i).State, TReviewRow::rsHeld);
        }
        // The parts left are not classified over the held review, nor is it prepared twice.
        QTest::qWait(50);
        QVERIFY(!rig.events.contains(TScreeningEvent::ListPrepared));
    }

    void listingTrigger_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("starts");
        // Bare STAT, LIST and UIDL, in any case, start a listing. A numbered form, another
        // command, or a longer word does not.
        QTest::newRow("STAT, as fetchmail sends first") << QByteArray("STAT\r\n") << true;
        QTest::newRow("bare LIST") << QByteArray("LIST\r\n") << true;
        QTest::newRow("bare UIDL, as getmail sends first") << QByteArray("UIDL\r\n") << true;
        QTest::newRow("lower case") << QByteArray("stat\r\n") << true;
        QTest::newRow("LIST with a number") << QByteArray("LIST 2\r\n") << false;
        QTest::newRow("UIDL with a number") << QByteArray("UIDL 2\r\n") << false;
        QTest::newRow("NOOP") << QByteArray("NOOP\r\n") << false;
        QTest::newRow("LISTX is another command") << QByteArray("LISTX\r\n") << false;
    }
    void listingTrigger()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, starts);
        Rig rig;
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.toServer.clear();
        rig.Client(command);
        // A trigger is withheld and replaced by the session's own LIST. Anything else goes to the
        // server unchanged.
        QCOMPARE(rig.toServer, starts ? QByteArray("LIST\r\n") : command);
        QCOMPARE(rig.session->LastCommand(), starts ? QByteArray("LIST") : command);
        // Only a trigger puts the session in Listing.
        QCOMPARE(rig.session->Phase() == TSessionScreening::TPhase::Listing, starts);
    }

    void listingsThatCannotBeScreenedReachTheClientUnchanged_data()
    {
        QTest::addColumn<QList<QByteArray>>("answers");
        // Each row lists the server's answers in order after the client's STAT. One that refuses,
        // or cannot be read, ends the screening there.
        QTest::newRow("LIST refused") << QList<QByteArray>{"-ERR busy\r\n"};
        QTest::newRow("UIDL refused") << QList<QByteArray>{ListAnswer, "-ERR no UIDL\r\n"};
        // UIDL names message 4 where LIST has messages 1 to 3.
        QTest::newRow("UIDL names other messages")
            << QList<QByteArray>{ListAnswer, "+OK\r\n1 a\r\n2 b\r\n4 c\r\n.\r\n"};
        QTest::newRow("LIST line without a size") << QList<QByteArray>{"+OK\r\n1\r\n.\r\n"};
        QTest::newRow("LIST size not a number") << QList<QByteArray>{"+OK\r\n1 12k\r\n.\r\n"};
        // A message number named twice makes the listing unreadable.
        QTest::newRow("LIST names a message twice")
            << QList<QByteArray>{"+OK\r\n1 100\r\n2 200\r\n1 300\r\n.\r\n"};
        QTest::newRow("UIDL names fewer messages")
            << QList<QByteArray>{ListAnswer, "+OK\r\n1 a\r\n2 b\r\n.\r\n"};
        QTest::newRow("UIDL names more messages")
            << QList<QByteArray>{ListAnswer, "+OK\r\n1 a\r\n2 b\r\n3 c\r\n4 d\r\n.\r\n"};
        QTest::newRow("TOP refused") << QList<QByteArray>{ListAnswer, UidlAnswer, "-ERR no TOP\r\n"};
    }
    void listingsThatCannotBeScreenedReachTheClientUnchanged()
    {
        QFETCH(QList<QByteArray>, answers);
        Rig rig;
        rig.Server("+OK ready\r\n+OK\r\n");
        // Only what the client gets after the login is compared.
        rig.toClient.clear();
        rig.Client("STAT\r\n");
        for (const QByteArray &answer : answers)
            rig.Server(answer);
        // The session gives up, raises NotScreened, and keeps no rows.
        QVERIFY(rig.events.contains(TScreeningEvent::NotScreened));
        QCOMPARE(rig.session->Rows()->Count(), 0);
        // The withheld STAT now goes to the server, and its answer to the client.
        QVERIFY(rig.toServer.endsWith("STAT\r\n"));
        // That answer (3 messages, 8500 octets) passes unchanged.
        rig.Server("+OK 3 8500\r\n");
        QCOMPARE(rig.toClient, QByteArray("+OK 3 8500\r\n"));
        // Numbers are not translated: RETR 2 goes out as RETR 2.
        rig.Client("RETR 2\r\n");
        QVERIFY(rig.toServer.endsWith("RETR 2\r\n"));
    }

    void nothingNewAnswersAtOnce()
    {
        Rig rig;
        // uid-c is the last listed message, so nothing is new.
        rig.SetBookmark("uid-c");
        // Seven steps: the login, the client's LIST, and the LIST and UIDL answers.
        rig.Run(ListingSteps("LIST\r\n").mid(0, 7));
        // With nothing to review, the session goes straight to Screened without asking for any
        // TOP.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Screened);
        // The client's withheld LIST goes to the server right after the session's UIDL.
        QVERIFY(rig.toServer.endsWith("UIDL\r\nLIST\r\n"));
        rig.Server(ListAnswer);
        QVERIFY(rig.toClient.endsWith(ListAnswer));
        // Its answer passes through, and no list is prepared.
        QVERIFY(!rig.events.contains(TScreeningEvent::ListPrepared));
    }

    void linesSentDuringTheReviewWaitForTheRelease()
    {
        Rig rig;
        rig.Run(ListingSteps("STAT\r\n"));
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        const QByteArray sent = rig.toServer;
        // The client's LIST and RETR 1 during the review send nothing to the server.
        rig.Client("LIST\r\n");
        rig.Client("RETR 1\r\n");
        QCOMPARE(rig.toServer, sent);
        rig.toClient.clear();
        // After the Release the session's DELE 2 goes out first, then the client's RETR 1; message
        // 1 comes before the hidden one, so its number is unchanged.
        rig.session->Release();
        // Only once the DELE is answered do the waiting answers reach the client.
        rig.Server("+OK deleted\r\n");
        QCOMPARE(rig.toServer, sent + "DELE 2\r\nRETR 1\r\n");
        // STAT, then LIST, from the view, in the order the client sent them.
        QCOMPARE(rig.toClient,
                 QByteArray("+OK 2 1500\r\n+OK 2 messages (1500 octets)\r\n1 1200\r\n2 300\r\n.\r\n"));
    }

    void pipelinedRetrsPairWithTheirAnswers()
    {
        // Error mode, so the client's numbers are the server's.
        Rig rig(TRemoveMode::Error);
        rig.Run(ListingSteps("LIST\r\n"));
        rig.session->Release();
        // The answer to the client's withheld LIST.
        rig.Server(ListAnswer);
        rig.toClient.clear();
        // Both commands in one read, both answers in one read: message 3 is the last retrieved.
        rig.Client("RETR 2\r\n");
        rig.Client("RETR 3\r\n");
        rig.Server("+OK deleted\r\n" + Body3);
        // RETR 2 went out as DELE 2: its "+OK deleted" becomes a bare -ERR, and Body3 follows for
        // RETR 3. Each answer pairs with its own command, though both arrived in one read.
        QCOMPARE(rig.toClient, "-ERR\r\n" + Body3);
        QCOMPARE(rig.Bookmark(), QByteArray("uid-c"));
    }

    void viewCommands_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("toServer");
        QTest::addColumn<QByteArray>("toClient");
        // View message 2 is server message 3, of 300 octets, answered with no server traffic.
        QTest::newRow("LIST n") << QByteArray("LIST 2\r\n") << QByteArray() << QByteArray("+OK 2 300\r\n");
        QTest::newRow("UIDL n") << QByteArray("UIDL 1\r\n") << QByteArray() << QByteArray("+OK 1 uid-a\r\n");
        // The view holds two messages, so 3 names nothing.
        QTest::newRow("LIST of a hidden number")
            << QByteArray("LIST 3\r\n") << QByteArray() << QByteArray("-ERR no such message\r\n");
        // A command that needs the message's content goes to the server under the server's number.
        QTest::newRow("TOP is translated")
            << QByteArray("TOP 2 5\r\n") << QByteArray("TOP 3 5\r\n") << QByteArray();
        // 0 and a non-number are refused locally.
        QTest::newRow("RETR 0") << QByteArray("RETR 0\r\n") << QByteArray()
                                << QByteArray("-ERR no such message\r\n");
        QTest::newRow("RETR of no number")
            << QByteArray("RETR x\r\n") << QByteArray() << QByteArray("-ERR no such message\r\n");
        // LAST is refused locally, with a pointer to UIDL.
        QTest::newRow("LAST") << QByteArray("LAST\r\n") << QByteArray()
                              << QByteArray("-ERR LAST is not supported; use UIDL\r\n");
        // A command that names no message passes unchanged.
        QTest::newRow("NOOP passes") << QByteArray("NOOP\r\n") << QByteArray("NOOP\r\n") << QByteArray();
    }
    void viewCommands()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, toServer);
        QFETCH(QByteArray, toClient);
        Rig rig;
        // Eleven steps cover the whole listing, the Release, and the answer to DELE 2, so the hide
        // view is in place.
        rig.Run(HideModeCheck().mid(0, 11));
        rig.toServer.clear();
        rig.toClient.clear();
        rig.Client(command);
        QCOMPARE(rig.toServer, toServer);
        QCOMPARE(rig.toClient, toClient);
    }

    void clientDeleAndRsetKeepTheViewTrue()
    {
        Rig rig;
        rig.Run(HideModeCheck().mid(0, 11));
        rig.toServer.clear();
        rig.toClient.clear();
        // View message 1 is server message 1, so the DELE passes as it is.
        rig.Client("DELE 1\r\n");
        QCOMPARE(rig.toServer, QByteArray("DELE 1\r\n"));
        rig.Client("STAT\r\n");
        QCOMPARE(rig.toClient, QByteArray()); // the STAT answer waits for the DELE's
        rig.Server("+OK deleted\r\n");
        // After the DELE the view holds one message of 300 octets.
        QCOMPARE(rig.toClient, QByteArray("+OK deleted\r\n+OK 1 300\r\n"));
        rig.toClient.clear();
        rig.Client("RSET\r\n");
        // The ticked message goes again at once: RSET brought it back on the server.
        QCOMPARE(rig.toServer, QByteArray("DELE 1\r\nRSET\r\nDELE 2\r\n"));
        rig.Client("STAT\r\n");
        rig.Server("+OK reset\r\n+OK deleted\r\n");
        // The answer to the session's DELE 2 is swallowed. The client sees only its RSET's answer
        // and a STAT of the two-message view, 1200 + 300 = 1500.
        QCOMPARE(rig.toClient, QByteArray("+OK reset\r\n+OK 2 1500\r\n"));
    }

    void startTlsComesBeforeTheUserCommand()
    {
        Rig rig;
        // Upstream over STLS, to a server not on loopback.
        rig.session->SetUpstream(TTlsPlan::StartTls, QStringLiteral("pop.example.org:110"), false);
        const QList<Step> steps = StartTlsLogin();
        // The greeting, the CAPA answer with stls, and "+OK Begin TLS" with the forged line in the
        // same read.
        rig.Run(steps.mid(0, 3));
        // CAPA then STLS, and no USER yet.
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\nSTLS\r\n"));
        // Exactly one request to start the handshake.
        QCOMPARE(rig.tlsRequests, 1);
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Handshake);
        // Whatever comes before the handshake is done is not the server's.
        rig.Server("-ERR forged\r\n");
        QCOMPARE(rig.toClient, QByteArray());
        // The Tls step and the rest of the login.
        rig.Run(steps.mid(3));
        QCOMPARE(rig.toServer, StartTlsToServer);
        QCOMPARE(rig.toClient, StartTlsToClient);
        // Relay after the login, with no close asked for.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Relay);
        QCOMPARE(rig.closeRequests, 0);
    }

    void everySplitOfTheStartTlsDialogueGivesTheSameResult()
    {
        // Every server read of the STLS dialogue, the one carrying the forged line too, is cut at
        // every point.
        const QList<Step> steps = StartTlsLogin();
        for (int i = 0; i < steps.size(); ++i) {
            if (steps.at(i).kind != Step::Server)
                continue;
            for (int at = -1; at <= steps.at(i).bytes.size(); ++at) {
                Rig rig;
                rig.session->SetUpstream(TTlsPlan::StartTls, QStringLiteral("pop.example.org:110"), false);
                rig.Run(steps, i, at);
                const QByteArray context = QByteArray::number(i) + " at " + QByteArray::number(at);
                QVERIFY2(rig.toServer == StartTlsToServer, context);
                QVERIFY2(rig.toClient == StartTlsToClient, context);
                // However the bytes fall, the handshake is asked for exactly once.
                QVERIFY2(rig.tlsRequests == 1, context);
            }
        }
    }

    void serverWithoutStls_data()
    {
        QTest::addColumn<QByteArray>("capa");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("refused");
        // Without STLS a loopback server stays plain. Elsewhere the session refuses, whether CAPA
        // lacks STLS or is refused outright.
        QTest::newRow("no STLS on loopback: plain") << QByteArray("+OK\r\nUSER\r\n.\r\n") << true << false;
        QTest::newRow("no STLS elsewhere: refused") << QByteArray("+OK\r\nUSER\r\n.\r\n") << false << true;
        QTest::newRow("no CAPA elsewhere: refused")
            << QByteArray("-ERR unknown command\r\n") << false << true;
        QTest::newRow("no CAPA on loopback: plain")
            << QByteArray("-ERR unknown command\r\n") << true << false;
        // STLS must be a whole capability name, not part of XSTLS or STLSX.
        QTest::newRow("STLS only as part of another word")
            << QByteArray("+OK\r\nXSTLS\r\nSTLSX\r\n.\r\n") << false << true;
    }
    void serverWithoutStls()
    {
        QFETCH(QByteArray, capa);
        QFETCH(bool, loopback);
        QFETCH(bool, refused);
        Rig rig;
        // The third argument marks the server as on loopback.
        rig.session->SetUpstream(TTlsPlan::StartTls, QStringLiteral("mail.example.net:110"), loopback);
        rig.Server("+OK ready\r\n");
        rig.Server(capa);
        // No TLS asked for, and nothing told to the client yet.
        QCOMPARE(rig.tlsRequests, 0);
        QCOMPARE(rig.toClient, QByteArray());
        if (!refused) {
            // In the plain case the session sends its own USER right after the CAPA.
            QCOMPARE(rig.toServer, QByteArray("CAPA\r\nUSER alice\r\n"));
            QCOMPARE(rig.closeRequests, 0);
            return;
        }
        // Refused: nothing goes out after the CAPA, and one close is asked for.
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\n"));
        QCOMPARE(rig.closeRequests, 1);
        QVERIFY(rig.events.contains(TScreeningEvent::Cancelled));
        // The user learns which server, why, and what to change.
        const QString reason = rig.reasons.join('\n');
        QVERIFY2(reason.contains("mail.example.net:110") && reason.contains("no STLS") &&
                     reason.contains("995") && reason.contains("Tls=off"),
                 qPrintable(reason));
        rig.Client("PASS secret\r\n");
        // After the refusal, the client's PASS reaches nothing.
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\n"));
    }

    void refusedOrFailedTlsEndsTheSession_data()
    {
        QTest::addColumn<bool>("stlsRefused");
        QTest::newRow("STLS answered -ERR") << true;
        QTest::newRow("certificate refused in the handshake") << false;
    }
    void refusedOrFailedTlsEndsTheSession()
    {
        QFETCH(bool, stlsRefused);
        Rig rig;
        // Loopback here, yet a refused STLS or a failed handshake still ends the session.
        rig.session->SetUpstream(TTlsPlan::StartTls, QStringLiteral("pop.example.org:110"), true);
        rig.Server("+OK ready\r\n");
        rig.Server(CapaWithStls);
        if (stlsRefused) {
            rig.Server("-ERR not now\r\n");
        } else {
            rig.Server("+OK Begin TLS\r\n");
            // TlsFailed reports the handshake failure together with its reason text.
            rig.session->TlsFailed(QStringLiteral("The certificate is self-signed, and untrusted"));
        }
        QCOMPARE(rig.closeRequests, 1);
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Closed);
        // One close, phase Closed, and the server got nothing after STLS.
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\nSTLS\r\n"));
        // The reason names the server, and, for a failed handshake, its cause.
        QVERIFY(rig.reasons.join('\n').contains("pop.example.org:110"));
        if (!stlsRefused)
            QVERIFY(rig.reasons.join('\n').contains("self-signed"));
        // Never a fallback to plain text, whatever comes later.
        rig.session->TlsEstablished();
        rig.Server("+OK\r\n");
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\nSTLS\r\n"));
        // Nothing more is sent, and nothing reaches the client.
        QCOMPARE(rig.toClient, QByteArray());
    }

    void implicitTlsWaitsForTheHandshake()
    {
        Rig rig;
        // Implicit TLS to port 995, not on loopback.
        rig.session->SetUpstream(TTlsPlan::Implicit, QStringLiteral("pop.example.org:995"), false);
        rig.Server("+OK forged greeting\r\n");
        // Bytes before TlsEstablished are not the server's: no USER answers them.
        QCOMPARE(rig.toServer, QByteArray());
        rig.session->TlsEstablished();
        rig.Server("+OK ready\r\n");
        // No CAPA and no STLS: the connection is TLS from its first byte.
        QCOMPARE(rig.toServer, QByteArray("USER alice\r\n"));
        rig.Server("+OK send PASS\r\n");
        // The PASS prompt reaches the client as usual.
        QCOMPARE(rig.toClient, QByteArray("+OK send PASS\r\n"));
    }

    void capaHidesStls()
    {
        Rig rig;
        // The greeting and the login answer; what the client got so far is cleared.
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.toClient.clear();
        rig.Client("CAPA\r\n");
        rig.Server("+OK\r\nTOP\r\nstls\r\nUIDL\r\nPIPELINING\r\n.\r\n");
        // The stls line, in any case, is taken out of what the client sees. The other capabilities
        // stay, in order.
        QCOMPARE(rig.toClient, QByteArray("+OK\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n"));
        rig.toClient.clear();
        rig.Client("STLS\r\n");
        // The session itself answers a client's STLS with -ERR; no server answer was given.
        QVERIFY(rig.toClient.startsWith("-ERR"));
    }

    // Tarnwick's own CAPA goes right after the login, so that its answer is in before the client's
    // first STAT: the listing then starts at once.
    void ownCapaAfterTheLoginPairsWithItsAnswerUnderEverySplit_data()
    {
        QTest::addColumn<bool>("withPass"); // offered before the login: the CAPA went with PASS
        QTest::addColumn<QByteArray>("capa");
        QTest::addColumn<QByteArray>("listing");
        // Six rows: three CAPA answers, each with the CAPA sent either along with PASS or after
        // the login answer.
        for (const bool withPass : {false, true}) {
            const QByteArray sent = withPass ? "with PASS: " : "after the login: ";
            // Only PIPELINING lets LIST and UIDL go out together; otherwise LIST goes alone.
            QTest::newRow(sent + "PIPELINING offered")
                << withPass << PipeliningCapa << QByteArray("LIST\r\nUIDL\r\n");
            QTest::newRow(sent + "not offered")
                << withPass << QByteArray("+OK\r\nTOP\r\nUIDL\r\n.\r\n") << QByteArray("LIST\r\n");
            QTest::newRow(sent + "CAPA refused")
                << withPass << QByteArray("-ERR unknown command\r\n") << QByteArray("LIST\r\n");
        }
    }
    void ownCapaAfterTheLoginPairsWithItsAnswerUnderEverySplit()
    {
        QFETCH(bool, withPass);
        QFETCH(QByteArray, capa);
        QFETCH(QByteArray, listing);
        // The last step carries the login answer and the CAPA answer in one read. That step is the
        // one that gets split.
        QList<Step> steps = LoginSteps + QList<Step>{{Step::Server, "+OK logged in\r\n" + capa}};
        // A pre-login CAPA answer that offers PIPELINING, put right after the greeting, is what
        // lets the later CAPA go out with PASS.
        if (withPass)
            steps.insert(1, {Step::Server, "+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n"});
        // The pre-login CAPA appears only in the rows that send CAPA with PASS; then come the
        // login and the post-login CAPA.
        const QByteArray toServer =
            QByteArray(withPass ? "CAPA\r\n" : "") + "USER alice\r\nPASS secret\r\nCAPA\r\n";
        // The login's answer and the CAPA's, split at every position, and byte by byte.
        for (int at = -1; at <= steps.last().bytes.size(); ++at) {
            const QByteArray context = "at " + QByteArray::number(at);
            Rig rig;
            rig.screening.Pipelining = TPipelining::Advertised;
            // A StartTls plan on loopback sends the pre-login CAPA. With no STLS in its answer the
            // session stays plain.
            if (withPass)
                rig.session->SetUpstream(TTlsPlan::StartTls, QStringLiteral("pop.example.org:110"), true);
            rig.Run(steps, int(steps.size()) - 1, at);
            QVERIFY2(rig.toServer == toServer, context);
            // The answer is Tarnwick's: the client sees only the answer to its login.
            QVERIFY2(rig.toClient == LoginToClient, context);
            // LastCommand is "-": the session's CAPA no longer waits for an answer.
            QVERIFY2(rig.session->LastCommand() == "-", context);
            rig.toServer.clear();
            rig.Client("STAT\r\n");
            // The client's STAT now starts the listing at once, with the pipelining that the CAPA
            // answer allowed.
            QVERIFY2(rig.toServer == listing, context);
            // Steps from 5 on: the listing's answers and headers.
            rig.Run(ListingSteps("STAT\r\n").mid(5));
            QVERIFY2(rig.session->Phase() == TSessionScreening::TPhase::Review, context);
            QVERIFY2(Snapshot(*rig.session->Rows()) == ExpectedRows, context);
            // The listing's answers stay with the session; the client has seen only its login.
            QVERIFY2(rig.toClient == LoginToClient, context);
        }
    }

    void withheldCommandBeforeTheCapabilityAnswerWaitsForIt_data()
    {
        QTest::addColumn<bool>("behindPass");
        QTest::newRow("after the login's answer") << false;
        QTest::newRow("sent right behind PASS") << true;
    }
    void withheldCommandBeforeTheCapabilityAnswerWaitsForIt()
    {
        QFETCH(bool, behindPass);
        Rig rig;
        rig.screening.Pipelining = TPipelining::Advertised;
        // Only the login steps: PASS is out and the login is not yet answered.
        rig.Run(LoginSteps);
        if (!behindPass)
            rig.Server("+OK logged in\r\n");
        rig.Client("STAT\r\n");
        if (behindPass)
            rig.Server("+OK logged in\r\n");
        // One CAPA, whoever asked first; the listing waits for its answer.
        QCOMPARE(rig.toServer, QByteArray("USER alice\r\nPASS secret\r\nCAPA\r\n"));
        // The listing has begun, though nothing has been sent for it yet.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Listing);
        rig.Server(PipeliningCapa);
        // The PIPELINING answer releases LIST and UIDL together.
        QCOMPARE(rig.toServer, QByteArray("USER alice\r\nPASS secret\r\nCAPA\r\nLIST\r\nUIDL\r\n"));
        rig.Run(ListingSteps("STAT\r\n").mid(5));
        QCOMPARE(Snapshot(*rig.session->Rows()), ExpectedRows);
        // The client's STAT has no answer yet: the review waits.
        QCOMPARE(rig.toClient, LoginToClient);
    }

    void clientCommandsBeforeTheCapabilityAnswerQueueBehindIt_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("answer");   // the server's answer to line
        QTest::addColumn<QByteArray>("toClient"); // what the client is told of it
        // The client's own CAPA gets the server's answer with STLS taken out, as in capaHidesStls.
        QTest::newRow("its own CAPA")
            << QByteArray("CAPA\r\n") << QByteArray("+OK\r\nTOP\r\nSTLS\r\nPIPELINING\r\n.\r\n")
            << QByteArray("+OK\r\nTOP\r\nPIPELINING\r\n.\r\n");
        QTest::newRow("a command of its own")
            << QByteArray("NOOP\r\n") << QByteArray("+OK\r\n") << QByteArray("+OK\r\n");
        QTest::newRow("one message's size")
            << QByteArray("LIST 2\r\n") << QByteArray("+OK 2 7000\r\n") << QByteArray("+OK 2 7000\r\n");
    }
    void clientCommandsBeforeTheCapabilityAnswerQueueBehindIt()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, toClient);
        Rig rig;
        rig.screening.Pipelining = TPipelining::Advertised;
        rig.Run(LoginSteps);
        // The login is answered, so the session's CAPA is out.
        rig.Server("+OK logged in\r\n");
        rig.Client(line);
        // The client's line goes out at once, behind the CAPA.
        QCOMPARE(rig.toServer, "USER alice\r\nPASS secret\r\nCAPA\r\n" + line);
        // Each answer goes where its command came from, however the two arrive.
        const QByteArray both = PipeliningCapa + answer;
        // Cut two bytes short of the CAPA answer's end, inside its ".\r\n", so neither answer is
        // complete yet.
        rig.Server(both.left(PipeliningCapa.size() - 2));
        // Nothing new for the client until the CAPA answer is whole.
        QCOMPARE(rig.toClient, LoginToClient);
        rig.Server(both.mid(PipeliningCapa.size() - 2));
        // Then the answer to the client's line follows, in its own form.
        QCOMPARE(rig.toClient, LoginToClient + toClient);
        rig.toServer.clear();
        rig.Client("STAT\r\n");
        // The CAPA allowed PIPELINING, so the listing goes out as LIST and UIDL together.
        QCOMPARE(rig.toServer, QByteArray("LIST\r\nUIDL\r\n"));
        rig.Run(ListingSteps("STAT\r\n").mid(5));
        QCOMPARE(Snapshot(*rig.session->Rows()), ExpectedRows);
        QCOMPARE(rig.toClient, LoginToClient + toClient);
    }

    void sessionThatNeverListsEndsAsItDid_data()
    {
        QTest::addColumn<bool>("behindPass");
        QTest::addColumn<QByteArray>("toServer");
        QTest::addColumn<QByteArray>("fromServer");
        // A QUIT after the login answer goes behind the session's CAPA, whose answer arrives
        // before "+OK bye".
        QTest::newRow("QUIT after the login's answer")
            << false << QByteArray("USER alice\r\nPASS secret\r\nCAPA\r\nQUIT\r\n") << PipeliningCapa;
        // The server has the QUIT before the login is answered: no CAPA follows it.
        QTest::newRow("QUIT right behind PASS")
            << true << QByteArray("USER alice\r\nPASS secret\r\nQUIT\r\n") << QByteArray();
    }
    void sessionThatNeverListsEndsAsItDid()
    {
        QFETCH(bool, behindPass);
        QFETCH(QByteArray, toServer);
        QFETCH(QByteArray, fromServer);
        Rig rig;
        rig.screening.Pipelining = TPipelining::Auto;
        rig.Run(LoginSteps);
        if (!behindPass)
            rig.Server("+OK logged in\r\n");
        rig.Client("QUIT\r\n");
        if (behindPass)
            rig.Server("+OK logged in\r\n");
        QCOMPARE(rig.toServer, toServer);
        // Any CAPA answer is swallowed; the client gets only the farewell.
        rig.Server(fromServer + "+OK bye\r\n");
        QCOMPARE(rig.toClient, LoginToClient + "+OK bye\r\n");
        QCOMPARE(rig.session->LastCommand(), QByteArray("-"));
        // The session asks for no close: the client's QUIT ends it.
        QCOMPARE(rig.closeRequests, 0);
    }

    // What the server said it can do before TLS and the login is asked again after them (RFC 2449
    // lets it change), and the answer after the login is the one that counts.
    void capabilitiesAreAskedAgainAfterTheLogin_data()
    {
        QTest::addColumn<QByteArray>("beforeLogin");
        QTest::addColumn<QByteArray>("afterLogin");
        QTest::addColumn<QByteArray>("listing");
        // Every pre-login answer offers STLS, so the TLS dialogue runs. Only the post-login answer
        // decides pipelining.
        QTest::newRow("PIPELINING offered only after the login")
            << CapaWithStls << PipeliningCapa << QByteArray("LIST\r\nUIDL\r\n");
        QTest::newRow("PIPELINING offered only before it")
            << QByteArray("+OK\r\nSTLS\r\nPIPELINING\r\n.\r\n") << QByteArray("+OK\r\nTOP\r\n.\r\n")
            << QByteArray("LIST\r\n");
        QTest::newRow("CAPA refused after the login")
            << QByteArray("+OK\r\nSTLS\r\nPIPELINING\r\n.\r\n") << QByteArray("-ERR not now\r\n")
            << QByteArray("LIST\r\n");
    }
    void capabilitiesAreAskedAgainAfterTheLogin()
    {
        QFETCH(QByteArray, beforeLogin);
        QFETCH(QByteArray, afterLogin);
        QFETCH(QByteArray, listing);
        Rig rig;
        rig.screening.Pipelining = TPipelining::Advertised;
        rig.session->SetUpstream(TTlsPlan::StartTls, QStringLiteral("pop.example.org:110"), false);
        QList<Step> steps = StartTlsLogin();
        // Step 1 is the CAPA answer before TLS, replaced by the row's.
        steps[1].bytes = beforeLogin;
        rig.Run(steps);
        // After the login the session sends CAPA again.
        QCOMPARE(rig.toServer, StartTlsToServer + "CAPA\r\n");
        QCOMPARE(rig.toClient, StartTlsToClient);
        // That answer decides the listing; the client never sees it.
        rig.Server(afterLogin);
        rig.toServer.clear();
        rig.Client("STAT\r\n");
        QCOMPARE(rig.toServer, listing);
        QCOMPARE(rig.toClient, StartTlsToClient);
    }

    // A server on loopback that offers no STLS stays plain, and its CAPA before the login tells
    // whether commands may go together: then the CAPA after the login rides with PASS.
    void ownCapaGoesWithThePasswordWhenThePipelineIsOffered_data()
    {
        QTest::addColumn<QByteArray>("beforeLogin");
        QTest::addColumn<QByteArray>("afterLogin");
        QTest::addColumn<QByteArray>("withPass");
        QTest::addColumn<QByteArray>("listing");
        const QByteArray offered = "+OK\r\nPIPELINING\r\n.\r\n";
        const QByteArray notOffered = "+OK\r\nTOP\r\n.\r\n";
        // PIPELINING before the login sends CAPA in the same write as PASS; without it, CAPA waits
        // for the login answer. In both cases only the post-login answer decides the listing.
        QTest::newRow("offered before the login: with PASS")
            << offered << PipeliningCapa << QByteArray("PASS secret\r\nCAPA\r\n")
            << QByteArray("LIST\r\nUIDL\r\n");
        QTest::newRow("offered before the login, not after it")
            << offered << notOffered << QByteArray("PASS secret\r\nCAPA\r\n") << QByteArray("LIST\r\n");
        QTest::newRow("not offered before the login: after its answer")
            << notOffered << PipeliningCapa << QByteArray("PASS secret\r\n")
            << QByteArray("LIST\r\nUIDL\r\n");
    }
    void ownCapaGoesWithThePasswordWhenThePipelineIsOffered()
    {
        QFETCH(QByteArray, beforeLogin);
        QFETCH(QByteArray, afterLogin);
        QFETCH(QByteArray, withPass);
        QFETCH(QByteArray, listing);
        Rig rig;
        rig.screening.Pipelining = TPipelining::Advertised;
        // Loopback, and no STLS in any pre-login answer, so the session stays plain.
        rig.session->SetUpstream(TTlsPlan::StartTls, QStringLiteral("pop.example.org:110"), true);
        rig.Server("+OK ready\r\n");
        rig.Server(beforeLogin);
        // The PASS prompt answers the session's own USER.
        rig.Server("+OK send PASS\r\n");
        rig.Client("PASS secret\r\n");
        // What has gone out once the client's PASS arrived, before any login answer.
        QCOMPARE(rig.toServer, "CAPA\r\nUSER alice\r\n" + withPass);
        rig.Server("+OK logged in\r\n");
        rig.Server(afterLogin);
        // By now every row has sent the same bytes.
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\nUSER alice\r\nPASS secret\r\nCAPA\r\n"));
        QCOMPARE(rig.toClient, LoginToClient);
        rig.toServer.clear();
        rig.Client("STAT\r\n");
        QCOMPARE(rig.toServer, listing);
        rig.Run(ListingSteps("STAT\r\n").mid(5));
        QCOMPARE(Snapshot(*rig.session->Rows()), ExpectedRows);
        QCOMPARE(rig.toClient, LoginToClient);
    }

    void capaWithARefusedPasswordDoesNotCount()
    {
        Rig rig;
        rig.screening.Pipelining = TPipelining::Advertised;
        rig.session->SetUpstream(TTlsPlan::StartTls, QStringLiteral("pop.example.org:110"), true);
        // The greeting, a pre-login CAPA answer with PIPELINING, and the USER answer, all in one
        // read.
        rig.Server("+OK ready\r\n+OK\r\nPIPELINING\r\n.\r\n+OK send PASS\r\n");
        // So a CAPA goes out along with this PASS.
        rig.Client("PASS wrong\r\n");
        // Answered before any login: what it says is no more than what the server said before.
        rig.Server("-ERR [AUTH] wrong password\r\n+OK\r\nPIPELINING\r\n.\r\n");
        QCOMPARE(rig.toClient, QByteArray("+OK send PASS\r\n-ERR [AUTH] wrong password\r\n"));
        rig.Client("PASS secret\r\n");
        // Each PASS is followed by a CAPA of its own.
        QVERIFY(rig.toServer.endsWith("PASS wrong\r\nCAPA\r\nPASS secret\r\nCAPA\r\n"));
        // After the login the server no longer offers it: that answer counts.
        rig.Server("+OK logged in\r\n+OK\r\nTOP\r\n.\r\n");
        rig.toServer.clear();
        rig.Client("STAT\r\n");
        // That answer lacks PIPELINING, so LIST goes alone.
        QCOMPARE(rig.toServer, QByteArray("LIST\r\n"));
        // The client sees both login answers and no CAPA answer.
        QCOMPARE(rig.toClient,
                 QByteArray("+OK send PASS\r\n-ERR [AUTH] wrong password\r\n+OK logged in\r\n"));
    }

    // A server without PIPELINING that passed the probe is not tested again on the next check:
    // LIST and UIDL go together, and a check still follows the header requests.
    void probePassedOnceIsNotRepeated()
    {
        Rig rig;
        rig.screening.Pipelining = TPipelining::Auto;
        // No message carries this id, so all three need a TOP.
        rig.SetBookmark("none");
        const QByteArray capa = "+OK\r\nTOP\r\nUIDL\r\n.\r\n";
        rig.Run(LoginSteps);
        rig.Server("+OK logged in\r\n" + capa);
        rig.Client("STAT\r\n");
        rig.Server(ListAnswer);
        // After the LIST answer, UIDL goes out with LIST 3 behind it. LIST 3 asks for the last
        // listed message's size, already known from ListAnswer.
        QVERIFY(rig.toServer.endsWith("CAPA\r\nLIST\r\nUIDL\r\nLIST 3\r\n"));
        // The UIDL answer and "+OK 3 300" arrive in one read.
        rig.Server(UidlAnswer + "+OK 3 300\r\n");
        // All three TOPs go out together, again followed by LIST 3.
        QVERIFY(rig.toServer.endsWith("TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\nLIST 3\r\n"));
        rig.Server(HeaderAnswer(1) + HeaderAnswer(2) + HeaderAnswer(3) + "+OK 3 300\r\n");
        // The review starts only once the trailing LIST 3 is answered.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        // This session ends; the rig's next session shows what was remembered.
        rig.session->Disconnected();

        rig.SetBookmark("none");
        rig.session = rig.NewSession();
        rig.toServer.clear();
        rig.Run(LoginSteps);
        rig.Server("+OK logged in\r\n");
        // The listing goes at once, behind the CAPA still out.
        rig.Client("STAT\r\n");
        // No wait for the CAPA answer this time: LIST and UIDL go right behind it.
        QCOMPARE(rig.toServer, QByteArray("USER alice\r\nPASS secret\r\nCAPA\r\nLIST\r\nUIDL\r\n"));
        rig.toServer.clear();
        rig.Server(capa + ListAnswer + UidlAnswer);
        // The three TOPs and the LIST 3 check go out together after the answers.
        QCOMPARE(rig.toServer, QByteArray("TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\nLIST 3\r\n"));
        rig.Server(HeaderAnswer(1) + HeaderAnswer(2) + HeaderAnswer(3));
        // No header counts before the check vouches for it.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Listing);
        rig.Server("+OK 3 300\r\n");
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        // Three rows, all messages new.
        QCOMPARE(rig.session->Rows()->Count(), 3);
    }

    void strayAnswersAreDropped()
    {
        Rig rig;
        // With a blocklist zone set, the session sends a DNS query during the listing.
        rig.lists.DnsblZones = {"bl.test"};
        rig.screening.ListsChanged();
        rig.Run(ListingSteps("STAT\r\n"));
        QCOMPARE(rig.queries.size(), 1);
        // One query: the address's octets reversed under the zone, as DNS blocklist names are
        // formed.
        QCOMPARE(rig.queries.at(0).second, QByteArray("1.2.0.192.bl.test"));
        // After the last header, with a blocklist query still out.
        rig.Server("+OK stray\r\n-ERR another\r\n");
        // Stray answers have no command to pair with: the phase stays Listing and nothing is
        // forwarded.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Listing);
        // The answer, matched by the query id recorded in queries, completes the classification
        // and makes the row spam.
        rig.session->BlocklistAnswered(rig.queries.at(0).first, Dnsbl::TListing::Listed);
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        QCOMPARE(rig.session->Rows()->Row(0).ImageIndex, int(ctSpam));
        QCOMPARE(rig.toClient, QByteArray("+OK send PASS\r\n+OK logged in\r\n"));
        // And one during the review.
        rig.Server("+OK stray\r\n");
        rig.session->Release();
        rig.Server("+OK deleted\r\n");
        // The stray during the review is dropped too; the client gets only the STAT answer, after
        // the DELE's answer.
        QCOMPARE(rig.toClient, QByteArray("+OK send PASS\r\n+OK logged in\r\n+OK 2 1500\r\n"));
    }

    void silentBlocklistCountsAsNotListed()
    {
        Rig rig;
        rig.lists.DnsblZones = {"bl.test"};
        rig.screening.ListsChanged();
        rig.Run(ListingSteps("STAT\r\n"));
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Listing);
        // The query window closes with no answer.
        rig.session->BlocklistDeadline();
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        // Unanswered counts as not listed: the blocked-sender category stays.
        QCOMPARE(rig.session->Rows()->Row(0).ImageIndex, int(ctBlockedSender));
        // The status text counts the unanswered queries.
        QVERIFY(rig.status.join('\n').contains("1 DNS blocklist queries went unanswered"));
        // A late answer changes nothing.
        rig.session->BlocklistAnswered(rig.queries.at(0).first, Dnsbl::TListing::Listed);
        QCOMPARE(rig.session->Rows()->Row(0).ImageIndex, int(ctBlockedSender));
    }

    void silentServerEndsTheSession()
    {
        Rig rig;
        // Six steps: LIST is answered, UIDL is not.
        rig.Run(ListingSteps("STAT\r\n").mid(0, 6));
        // With an answer overdue, the session asks for a close and raises Cancelled.
        rig.session->AnswerTimedOut();
        QCOMPARE(rig.closeRequests, 1);
        QVERIFY(rig.events.contains(TScreeningEvent::Cancelled));
    }

    void silentServerWhileConnectingEndsTheSession_data()
    {
        QTest::addColumn<int>("plan");
        QTest::addColumn<int>("steps");
        QTest::addColumn<int>("phase");
        // Each row names the TLS plan, how many StartTlsLogin steps run, and the phase the session
        // is in when the server goes silent.
        QTest::newRow("no greeting") << int(TTlsPlan::Plain) << 0 << int(TSessionScreening::TPhase::Greeting);
        QTest::newRow("implicit TLS never up")
            << int(TTlsPlan::Implicit) << 0 << int(TSessionScreening::TPhase::Greeting);
        // One step: greeted, awaiting the CAPA answer. Two: awaiting the STLS answer. Three: after
        // "+OK Begin TLS", awaiting the handshake.
        QTest::newRow("no CAPA answer")
            << int(TTlsPlan::StartTls) << 1 << int(TSessionScreening::TPhase::Capabilities);
        QTest::newRow("no STLS answer")
            << int(TTlsPlan::StartTls) << 2 << int(TSessionScreening::TPhase::StartTls);
        QTest::newRow("handshake never ends")
            << int(TTlsPlan::StartTls) << 3 << int(TSessionScreening::TPhase::Handshake);
    }

    void silentServerWhileConnectingEndsTheSession()
    {
        QFETCH(int, plan);
        QFETCH(int, steps);
        QFETCH(int, phase);
        Rig rig;
        // A 100 ms answer timeout; only a session made after this line takes it.
        rig.screening.Times.AnswerTimeoutMs = 100;
        rig.session = rig.NewSession();
        rig.session->SetUpstream(TTlsPlan(plan), QStringLiteral("pop.example.org:110"), false);
        rig.Run(StartTlsLogin().mid(0, steps));
        QCOMPARE(int(rig.session->Phase()), phase);
        // The timer fires on its own, within five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(rig.closeRequests, 1, 5000);
        QVERIFY(rig.reasons.join('\n').contains("pop.example.org:110 did not answer in time"));
        // No login is ever sent.
        QVERIFY(!rig.toServer.contains("USER"));
    }

    void connectionTimeoutEndsAtLogin()
    {
        Rig rig;
        rig.screening.Times.AnswerTimeoutMs = 100;
        rig.session = rig.NewSession();
        // A plain greeting: the session logs in and goes to Relay.
        rig.Server("+OK ready\r\n");
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Relay);
        // After login the client's own commands wait for their answers under the client's clock.
        QTest::qWait(300);
        // Three times the 100 ms timeout later, still no close.
        QCOMPARE(rig.closeRequests, 0);
    }

    void reviewKeepsTheServerSessionAlive()
    {
        Rig rig;
        rig.Run(ListingSteps("STAT\r\n"));
        const QByteArray sent = rig.toServer;
        // KeepAlive sends a NOOP while the review is open.
        rig.session->KeepAlive();
        QCOMPARE(rig.toServer, sent + "NOOP\r\n");
        rig.session->Release();
        rig.Server("+OK noop\r\n+OK deleted\r\n");
        // The NOOP's answer arrives before the DELE's and is swallowed; the client sees only the
        // STAT answer.
        QCOMPARE(rig.toClient, QByteArray("+OK send PASS\r\n+OK logged in\r\n+OK 2 1500\r\n"));
    }

    void endlessStatusLineEndsTheSession()
    {
        Rig rig;
        rig.Server("+OK ready\r\n+OK\r\n");
        // A client command now waits for its answer.
        rig.Client("NOOP\r\n");
        // MaxStatusLine bytes with no line end: the status line can never end within bounds.
        rig.Server(QByteArray(TPop3AnswerReader::MaxStatusLine, 'x'));
        // So the session asks for a close.
        QCOMPARE(rig.closeRequests, 1);
    }

    void hugeHeaderBlockIsReadFromWhatWasKept()
    {
        Rig rig;
        // Seven steps: header 2 has been asked for, and its answer is replaced by a huge one.
        rig.Run(ListingSteps("STAT\r\n").mid(0, 7));
        rig.Server("+OK\r\nFrom: spammer@x\r\nSubject: big\r\n");
        const QByteArray filler = QByteArray(998, 'y') + "\r\n";
        // 3 × 1024 filler lines of 10 + 998 + 2 = 1010 bytes each: 3,102,720 bytes of header.
        for (int i = 0; i < 3 * 1024; ++i)
            rig.Server("X-Filler: " + filler);
        rig.Server("\r\n.\r\n");
        rig.Server(Header3);
        // The message is still classified: both rows are there and the review is ready.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        QCOMPARE(rig.session->Rows()->Count(), 2);
    }

    void listeleCategories_data()
    {
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<QByteArray>("size");
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<bool>("spam");
        QTest::addColumn<int>("category");
        // A virus subject counts only above 6000 bytes: 7000 and 6001 match, exactly 6000 does
        // not. "re:" matches regardless of case.
        QTest::newRow("virus subject over 6000 bytes")
            << QByteArray("RE: hello") << QByteArray("7000") << QByteArray("a@x") << QByteArray("me@x")
            << false << int(ctVirus);
        QTest::newRow("virus subject of exactly 6000 bytes is useful")
            << QByteArray("RE: hello") << QByteArray("6000") << QByteArray("a@x") << QByteArray("me@x")
            << false << int(ctUseful);
        // The spam flag from the listed facts beats a blocked sender.
        QTest::newRow("spam wins over a blocked sender")
            << QByteArray("hi") << QByteArray("10") << QByteArray("spammer@x") << QByteArray("me@x") << true
            << int(ctSpam);
        // A virus match beats the spam flag.
        QTest::newRow("virus wins over spam")
            << QByteArray("re: x") << QByteArray("6001") << QByteArray("a@x") << QByteArray("me@x") << true
            << int(ctVirus);
        // A sender must begin with the entry. The empty entry in BlockedSenders does not match
        // every sender here, or this row would be blocked.
        QTest::newRow("sender must begin with the entry")
            << QByteArray("hi") << QByteArray("10") << QByteArray("a.spammer@x") << QByteArray("me@x")
            << false << int(ctUseful);
        // Case is ignored: "Spammer@x" begins with "spam", and "LIST@x" with "list@". A blocked
        // sender is checked before a blocked recipient.
        QTest::newRow("blocked sender before blocked recipient")
            << QByteArray("hi") << QByteArray("10") << QByteArray("Spammer@x") << QByteArray("list@x")
            << false << int(ctBlockedSender);
        QTest::newRow("blocked recipient before blocked subject")
            << QByteArray("Buy now") << QByteArray("10") << QByteArray("a@x") << QByteArray("LIST@x") << false
            << int(ctBlockedRecipient);
        // "buy now!" matches the entry "BUY NOW".
        QTest::newRow("blocked subject") << QByteArray("buy now!") << QByteArray("10") << QByteArray("a@x")
                                         << QByteArray("me@x") << false << int(ctBlockedSubject);
        // The entry "offer " keeps its trailing blank, so it does not match the subject "offer".
        QTest::newRow("an entry's trailing blank counts")
            << QByteArray("offer") << QByteArray("10") << QByteArray("a@x") << QByteArray("me@x") << false
            << int(ctUseful);
    }
    void listeleCategories()
    {
        QFETCH(QByteArray, subject);
        QFETCH(QByteArray, size);
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(bool, spam);
        QFETCH(int, category);
        TScreeningLists lists;
        lists.VirusSubjects = {"re:"};
        lists.BlockedSenders = {"", "spam"};
        lists.BlockedRecipients = {"list@"};
        lists.BlockedSubjects = {"BUY NOW", "offer "};
        TReviewModel rows;
        // One row whose message number is "4", the number the facts callback keys on.
        rows.AddRow(TReviewRow({from, subject, size, "4", "0", to, {}, {}}));
        // Facts come only for number 4: the row's spam flag and its unique id.
        TClassification::Listele(rows, TClassifier(lists), [spam](QByteArrayView number) {
            return number == "4" ? TListedFacts{spam, "uid-4"} : TListedFacts{};
        });
        QCOMPARE(rows.Row(0).ImageIndex, category);
        // Every category except useful is ticked.
        QCOMPARE(rows.Row(0).Checked, category != ctUseful);
        // The unique id comes from the facts.
        QCOMPARE(rows.Row(0).UID().toByteArray(), QByteArray("uid-4"));
    }

    // The review left alone past the deadline: the client gets its answer, and what is ticked
    // or not yet classified stays on the server, neither delivered nor deleted.
    void deadlineAnswersTheClient_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("steps"); // of the listing, before the deadline
        QTest::addColumn<QList<Step>>("after");
        QTest::addColumn<QByteArray>("toServerAfter");
        QTest::addColumn<QByteArray>("toClientAfter");
        QTest::addColumn<TStringList>("held");
        QTest::addColumn<QStringList>("states"); // of the rows the account keeps: number and state

        // Message 2 (blocked sender) is ticked, message 3 (useful) is not.
        QTest::newRow("hide, review ready")
            << int(TRemoveMode::Hide) << 9 << QList<Step>{{Step::Client, "RETR 2\r\n"}, {Step::Server, Body3}}
            << QByteArray("RETR 3\r\n") << ("+OK 2 1500\r\n" + Body3) << TStringList{"undecided 5 uid-b"}
            << QStringList{"2 held", "3 received"};
        // The hide row above hides message 2: the client's RETR 2 goes out as RETR 3, and the STAT
        // counts 1200 + 300 = 1500. Here in error mode the withheld STAT goes to the server, the
        // held message 2's RETR gets a local -ERR with no DELE, and RETR 3 passes.
        QTest::newRow("error, review ready")
            << int(TRemoveMode::Error) << 9
            << QList<Step>{{Step::Server, "+OK 3 8500\r\n"},
                           {Step::Client, "RETR 2\r\n"},
                           {Step::Client, "RETR 3\r\n"},
                           {Step::Server, Body3}}
            << QByteArray("STAT\r\nRETR 3\r\n") << ("+OK 3 8500\r\n-ERR\r\n" + Body3)
            << TStringList{"undecided 5 uid-b"} << QStringList{"2 held", "3 received"};
        // Mid-listing: header 3 is still to come, so nothing is classified and all new mail is held.
        // Without pipelining the client's commands wait for the header already asked for.
        QTest::newRow("hide, headers still coming")
            << int(TRemoveMode::Hide) << 8
            << QList<Step>{{Step::Server, Header3}, {Step::Client, "RETR 2\r\n"}} << QByteArray()
            << QByteArray("+OK 1 1200\r\n-ERR no such message\r\n")
            << TStringList{"undecided 5 uid-b", "undecided 3 uid-c"} << QStringList{"2 held"};
        // In error mode mid-listing, the STAT goes out once header 3 is in; RETR 2 of the held
        // message gets a local -ERR.
        QTest::newRow("error, headers still coming")
            << int(TRemoveMode::Error) << 8
            << QList<Step>{{Step::Server, Header3},
                           {Step::Server, "+OK 3 8500\r\n"},
                           {Step::Client, "RETR 2\r\n"}}
            << QByteArray("STAT\r\n") << QByteArray("+OK 3 8500\r\n-ERR\r\n")
            << TStringList{"undecided 5 uid-b", "undecided 3 uid-c"} << QStringList{"2 held"};
    }
    void deadlineAnswersTheClient()
    {
        QFETCH(int, mode);
        QFETCH(int, steps);
        QFETCH(QList<Step>, after);
        QFETCH(QByteArray, toServerAfter);
        QFETCH(QByteArray, toClientAfter);
        QFETCH(TStringList, held);
        QFETCH(QStringList, states);
        Rig rig{TRemoveMode(mode)};
        rig.Run(ListingSteps("STAT\r\n").mid(0, steps));
        const QByteArray sent = rig.toServer;
        const QByteArray told = rig.toClient;
        rig.session->AnswerDeadlinePassed();
        // Before header 3 arrives, the deadline alone tells the client nothing.
        if (steps < 9)
            QCOMPARE(rig.toClient, told);
        rig.Run(after);
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Screened);
        // Only what was sent after the deadline is compared with the row.
        QCOMPARE(rig.toServer.mid(sent.size()), toServerAfter);
        QCOMPARE(rig.toClient.mid(told.size()), toClientAfter);
        QCOMPARE(rig.Held(), held);
        QVERIFY(rig.events.contains(TScreeningEvent::Held));
        const TReviewModel *review = rig.session->Account()->Review();
        QVERIFY(review);
        QStringList seen;
        for (int i = 0; i < review->Count(); ++i) {
            const TReviewRow &row = review->Row(i);
            seen << QStringLiteral("%1 %2").arg(QString::fromLatin1(row.Number()),
                                                row.State == TReviewRow::rsHeld ? "held" : "received");
            // A received row has no tick box left.
            const QModelIndex index = review->index(i, TReviewModel::colFrom);
            QCOMPARE(bool(review->flags(index) & Qt::ItemIsUserCheckable),
                     row.State != TReviewRow::rsReceived);
        }
        // Sorted, since the review's own row order follows the size sort.
        seen.sort();
        QCOMPARE(seen, states);
    }

    void deadlineBeforeTheUniqueIdsHoldsEveryNewMessage()
    {
        Rig rig;
        rig.Run(ListingSteps("STAT\r\n").mid(0, 6)); // LIST answered, UIDL not yet
        rig.session->AnswerDeadlinePassed();
        // Still Listing: only the UIDL answer tells which ids are new.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Listing);
        rig.Server(UidlAnswer);
        // No header is asked for: the client is answered with the old message only.
        QVERIFY(!rig.toServer.contains("TOP"));
        QVERIFY(rig.toClient.endsWith("+OK 1 1200\r\n"));
        // Both new messages are held undecided, and no review stays open.
        QCOMPARE(rig.Held(), (TStringList{"undecided 3 uid-b", "undecided 3 uid-c"}));
        QVERIFY(!rig.session->Account()->HasOpenReview());
    }

    void deadlineTimerRunsFromTheWithheldCommand()
    {
        Rig rig;
        // A 50 ms deadline.
        rig.screening.Times.AnswerDeadlineMs = 50;
        rig.session = rig.NewSession(); // takes the shortened deadline
        rig.Run(ListingSteps("STAT\r\n"));
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        // The deadline passes on its own; no call is needed.
        QTRY_COMPARE_WITH_TIMEOUT(rig.session->Phase(), TSessionScreening::TPhase::Screened, 5000);
        // Message 2 is hidden: 1200 + 300 = 1500.
        QVERIFY(rig.toClient.endsWith("+OK 2 1500\r\n"));
    }

    void removeCheckedInTimeChangesNothing()
    {
        // uid-b is in the server's listing, uid-z is not.
        Rig rig(TRemoveMode::Hide, {"undecided 5 uid-b", "undecided 2 uid-z"});
        // Nine steps, the whole listing; message 2 is ticked.
        rig.Run(HideModeCheck().mid(0, 9));
        rig.session->Release();
        // Decided in time: the deadline has nothing left. The unlisted held id goes; the ticked one
        // is recorded as removed until the server no longer lists it.
        rig.session->AnswerDeadlinePassed();
        QVERIFY(!rig.events.contains(TScreeningEvent::Held));
        QCOMPARE(rig.Held(), TStringList{"remove 5 uid-b"});
        // The Release sent DELE 2.
        QVERIFY(rig.toServer.endsWith("DELE 2\r\n"));
        QVERIFY(!rig.session->Account()->HasOpenReview());
    }

    void secondCheckWhileTheReviewIsOpen()
    {
        Rig rig;
        TSessionScreening *first = rig.session;
        QSignalSpy firstToClient(first, &TSessionScreening::ToClient);
        rig.Run(ListingSteps("STAT\r\n"));
        QCOMPARE(first->Phase(), TSessionScreening::TPhase::Review);

        // The same account checks again: the first review is held and its client answered at once.
        TSessionScreening *second = rig.NewSession();
        QSignalSpy secondToClient(second, &TSessionScreening::ToClient);
        rig.session = second;
        rig.Run({{Step::Server, "+OK ready\r\n"},
                 {Step::Server, "+OK send PASS\r\n"},
                 {Step::Client, "PASS secret\r\n"},
                 {Step::Server, "+OK logged in\r\n"},
                 {Step::Client, "STAT\r\n"}});
        // The first check is held, and its STAT is answered from its view.
        QCOMPARE(first->Phase(), TSessionScreening::TPhase::Screened);
        QCOMPARE(firstToClient.last().at(0).toByteArray(), QByteArray("+OK 2 1500\r\n"));

        // A fourth message arrived: it joins the open review, held, and the client never sees it.
        const QByteArray header4 = "+OK\r\nFrom: carol@example.org\r\nSubject: Hello\r\n\r\n.\r\n";
        // ListAnswer without its last three bytes, ".\r\n", plus a 500-octet message 4 and a new
        // end line.
        rig.Server(ListAnswer.left(ListAnswer.size() - 3) + "4 500\r\n.\r\n");
        rig.Server(UidlAnswer.left(UidlAnswer.size() - 3) + "4 uid-d\r\n.\r\n");
        // Only message 4 needs a header: 2 and 3 are already in the open review.
        QVERIFY(rig.toServer.endsWith("UIDL\r\nTOP 4 0\r\n"));
        rig.Server(header4);
        QCOMPARE(second->Phase(), TSessionScreening::TPhase::Screened);
        // The second client sees messages 1 and 3, 1200 + 300 = 1500: message 2 and the new
        // message 4 are held.
        QCOMPARE(secondToClient.last().at(0).toByteArray(), QByteArray("+OK 2 1500\r\n"));
        const TReviewModel *review = second->Account()->Review();
        QVERIFY(review);
        // The kept review now holds messages 2, 3 and 4.
        QCOMPARE(review->Count(), 3);
        QCOMPARE(rig.Held(), (TStringList{"undecided 5 uid-b", "undecided 2 uid-d"}));
    }

    // "Remove Checked" in time, then the client hangs up without QUIT, so the server commits no
    // DELE: the removal stays recorded, and the next check (after a restart) deletes it unseen.
    void removalDecidedInTimeOutlastsAHangUp_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<TStringList>("heldBefore");
        QTest::addColumn<QByteArray>("bookmarkBefore");
        QTest::addColumn<QList<Step>>("first"); // the check whose client hangs up
        QTest::addColumn<QList<Step>>("next");  // after the next check's LIST and UIDL
        QTest::addColumn<QByteArray>("nextToServer");
        QTest::addColumn<QByteArray>("nextToClient");
        // Hide: the first check releases, DELE 2 is answered, and the client fetches message 3 as
        // view number 2. The next check sends DELE 2 again right after UIDL.
        QTest::newRow("hide") << int(TRemoveMode::Hide) << TStringList() << QByteArray("uid-a")
                              << ListingSteps("STAT\r\n") +
                                     QList<Step>{{Step::Release, {}},
                                                 {Step::Server, "+OK message 2 deleted\r\n"},
                                                 {Step::Client, "RETR 2\r\n"},
                                                 {Step::Server, Body3}}
                              << QList<Step>{{Step::Server, "+OK message 2 deleted\r\n"}}
                              << QByteArray("UIDL\r\nDELE 2\r\n") << QByteArray("+OK 2 1500\r\n");
        // Error: the next check's withheld STAT passes, and the client's RETR 2 of the recorded
        // removal goes out as DELE 2, answered with -ERR.
        QTest::newRow("error")
            << int(TRemoveMode::Error) << TStringList() << QByteArray("uid-a")
            << ListingSteps("LIST\r\n") +
                   QList<Step>{{Step::Release, {}},          {Step::Server, ListAnswer},
                               {Step::Client, "RETR 2\r\n"}, {Step::Server, "+OK message 2 deleted\r\n"},
                               {Step::Client, "RETR 3\r\n"}, {Step::Server, Body3}}
            << QList<Step>{{Step::Server, "+OK 3 8500\r\n"},
                           {Step::Client, "RETR 2\r\n"},
                           {Step::Server, "+OK message 2 deleted\r\n"}}
            << QByteArray("UIDL\r\nSTAT\r\nDELE 2\r\n") << QByteArray("+OK 3 8500\r\n-ERR\r\n");
        // Held by an earlier deadline, before the bookmark: reviewed again and ticked in time.
        QTest::newRow("held message ticked in time")
            << int(TRemoveMode::Hide) << TStringList{"undecided 5 uid-b"} << QByteArray("uid-c")
            << ListingSteps("STAT\r\n").mid(0, 8) + QList<Step>{{Step::Release, {}},
                                                                {Step::Server, "+OK message 2 deleted\r\n"},
                                                                {Step::Client, "RETR 2\r\n"},
                                                                {Step::Server, Body3}}
            << QList<Step>{{Step::Server, "+OK message 2 deleted\r\n"}} << QByteArray("UIDL\r\nDELE 2\r\n")
            << QByteArray("+OK 2 1500\r\n");
    }
    void removalDecidedInTimeOutlastsAHangUp()
    {
        QFETCH(int, mode);
        QFETCH(TStringList, heldBefore);
        QFETCH(QByteArray, bookmarkBefore);
        QFETCH(QList<Step>, first);
        QFETCH(QList<Step>, next);
        QFETCH(QByteArray, nextToServer);
        QFETCH(QByteArray, nextToClient);
        Rig rig(TRemoveMode(mode), heldBefore);
        // In the third row the bookmark uid-c makes message 3 old, so only the held message 2 is
        // reviewed: eight steps ask only for its header.
        rig.SetBookmark(bookmarkBefore);
        rig.Run(first);
        QVERIFY(rig.toClient.endsWith(Body3)); // the kept message reached the client
        rig.session->Disconnected();           // no QUIT
        // After the hang-up, uid-b is recorded for removal.
        QCOMPARE(rig.Held(), TStringList{"remove 5 uid-b"});

        // A new rig stands for the restart: it starts from the saved held list and bookmark.
        Rig again(TRemoveMode(mode), rig.Held());
        again.SetBookmark(rig.Bookmark());
        // Seven steps reach the LIST and UIDL answers; the row's steps follow.
        again.Run(ListingSteps("STAT\r\n").mid(0, 7) + next);
        QVERIFY2(again.toServer.endsWith(nextToServer), again.toServer.constData());
        // The message recorded for removal is never fetched.
        QVERIFY(!again.toServer.contains("RETR"));
        QVERIFY2(again.toClient.endsWith(nextToClient), again.toClient.constData());
        // Still listed until the client's QUIT commits the DELE: still recorded.
        QCOMPARE(again.Held(), TStringList{"remove 5 uid-b"});
    }

    // While mail is held, a check that cannot pair the messages with their unique ids shows the
    // client none of them and deletes nothing; with nothing held the listing passes unscreened.
    void heldMailStaysHiddenWhenTheIdsCannotBeLearned_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<TStringList>("held");
        QTest::addColumn<QByteArray>("listAnswer");
        QTest::addColumn<QByteArray>("uidlAnswer"); // empty: none is asked for
        QTest::addColumn<QList<Step>>("after");
        QTest::addColumn<QByteArray>("toServerAfter"); // since the client's STAT
        QTest::addColumn<QByteArray>("toClientAfter");
        QTest::addColumn<bool>("withheld");
        const TStringList held = {"undecided 5 uid-b"};
        // Names two ids for LIST's three messages.
        const QByteArray mismatched = "+OK\r\n1 uid-a\r\n2 uid-b\r\n.\r\n";
        const QList<Step> hideAfter = {{Step::Client, "LIST\r\n"}, {Step::Client, "RETR 2\r\n"}};
        // The client sees an empty mailbox: a STAT of none, a LIST with no lines, and -ERR for
        // RETR 2.
        const QByteArray emptyMailbox =
            "+OK 0 0\r\n+OK 0 messages (0 octets)\r\n.\r\n-ERR no such message\r\n";
        QTest::newRow("hide, UIDL refused")
            << int(TRemoveMode::Hide) << held << ListAnswer << QByteArray("-ERR not supported\r\n")
            << hideAfter << QByteArray("LIST\r\nUIDL\r\n") << emptyMailbox << true;
        QTest::newRow("hide, UIDL does not match LIST")
            << int(TRemoveMode::Hide) << held << ListAnswer << mismatched << hideAfter
            << QByteArray("LIST\r\nUIDL\r\n") << emptyMailbox << true;
        // LIST is unreadable, so no UIDL is sent at all.
        QTest::newRow("hide, LIST unreadable")
            << int(TRemoveMode::Hide) << held << QByteArray("+OK\r\n1 one\r\n.\r\n") << QByteArray()
            << hideAfter << QByteArray("LIST\r\n") << emptyMailbox << true;
        // Error mode passes the STAT, and refuses RETR 2 and DELE 1 locally: nothing is delivered
        // or deleted.
        QTest::newRow("error, UIDL refused")
            << int(TRemoveMode::Error) << held << ListAnswer << QByteArray("-ERR not supported\r\n")
            << QList<Step>{{Step::Server, "+OK 3 8500\r\n"},
                           {Step::Client, "RETR 2\r\n"},
                           {Step::Client, "DELE 1\r\n"}}
            << QByteArray("LIST\r\nUIDL\r\nSTAT\r\n")
            << QByteArray("+OK 3 8500\r\n-ERR\r\n-ERR no such message\r\n") << true;
        // Nothing held: the listing passes unscreened, and RETR 3 reaches the server.
        QTest::newRow("nothing held: unscreened")
            << int(TRemoveMode::Hide) << TStringList() << ListAnswer << QByteArray("-ERR not supported\r\n")
            << QList<Step>{{Step::Server, "+OK 3 8500\r\n"},
                           {Step::Client, "RETR 3\r\n"},
                           {Step::Server, Body3}}
            << QByteArray("LIST\r\nUIDL\r\nSTAT\r\nRETR 3\r\n") << ("+OK 3 8500\r\n" + Body3) << false;
    }
    void heldMailStaysHiddenWhenTheIdsCannotBeLearned()
    {
        QFETCH(int, mode);
        QFETCH(TStringList, held);
        QFETCH(QByteArray, listAnswer);
        QFETCH(QByteArray, uidlAnswer);
        QFETCH(QList<Step>, after);
        QFETCH(QByteArray, toServerAfter);
        QFETCH(QByteArray, toClientAfter);
        QFETCH(bool, withheld);
        Rig rig(TRemoveMode(mode), held);
        // Four steps: logged in, no command yet.
        rig.Run(ListingSteps("STAT\r\n").mid(0, 4));
        const qsizetype sent = rig.toServer.size();
        const qsizetype told = rig.toClient.size();
        rig.Client("STAT\r\n");
        rig.Server(listAnswer);
        if (!uidlAnswer.isEmpty())
            rig.Server(uidlAnswer);
        rig.Run(after);
        QCOMPARE(rig.toServer.mid(sent), toServerAfter);
        QCOMPARE(rig.toClient.mid(told), toClientAfter);
        QCOMPARE(rig.events.contains(TScreeningEvent::HeldUnproven), withheld);
        QCOMPARE(rig.events.contains(TScreeningEvent::NotScreened), !withheld);
        // In every row the held list stays as it was.
        QCOMPARE(rig.Held(), held);
    }

    // The held list cannot be saved: the bookmark stops before the held message, so after a
    // restart it is new again and comes back for review instead of passing as old mail.
    void unsavedHeldListKeepsTheBookmarkBeforeHeldMail()
    {
        Rig rig;
        // A folder where the file belongs: every save of the held list fails.
        QVERIFY(QDir().mkpath(rig.HeldPath()));
        rig.Run(ListingSteps("STAT\r\n"));
        rig.session->AnswerDeadlinePassed();
        QVERIFY(rig.toClient.endsWith("+OK 2 1500\r\n"));
        rig.Client("RETR 2\r\n"); // server message 3, after the held message 2
        rig.Server(Body3);
        QVERIFY(rig.toClient.endsWith(Body3));
        // Message 3 reached the client, yet the bookmark stays at uid-a, before the unsaved held
        // message.
        QCOMPARE(rig.Bookmark(), QByteArray("uid-a"));
        QVERIFY(rig.reasons.join(' ').contains("could not be saved"));
        // In this run the list in memory still holds it: hidden from the next check.
        rig.session->Disconnected();
        rig.session = rig.NewSession();
        rig.Run(ListingSteps("STAT\r\n").mid(0, 7));
        // The STAT shows messages 1 and 3 only.
        QVERIFY(rig.toClient.endsWith("+OK 2 1500\r\n"));
        // After a restart it is new again: reviewed, not delivered as old mail.
        Rig restarted;
        restarted.SetBookmark(rig.Bookmark());
        restarted.Run(ListingSteps("STAT\r\n").mid(0, 7));
        // Message 2 is new again, and its header is asked for.
        QVERIFY2(restarted.toServer.endsWith("UIDL\r\nTOP 2 0\r\n"), restarted.toServer.constData());
    }

    // A unique id with blanks in it is held like any other.
    void idWithBlanksIsHeld()
    {
        QList<Step> steps = ListingSteps("STAT\r\n");
        // Step 6 is the UIDL answer; message 2's id gets a blank.
        steps[6].bytes = "+OK\r\n1 uid-a\r\n2 uid b\r\n3 uid-c\r\n.\r\n";
        Rig rig;
        rig.Run(steps);
        rig.session->AnswerDeadlinePassed();
        rig.Client("RETR 2\r\n");
        rig.Server(Body3);
        // The held line puts "-" before an id that contains a blank, as the heldMailFile rows show
        // too.
        QCOMPARE(rig.Held(), TStringList{"undecided 5 - uid b"});

        Rig again(TRemoveMode::Hide, rig.Held());
        again.SetBookmark(rig.Bookmark());
        // The next check, started from that held list.
        again.Run(steps.mid(0, 7));
        // Hidden, and asked for again for the review.
        QVERIFY2(again.toServer.endsWith("UIDL\r\nTOP 2 0\r\n"), again.toServer.constData());
        again.Run({{Step::Server, Header2}});
        again.session->AnswerDeadlinePassed();
        // Hidden from the client: 1200 + 300 = 1500.
        QVERIFY(again.toClient.endsWith("+OK 2 1500\r\n"));
    }

    // The user's own ticks on held mail come back after a restart: a useful message ticked before
    // the deadline stays ticked, a blocked one unticked after it stays unticked.
    void userTicksOnHeldMailSurviveARestart()
    {
        Rig rig;
        rig.Run(ListingSteps("STAT\r\n"));
        TReviewModel *rows = rig.session->Rows();
        for (int i = 0; i < rows->Count(); ++i) {
            // The useful message 3 is ticked before the deadline.
            if (rows->Row(i).Number() == "3")
                rows->SetChecked(i, true);
        }
        rig.session->AnswerDeadlinePassed();
        // Messages 2 and 3 are both held, so the client sees only message 1.
        QVERIFY(rig.toClient.endsWith("+OK 1 1200\r\n"));
        // "ticked" is recorded for uid-c, since its category left it unticked; uid-b's tick is its
        // category's own.
        QCOMPARE(rig.Held(), (TStringList{"undecided 5 uid-b", "undecided 2 ticked uid-c"}));
        // Past the deadline, in the review the account keeps.
        TReviewModel *review = rig.session->Account()->Review();
        QVERIFY(review);
        for (int i = 0; i < review->Count(); ++i) {
            if (review->Row(i).Number() == "2")
                review->setData(review->index(i, 0), Qt::Unchecked, Qt::CheckStateRole);
        }
        // The change is written at once, as "unticked".
        QCOMPARE(rig.Held(), (TStringList{"undecided 5 unticked uid-b", "undecided 2 ticked uid-c"}));

        // A new rig from that list: the saved ticks return.
        Rig again(TRemoveMode::Hide, rig.Held());
        again.Run(ListingSteps("STAT\r\n"));
        QCOMPARE(again.session->Phase(), TSessionScreening::TPhase::Review);
        QCOMPARE(TickOf(*again.session->Rows(), "2"), false);
        QCOMPARE(TickOf(*again.session->Rows(), "3"), true);
    }

    // A held message reviewed again and left unticked reaches the client at the deadline: once the
    // client has it, it is no longer held, so the next check does not hide it again.
    void heldMessageDeliveredAtTheDeadlineIsNoLongerHeld()
    {
        // uid-c is held undecided, and the bookmark is at it.
        Rig rig(TRemoveMode::Hide, {"undecided 2 uid-c"});
        rig.SetBookmark("uid-c");
        rig.Run(ListingSteps("STAT\r\n").mid(0, 7));
        // The held message is reviewed again: TOP 3 0.
        QVERIFY(rig.toServer.endsWith("UIDL\r\nTOP 3 0\r\n"));
        rig.Server(Header3);
        rig.session->AnswerDeadlinePassed();
        // At the deadline message 3 is unticked, so nothing is hidden and the withheld STAT goes
        // to the server.
        rig.Server("+OK 3 8500\r\n");
        QVERIFY(rig.toClient.endsWith("+OK 3 8500\r\n"));
        rig.Client("RETR 3\r\n");
        rig.Server(Body3);
        QVERIFY(rig.toClient.endsWith(Body3));
        // Delivered, so the held list is now empty.
        QCOMPARE(rig.Held(), TStringList());

        rig.session->Disconnected();
        rig.session = rig.NewSession();
        rig.Run(ListingSteps("STAT\r\n").mid(0, 7));
        // The next check asks for no TOP: STAT goes straight after UIDL.
        QVERIFY2(rig.toServer.endsWith("UIDL\r\nSTAT\r\n"), rig.toServer.constData());
    }

    void heldMailFile_data()
    {
        QTest::addColumn<TStringList>("lines");
        QTest::addColumn<TStringList>("kept");
        // Each decision comes back exactly as written.
        QTest::newRow("every decision") << TStringList{"undecided 3 a", "remove 1 b", "release 2 c"}
                                        << TStringList{"undecided 3 a", "remove 1 b", "release 2 c"};
        // Dropped lines: an unknown decision, a number that is not one, 9 out of range, a missing
        // id, and an id with a blank but no "-". The number 0 is in range.
        QTest::newRow("unreadable lines are skipped")
            << TStringList{"maybe 3 a",   "remove x b",    "remove 9 c",
                           "undecided 2", "release 2 d e", "remove 0 f"}
            << TStringList{"remove 0 f"};
        // The first line for an id wins.
        QTest::newRow("a repeated id counts once")
            << TStringList{"remove 1 a", "release 2 a"} << TStringList{"remove 1 a"};
        QTest::newRow("ids with blanks, the user's own ticks")
            << TStringList{"undecided 3 - a b", "undecided 2 ticked c", "undecided 5 unticked d e f",
                           "undecided 3 ticked g"}
            << TStringList{"undecided 3 - a b", "undecided 2 ticked c", "undecided 5 unticked d e f",
                           "undecided 3 ticked g"};
        // "unticked" on a 2 and "ticked" on a 5 are dropped on save, while "ticked" on a 2 or 3
        // and "unticked" on a 5 stay.
        QTest::newRow("a tick the category gives is left out")
            << TStringList{"undecided 2 unticked a", "undecided 5 ticked b", "remove 5 - c d"}
            << TStringList{"undecided 2 a", "undecided 5 b", "remove 5 - c d"};
    }
    void heldMailFile()
    {
        QFETCH(TStringList, lines);
        QFETCH(TStringList, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.held");
        // The lines are written, then loaded and saved again.
        DataFiles::SaveList(path, lines);
        THeldMail held(path);
        QVERIFY(held.Load());
        QVERIFY(held.Save());
        QCOMPARE(DataFiles::LoadList(path), kept);
        // Nothing held leaves no file.
        THeldMail empty(path);
        QVERIFY(empty.Save());
        QVERIFY(!QFile::exists(path));
    }

    void sessionsAreKeptApart()
    {
        Rig rig;
        QSignalSpy account(&rig.screening, &TScreening::AccountShown);
        TSessionScreening *first = rig.session;
        rig.Run(ListingSteps("STAT\r\n"));
        QCOMPARE(first->Phase(), TSessionScreening::TPhase::Review);
        // A second account starts its check while the first review waits.
        TSessionScreening *second = rig.NewSession();
        // The second session names another account.
        second->ClientLine("USER bob#pop.example.org\r\n");
        rig.session = second;
        // It reaches its listing, awaiting UIDL.
        rig.Run(ListingSteps("STAT\r\n").mid(0, 6));
        QCOMPARE(second->Phase(), TSessionScreening::TPhase::Listing);
        // The first review keeps its two rows and its phase.
        QCOMPARE(first->Rows()->Count(), 2);
        QCOMPARE(first->Phase(), TSessionScreening::TPhase::Review);
    }

    void formatDateValue_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QByteArray>("text");
        // Whole days count from 1899-12-30, so 1.5 is noon of the next day.
        QTest::newRow("zero day") << 0.0 << QByteArray("1899.12.30 00:00:00");
        QTest::newRow("noon of the next day") << 1.5 << QByteArray("1899.12.31 12:00:00");
        QTest::newRow("a recent day") << 45000.25 << QByteArray("2023.03.15 06:00:00");
        // -1.25 is day -1 plus a quarter of a day forward: 29 December at 06:00.
        QTest::newRow("before the zero day, the fraction still forward")
            << -1.25 << QByteArray("1899.12.29 06:00:00");
        // 1.99999999999 rounds to day 2, 1 January 1900. -1.99999999999 is day -1 plus almost a
        // whole day, which rounds back to day 0.
        QTest::newRow("a fraction that rounds to a whole day carries into the next")
            << 1.99999999999 << QByteArray("1900.01.01 00:00:00");
        QTest::newRow("before the zero day, a fraction that rounds to a whole day")
            << -1.99999999999 << QByteArray("1899.12.30 00:00:00");
        // 0.999988426 of a day is 86399 seconds, 23:59:59. Half a day past 31 December 9999, and
        // NaN, both give empty text.
        QTest::newRow("last second of year 9999") << 2958465.999988426 << QByteArray("9999.12.31 23:59:59");
        QTest::newRow("past year 9999") << 2958466.5 << QByteArray();
        QTest::newRow("not a number") << std::nan("") << QByteArray();
    }

    void formatDateValue()
    {
        QFETCH(double, value);
        QFETCH(QByteArray, text);
        QCOMPARE(TClassification::FormatDateValue(value), text);
    }

    void accountFileName_data()
    {
        QTest::addColumn<QByteArray>("account");
        QTest::addColumn<QByteArray>("expected");
        // FileNameOf turns ".", "@", "#", ":", "/", "\" and control characters into "_", and drops
        // the line end and surrounding blanks.
        QTest::newRow("dots, at and hash become underscores")
            << QByteArray("j.doe#pop.example.org\r\n") << QByteArray("j_doe_pop_example_org");
        QTest::newRow("address as account name") << QByteArray("j.doe@example.org#pop.example.org\r\n")
                                                 << QByteArray("j_doe_example_org_pop_example_org");
        QTest::newRow("port colon") << QByteArray("alice#127.0.0.1:1100\r\n")
                                    << QByteArray("alice_127_0_0_1_1100");
        // "../../" becomes six underscores.
        QTest::newRow("path characters cannot leave the folder")
            << QByteArray("../../etc/passwd#x\r\n") << QByteArray("______etc_passwd_x");
        // The backslash becomes "_", while the blank stays.
        QTest::newRow("a blank inside stays, so a b and a_b differ")
            << QByteArray("a\\b c#x\r\n") << QByteArray("a_b c_x");
        QTest::newRow("surrounding blanks are trimmed, not replaced")
            << QByteArray("  bob#x  \r\n") << QByteArray("bob_x");
        QTest::newRow("control characters inside") << QByteArray("a\tb#x\r\n") << QByteArray("a_b_x");
        QTest::newRow("non-ASCII bytes stay")
            << QByteArray("j\xc3\xb6rg#x\r\n") << QByteArray("j\xc3\xb6rg_x");
    }
    void accountFileName()
    {
        QFETCH(QByteArray, account);
        QFETCH(QByteArray, expected);
        QCOMPARE(TMailAccount::FileNameOf(account), expected);
    }

    void accountKey_data()
    {
        QTest::addColumn<QByteArray>("account");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("fileName");
        // Of drops the line end and lowers only the server part.
        QTest::newRow("the user as typed, the line end gone")
            << QByteArray("j.doe#pop.example.org\r\n") << QByteArray("j.doe#pop.example.org")
            << QStringLiteral("j.doe#pop.example.org");
        QTest::newRow("a user that differs in one character is another account")
            << QByteArray("j_doe#pop.example.org\r\n") << QByteArray("j_doe#pop.example.org")
            << QStringLiteral("j_doe#pop.example.org");
        QTest::newRow("the server without regard to case, the user with it")
            << QByteArray("J.Doe#POP.Example.ORG\r\n") << QByteArray("J.Doe#pop.example.org")
            << QStringLiteral("J.Doe#pop.example.org");
        // Port 110 and "pop3" are dropped, and leading zeros go: 0995 becomes 995.
        QTest::newRow("POP3's own port is no port")
            << QByteArray("bob#pop.example.org:110\r\n") << QByteArray("bob#pop.example.org")
            << QStringLiteral("bob#pop.example.org");
        QTest::newRow("the port by name")
            << QByteArray("bob#pop.example.org:pop3\r\n") << QByteArray("bob#pop.example.org")
            << QStringLiteral("bob#pop.example.org");
        // FileBaseName percent-escapes ":", "%", "/", blanks, control characters and non-ASCII
        // bytes in upper-case hex; "#" and "." stay.
        QTest::newRow("another port is another account")
            << QByteArray("bob#pop.example.org:0995\r\n") << QByteArray("bob#pop.example.org:995")
            << QStringLiteral("bob#pop.example.org%3A995");
        // "%" becomes %25, so "a%3Ab" cannot meet the escaped form of "a:b".
        QTest::newRow("a percent sign is escaped too, so no two names meet")
            << QByteArray("a%3Ab#x\r\n") << QByteArray("a%3Ab#x") << QStringLiteral("a%253Ab#x");
        QTest::newRow("path characters cannot leave the folder")
            << QByteArray("../../etc/passwd#x\r\n") << QByteArray("../../etc/passwd#x")
            << QStringLiteral("..%2F..%2Fetc%2Fpasswd#x");
        QTest::newRow("blanks and control characters inside")
            << QByteArray("a b\tc#x\r\n") << QByteArray("a b\tc#x") << QStringLiteral("a%20b%09c#x");
        QTest::newRow("non-ASCII bytes") << QByteArray("j\xc3\xb6rg#x\r\n") << QByteArray("j\xc3\xb6rg#x")
                                         << QStringLiteral("j%C3%B6rg#x");
    }
    void accountKey()
    {
        QFETCH(QByteArray, account);
        QFETCH(QByteArray, key);
        QFETCH(QString, fileName);
        QCOMPARE(AccountKey::Of(account), key);
        QCOMPARE(AccountKey::FileBaseName(account), fileName);
    }

    void longAccountNamesStayApart()
    {
        // 300 characters, with the two names differing only near the end.
        const QByteArray base(300, 'a');
        const QString first = AccountKey::FileBaseName(base + "1#pop.example.org");
        const QString second = AccountKey::FileBaseName(base + "2#pop.example.org");
        QVERIFY(first != second);
        // Cut to at most 160 characters, yet still distinct and with no "/".
        QVERIFY(first.size() <= 160);
        QVERIFY(!first.contains(QLatin1Char('/')));
    }

    // j.doe and j_doe share the older file-name form, and dovecot's unique ids repeat across
    // mailboxes: one user's decisions must never touch the other's mail.
    void accountsWithTheSameFileNameFormKeepTheirOwnState()
    {
        QTemporaryDir folder;
        TScreeningLists lists;
        const QByteArray dotted = "j.doe#pop.example.org\r\n";
        const QByteArray underscored = "j_doe#pop.example.org\r\n";
        {
            // The inner scope destroys this TScreening before the second one loads the folder.
            TScreening screening(folder.path(), lists);
            TMailAccount *first = screening.Account(dotted);
            TMailAccount *second = screening.Account(underscored);
            QVERIFY(first != second);
            // The server's case does not make another account.
            QCOMPARE(screening.Account("j.doe#POP.example.org\r\n"), first);
            // Held under the dotted account only, decided for removal, and saved.
            first->Held().Hold("00000001", 1);
            QVERIFY(first->Held().Decide("00000001", THeldDecision::Remove));
            QVERIFY(first->SaveHeld());
            QVERIFY(second->Held().IsEmpty());
        }
        // After a restart too.
        TScreening screening(folder.path(), lists);
        // After reloading, the decision stays with the dotted account.
        QVERIFY(screening.Account(dotted)->Held().IsHeld("00000001"));
        QVERIFY(!screening.Account(underscored)->Held().IsHeld("00000001"));
    }

    void heldListUnderTheOlderNameIsTakenOnce_data()
    {
        QTest::addColumn<bool>("otherAccountHasNewFile");
        QTest::addColumn<bool>("taken");
        // Alone, the older file is moved to the account's new name. When another account's
        // new-form file exists, it stays where it is and nobody takes it.
        QTest::newRow("one account had that name") << false << true;
        // The older file may be either account's: nobody's decision is applied to the wrong mailbox.
        QTest::newRow("another account of that name is known") << true << false;
    }
    void heldListUnderTheOlderNameIsTakenOnce()
    {
        QFETCH(bool, otherAccountHasNewFile);
        QFETCH(bool, taken);
        QTemporaryDir folder;
        TScreeningLists lists;
        // Accounts of its own: others in this program must not make its old name shared.
        const QByteArray account = "carol.m#pop.example.org\r\n";
        const QByteArray other = "carol_m#pop.example.org\r\n";
        // The older FileNameOf form, which both carol.m and carol_m map to.
        const QString oldPath = QDir(folder.path()).filePath(QStringLiteral("carol_m_pop_example_org.held"));
        {
            THeldMail old(oldPath);
            old.Hold("00000007", 1);
            QVERIFY(old.Save());
        }
        if (otherAccountHasNewFile) {
            // Written by an earlier run, which this one has not met.
            THeldMail others(
                QDir(folder.path()).filePath(AccountKey::FileBaseName(other) + QStringLiteral(".held")));
            others.Hold("00000009", 1);
            QVERIFY(others.Save());
            QVERIFY(QFile::exists(oldPath));
        }
        TScreening screening(folder.path(), lists);
        QCOMPARE(screening.Account(account)->Held().IsHeld("00000007"), taken);
        // Taken means moved: the old file is gone and the new path exists.
        QCOMPARE(QFile::exists(oldPath), !taken);
        QCOMPARE(QFile::exists(AccountKey::FilePath(folder.path(), account, QStringLiteral(".held"))), taken);
    }
};

// A QCoreApplication main, whose event loop QTRY and qWait spin for the deferred slices and
// timers.
QTEST_GUILESS_MAIN(TestScreening)
#include "TestScreening.moc"
