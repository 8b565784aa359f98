// The listing of a session: LIST, UIDL and the new headers, pipelined within the socket's room or
// one at a time, the probe of a server that does not offer PIPELINING and the checks of the groups
// sent to it, the bookmark plan and the rows in batches. First alone, fed its answers directly;
// then inside the session machine, whose server bytes it reads.

#include "base/DataFiles.h"
#include "review/ReviewModel.h"
#include "screening/MailAccount.h"
#include "screening/MailboxListing.h"
#include "screening/PipelinedServers.h"
#include "screening/Screening.h"
#include "screening/SessionScreening.h"
#include "support/ScreeningRig.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <memory>

namespace {
// One listing without a session: the requests it sent wait in order for the answers a test gives.
class ListingRig
{
  public:
    explicit ListingRig(TPipelining pipelining, const QByteArray &bookmark = "uid-a")
        : screening(folder.path(), lists)
    {
        // Set before the first listing is made from screening.Context(), so that listing starts
        // with this mode.
        screening.Pipelining = pipelining;
        // With the default "uid-a", the tests find messages 2 and 3 new, the ones after that uid.
        // A bookmark such as "none", which no listed message has, leaves all three new, so three
        // TOP requests follow.
        DataFiles::SaveList(QDir(folder.path()).filePath("alice_pop_example_org.UID"), {bookmark});
        NewListing(screening.Context());
    }

    // A listing of its own for the next check, made from context (another run's, perhaps).
    void NewListing(const TSessionContext &context)
    {
        // Kept because Start looks the account up in this context by name.
        this->context = context;
        // The previous listing, if any, is destroyed here. Its signal connections go with it, so
        // no stale lambda can fire into this rig.
        listing = std::make_unique<TMailboxListing>(context);
        // Only the per-listing records are reset. rows, failures and the three counters keep their
        // values across NewListing, so their totals span every listing this rig made.
        requests.clear();
        lines.clear();
        subjects.clear();
        batches.clear();
        // The Planned lambda below captures this raw pointer and no context object. It lives as
        // long as the connection, which ends when the listing is destroyed, so l never outlives
        // its target.
        TMailboxListing *l = listing.get();
        l->SetServer(Server);
        // requests holds only the requests not yet answered, because Answer pops them. lines keeps
        // every command text ever sent, in order, and the tests compare against that.
        QObject::connect(l, &TMailboxListing::Request,
                         [this](const TListingRequest &request, const QByteArray &line) {
                             requests.push_back(request);
                             lines += line;
                         });
        QObject::connect(l, &TMailboxListing::CapabilitiesWanted, [this] { ++capabilitiesWanted; });
        // As the session does once the plan is made and new mail is listed.
        QObject::connect(l, &TMailboxListing::Planned, [l] {
            if (l->NewCount() > 0)
                l->FetchHeaders();
        });
        // Records each batch's size, so a test can tell one full batch from its remainder. It also
        // copies out the subject text and the row.
        QObject::connect(l, &TMailboxListing::RowsReady, [this](const TReviewRows &batch) {
            batches.append(batch.Count());
            for (int i = 0; i < batch.Count(); ++i) {
                subjects.append(batch.Text(i, TReviewRow::tSubject).toByteArray());
                rows.append(batch.Row(i));
            }
        });
        QObject::connect(l, &TMailboxListing::HeadersDone, [this] { ++headersDone; });
        QObject::connect(l, &TMailboxListing::Failed, [this](const QString &reason) { failures << reason; });
        QObject::connect(l, &TMailboxListing::OutOfTurn, [this] { ++outOfTurn; });
    }

    // context.Account(Account) resolves the account named by the "user#host" string, and the same
    // string is passed on.
    void Start() { listing->Start(context.Account(Account), Account); }

    // The oldest request still waiting gets this answer, its body handed over in the given pieces.
    void Answer(const QByteArray &status, const QList<QByteArray> &bodyPieces = {})
    {
        QVERIFY(!requests.empty());
        TListingRequest request = requests.front();
        requests.pop_front();
        // StatusOk depends only on the "+OK" prefix. "-ERR ..." and any other text both count as
        // failed.
        request.StatusOk = status.startsWith("+OK");
        listing->StatusRead(request, status);
        for (const QByteArray &piece : bodyPieces)
            listing->Collect(request, piece);
        listing->Answered(request);
    }
    // A whole answer ("+OK" line and body) split into two pieces of its body at split.
    void AnswerSplit(const QByteArray &answer, int split)
    {
        // Example: for "+OK\r\n1 a\r\n.\r\n", statusEnd is 5, so the status line keeps its CR LF
        // and the body starts at "1 a". With no LF at all, indexOf gives -1 and statusEnd 0, so
        // the whole answer becomes body after an empty status.
        const qsizetype statusEnd = answer.indexOf('\n') + 1;
        const QByteArray body = answer.mid(statusEnd);
        // A split past the body's end is clamped, giving the whole body and then an empty piece.
        // An empty piece must therefore leave the listing unchanged.
        const qsizetype at = std::min<qsizetype>(split, body.size());
        Answer(answer.left(statusEnd), {body.left(at), body.mid(at)});
    }

    // "user#host" naming of the account. The bookmark file name in the constructor is built from
    // the same user and host.
    static constexpr const char *Account = "alice#pop.example.org";
    // Compared by the listing and the remembered-server file as "host:port" text.
    static inline const QString Server = QStringLiteral("pop.example.org:110");
    QTemporaryDir folder;
    TScreeningLists lists;
    TScreening screening;
    TSessionContext context;
    std::unique_ptr<TMailboxListing> listing;
    std::deque<TListingRequest> requests;
    QByteArray lines;
    QList<int> batches;
    QList<QByteArray> subjects;
    // TReviewRow values are copied so their texts outlive the batch they came in.
    QList<TReviewRow> rows; // copies, with their own texts
    QStringList failures;
    // Number of CapabilitiesWanted signals, the listing's requests to have CAPA sent.
    int capabilitiesWanted = 0;
    int headersDone = 0;
    int outOfTurn = 0;
};

// The server file's content, or "(none)".
QByteArray PipelinedFile(const QString &folder)
{
    // Any failure to open, including a missing file, reads as "(none)". Tests use that to show
    // nothing was saved yet.
    QFile file(QDir(folder).filePath(TPipelinedServers::FileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

// LIST, UIDL and three headers, to a listing started on a server without PIPELINING that does not
// test it: the requests go together, and the group's check vouches for the headers.
void ListWithoutTheProbe(ListingRig &rig)
{
    // Expects a rig in Auto mode whose server is remembered as passing the probe. LIST and UIDL go
    // together with no CAPA wait and no probe.
    QCOMPARE(rig.lines, QByteArray("LIST\r\nUIDL\r\n"));
    rig.AnswerSplit(ListAnswer, 3);
    rig.AnswerSplit(UidlAnswer, 3);
    QCOMPARE(rig.listing->State(), TMailboxListing::TState::Headers);
    // All three header requests go before any header answer, followed by "LIST 3", the group's
    // check. Its answer must name message 3, the last one asked for, to vouch for the headers
    // before it.
    QCOMPARE(rig.lines, QByteArray("LIST\r\nUIDL\r\nTOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\nLIST 3\r\n"));
    for (int n = 1; n <= 3; ++n)
        rig.AnswerSplit(HeaderAnswer(n), 2);
}

using TState = TMailboxListing::TState;
} // namespace

// Checks in two halves. First the listing and its TMessageList parse alone, fed through
// ListingRig. Then the listing inside the session, driven by raw server and client bytes through
// Rig from the support code.
class TestMailboxListing : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // The listing alone

    void stateFollowsTheAnswersWhereverTheyAreSplit()
    {
        // Every answer's body in two pieces, split at every position of the longest one.
        for (int split = 0; split <= Header2.size(); ++split) {
            // A fresh rig for every split: a listing's state is used up once it reaches Complete.
            ListingRig rig(TPipelining::Off);
            rig.Start();
            QCOMPARE(rig.listing->State(), TState::Ids);
            // In Off mode only one request is out at a time, so UIDL waits for LIST's answer.
            QCOMPARE(rig.lines, QByteArray("LIST\r\n"));
            rig.AnswerSplit(ListAnswer, split);
            QCOMPARE(rig.listing->State(), TState::Ids);
            // Listed stays false until both LIST and UIDL are read, because new mail is found by
            // matching uids against the bookmark.
            QVERIFY(!rig.listing->Listed());
            QCOMPARE(rig.lines, QByteArray("LIST\r\nUIDL\r\n"));
            rig.AnswerSplit(UidlAnswer, split);
            // Messages 2 and 3 are new since the bookmark; one request at a time.
            QCOMPARE(rig.listing->State(), TState::Headers);
            QVERIFY(rig.listing->Listed());
            QCOMPARE(rig.listing->NewCount(), 2);
            QCOMPARE(rig.listing->Mark(0), mkVisible);
            QCOMPARE(rig.listing->Mark(1), mkReviewed);
            QVERIFY(rig.lines.endsWith("UIDL\r\nTOP 2 0\r\n"));
            rig.AnswerSplit(Header2, split);
            QCOMPARE(rig.listing->State(), TState::Headers);
            QVERIFY(rig.lines.endsWith("TOP 2 0\r\nTOP 3 0\r\n"));
            rig.AnswerSplit(Header3, split);
            QCOMPARE(rig.listing->State(), TState::Complete);
            QCOMPARE(rig.headersDone, 1);
            // Two rows are fewer than a batch. Without the flush they would wait for the listing's
            // own later release, and subjects would still be empty here.
            rig.listing->FlushRows();
            QCOMPARE(rig.subjects, (QList<QByteArray>{"Cheap pills", "Lunch"}));
            // QVERIFY2 prints every failure reason, joined, if the listing reported any.
            QVERIFY2(rig.failures.isEmpty(), qPrintable(rig.failures.join(QStringLiteral("; "))));
        }
    }

    // Table of whole LIST and UIDL answers. Line ends may be CR LF, LF or CR alone, the last dot
    // may lack its line end, and positions keep the order the server listed. A number listed
    // twice, even apart, or a size that is not digits refuses the whole list. A UIDL that names an
    // unlisted number or leaves one out is refused.
    void messageListReadsItsAnswersWhole_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QByteArray>("uidl");
        QTest::addColumn<bool>("listOk");
        QTest::addColumn<bool>("uidsOk");
        // The numbers by position, then the uid of the last position.
        QTest::addColumn<QList<QByteArray>>("numbers");
        QTest::addColumn<QByteArray>("lastUid");

        const QList<QByteArray> three{"1", "2", "10"};
        QTest::newRow("CR LF") << QByteArray("+OK 3\r\n1 100\r\n2 200\r\n10 300\r\n.\r\n")
                               << QByteArray("+OK\r\n1 a\r\n2 b\r\n10 c\r\n.\r\n") << true << true << three
                               << QByteArray("c");
        QTest::newRow("LF, CR and CR LF mixed")
            << QByteArray("+OK 3\n1 100\r2 200\r\n10 300\n.\r\n") << QByteArray("+OK\r1 a\r\n2 b\r10 c\n.\n")
            << true << true << three << QByteArray("c");
        QTest::newRow("CR alone") << QByteArray("+OK\r1 100\r2 200\r10 300\r.\r")
                                  << QByteArray("+OK\r1 a\r2 b\r10 c\r.\r") << true << true << three
                                  << QByteArray("c");
        QTest::newRow("no end after the dot")
            << QByteArray("+OK\r\n1 100\r\n2 200\r\n10 300\r\n.")
            << QByteArray("+OK\r\n1 a\r\n2 b\r\n10 c\r\n.") << true << true << three << QByteArray("c");
        // Position 0 is message 10 here, so the last position holds message 2 and its uid "b".
        QTest::newRow("out of order") << QByteArray("+OK\r\n10 300\r\n1 100\r\n2 200\r\n.\r\n")
                                      << QByteArray("+OK\r\n10 c\r\n1 a\r\n2 b\r\n.\r\n") << true << true
                                      << QList<QByteArray>{"10", "1", "2"} << QByteArray("b");
        QTest::newRow("listed twice, in a row")
            << QByteArray("+OK\r\n1 100\r\n2 200\r\n2 200\r\n.\r\n") << QByteArray() << false << false
            << QList<QByteArray>() << QByteArray();
        QTest::newRow("listed twice, apart")
            << QByteArray("+OK\r\n2 200\r\n1 100\r\n2 200\r\n.\r\n") << QByteArray() << false << false
            << QList<QByteArray>() << QByteArray();
        QTest::newRow("size not a number") << QByteArray("+OK\r\n1 100\r\n2 2x0\r\n.\r\n") << QByteArray()
                                           << false << false << QList<QByteArray>() << QByteArray();
        // UIDL names message 3, which LIST never had, so SetUids fails although LIST was accepted.
        // The last position then reads back no uid.
        QTest::newRow("uids of other messages")
            << QByteArray("+OK\r\n1 100\r\n2 200\r\n.\r\n") << QByteArray("+OK\r\n1 a\r\n3 b\r\n.\r\n")
            << true << false << QList<QByteArray>{"1", "2"} << QByteArray();
        QTest::newRow("uid missing") << QByteArray("+OK\r\n1 100\r\n2 200\r\n.\r\n")
                                     << QByteArray("+OK\r\n1 a\r\n.\r\n") << true << false
                                     << QList<QByteArray>{"1", "2"} << QByteArray();
    }

    // Counts and lookups are checked even for a refused list. Every refusing row expects zero
    // messages, so a refused SetList keeps none of the lines before the bad one.
    void messageListReadsItsAnswersWhole()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, uidl);
        QFETCH(bool, listOk);
        QFETCH(bool, uidsOk);
        QFETCH(QList<QByteArray>, numbers);
        QFETCH(QByteArray, lastUid);

        TMessageList messages;
        QCOMPARE(messages.SetList(list), listOk);
        QCOMPARE(messages.Count(), numbers.size());
        for (int p = 0; p < numbers.size(); ++p) {
            QCOMPARE(messages.Number(p).toByteArray(), numbers.at(p));
            QCOMPARE(messages.Find(numbers.at(p)), p);
        }
        // No row lists a message 7, so Find must miss it every time.
        QCOMPARE(messages.Find("7"), -1);
        if (!listOk)
            return;
        QCOMPARE(messages.SetUids(uidl), uidsOk);
        // Only the last position's uid is checked here. The next test checks every position.
        QCOMPARE(messages.Uid(messages.Count() - 1).toByteArray(), lastUid);
    }

    // Numbers and sizes come back as the server wrote them, whatever is kept of them; a number is
    // found by its text, so "1" does not find "0001".
    void messageListKeepsTheServersText_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QByteArray>("uidl");
        QTest::addColumn<QList<QByteArray>>("numbers");
        QTest::addColumn<QList<QByteArray>>("sizes");
        QTest::addColumn<QList<QByteArray>>("uids"); // empty: the UIDL answer is refused
        QTest::addColumn<QList<QByteArray>>("absent");

        QTest::newRow("plain, status line counts them")
            << QByteArray("+OK 3 messages (600 octets)\r\n1 100\r\n2 200\r\n3 300\r\n.\r\n")
            << QByteArray("+OK\r\n1 a\r\n2 b b\r\n3 c\r\n.\r\n") << QList<QByteArray>{"1", "2", "3"}
            << QList<QByteArray>{"100", "200", "300"} << QList<QByteArray>{"a", "b b", "c"}
            << QList<QByteArray>{"0", "4", "01", "x", ""};
        QTest::newRow("status line counts wrong")
            << QByteArray("+OK 9999999999999\r\n7 10\r\n8 20\r\n.\r\n")
            << QByteArray("+OK\r\n7 u7\r\n8 u8\r\n.\r\n") << QList<QByteArray>{"7", "8"}
            << QList<QByteArray>{"10", "20"} << QList<QByteArray>{"u7", "u8"} << QList<QByteArray>{"1", "9"};
        QTest::newRow("a gap after the first two")
            << QByteArray("+OK\r\n1 10\r\n2 20\r\n5 50\r\n6 60\r\n.\r\n")
            << QByteArray("+OK\r\n1 a\r\n2 b\r\n5 e\r\n6 f\r\n.\r\n") << QList<QByteArray>{"1", "2", "5", "6"}
            << QList<QByteArray>{"10", "20", "50", "60"} << QList<QByteArray>{"a", "b", "e", "f"}
            << QList<QByteArray>{"3", "4", "7"};
        // "0", "0001" and "1" are three distinct numbers. Lookup by exact text means "01" and "00"
        // find none of them.
        QTest::newRow("leading zeros and zero")
            << QByteArray("+OK\r\n0 5\r\n0001 0200\r\n1 07\r\n.\r\n")
            << QByteArray("+OK\r\n0 z\r\n0001 y\r\n1 x\r\n.\r\n") << QList<QByteArray>{"0", "0001", "1"}
            << QList<QByteArray>{"5", "0200", "07"} << QList<QByteArray>{"z", "y", "x"}
            << QList<QByteArray>{"00", "01", "2"};
        QTest::newRow("beyond 32 bits, out of order")
            << QByteArray("+OK\r\n99999999999 5000000000\r\n4294967295 4294967294\r\n3 4294967296\r\n.\r\n")
            << QByteArray("+OK\r\n99999999999 big\r\n4294967295 edge\r\n3 small\r\n.\r\n")
            << QList<QByteArray>{"99999999999", "4294967295", "3"}
            << QList<QByteArray>{"5000000000", "4294967294", "4294967296"}
            << QList<QByteArray>{"big", "edge", "small"}
            << QList<QByteArray>{"4294967294", "9999999999", "03"};
        // "02" is not the text "2" that LIST gave, so the UIDL answer is refused and no uid is
        // kept.
        QTest::newRow("uid names the number with a leading zero")
            << QByteArray("+OK\r\n1 100\r\n2 200\r\n.\r\n") << QByteArray("+OK\r\n1 a\r\n02 b\r\n.\r\n")
            << QList<QByteArray>{"1", "2"} << QList<QByteArray>{"100", "200"} << QList<QByteArray>()
            << QList<QByteArray>{"02"};
        // The UIDL line "1" has no blank, yet message 1 reads back the uid "1". LIST's " 100 "
        // with blanks around reads back as "100".
        QTest::newRow("uid line without a blank, size with blanks around")
            << QByteArray("+OK\r\n1  100 \r\n2 200\r\n.\r\n") << QByteArray("+OK\r\n1\r\n2 b\r\n.\r\n")
            << QList<QByteArray>{"1", "2"} << QList<QByteArray>{"100", "200"} << QList<QByteArray>{"1", "b"}
            << QList<QByteArray>{"3"};
        QTest::newRow("more uids than messages")
            << QByteArray("+OK\r\n1 100\r\n.\r\n") << QByteArray("+OK\r\n1 a\r\n2 b\r\n.\r\n")
            << QList<QByteArray>{"1"} << QList<QByteArray>{"100"} << QList<QByteArray>()
            << QList<QByteArray>{"2"};
        // An empty mailbox accepts an empty UIDL answer. This is the one case where SetUids
        // succeeds with no uids expected.
        QTest::newRow("empty mailbox")
            << QByteArray("+OK 0\r\n.\r\n") << QByteArray("+OK\r\n.\r\n") << QList<QByteArray>()
            << QList<QByteArray>() << QList<QByteArray>() << QList<QByteArray>{"1"};
    }
    void messageListKeepsTheServersText()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, uidl);
        QFETCH(QList<QByteArray>, numbers);
        QFETCH(QList<QByteArray>, sizes);
        QFETCH(QList<QByteArray>, uids);
        QFETCH(QList<QByteArray>, absent);

        TMessageList messages;
        QVERIFY(messages.SetList(list));
        // Expected result of SetUids: accepted when the row lists uids, or when the mailbox is
        // empty. Rows with no uids for a non-empty list expect refusal.
        QCOMPARE(messages.SetUids(uidl), !uids.isEmpty() || numbers.isEmpty());
        QCOMPARE(messages.Count(), numbers.size());
        for (int p = 0; p < numbers.size(); ++p) {
            QCOMPARE(messages.Number(p).toByteArray(), numbers.at(p));
            QCOMPARE(messages.Size(p).toByteArray(), sizes.at(p));
            QCOMPARE(messages.Find(numbers.at(p)), p);
            // uids.value(p) is empty when the row lists no uids, so a refused UIDL answer must
            // leave every position without a uid.
            QCOMPARE(messages.Uid(p).toByteArray(), uids.value(p));
            if (!uids.isEmpty())
                QCOMPARE(messages.FindUid(uids.at(p)), p);
        }
        // Each absent text must miss, even where it names the same value as a kept one, such as
        // "01" beside "0001" and "1".
        for (const QByteArray &number : absent)
            QCOMPARE(messages.Find(number), -1);
    }

    // Read as they arrive, the answers give what they give whole, wherever the pieces end: a CR
    // LF split between two pieces is one line end.
    void messageListReadsItsAnswersInPieces_data() { messageListKeepsTheServersText_data(); }
    // The same tables fed through BeginList, AddList, EndList and BeginUids, AddUids, EndUids must
    // give what the whole-answer parse gives, for every place the body is cut.
    void messageListReadsItsAnswersInPieces()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, uidl);
        QFETCH(QList<QByteArray>, numbers);
        QFETCH(QList<QByteArray>, uids);

        TMessageList whole;
        QVERIFY(whole.SetList(list));
        const bool uidsOk = whole.SetUids(uidl);
        // The status line goes to BeginList whole. Only the bodies after the first LF are cut up.
        const qsizetype listBody = list.indexOf('\n') + 1;
        const qsizetype uidlBody = uidl.indexOf('\n') + 1;
        // Runs to the longer body's length, so every byte boundary of both bodies is tried. Slices
        // past the end are empty and must be harmless.
        for (qsizetype split = 0; split <= std::max(list.size() - listBody, uidl.size() - uidlBody);
             ++split) {
            TMessageList messages;
            messages.BeginList(list.first(listBody));
            // Three pieces: split, one byte, the rest.
            const QByteArray body = list.mid(listBody);
            messages.AddList(body.left(split));
            messages.AddList(body.mid(split, 1));
            messages.AddList(body.mid(split + 1));
            QVERIFY(messages.EndList());
            messages.BeginUids();
            const QByteArray ids = uidl.mid(uidlBody);
            messages.AddUids(ids.left(split));
            messages.AddUids(ids.mid(split, 1));
            messages.AddUids(ids.mid(split + 1));
            // Compared with the whole parse rather than the table, because refusing rows expect
            // EndUids to fail the same way.
            QCOMPARE(messages.EndUids(), uidsOk);
            QCOMPARE(messages.Count(), numbers.size());
            for (int p = 0; p < numbers.size(); ++p) {
                QCOMPARE(messages.Number(p).toByteArray(), numbers.at(p));
                // Sizes come from the whole parse, as this table lists no sizes of its own.
                QCOMPARE(messages.Size(p).toByteArray(), whole.Size(p).toByteArray());
                QCOMPARE(messages.Uid(p).toByteArray(), uids.value(p));
            }
        }
    }

    // A LIST answer beyond the limit is read and dropped, not kept, and the listing is not screened.
    void listingTooLargeIsNotScreened()
    {
        ListingRig rig(TPipelining::Off);
        rig.Start();
        // Valid lines first: what was read of them before the limit is not kept either.
        QByteArray valid;
        // Real "n 1" lines until at least 1 MiB, so the limit is crossed partway through a list
        // that had parsed well so far.
        for (int n = 1; valid.size() < 1024 * 1024; ++n)
            valid += QByteArray::number(n) + " 1\r\n";
        QByteArray junk;
        while (junk.size() < 1024 * 1024)
            junk += "x\r\n";
        QList<QByteArray> pieces{valid};
        // Junk pieces of at least 1 MiB are added while the bytes read are still within
        // MaxListing. The loop exits only after the total passes the limit, and the final ".\r\n"
        // ends the answer.
        for (qsizetype read = valid.size(); read <= TMailboxListing::MaxListing; read += junk.size())
            pieces.append(junk);
        pieces.append(".\r\n");
        rig.Answer("+OK\r\n", pieces);
        // Exactly one failure, with this wording, no matter how many pieces came after the limit.
        QCOMPARE(rig.failures,
                 QStringList{QStringLiteral("the server's message list is too large to screen")});
        QVERIFY(!rig.listing->Listed());
        // Nothing read is kept, not even the valid lines before the limit.
        QCOMPARE(rig.listing->Messages().Count(), 0);
    }

    // The probe is "LIST 3", for the last message. ListAnswer gives it size 300, so only "+OK 3
    // 300" shows the server answered in turn. A refusal or another message's line counts as not
    // probed.
    void probeSettlesHowHeadersAreRequested_data()
    {
        QTest::addColumn<QByteArray>("probeAnswer");
        QTest::addColumn<bool>("probed");
        QTest::newRow("answered in turn") << QByteArray("+OK 3 300\r\n") << true;
        QTest::newRow("refused") << QByteArray("-ERR unknown command\r\n") << false;
        QTest::newRow("another message") << QByteArray("+OK 2 7000\r\n") << false;
    }
    void probeSettlesHowHeadersAreRequested()
    {
        QFETCH(QByteArray, probeAnswer);
        QFETCH(bool, probed);
        // "none" makes all three messages new, so the probe names message 3.
        ListingRig rig(TPipelining::Auto, "none");
        rig.Start();
        // What the server can do is not known yet: Tarnwick's own CAPA goes first.
        QCOMPARE(rig.listing->State(), TState::Capabilities);
        QCOMPARE(rig.capabilitiesWanted, 1);
        QVERIFY(rig.lines.isEmpty());
        // A capability list without PIPELINING: Auto mode must test the server instead.
        rig.listing->NoteCapabilities("TOP\r\nUIDL\r\n.\r\n");
        rig.listing->CapabilitiesAnswered();
        QCOMPARE(rig.listing->State(), TState::Ids);
        rig.AnswerSplit(ListAnswer, 5);
        // UIDL and the probe go together; the ids wait for the probe's answer.
        QCOMPARE(rig.listing->State(), TState::Probe);
        // The probe rides behind UIDL, pipelined on purpose: a server that reads only one command
        // at a time answers it out of turn.
        QCOMPARE(rig.lines, QByteArray("LIST\r\nUIDL\r\nLIST 3\r\n"));
        rig.AnswerSplit(UidlAnswer, 7);
        QCOMPARE(rig.listing->State(), TState::Probe);
        QVERIFY(!rig.listing->Listed());
        // Answer pops the probe request, the third one sent.
        rig.Answer(probeAnswer);
        QCOMPARE(rig.listing->State(), TState::Headers);
        QCOMPARE(rig.listing->Probed(), probed);
        QCOMPARE(rig.listing->Pipelined(), probed);
        // Probed, all three TOPs go at once. Otherwise only the first goes.
        QCOMPARE(rig.lines.count("TOP "), probed ? 3 : 1);
        QCOMPARE(rig.outOfTurn, 0);
    }

    // Capabilities are noted before Start, so the listing skips the CAPA state and sends LIST at
    // once. The wait below runs in real time, up to the probe limit plus slack.
    void probeWithoutAnswerIsGivenUpForAResync()
    {
        ListingRig rig(TPipelining::Auto, "none");
        rig.listing->NoteCapabilities("TOP\r\n.\r\n");
        rig.Start();
        // The status is given as a bare "+OK\r\n" and the body after ListAnswer's own status line,
        // here as one piece.
        rig.Answer("+OK\r\n", {ListAnswer.mid(ListAnswer.indexOf('\n') + 1)});
        rig.Answer("+OK\r\n", {UidlAnswer.mid(UidlAnswer.indexOf('\n') + 1)});
        QCOMPARE(rig.listing->State(), TState::Probe);
        // After LIST and UIDL are answered, the probe is the only request still waiting.
        const TListingRequest probe = rig.requests.front();
        QVERIFY(!rig.listing->Abandoned(probe));
        QTRY_COMPARE_WITH_TIMEOUT(rig.listing->State(), TState::Resync,
                                  TMailboxListing::MaxProbeWaitMs + 2000);
        // The resync asks for message 1, whose answer cannot be taken for the probe's.
        QVERIFY(rig.lines.endsWith("LIST 3\r\nLIST 1\r\n"));
        QVERIFY(rig.listing->Abandoned(probe));
        // Confirms accepts only an answer naming message 1 with its listed size. The probe's own
        // "+OK 3 300" does not match, so a late probe answer can never pass as the resync's.
        QVERIFY(rig.listing->Confirms(rig.requests.back(), "+OK 1 1200\r\n"));
        QVERIFY(!rig.listing->Confirms(rig.requests.back(), "+OK 3 300\r\n"));
        // Answer pops the abandoned probe request first. Its answer is dropped, and the listing
        // stays waiting for the resync.
        rig.Answer("+OK 3 300\r\n"); // the probe's answer, late: dropped
        QCOMPARE(rig.listing->State(), TState::Resync);
        rig.Answer("+OK 1 1200\r\n");
        QCOMPARE(rig.listing->State(), TState::Headers);
        QVERIFY(!rig.listing->Probed());
        // A probe that was never answered marks the account to be asked one request at a time from
        // now on.
        QVERIFY(rig.screening.Context().Account(ListingRig::Account)->OneRequestAtATime());
    }

    // Rows cross the pipelining mode with the two orders of the CAPA answer and Start. The
    // expected first lines are LIST and UIDL together only when the post-login capabilities offer
    // PIPELINING. Otherwise LIST goes alone, and Auto's probe or the next request comes only after
    // LIST's answer.
    void capabilitiesAskedAtTheLoginServeTheListing_data()
    {
        QTest::addColumn<int>("pipelining");
        QTest::addColumn<bool>("answerFirst");
        QTest::addColumn<QByteArray>("capabilities"); // the answer's body; empty: CAPA refused
        QTest::addColumn<QByteArray>("listing");
        QTest::newRow("answered before the command, PIPELINING offered")
            << int(TPipelining::Auto) << true << QByteArray("TOP\r\nPIPELINING\r\n.\r\n")
            << QByteArray("LIST\r\nUIDL\r\n");
        QTest::newRow("answered before the command, not offered")
            << int(TPipelining::Auto) << true << QByteArray("TOP\r\nUIDL\r\n.\r\n") << QByteArray("LIST\r\n");
        QTest::newRow("answered before the command, refused")
            << int(TPipelining::Advertised) << true << QByteArray() << QByteArray("LIST\r\n");
        QTest::newRow("the command before the answer, PIPELINING offered")
            << int(TPipelining::Advertised) << false << QByteArray("PIPELINING\r\n.\r\n")
            << QByteArray("LIST\r\nUIDL\r\n");
        QTest::newRow("the command before the answer, refused")
            << int(TPipelining::Auto) << false << QByteArray() << QByteArray("LIST\r\n");
    }
    void capabilitiesAskedAtTheLoginServeTheListing()
    {
        QFETCH(int, pipelining);
        QFETCH(bool, answerFirst);
        QFETCH(QByteArray, capabilities);
        QFETCH(QByteArray, listing);
        ListingRig rig(TPipelining(pipelining), "none");
        // Known before the login, what the server can do is asked again after it.
        rig.listing->NoteCapabilities("PIPELINING\r\n.\r\n");
        // Asks for CAPA once and starts nothing: the state stays Idle.
        rig.listing->LoggedIn();
        QCOMPARE(rig.capabilitiesWanted, 1);
        QCOMPARE(rig.listing->State(), TState::Idle);
        if (!answerFirst) {
            rig.Start();
            // The CAPA is out already: the listing waits for its answer and asks nothing more.
            QCOMPARE(rig.listing->State(), TState::Capabilities);
            QVERIFY(rig.lines.isEmpty());
        }
        if (!capabilities.isEmpty())
            rig.listing->NoteCapabilities(capabilities);
        // Called even when CAPA was refused (empty capabilities), so the listing stops waiting
        // either way.
        rig.listing->CapabilitiesAnswered();
        if (answerFirst) {
            QVERIFY(rig.lines.isEmpty());
            rig.Start();
        }
        // The withheld command's listing starts at the ids, with no round trip for the CAPA.
        QCOMPARE(rig.listing->State(), TState::Ids);
        QCOMPARE(rig.lines, listing);
        // Start did not ask for CAPA a second time: the login's request serves the listing.
        QCOMPARE(rig.capabilitiesWanted, 1);
    }

    // Off needs nothing from the capabilities, so neither the login nor Start asks for them.
    void loginAsksNothingWhenPipeliningIsOff()
    {
        ListingRig rig(TPipelining::Off, "none");
        rig.listing->LoggedIn();
        QCOMPARE(rig.capabilitiesWanted, 0);
        rig.Start();
        QCOMPARE(rig.lines, QByteArray("LIST\r\n"));
    }

    void probePassedIsRememberedAcrossChecksAndRuns_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("the next check") << false;
        QTest::newRow("after a restart, from the data folder") << true;
    }
    void probePassedIsRememberedAcrossChecksAndRuns()
    {
        QFETCH(bool, restart);
        ListingRig rig(TPipelining::Auto, "none");
        // No file before the probe first passes.
        QCOMPARE(PipelinedFile(rig.folder.path()), QByteArray("(none)"));
        rig.listing->NoteCapabilities("TOP\r\nUIDL\r\n.\r\n");
        rig.Start();
        rig.AnswerSplit(ListAnswer, 3);
        QCOMPARE(rig.lines, QByteArray("LIST\r\nUIDL\r\nLIST 3\r\n"));
        rig.AnswerSplit(UidlAnswer, 3);
        rig.Answer("+OK 3 300\r\n");
        QVERIFY(rig.listing->Probed());
        QVERIFY(!rig.listing->ProbeRemembered());
        // Saved as one "host:port" line as soon as the probe passes, before any header is read.
        QCOMPARE(PipelinedFile(rig.folder.path()), QByteArray("pop.example.org:110\n"));

        // The next check sends its listing at once, without the probe; the checks of the groups
        // still vouch for every header.
        std::unique_ptr<TScreening> restarted;
        // On restart a new TScreening reads the file from the same folder. Otherwise the same
        // screening's list is used.
        if (restart)
            restarted = std::make_unique<TScreening>(rig.folder.path(), rig.lists);
        TScreening &screening = restart ? *restarted : rig.screening;
        screening.Pipelining = TPipelining::Auto;
        rig.NewListing(screening.Context());
        // It goes even before the CAPA asked at the login is answered: it is not waited for.
        rig.listing->LoggedIn();
        rig.Start();
        // Known at Start, without any CAPA answer, because the server is on the remembered list.
        QVERIFY(rig.listing->ProbeRemembered());
        QCOMPARE(rig.listing->State(), TState::Ids);
        QCOMPARE(rig.lines, QByteArray("LIST\r\nUIDL\r\n"));
        rig.listing->NoteCapabilities("TOP\r\nUIDL\r\n.\r\n");
        rig.listing->CapabilitiesAnswered();
        ListWithoutTheProbe(rig);
        QCOMPARE(rig.listing->State(), TState::Headers);
        // Headers count only once their group's check is answered, so no row exists yet.
        QVERIFY(rig.subjects.isEmpty());
        // Answers the "LIST 3" check with message 3's listed size.
        rig.Answer("+OK 3 300\r\n");
        QCOMPARE(rig.listing->State(), TState::Complete);
        rig.listing->FlushRows();
        QCOMPARE(rig.subjects, (QList<QByteArray>{"s1", "s2", "s3"}));
        QCOMPARE(rig.outOfTurn, 0);
        // Remembering a server already on the list does not add a second line.
        QCOMPARE(PipelinedFile(rig.folder.path()), QByteArray("pop.example.org:110\n"));
    }

    // A remembered probe applies only to the exact port and only in Auto mode. The host is matched
    // without regard to case. Advertised and Off send no probe at all, so LIST's answer is
    // followed by UIDL alone.
    void rememberedProbeIsUsedOnlyWhereItHolds_data()
    {
        QTest::addColumn<int>("pipelining");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("remembered");
        QTest::addColumn<QByteArray>("afterList");
        QTest::newRow("another port") << int(TPipelining::Auto) << QStringLiteral("pop.example.org:995")
                                      << false << QByteArray("LIST\r\nUIDL\r\nLIST 3\r\n");
        QTest::newRow("the host in other case")
            << int(TPipelining::Auto) << QStringLiteral("POP.Example.ORG:110") << true
            << QByteArray("LIST\r\nUIDL\r\n");
        QTest::newRow("only what is advertised counts")
            << int(TPipelining::Advertised) << QStringLiteral("pop.example.org:110") << false
            << QByteArray("LIST\r\nUIDL\r\n");
        QTest::newRow("one request at a time")
            << int(TPipelining::Off) << QStringLiteral("pop.example.org:110") << false
            << QByteArray("LIST\r\nUIDL\r\n");
    }
    void rememberedProbeIsUsedOnlyWhereItHolds()
    {
        QFETCH(int, pipelining);
        QFETCH(QString, server);
        QFETCH(bool, remembered);
        QFETCH(QByteArray, afterList);
        ListingRig rig(TPipelining(pipelining), "none");
        // Remembered under the rig's server, then the listing is pointed at the row's server, so
        // only the match between the two is tested.
        rig.screening.Context().PipelinedServers->Remember(QStringLiteral("pop.example.org:110"));
        rig.listing->SetServer(server);
        rig.listing->NoteCapabilities("TOP\r\nUIDL\r\n.\r\n");
        rig.Start();
        QCOMPARE(rig.listing->ProbeRemembered(), remembered);
        // When not remembered, afterList is what follows LIST's answer. When remembered, it is
        // what Start sent by itself.
        if (!remembered)
            rig.AnswerSplit(ListAnswer, 3);
        QCOMPARE(rig.lines, afterList);
    }

    // Three ways the group's check can fail after a remembered server was trusted: another
    // message's line, a multi-line header answer where the one-line check answer belongs, or no
    // answer at all.
    void failedCheckForgetsTheRememberedProbe_data()
    {
        QTest::addColumn<QByteArray>("checkAnswer"); // empty: the server falls silent
        QTest::newRow("a group's check answered out of turn") << QByteArray("+OK 2 7000\r\n");
        QTest::newRow("a header where the check's answer belongs")
            << QByteArray("+OK\r\nFrom: a@x\r\n\r\n.\r\n");
        QTest::newRow("the server falls silent") << QByteArray();
    }
    void failedCheckForgetsTheRememberedProbe()
    {
        QFETCH(QByteArray, checkAnswer);
        ListingRig rig(TPipelining::Auto, "none");
        TPipelinedServers *servers = rig.screening.Context().PipelinedServers;
        // Two servers are remembered, so the file afterwards shows that only the failed one was
        // dropped.
        servers->Remember(QStringLiteral("mail.example.net:110"));
        servers->Remember(ListingRig::Server);
        rig.listing->NoteCapabilities("TOP\r\nUIDL\r\n.\r\n");
        rig.Start();
        ListWithoutTheProbe(rig);
        if (checkAnswer.isEmpty()) {
            // Stands in for the silence: the listing's own timeout handling, with no answer read.
            rig.listing->TimedOut();
            // A timeout is not an answer out of turn.
            QCOMPARE(rig.outOfTurn, 0);
        } else {
            rig.Answer(checkAnswer);
            QCOMPARE(rig.outOfTurn, 1);
            // An out-of-turn answer also marks the account to be asked one request at a time.
            QVERIFY(rig.screening.Context().Account(ListingRig::Account)->OneRequestAtATime());
        }
        // Forgotten on disk too: the next run tests the server again.
        QVERIFY(!servers->Contains(ListingRig::Server));
        QCOMPARE(PipelinedFile(rig.folder.path()), QByteArray("mail.example.net:110\n"));
        // A restarted screening that reads the rewritten file no longer trusts the server, so the
        // probe "LIST 3" goes out again.
        TScreening restarted(rig.folder.path(), rig.lists);
        restarted.Pipelining = TPipelining::Auto;
        rig.NewListing(restarted.Context());
        rig.listing->NoteCapabilities("TOP\r\nUIDL\r\n.\r\n");
        rig.Start();
        rig.AnswerSplit(ListAnswer, 3);
        QCOMPARE(rig.lines, QByteArray("LIST\r\nUIDL\r\nLIST 3\r\n"));
    }

    // Reading the file trusts it only whole. A last line without its LF, a line that is not
    // "host:port", a port above 65535, stray bytes or a file above MaxFileSize each leave every
    // server unknown, including the well-formed lines.
    void pipelinedServersFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("known");
        QTest::newRow("one server a line") << QByteArray("mail.example.net:995\npop.example.org:110\n")
                                           << QStringLiteral("pop.example.org:110") << true;
        QTest::newRow("lines ending in CR LF")
            << QByteArray("pop.example.org:110\r\n[::1]:1110\r\n") << QStringLiteral("[::1]:1110") << true;
        // No prefix match: port 11 is not port 110.
        QTest::newRow("another server")
            << QByteArray("pop.example.org:110\n") << QStringLiteral("pop.example.org:11") << false;
        QTest::newRow("a cut-off line makes the whole file doubtful")
            << QByteArray("pop.example.org:110\nmail.example.net:") << QStringLiteral("pop.example.org:110")
            << false;
        QTest::newRow("a line that is no server") << QByteArray("pop.example.org:110\n../../etc/passwd\n")
                                                  << QStringLiteral("pop.example.org:110") << false;
        QTest::newRow("a port out of range")
            << QByteArray("pop.example.org:110\nx:65536\n") << QStringLiteral("pop.example.org:110") << false;
        // The length 23 is given because the embedded NUL would otherwise end the literal: 20
        // bytes of the first line plus three stray bytes.
        QTest::newRow("binary") << QByteArray("pop.example.org:110\n\0\xff\x01", 23)
                                << QStringLiteral("pop.example.org:110") << false;
        // Each line is 20 bytes, so MaxFileSize / 20 + 1 lines exceed the limit. With a limit of
        // 100, for example, that is 6 lines, or 120 bytes.
        QTest::newRow("larger than any file of ours")
            << QByteArray("pop.example.org:110\n").repeated(TPipelinedServers::MaxFileSize / 20 + 1)
            << QStringLiteral("pop.example.org:110") << false;
    }
    void pipelinedServersFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, server);
        QFETCH(bool, known);
        QTemporaryDir folder;
        QFile file(QDir(folder.path()).filePath(TPipelinedServers::FileName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        TPipelinedServers servers(folder.path());
        // A rejected file counts as empty, so known is false for every doubtful row.
        QCOMPARE(servers.Contains(server), known);
        // What the next change writes holds only servers of the safe form.
        servers.Remember(QStringLiteral("new.example.org:110"));
        TPipelinedServers again(folder.path());
        QVERIFY(again.Contains(QStringLiteral("new.example.org:110")));
        QCOMPARE(again.Contains(server), known);
    }

    void pipelinedServersKeepOnlySafeNames_data()
    {
        QTest::addColumn<QString>("server");
        QTest::newRow("a line break") << QStringLiteral("evil.example\npop.example.org:110");
        QTest::newRow("a path") << QStringLiteral("../x:110");
        QTest::newRow("a blank") << QStringLiteral("pop example.org:110");
        QTest::newRow("no port") << QStringLiteral("pop.example.org");
        QTest::newRow("a port with a sign") << QStringLiteral("pop.example.org:+110");
        QTest::newRow("beyond Latin-1") << QStringLiteral("p\u00f6p.example.org:110");
        QTest::newRow("a character Latin-1 has but a host has not")
            << QStringLiteral("p\u00e9p.example.org:110");
    }
    void pipelinedServersKeepOnlySafeNames()
    {
        QFETCH(QString, server);
        QTemporaryDir folder;
        TPipelinedServers servers(folder.path());
        // Key returns empty for any unsafe form, and Remember then stores nothing.
        QVERIFY(TPipelinedServers::Key(server).isEmpty());
        servers.Remember(server);
        QVERIFY(!servers.Contains(server));
        // Not even a file is created for a rejected name.
        QVERIFY(!QFile::exists(QDir(folder.path()).filePath(TPipelinedServers::FileName)));
    }

    void pipelinedServersFileThatCannotBeReadOrWritten()
    {
        QTemporaryDir folder;
        // A folder where the file belongs: nothing is known, and saving says why.
        QVERIFY(QDir(folder.path()).mkdir(TPipelinedServers::FileName));
        TPipelinedServers servers(folder.path());
        QSignalSpy failed(&servers, &TPipelinedServers::SaveFailed);
        QVERIFY(!servers.Contains(QStringLiteral("pop.example.org:110")));
        servers.Remember(QStringLiteral("pop.example.org:110"));
        // One SaveFailed signal for the one failed write, its text naming the file.
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed.first().first().toString().contains(TPipelinedServers::FileName));
        // What was learned still holds in this run.
        QVERIFY(servers.Contains(QStringLiteral("pop.example.org:110")));
    }

    // Advertised mode with PIPELINING noted sends every header request at once. RowBatch + 10
    // messages fill one whole batch and leave ten over.
    void rowsReachTheReviewInBatches()
    {
        constexpr int Messages = TMailboxListing::RowBatch + 10;
        ListingRig rig(TPipelining::Advertised, "none");
        rig.listing->NoteCapabilities("PIPELINING\r\n.\r\n");
        rig.Start();
        // ListingAnswers gives the LIST and UIDL answers without their closing dot, which the
        // tests add.
        const auto [list, uidl] = ListingAnswers(Messages);
        // A split of 0 hands the body as an empty piece followed by the whole body.
        rig.AnswerSplit(list + ".\r\n", 0);
        rig.AnswerSplit(uidl + ".\r\n", 0);
        for (int n = 1; n <= Messages; ++n) {
            // The socket took everything sent so far.
            rig.listing->ServerBacklog(0);
            rig.AnswerSplit(HeaderAnswer(n), 3);
        }
        QCOMPARE(rig.listing->State(), TState::Complete);
        // A full batch goes at once; the rest follows soon after, not with the next header.
        QCOMPARE(rig.batches, QList<int>{TMailboxListing::RowBatch});
        // QTRY_COMPARE turns the event loop until the ten rows left over are released.
        QTRY_COMPARE(rig.batches, (QList<int>{TMailboxListing::RowBatch, 10}));
        QCOMPARE(rig.subjects.size(), Messages);
        QCOMPARE(rig.subjects.last(), "s" + QByteArray::number(Messages));
    }

    // A row shows the header's fields decoded, the sender and recipient without their names.
    void rowShowsTheHeadersFields_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArrayList>("texts"); // From, Subject, To, Date
        QTest::newRow("plain") << QByteArray("From: Ann <ann@example.org>\r\nTo: bob@example.net\r\n"
                                             "Subject:  Lunch?  \r\nDate: Tue, 1 Dec 2026 10:20:30 +0000\r\n")
                               << QByteArrayList{"ann@example.org", "Lunch?", "bob@example.net",
                                                 "2026.12.01"};
        QTest::newRow("encoded words")
            << QByteArray("From: =?UTF-8?B?w4Rubg==?= <ann@example.org>\r\nTo: =?iso-8859-1?Q?B=F6b?=\r\n"
                          "Subject: =?UTF-8?Q?caf=C3=A9?= menu\r\n")
            << QByteArrayList{"ann@example.org", "caf\xc3\xa9 menu",
                              "B\xf6"
                              "b",
                              "1899.12.30"};
        QTest::newRow("quoted, angle brackets the wrong way round")
            << QByteArray("From: \" x@example.org \"\r\nTo: >bob@example.net<\r\nSubject: \"\"\r\n")
            << QByteArrayList{"x@example.org", "", "", "1899.12.30"};
        // A header without a date shows the first day the date values count from.
        QTest::newRow("no fields") << QByteArray("X-Other: 1\r\n")
                                   << QByteArrayList{"", "", "", "1899.12.30"};
    }
    void rowShowsTheHeadersFields()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArrayList, texts);
        ListingRig rig(TPipelining::Advertised, "none");
        rig.listing->NoteCapabilities("PIPELINING\r\n.\r\n");
        rig.Start();
        const auto [list, uidl] = ListingAnswers(1);
        rig.AnswerSplit(list + ".\r\n", 0);
        rig.AnswerSplit(uidl + ".\r\n", 0);
        // Frees the socket's room so the single header request is out before its answer.
        rig.listing->ServerBacklog(0);
        // The header, the blank line that ends it and the closing dot, with the body cut after
        // five bytes.
        rig.AnswerSplit("+OK\r\n" + header + "\r\n.\r\n", 5);
        rig.listing->FlushRows();
        QCOMPARE(rig.rows.size(), 1);
        const TReviewRow &row = rig.rows.first();
        QCOMPARE(row.From().toByteArray(), texts.at(0));
        QCOMPARE(row.Subject().toByteArray(), texts.at(1));
        QCOMPARE(row.To().toByteArray(), texts.at(2));
        // The date as the review shows it, local time: only its day is compared.
        QCOMPARE(row.Text(TReviewRow::tDate)
                     .first(std::min<qsizetype>(10, row.Text(TReviewRow::tDate).size()))
                     .toByteArray(),
                 texts.at(3));
    }

    // The text handed to the score must be the header as the message has it: the closing dot line
    // removed, a doubled leading dot made single, lone LF line ends turned into CR LF, and the
    // blank line kept.
    void learnedScoreReadsTheHeaderWithoutTheAnswersFraming_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("CR LF lines are read as sent")
            << QByteArray("Subject: a\r\nFrom: b@example.org\r\n\r\n.\r\n")
            << QByteArray("Subject: a\r\nFrom: b@example.org\r\n\r\n");
        QTest::newRow("a dot-stuffed line loses its first dot")
            << QByteArray("Subject: a\r\n..hidden: b\r\n\r\n.\r\n")
            << QByteArray("Subject: a\r\n.hidden: b\r\n\r\n");
        QTest::newRow("lone LF line ends become CR LF")
            << QByteArray("Subject: a\nFrom: b@example.org\r\n\n.\r\n")
            << QByteArray("Subject: a\r\nFrom: b@example.org\r\n\r\n");
        QTest::newRow("an empty header") << QByteArray(".\r\n") << QByteArray();
    }

    void learnedScoreReadsTheHeaderWithoutTheAnswersFraming()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, header);
        ListingRig rig(TPipelining::Advertised, "none");
        QList<QByteArray> scored;
        TSessionContext context = rig.screening.Context();
        // Only this copied context's Score is replaced, so only listings built from it record
        // here. The key is ignored in this test.
        context.Score = [&scored](const QByteArray &, QByteArrayView text) {
            scored.append(text.toByteArray());
            return TLearnedScore();
        };
        rig.NewListing(context);
        rig.listing->NoteCapabilities("PIPELINING\r\n.\r\n");
        rig.Start();
        const auto [list, uidl] = ListingAnswers(1);
        rig.AnswerSplit(list + ".\r\n", 0);
        rig.AnswerSplit(uidl + ".\r\n", 0);
        // Includes split == body.size(), where the second piece is empty. Each split must still
        // give the same single scored text.
        for (int split = 0; split <= body.size(); ++split) {
            scored.clear();
            rig.listing->ServerBacklog(0);
            // The only request still waiting is the header request, so this answers it.
            rig.Answer("+OK\r\n", {body.left(split), body.mid(split)});
            QCOMPARE(scored, QList<QByteArray>{header});
            if (split < body.size()) {
                // Another listing for the next split, as the same header again.
                rig.NewListing(context);
                rig.listing->NoteCapabilities("PIPELINING\r\n.\r\n");
                rig.Start();
                rig.AnswerSplit(list + ".\r\n", 0);
                rig.AnswerSplit(uidl + ".\r\n", 0);
            }
        }
    }

    // A header with more to come than the learner can keep at once would be let go before any
    // decision: it is scored without its key; every later one is kept under its own.
    void headersTooFarFromTheEndAreScoredNotKept()
    {
        // With N for MostKeptMessages, the header at index 2 still has N headers after it and is
        // scored without a key. The one at index 3 has N - 1 after it and is kept.
        constexpr int Early = 3;
        const int messages = int(TLearner::MostKeptMessages) + Early;
        ListingRig rig(TPipelining::Advertised, "none");
        QList<QByteArray> keys;
        TSessionContext context = rig.screening.Context();
        context.Score = [&keys](const QByteArray &key, QByteArrayView) {
            keys.append(key);
            return TLearnedScore();
        };
        rig.NewListing(context);
        rig.listing->NoteCapabilities("PIPELINING\r\n.\r\n");
        rig.Start();
        const auto [list, uidl] = ListingAnswers(messages);
        rig.AnswerSplit(list + ".\r\n", 0);
        rig.AnswerSplit(uidl + ".\r\n", 0);
        for (int i = 0; i < messages; ++i) {
            rig.listing->ServerBacklog(0);
            // Each header answer is the same minimal header, so only the key can differ between
            // messages.
            rig.Answer("+OK\r\n", {"Subject: s\r\n\r\n.\r\n"});
        }
        QCOMPARE(keys.size(), messages);
        for (int i = 0; i < messages; ++i) {
            if (i < Early) {
                QVERIFY2(keys.at(i).isEmpty(), qPrintable(QString::number(i)));
            } else {
                // A kept header's key ends with its own message's uid, as listed by the UIDL
                // answer.
                QVERIFY2(keys.at(i).endsWith(rig.listing->Messages().Uid(i).toByteArray()),
                         qPrintable(QString::number(i)));
            }
        }
    }

    // The listing inside the session machine

    void pipelinedListingSendsRequestsAheadOfTheAnswers()
    {
        Rig rig;
        rig.screening.Pipelining = TPipelining::Advertised;
        // The server's greeting and one "+OK", which the last check in this class shows answers a
        // USER line.
        rig.Server("+OK ready\r\n+OK\r\n");
        // The client's own CAPA goes through, and the listing takes the capabilities from its
        // answer.
        rig.Client("CAPA\r\n");
        rig.Server("+OK\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n");
        // Cleared so toServer holds only what the withheld STAT brought on.
        rig.toServer.clear();
        rig.Client("STAT\r\n");
        // The client's own CAPA told Tarnwick the server pipelines: LIST and UIDL go together.
        QCOMPARE(rig.toServer, QByteArray("LIST\r\nUIDL\r\n"));
        rig.toServer.clear();
        rig.Server(ListAnswer + UidlAnswer);
        // Both header requests go before either header answer.
        QCOMPARE(rig.toServer, QByteArray("TOP 2 0\r\nTOP 3 0\r\n"));
        rig.Server(Header2 + Header3);
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        // The rows of the review must match the expected snapshot shared with the other tests.
        QCOMPARE(Snapshot(*rig.session->Rows()), ExpectedRows);
    }

    // PIPELINING is found whatever its case and however it is padded, but only as a whole word. A
    // refused CAPA offers nothing.
    void headerRequestsFollowTheCapabilities_data()
    {
        QTest::addColumn<QByteArray>("capaAnswer");
        QTest::addColumn<bool>("pipelined");
        QTest::newRow("PIPELINING offered")
            << QByteArray("+OK\r\nTOP\r\nPIPELINING\r\nUIDL\r\n.\r\n") << true;
        QTest::newRow("offered in lower case, with blanks")
            << QByteArray("+OK\r\n pipelining \r\n.\r\n") << true;
        QTest::newRow("not offered") << QByteArray("+OK\r\nTOP\r\nUIDL\r\n.\r\n") << false;
        QTest::newRow("only a word that begins with it")
            << QByteArray("+OK\r\nPIPELINING-X\r\n.\r\n") << false;
        QTest::newRow("CAPA refused") << QByteArray("-ERR unknown command\r\n") << false;
    }
    void headerRequestsFollowTheCapabilities()
    {
        QFETCH(QByteArray, capaAnswer);
        QFETCH(bool, pipelined);
        Rig rig;
        rig.screening.Pipelining = TPipelining::Advertised;
        rig.SetBookmark("none");
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.toServer.clear();
        rig.Client("STAT\r\n");
        // The client sent no CAPA, so the listing asks for it before LIST.
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\n"));
        rig.Server(capaAnswer);
        rig.Server(ListAnswer + UidlAnswer);
        // Pipelined, every header request goes before the first answer; else one at a time.
        QCOMPARE(rig.toServer.count("TOP "), pipelined ? 3 : 1);
        rig.Server(HeaderAnswer(1));
        rig.Server(HeaderAnswer(2));
        // After two header answers, all three requests are out either way.
        QCOMPARE(rig.toServer.count("TOP "), 3);
        rig.Server(HeaderAnswer(3));
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        QCOMPARE(rig.session->Rows()->Count(), 3);
        QVERIFY(rig.toServer.endsWith("TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\n"));
    }

    // The client's UIDL is withheld too, and the listing first asks for the capabilities.
    void listingAsksForCapabilitiesFirst()
    {
        Rig rig;
        rig.screening.Pipelining = TPipelining::Advertised;
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.toServer.clear();
        rig.Client("UIDL\r\n");
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\n"));
        // A server without CAPA is asked one thing at a time.
        rig.Server("-ERR unknown command\r\n");
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\nLIST\r\n"));
        rig.Server(ListAnswer);
        QCOMPARE(rig.toServer, QByteArray("CAPA\r\nLIST\r\nUIDL\r\n"));
        QCOMPARE(rig.toClient, QByteArray("+OK\r\n"));
    }

    // A server that does not offer PIPELINING, with the three messages new: LIST is answered, and
    // UIDL goes out with the probe "LIST 3".
    static void StartProbedListing(Rig &rig)
    {
        rig.screening.Pipelining = TPipelining::Auto;
        rig.SetBookmark("none");
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.Client("STAT\r\n");
        rig.Server("+OK\r\nTOP\r\nUIDL\r\n.\r\n");
        rig.Server(ListAnswer);
        // endsWith, because toServer also holds the login lines before CAPA.
        QVERIFY(rig.toServer.endsWith("CAPA\r\nLIST\r\nUIDL\r\nLIST 3\r\n"));
        rig.toServer.clear();
    }

    // The probe passes only if its answer names message 3 with the size LIST gave it. Words after
    // the size are allowed.
    void probeDecidesHowHeadersAreRequested_data()
    {
        QTest::addColumn<QByteArray>("probeAnswer");
        QTest::addColumn<bool>("pipelined");
        QTest::newRow("answered in turn") << QByteArray("+OK 3 300\r\n") << true;
        QTest::newRow("in turn, with more words") << QByteArray("+OK 3 300 octets\r\n") << true;
        QTest::newRow("refused") << QByteArray("-ERR unknown command\r\n") << false;
        QTest::newRow("another message") << QByteArray("+OK 2 7000\r\n") << false;
        QTest::newRow("another size") << QByteArray("+OK 3 301\r\n") << false;
    }
    void probeDecidesHowHeadersAreRequested()
    {
        QFETCH(QByteArray, probeAnswer);
        QFETCH(bool, pipelined);
        Rig rig;
        StartProbedListing(rig);
        rig.Server(UidlAnswer);
        // Nothing more goes to the server until the probe is answered.
        QVERIFY(rig.toServer.isEmpty());
        rig.Server(probeAnswer);
        if (pipelined) {
            // The trailing "LIST 3" is the check for the header group, sent with the headers.
            QCOMPARE(rig.toServer, QByteArray("TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\nLIST 3\r\n"));
            rig.Server(HeaderAnswer(1) + HeaderAnswer(2) + HeaderAnswer(3));
            // No header counts before the check confirms the pairing.
            QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Listing);
            rig.Server("+OK 3 300\r\n");
        } else {
            // A failed probe means one TOP at a time, each after the previous answer.
            QCOMPARE(rig.toServer, QByteArray("TOP 1 0\r\n"));
            rig.Server(HeaderAnswer(1));
            QCOMPARE(rig.toServer.count("TOP "), 2);
            rig.Server(HeaderAnswer(2) + HeaderAnswer(3));
        }
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        QCOMPARE(rig.session->Rows()->Count(), 3);
        QCOMPARE(SubjectOf(*rig.session->Rows(), "2"), QByteArray("s2"));
        QVERIFY(!rig.session->Account()->OneRequestAtATime());
    }

    void probeWithoutAnAnswerInTimeIsSettledByAResync_data()
    {
        QTest::addColumn<QByteArray>("late");
        QTest::newRow("never answered") << QByteArray();
        QTest::newRow("answered late") << QByteArray("+OK 3 300\r\n");
        QTest::newRow("refused late") << QByteArray("-ERR not now\r\n");
    }
    void probeWithoutAnAnswerInTimeIsSettledByAResync()
    {
        QFETCH(QByteArray, late);
        Rig rig;
        StartProbedListing(rig);
        rig.Server(UidlAnswer);
        // Real time passes until the resync request "LIST 1" is all that has been sent since the
        // helper cleared toServer.
        QTRY_COMPARE_WITH_TIMEOUT(rig.toServer, QByteArray("LIST 1\r\n"),
                                  TMailboxListing::MaxProbeWaitMs + 2000);
        // Whether or not the probe's answer comes, the resync's names message 1: one at a time.
        rig.Server(late + "+OK 1 1200\r\n");
        QCOMPARE(rig.toServer, QByteArray("LIST 1\r\nTOP 1 0\r\n"));
        rig.Server(HeaderAnswer(1));
        rig.Server(HeaderAnswer(2));
        rig.Server(HeaderAnswer(3));
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        QCOMPARE(rig.session->Rows()->Count(), 3);
        QCOMPARE(SubjectOf(*rig.session->Rows(), "3"), QByteArray("s3"));
        QVERIFY(rig.session->Account()->OneRequestAtATime());

        // The next check of the account does not wait for the test again.
        rig.session->Disconnected();
        rig.session = rig.NewSession();
        rig.toServer.clear();
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.Client("STAT\r\n");
        rig.Server("+OK\r\nTOP\r\nUIDL\r\n.\r\n");
        rig.Server(ListAnswer);
        // The account now carries the one-at-a-time mark, so UIDL follows LIST's answer with no
        // probe behind it and no wait.
        QCOMPARE(rig.toServer, QByteArray("USER alice\r\nCAPA\r\nLIST\r\nUIDL\r\n"));
    }

    // 130 messages make groups ending at 64, 128 and 130: two full groups and a last group of two,
    // each followed by a check naming its last message.
    void checkedGroupsConfirmThePairing_data()
    {
        QTest::addColumn<QByteArray>("checkAnswer");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("confirmed") << QByteArray("+OK 130 100\r\n") << true;
        QTest::newRow("answer of another request") << QByteArray("+OK 129 100\r\n") << false;
        QTest::newRow("a header where the check's answer belongs")
            << QByteArray("+OK\r\nFrom: a@x\r\n\r\n.\r\n") << false;
    }
    void checkedGroupsConfirmThePairing()
    {
        QFETCH(QByteArray, checkAnswer);
        QFETCH(bool, confirmed);
        constexpr int Messages = 130;
        Rig rig;
        rig.screening.Pipelining = TPipelining::Auto;
        rig.SetBookmark("none");
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.Client("STAT\r\n");
        // An empty capability list: no PIPELINING, so Auto probes after LIST.
        rig.Server("+OK\r\n.\r\n");
        const auto [list, uidl] = ListingAnswers(Messages);
        rig.Server(list + ".\r\n");
        rig.toServer.clear();
        // The UIDL answer followed at once by the probe's answer, which names message 130 with the
        // size ListingAnswers lists for it.
        rig.Server(uidl + ".\r\n+OK 130 100\r\n");
        // A check follows every group of requests and the last one.
        QCOMPARE(rig.toServer.count("TOP "), Messages);
        QByteArray checks;
        for (const QByteArray &line : rig.toServer.split('\n')) {
            if (line.startsWith("LIST"))
                checks += line.trimmed() + ';';
        }
        QCOMPARE(checks, QByteArray("LIST 64;LIST 128;LIST 130;"));
        for (int n = 1; n <= Messages; ++n) {
            rig.Server(HeaderAnswer(n));
            // Each check's answer comes right after the last header of its group, in turn.
            if (n == 64 || n == 128)
                rig.Server("+OK " + QByteArray::number(n) + " 100\r\n");
        }
        // The last group's check: "+OK 129 100" names message 129, not 130.
        rig.Server(checkAnswer);
        if (confirmed) {
            QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
            QCOMPARE(rig.session->Rows()->Count(), Messages);
            return;
        }
        // An answer out of turn: the session ends, and no header of the last group is trusted.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Closed);
        QCOMPARE(rig.closeRequests, 1);
        QVERIFY(rig.session->Account()->OneRequestAtATime());
        // Every message is held. Messages 129 and 130, whose group was never vouched for, are
        // undecided. Message 1's group was confirmed, so it is held under another entry.
        const TStringList held = rig.Held();
        QCOMPARE(held.size(), Messages);
        QCOMPARE(held.count("undecided 3 u129"), 1);
        QCOMPARE(held.count("undecided 3 u130"), 1);
        QVERIFY(!held.contains("undecided 3 u1"));
    }

    void deadlineHoldsHeadersNotYetChecked()
    {
        Rig rig;
        StartProbedListing(rig);
        // The UIDL answer and a passing probe together: the three TOPs and the "LIST 3" check go
        // out.
        rig.Server(UidlAnswer + "+OK 3 300\r\n");
        rig.Server(HeaderAnswer(1) + HeaderAnswer(2));
        rig.session->AnswerDeadlinePassed();
        // The headers came, their check did not: all three are held, none with a category.
        QCOMPARE(rig.Held(), (TStringList{"undecided 3 uid-a", "undecided 3 uid-b", "undecided 3 uid-c"}));
        // The client's answer comes from the view, after the answers still due from the server.
        rig.Server(HeaderAnswer(3) + "+OK 3 300\r\n");
        // The withheld STAT is answered from the review's view, where every message is held, so
        // none is counted.
        QVERIFY(rig.toClient.endsWith("+OK 0 0\r\n"));
        QCOMPARE(rig.Held().size(), 3);
    }

    void pipelinedRequestsWaitForTheSocketToTakeThem()
    {
        Rig rig;
        constexpr int Messages = 4000;
        // 4000 new messages, all pipelined, so the socket's room rather than the message count
        // limits what goes out.
        StartPipelinedListing(rig, Messages);
        // Nothing is known of the socket yet: one window of requests goes out.
        const qsizetype first = rig.toServer.size();
        QVERIFY(first >= TMailboxListing::PipelineWindow);
        // Whole request lines are sent until the window is filled, so it is overshot by less than
        // one line. "TOP 4000 0\r\n", the longest here, is 12 bytes.
        QVERIFY(first < TMailboxListing::PipelineWindow + 16);
        // The socket still holds them all: nothing more.
        rig.session->ServerBacklog(first);
        QCOMPARE(rig.toServer.size(), first);
        // A report larger than what is out is stale and changes nothing.
        rig.session->ServerBacklog(first * 2);
        QCOMPARE(rig.toServer.size(), first);
        // The network took half of them: as much again goes, with no answer read yet.
        rig.session->ServerBacklog(first / 2);
        // Half the bytes were taken, so about half a window more is sent, again within one request
        // line.
        QVERIFY(rig.toServer.size() >= first + first / 2 - 16);
        QVERIFY(rig.toServer.size() < first + first / 2 + 16);
        // It took everything: a whole window goes.
        const qsizetype second = rig.toServer.size();
        rig.session->ServerBacklog(0);
        QVERIFY(rig.toServer.size() >= second + TMailboxListing::PipelineWindow);
        // Each report of an empty socket must send more until all 4000 requests are out.
        while (rig.toServer.count("TOP ") < Messages) {
            const qsizetype before = rig.toServer.size();
            rig.session->ServerBacklog(0);
            QVERIFY(rig.toServer.size() > before);
        }
        // Every request is out before the first answer; the answers pair with them in order.
        for (int n = 1; n <= Messages; ++n)
            rig.Server(HeaderAnswer(n));
        QCOMPARE(rig.toServer.count("TOP "), Messages);
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        QCOMPARE(rig.session->Rows()->Count(), Messages);
    }

    void pipelinedAnswersAwaitedStayWithinTheirLimit()
    {
        Rig rig;
        // 500 more messages than the limit, so the limit rather than the socket stops the
        // requests.
        constexpr int Messages = TMailboxListing::MaxAnswersAwaited + 500;
        StartPipelinedListing(rig, Messages);
        // However fast the link, no more answers are awaited than the limit.
        for (int i = 0; i < Messages; ++i)
            rig.session->ServerBacklog(0);
        QCOMPARE(rig.toServer.count("TOP "), TMailboxListing::MaxAnswersAwaited);
        // The last request out names the message numbered as the limit, because new messages are
        // requested from 1 in order.
        QVERIFY(rig.toServer.endsWith("TOP " + QByteArray::number(TMailboxListing::MaxAnswersAwaited) +
                                      " 0\r\n"));
        // Each answer read makes room for one more request.
        rig.Server(HeaderAnswer(1) + HeaderAnswer(2));
        QCOMPARE(rig.toServer.count("TOP "), TMailboxListing::MaxAnswersAwaited + 2);
        for (int n = 3; n <= Messages; ++n)
            rig.Server(HeaderAnswer(n));
        QCOMPARE(rig.toServer.count("TOP "), Messages);
        // Classified a slice per turn of the event loop.
        QTRY_COMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        QCOMPARE(rig.session->Rows()->Count(), Messages);
    }

    void answersAloneMoveThePipelineOn()
    {
        // Without reports from the socket, an answer shows the server read every command before it.
        Rig rig;
        constexpr int Messages = 3000;
        StartPipelinedListing(rig, Messages);
        for (int n = 1; n <= Messages; ++n) {
            // With no socket reports, the requests out stay within an eighth of a window of the
            // answers read.
            QVERIFY(rig.toServer.count("TOP ") < n + TMailboxListing::PipelineWindow / 8);
            rig.Server(HeaderAnswer(n));
        }
        QCOMPARE(rig.toServer.count("TOP "), Messages);
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        QCOMPARE(rig.session->Rows()->Count(), Messages);
    }

    void serialListingIgnoresTheSocketsRoom()
    {
        // The Rig's default pipelining is left unset, and this test shows it lists serially.
        Rig rig;
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.Client("STAT\r\n");
        rig.Server(ListAnswer + UidlAnswer);
        QVERIFY(rig.toServer.endsWith("UIDL\r\nTOP 2 0\r\n"));
        rig.toServer.clear();
        // One request at a time, however much room the socket has.
        rig.session->ServerBacklog(0);
        QCOMPARE(rig.toServer, QByteArray());
        rig.Server(Header2);
        QCOMPARE(rig.toServer, QByteArray("TOP 3 0\r\n"));
    }

    // "Remove Checked" on a held review records decisions; the next check applies them first.
    void decisionsApplyAtTheNextCheck_data()
    {
        QTest::addColumn<bool>("tick");
        QTest::addColumn<TStringList>("heldAfterDecision");
        QTest::addColumn<QByteArray>("nextToServer");
        QTest::addColumn<QByteArray>("nextToClient");
        QTest::addColumn<TStringList>("heldAfterNextCheck");
        QTest::newRow("ticked: removed unseen")
            << true << TStringList{"remove 5 uid-b"} << QByteArray("UIDL\r\nDELE 2\r\n")
            << QByteArray("+OK 2 1500\r\n") << TStringList{"remove 5 uid-b"};
        QTest::newRow("unticked: released as new mail")
            << false << TStringList{"release 5 uid-b"} << QByteArray("UIDL\r\nSTAT\r\n")
            << QByteArray("+OK 3 8500\r\n") << TStringList();
    }
    void decisionsApplyAtTheNextCheck()
    {
        QFETCH(bool, tick);
        Rig rig;
        // A whole listing answered to the STAT, with default bookmark and mode.
        rig.Run(ListingSteps("STAT\r\n"));
        rig.session->AnswerDeadlinePassed();
        rig.Client("RETR 2\r\n"); // message 3, received by the client
        rig.Server(Body3);
        rig.session->Disconnected();
        TMailAccount *account = rig.session->Account();
        TReviewModel *review = account->Review();
        for (int i = 0; i < review->Count(); ++i)
            review->setData(review->index(i, 0), tick ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
        const TMailAccount::TDecisions decisions = account->Decide();
        // Only the held message 2 needs a decision. Message 3 already reached the client.
        QCOMPARE(decisions.Remove + decisions.Release, 1);
        QFETCH(TStringList, heldAfterDecision);
        QCOMPARE(rig.Held(), heldAfterDecision);
        // The bookmark moved to uid-c, the last message listed.
        QCOMPARE(rig.Bookmark(), QByteArray("uid-c"));

        // The next check, after a restart: a new screening reads the held list from the folder.
        Rig next(TRemoveMode::Hide, heldAfterDecision);
        next.SetBookmark("uid-c");
        // Only the first seven steps of the listing are run, and this test answers the rest
        // itself.
        next.Run(ListingSteps("STAT\r\n").mid(0, 7));
        QFETCH(QByteArray, nextToServer);
        QFETCH(QByteArray, nextToClient);
        QFETCH(TStringList, heldAfterNextCheck);
        QVERIFY2(next.toServer.endsWith(nextToServer), next.toServer.constData());
        // The server answers the DELE or the STAT that went to it.
        next.Server(next.toServer.endsWith("STAT\r\n") ? "+OK 3 8500\r\n" : "+OK deleted\r\n");
        // No header is fetched: nothing is new after uid-c, and the held message is settled.
        QVERIFY(!next.toServer.contains("TOP"));
        QVERIFY(next.toClient.endsWith(nextToClient));
        QCOMPARE(next.Held(), heldAfterNextCheck);
    }

    // What the client receives at the deadline trains as wanted there; a held decision trains when
    // the next check applies it, from the header the first check kept.
    void heldDecisionsTrainWhenApplied_data()
    {
        QTest::addColumn<bool>("tick");
        QTest::addColumn<int>("spamAfter");
        QTest::addColumn<int>("hamAfter");
        QTest::newRow("ticked: removed, unwanted") << true << 1 << 1;
        QTest::newRow("unticked: released, wanted") << false << 0 << 2;
    }
    void heldDecisionsTrainWhenApplied()
    {
        QFETCH(bool, tick);
        QFETCH(int, spamAfter);
        QFETCH(int, hamAfter);
        Rig rig;
        // The store's counts show what has been trained so far.
        const TLearningStore *store = rig.Learning()->LearningStore();
        rig.Run(ListingSteps("STAT\r\n"));
        rig.session->AnswerDeadlinePassed();
        // Message 3 reaches the client unticked: wanted. Message 2 is held: nothing yet.
        QTRY_COMPARE(int(store->HamMessages()), 1);
        QCOMPARE(int(store->SpamMessages()), 0);
        rig.session->Disconnected();
        TMailAccount *account = rig.session->Account();
        TReviewModel *review = account->Review();
        for (int i = 0; i < review->Count(); ++i)
            review->setData(review->index(i, 0), tick ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
        const TMailAccount::TDecisions decisions = account->Decide();
        QCOMPARE(decisions.Remove + decisions.Release, 1);
        // Deciding alone trains nothing: the total is still the one message from the deadline.
        QCOMPARE(int(store->SpamMessages() + store->HamMessages()), 1);

        rig.session = rig.NewSession();
        rig.Run(ListingSteps("STAT\r\n").mid(0, 7));
        // Flush is needed before the store's counts show training done at the second check.
        QVERIFY(rig.screening.Learner()->Flush());
        QCOMPARE(int(store->SpamMessages()), spamAfter);
        QCOMPARE(int(store->HamMessages()), hamAfter);
    }

    void undecidedHeldMailReturnsToTheReviewFirst()
    {
        // Message 3 was held as useful and not decided; message 2 is new since the bookmark.
        Rig rig(TRemoveMode::Hide, {"undecided 2 uid-c", "undecided 3 uid-gone"});
        rig.Run(ListingSteps("STAT\r\n").mid(0, 7));
        // The held id the server no longer lists is dropped; the held message is asked for first.
        QCOMPARE(rig.Held(), TStringList{"undecided 2 uid-c"});
        // The held message is fetched before the one new since the bookmark.
        QVERIFY(rig.toServer.endsWith("UIDL\r\nTOP 3 0\r\n"));
        rig.Server(Header3);
        QVERIFY(rig.toServer.endsWith("TOP 3 0\r\nTOP 2 0\r\n"));
        rig.Server(Header2);
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Review);
        QStringList rows = Snapshot(*rig.session->Rows());
        QCOMPARE(rows, ExpectedRows);
        QCOMPARE(rig.session->Rows()->Row(1).State, TReviewRow::rsHeld);
        QCOMPARE(rig.session->Rows()->Row(0).State, TReviewRow::rsReviewed);
    }

    // The deadline during a listing from a server that only passed the probe: the client's
    // commands go out only once every header answer before them is vouched for by its group's
    // check, and a check answered out of turn still ends the session.
    void probedListingHeldAtTheDeadlineWaitsForItsChecks_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("messages");
        QTest::addColumn<bool>("outOfTurn");
        QTest::newRow("error, answered in turn") << int(TRemoveMode::Error) << 3 << false;
        QTest::newRow("error, a check answered out of turn") << int(TRemoveMode::Error) << 3 << true;
        QTest::newRow("hide, a check answered out of turn") << int(TRemoveMode::Hide) << 3 << true;
        // More requests than the connection takes at once: the last group has no check yet.
        QTest::newRow("error, a group without its check yet") << int(TRemoveMode::Error) << 3000 << false;
    }
    void probedListingHeldAtTheDeadlineWaitsForItsChecks()
    {
        QFETCH(int, mode);
        QFETCH(int, messages);
        QFETCH(bool, outOfTurn);
        Rig rig{TRemoveMode(mode)};
        rig.screening.Pipelining = TPipelining::Auto;
        rig.SetBookmark("none");
        rig.Server("+OK ready\r\n+OK\r\n");
        rig.Client("STAT\r\n");
        rig.Server("+OK\r\nTOP\r\nUIDL\r\n.\r\n");
        const auto [list, uidl] = ListingAnswers(messages);
        rig.Server(list + ".\r\n");
        rig.toServer.clear();
        // The UIDL answer and a probe answer naming the last message with its listed size, so the
        // probe passes.
        rig.Server(uidl + ".\r\n+OK " + QByteArray::number(messages) + " 100\r\n");
        const QByteArray requested = rig.toServer;
        QVERIFY(requested.startsWith("TOP 1 0\r\n"));
        // How much the client had been told before the deadline.
        const qsizetype told = rig.toClient.size();

        rig.session->AnswerDeadlinePassed();
        const QByteArray atDeadline = rig.toServer.mid(requested.size());
        // Nothing of the client's goes before the answers still due.
        QVERIFY(!atDeadline.contains("STAT"));
        QCOMPARE(rig.toClient.size(), told);
        // Requests sent since the last check get one now.
        QCOMPARE(requested.endsWith(" 0\r\n"), messages > 3);
        // That unchecked group gets its check as the first thing sent at the deadline.
        QCOMPARE(atDeadline.startsWith("LIST "), messages > 3);
        // Answers for every request sent, in order. When outOfTurn, AnswersInTurn gives one check
        // the wrong answer.
        rig.Server(AnswersInTurn(requested + atDeadline, outOfTurn));
        if (outOfTurn) {
            // Error and Hide modes alike close the session, and the withheld STAT never goes to
            // the server.
            QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Closed);
            QCOMPARE(rig.closeRequests, 1);
            QVERIFY(!rig.toServer.contains("STAT"));
            QCOMPARE(rig.toClient.size(), told);
            return;
        }
        // Every check answered in turn: the session is screened, and only now is the client's STAT
        // sent on.
        QCOMPARE(rig.session->Phase(), TSessionScreening::TPhase::Screened);
        QVERIFY(rig.toServer.endsWith("STAT\r\n"));
        rig.Server("+OK 3 300\r\n");
        QCOMPARE(rig.toClient.mid(told), QByteArray("+OK 3 300\r\n"));
    }
};

// No GUI application object is created. The moc include below is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TestMailboxListing)
#include "TestMailboxListing.moc"
