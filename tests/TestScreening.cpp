// The relay and the listing prefetch, driven through the two gateway hooks with a recorded POP3
// exchange. The sessions' sockets are real loopback connections, so what the mail client and
// the mail server receive is read off the wire.

#include "gateway/MailGateway.h"
#include "review/DataFiles.h"
#include "screening/Screening.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

Q_DECLARE_METATYPE(TNotification)

namespace
{
constexpr int WaitMs = 5000;

// One step of a recorded exchange: a line from the mail client, or data from the mail server.
struct Step
{
    enum Kind { Client, Server, Release } kind;
    QByteArray bytes;
};

const QByteArray Header2 = "+OK\r\n"
                           "Return-Path: <spammer@bad.example>\r\n"
                           "Received: from relay (relay [192.0.2.1]) by mx\r\n"
                           "From: \"Spam King\" <spammer@bad.example>\r\n"
                           "To: alice@example.org\r\n"
                           "Subject: =?UTF-8?B?Q2hlYXAgcGlsbHM=?=\r\n"
                           "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\n"
                           "\r\n.\r\n";
const QByteArray Header3 = "+OK\r\n"
                           "From: Bob <bob@example.org>\r\n"
                           "To: Alice <alice@example.org>\r\n"
                           "Subject: Lunch\r\n"
                           " tomorrow\r\n"
                           "..Dotted: yes\r\n"
                           "Date: Mon, 14 Dec 2026 12:30:00 +0000\r\n"
                           "\r\n.\r\n";
const QByteArray ListAnswer = "+OK 3 messages\r\n1 1200\r\n2 7000\r\n3 300\r\n.\r\n";
const QByteArray Body3 = "+OK 300 octets\r\nFrom: Bob <bob@example.org>\r\nSubject: Lunch\r\n\r\n..hi\r\n.\r\n";

// The mail check of one account with three messages, the first of which was fetched on an
// earlier visit: message 2 comes from a blocked sender, message 3 is useful.
QList<Step> MailCheck()
{
    return {
        {Step::Server, "+OK ready\r\n"},
        {Step::Client, "PASS secret\r\n"},
        {Step::Server, "+OK logged in\r\n"},
        {Step::Client, "STAT\r\n"},
        {Step::Server, "+OK 3 8500\r\n"},
        {Step::Client, "LIST\r\n"},
        {Step::Server, ListAnswer},
        {Step::Server, "+OK\r\n1 uid-a\r\n2 uid-b\r\n3 uid-c\r\n.\r\n"},
        {Step::Server, Header2},
        {Step::Server, Header3},
        {Step::Release, {}},
        {Step::Client, "RETR 2\r\n"},
        {Step::Server, "+OK message 2 deleted\r\n"},
        {Step::Client, "RETR 3\r\n"},
        {Step::Server, Body3},
        {Step::Client, "QUIT\r\n"},
        {Step::Server, "+OK bye\r\n"},
    };
}

const QByteArray ExpectedToClient = "+OK logged in\r\n"
                                    "+OK 3 8500\r\n" +
                                    ListAnswer + "-ERR\r\n" + Body3 + "+OK bye\r\n";
const QByteArray ExpectedToServer = "USER alice\r\nPASS secret\r\nSTAT\r\nLIST\r\nUIDL\r\nTOP 2 0\r\nTOP 3 0\r\n"
                                    "DELE 2\r\nRETR 3\r\nQUIT\r\n";

// One mail session whose two connections are real loopback sockets; the test calls the hooks
// directly in place of the gateway's socket events.
class Session
{
public:
    Session(TMailGateway &gateway, TScreening &screening) : m_screening(screening)
    {
        if (!clientListener.listen(QHostAddress::LocalHost) || !serverListener.listen(QHostAddress::LocalHost))
            return;
        mailClient.connectToHost(QHostAddress::LocalHost, clientListener.serverPort());
        if (!QTest::qWaitFor([this] { return clientListener.hasPendingConnections(); }, WaitMs))
            return;
        client = new TMailGWClient(clientListener.nextPendingConnection(), &gateway);
        client->MailServer = new TWSocket(client);
        client->MailServer->connectToHost(QHostAddress::LocalHost, serverListener.serverPort());
        if (!QTest::qWaitFor([this] { return serverListener.hasPendingConnections(); }, WaitMs))
            return;
        mailServer.reset(serverListener.nextPendingConnection());
        if (!QTest::qWaitFor(
                [this] { return client->MailServer->state() == QAbstractSocket::ConnectedState; }, WaitMs))
            return;
        // What the gateway does on the user command.
        ClientLine("USER alice#pop.example.org\r\n");
        client->UserLine = "USER alice\r\n";
        connected = true;
    }

    void ClientLine(QByteArray line) { m_screening.MailGateway1ClientSend(client, line); }
    void ServerData(QByteArray data) { m_screening.MailGateway1ServerSend(client->MailServer, data); }

    void Run(const QList<Step> &steps, int splitStep = -1, int splitAt = 0)
    {
        for (int i = 0; i < steps.size(); ++i) {
            const Step &step = steps.at(i);
            if (step.kind == Step::Client) {
                ClientLine(step.bytes);
            } else if (step.kind == Step::Release) {
                QVERIFY(m_screening.RemoveChecked());
                rowsAtRelease = Snapshot(*m_screening.ReviewedRows());
            } else if (i == splitStep) {
                ServerData(step.bytes.left(splitAt));
                ServerData(step.bytes.mid(splitAt));
            } else {
                ServerData(step.bytes);
            }
        }
    }

    QByteArray ToClient(qsizetype expected) { return Read(mailClient, expected); }
    QByteArray ToServer(qsizetype expected) { return Read(*mailServer, expected); }
    // What the server received, once it ends with suffix (or the wait ran out).
    QByteArray ToServerEndingWith(const QByteArray &suffix)
    {
        QByteArray all;
        (void)QTest::qWaitFor(
            [&] {
                all += mailServer->readAll();
                return all.endsWith(suffix);
            },
            WaitMs);
        return all;
    }

    static QByteArray Read(QTcpSocket &socket, qsizetype expected)
    {
        QByteArray all;
        (void)QTest::qWaitFor(
            [&] {
                all += socket.readAll();
                return all.size() >= expected;
            },
            WaitMs);
        QTest::qWait(1);
        return all + socket.readAll();
    }

    // Number, UID, category, tick, sender, subject and size of every row, in list order.
    static QStringList Snapshot(const TReviewModel &rows)
    {
        QStringList out;
        for (int i = 0; i < rows.Count(); ++i) {
            const TReviewRow &r = rows.Row(i);
            out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                       .arg(QString::fromLatin1(r.Number), QString::fromLatin1(r.UID))
                       .arg(r.ImageIndex)
                       .arg(r.Checked ? "ticked" : "kept", QString::fromUtf8(r.From), QString::fromUtf8(r.Subject),
                            QString::fromLatin1(r.Size));
        }
        return out;
    }

    QTcpServer clientListener;
    QTcpServer serverListener;
    QTcpSocket mailClient;
    std::unique_ptr<QTcpSocket> mailServer;
    TMailGWClient *client = nullptr;
    QStringList rowsAtRelease;
    bool connected = false;

private:
    TScreening &m_screening;
};

// The screening with its lists and program folder, and the sessions of one test.
class Rig
{
public:
    Rig() : screening(folder.path(), lists)
    {
        lists.BlockedSenders = {"SPAMMER@"};
        screening.Times.KeepAliveMs = 0;
        SetBookmark("uid-a");
    }

    Session &Open()
    {
        sessions.push_back(std::make_unique<Session>(gateway, screening));
        return *sessions.back();
    }
    void SetBookmark(const QByteArray &uid)
    {
        DataFiles::SaveList(QDir(folder.path()).filePath("alice_pop_example_org.UID"), {uid});
    }
    QByteArray Bookmark() const
    {
        return DataFiles::LoadList(QDir(folder.path()).filePath("alice_pop_example_org.UID")).value(0);
    }

    QTemporaryDir folder;
    TScreeningLists lists;
    TMailGateway gateway;
    TScreening screening;
    std::vector<std::unique_ptr<Session>> sessions;
};

const QStringList ExpectedRows = {"2 uid-b 5 ticked spammer@bad.example Cheap pills 7000",
                                  "3 uid-c 2 kept bob@example.org Lunch 300"};
} // namespace

class TestScreening : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mailCheckEndToEnd()
    {
        Rig rig;
        Session &s = rig.Open();
        QVERIFY(s.connected);
        QSignalSpy ready(&rig.screening, &TScreening::ReviewReady);
        QSignalSpy account(&rig.screening, &TScreening::AccountShown);

        s.Run(MailCheck());
        QCOMPARE(ready.count(), 1);
        QCOMPARE(account.value(0).value(0).toString(), QString("Current account:alice_pop_example_org"));
        QCOMPARE(s.rowsAtRelease, ExpectedRows);
        QCOMPARE(s.ToClient(ExpectedToClient.size()), ExpectedToClient);
        QCOMPARE(s.ToServer(ExpectedToServer.size()), ExpectedToServer);
        QCOMPARE(rig.Bookmark(), QByteArray("uid-c"));
        QCOMPARE(rig.screening.ReviewedRows()->Count(), 0); // emptied by the answer to QUIT
    }

    void everySplitOfTheServerDataGivesTheSameResult()
    {
        const QList<Step> steps = MailCheck();
        for (int i = 0; i < steps.size(); ++i) {
            if (steps.at(i).kind != Step::Server)
                continue;
            for (int at = 1; at < steps.at(i).bytes.size(); ++at) {
                Rig rig;
                Session &s = rig.Open();
                QVERIFY(s.connected);
                s.Run(steps, i, at);
                const QString where = QStringLiteral("step %1 split at %2").arg(i).arg(at);
                QVERIFY2(s.rowsAtRelease == ExpectedRows, qPrintable(where));
                QVERIFY2(s.ToClient(ExpectedToClient.size()) == ExpectedToClient, qPrintable(where));
                QVERIFY2(s.ToServer(ExpectedToServer.size()) == ExpectedToServer, qPrintable(where));
            }
        }
    }

    void lastCommandMarkers_data()
    {
        QTest::addColumn<int>("steps"); // how many steps of the mail check to run
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("a forwarded line is the marker") << 4 << QByteArray("STAT\r\n");
        QTest::newRow("LIST forwarded, its answer awaited") << 6 << QByteArray("LIST\r\n");
        QTest::newRow("LIST answer withheld, UIDL sent") << 7 << QByteArray("*UIDL");
        QTest::newRow("UIDL answer in, header requested") << 8 << QByteArray("*LIST");
        QTest::newRow("last header in, listing finished") << 10 << QByteArray("-");
        QTest::newRow("released") << 11 << QByteArray("-");
        QTest::newRow("RETR of a ticked message became DELE") << 12 << QByteArray("*DELE 2");
        QTest::newRow("DELE answered") << 13 << QByteArray("-");
        QTest::newRow("RETR of a kept message") << 14 << QByteArray("RETR 3");
        QTest::newRow("QUIT") << 16 << QByteArray("QUIT\r\n");
    }
    void lastCommandMarkers()
    {
        QFETCH(int, steps);
        QFETCH(QByteArray, expected);
        Rig rig;
        Session &s = rig.Open();
        QVERIFY(s.connected);
        s.Run(MailCheck().mid(0, steps));
        QCOMPARE(s.client->LastCommand, expected);
    }

    void listeleCategories_data()
    {
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<QByteArray>("size");
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<bool>("spam");
        QTest::addColumn<int>("category");
        QTest::newRow("virus subject over 6000 bytes") << QByteArray("RE: hello") << QByteArray("7000")
                                                       << QByteArray("a@x") << QByteArray("me@x") << false << int(ctVirus);
        QTest::newRow("virus subject of exactly 6000 bytes is useful")
            << QByteArray("RE: hello") << QByteArray("6000") << QByteArray("a@x") << QByteArray("me@x") << false
            << int(ctUseful);
        QTest::newRow("spam wins over a blocked sender") << QByteArray("hi") << QByteArray("10")
                                                         << QByteArray("spammer@x") << QByteArray("me@x") << true
                                                         << int(ctSpam);
        QTest::newRow("virus wins over spam") << QByteArray("re: x") << QByteArray("6001") << QByteArray("a@x")
                                              << QByteArray("me@x") << true << int(ctVirus);
        QTest::newRow("sender must begin with the entry") << QByteArray("hi") << QByteArray("10")
                                                          << QByteArray("a.spammer@x") << QByteArray("me@x") << false
                                                          << int(ctUseful);
        QTest::newRow("blocked sender before blocked recipient")
            << QByteArray("hi") << QByteArray("10") << QByteArray("Spammer@x") << QByteArray("list@x") << false
            << int(ctBlockedSender);
        QTest::newRow("blocked recipient before blocked subject")
            << QByteArray("Buy now") << QByteArray("10") << QByteArray("a@x") << QByteArray("LIST@x") << false
            << int(ctBlockedRecipient);
        QTest::newRow("blocked subject") << QByteArray("buy now!") << QByteArray("10") << QByteArray("a@x")
                                         << QByteArray("me@x") << false << int(ctBlockedSubject);
        QTest::newRow("an entry's trailing blank counts") << QByteArray("offer") << QByteArray("10")
                                                          << QByteArray("a@x") << QByteArray("me@x") << false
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
        TReviewRow row;
        row.Subject = subject;
        row.Size = size;
        row.From = from;
        row.To = to;
        row.Number = "4";
        row.UID = "0";
        rows.AddRow(row);
        TScreening::Listele(rows, TClassifier(lists), {{"4", spam}}, {{"4", "uid-4"}});
        QCOMPARE(rows.Row(0).ImageIndex, category);
        QCOMPARE(rows.Row(0).Checked, category != ctUseful);
        QCOMPARE(rows.Row(0).UID, QByteArray("uid-4"));
    }

    void listingsThatCannotBeScreenedAreReleasedUnchanged_data()
    {
        QTest::addColumn<QByteArray>("listAnswer");
        QTest::addColumn<QByteArray>("uidlAnswer");
        QTest::addColumn<QByteArray>("topAnswer");
        QTest::addColumn<QByteArray>("expectedToServer");
        const QByteArray list = "+OK\r\n1 100\r\n2 200\r\n.\r\n";
        QTest::newRow("UIDL refused") << list << QByteArray("-ERR no UIDL here\r\n") << QByteArray()
                                      << QByteArray("LIST\r\nUIDL\r\n");
        QTest::newRow("UIDL lists fewer messages than LIST")
            << list << QByteArray("+OK\r\n1 a\r\n.\r\n") << QByteArray() << QByteArray("LIST\r\nUIDL\r\n");
        QTest::newRow("UIDL numbers differ from LIST")
            << list << QByteArray("+OK\r\n1 a\r\n3 c\r\n.\r\n") << QByteArray() << QByteArray("LIST\r\nUIDL\r\n");
        QTest::newRow("LIST size not a number")
            << QByteArray("+OK\r\n1 100\r\n2 big\r\n.\r\n") << QByteArray() << QByteArray() << QByteArray("LIST\r\n");
        QTest::newRow("LIST number not a number")
            << QByteArray("+OK\r\nx 100\r\n.\r\n") << QByteArray() << QByteArray() << QByteArray("LIST\r\n");
        QTest::newRow("TOP refused") << list << QByteArray("+OK\r\n1 a\r\n2 b\r\n.\r\n")
                                     << QByteArray("-ERR no such message\r\n")
                                     << QByteArray("LIST\r\nUIDL\r\nTOP 1 0\r\n");
    }
    void listingsThatCannotBeScreenedAreReleasedUnchanged()
    {
        QFETCH(QByteArray, listAnswer);
        QFETCH(QByteArray, uidlAnswer);
        QFETCH(QByteArray, topAnswer);
        QFETCH(QByteArray, expectedToServer);
        Rig rig;
        rig.SetBookmark("none");
        Session &s = rig.Open();
        QVERIFY(s.connected);
        QSignalSpy shown(&rig.screening, &TScreening::ShowNotification);
        s.Run({{Step::Server, "+OK ready\r\n"}, {Step::Client, "LIST\r\n"}, {Step::Server, listAnswer}});
        if (!uidlAnswer.isEmpty())
            s.ServerData(uidlAnswer);
        if (!topAnswer.isEmpty())
            s.ServerData(topAnswer);
        QCOMPARE(s.ToClient(listAnswer.size()), listAnswer);
        QCOMPARE(s.ToServerEndingWith(expectedToServer), "USER alice\r\n" + expectedToServer);
        QCOMPARE(s.client->LastCommand, QByteArray("-"));
        QCOMPARE(shown.count(), 1);
        QVERIFY(shown.value(0).value(0).value<TNotification>().Text.contains("not screened"));
        QVERIFY(!rig.screening.ReviewPending());
        // No review: a RETR goes to the server as it is.
        s.ClientLine("RETR 1\r\n");
        QCOMPARE(s.ToServer(8), QByteArray("RETR 1\r\n"));
    }

    void refusedListGoesToTheClient()
    {
        Rig rig;
        Session &s = rig.Open();
        QVERIFY(s.connected);
        s.Run({{Step::Server, "+OK ready\r\n"}, {Step::Client, "LIST\r\n"}, {Step::Server, "-ERR not now\r\n"}});
        QCOMPARE(s.ToClient(14), QByteArray("-ERR not now\r\n"));
        QCOMPARE(s.client->LastCommand, QByteArray("-"));
    }

    void nothingNewReleasesTheListAtOnce_data()
    {
        QTest::addColumn<QByteArray>("listAnswer");
        QTest::addColumn<QByteArray>("uidlAnswer");
        QTest::addColumn<QByteArray>("bookmark");
        QTest::newRow("empty mailbox") << QByteArray("+OK\r\n.\r\n") << QByteArray("+OK\r\n.\r\n") << QByteArray("x");
        QTest::newRow("bookmark names the last message")
            << QByteArray("+OK\r\n1 10\r\n2 20\r\n.\r\n") << QByteArray("+OK\r\n1 a\r\n2 b\r\n.\r\n") << QByteArray("b");
        QTest::newRow("lone LF line ends are released with CR LF")
            << QByteArray("+OK\n1 10\r\n.\r\n") << QByteArray("+OK\r\n1 a\r\n.\r\n") << QByteArray("a");
    }
    void nothingNewReleasesTheListAtOnce()
    {
        QFETCH(QByteArray, listAnswer);
        QFETCH(QByteArray, uidlAnswer);
        QFETCH(QByteArray, bookmark);
        Rig rig;
        rig.SetBookmark(bookmark);
        Session &s = rig.Open();
        QVERIFY(s.connected);
        QSignalSpy ready(&rig.screening, &TScreening::ReviewReady);
        s.Run({{Step::Server, "+OK ready\r\n"},
               {Step::Client, "LIST\r\n"},
               {Step::Server, listAnswer},
               {Step::Server, uidlAnswer}});
        const QByteArray expected = DataFiles::FormatList(DataFiles::SplitLines(listAnswer));
        QCOMPARE(s.ToClient(expected.size()), expected);
        QCOMPARE(s.ToServerEndingWith("UIDL\r\n"), QByteArray("USER alice\r\nLIST\r\nUIDL\r\n"));
        QCOMPARE(ready.count(), 0);
        QCOMPARE(s.client->LastCommand, QByteArray("-"));
    }

    void otherListingsAreRelayed()
    {
        // fetchmail asks "LIST n"; getmail asks for the whole list twice. Neither is screened again.
        Rig rig;
        Session &s = rig.Open();
        QVERIFY(s.connected);
        QList<Step> steps = MailCheck().mid(0, 14); // up to the RETR 3 request
        steps << Step{Step::Server, Body3} << Step{Step::Client, "LIST 3\r\n"} << Step{Step::Server, "+OK 3 300\r\n"}
              << Step{Step::Client, "LIST\r\n"} << Step{Step::Server, ListAnswer}
              << Step{Step::Client, "TOP 3 0\r\n"} << Step{Step::Server, Header3};
        QSignalSpy ready(&rig.screening, &TScreening::ReviewReady);
        s.Run(steps);
        QCOMPARE(ready.count(), 1);
        const QByteArray expected = "+OK logged in\r\n+OK 3 8500\r\n" + ListAnswer + "-ERR\r\n" + Body3 +
                                    "+OK 3 300\r\n" + ListAnswer + Header3;
        QCOMPARE(s.ToClient(expected.size()), expected);
        // The session keeps its rows and ticks.
        QCOMPARE(Session::Snapshot(*rig.screening.ReviewedRows()), ExpectedRows);
    }

    void linesSentDuringTheReviewWaitForTheRelease()
    {
        Rig rig;
        Session &s = rig.Open();
        QVERIFY(s.connected);
        const QList<Step> steps = MailCheck();
        s.Run(steps.mid(0, 9)); // the second header is still awaited
        s.ClientLine("NOOP\r\n");
        s.Run(steps.mid(9, 1)); // the last header: the review is ready
        QVERIFY(s.ToServerEndingWith("TOP 3 0\r\n").endsWith("TOP 3 0\r\n"));
        QVERIFY(rig.screening.RemoveChecked());
        QCOMPARE(s.ToServer(6), QByteArray("NOOP\r\n"));
        s.ServerData("+OK\r\n");
        const QByteArray expected = "+OK logged in\r\n+OK 3 8500\r\n" + ListAnswer + "+OK\r\n";
        QCOMPARE(s.ToClient(expected.size()), expected);
    }

    void retrBeforeAFinishedReviewIsNeverDele()
    {
        Rig rig;
        Session &s = rig.Open();
        QVERIFY(s.connected);
        s.Run(MailCheck().mid(0, 9)); // the first header is in, the second is awaited
        QCOMPARE(rig.screening.ReviewedRows()->Count(), 0);
        // Held while the listing runs; the server abandons the listing, so the client's RETR goes
        // out unchanged even though row 2 would be ticked.
        s.ClientLine("RETR 2\r\n");
        s.ServerData("-ERR no such message\r\n");
        const QByteArray tail = "TOP 3 0\r\nRETR 2\r\n";
        QVERIFY(s.ToServerEndingWith(tail).endsWith(tail));
    }

    void silentServerEndsTheSessionAfterTheTimeLimit()
    {
        Rig rig;
        rig.screening.Times.AnswerTimeoutMs = 100;
        Session &s = rig.Open();
        QVERIFY(s.connected);
        s.Run(MailCheck().mid(0, 7)); // LIST answered, UIDL never answered
        QTRY_COMPARE_WITH_TIMEOUT(s.mailClient.state(), QAbstractSocket::UnconnectedState, WaitMs);
        QVERIFY(rig.screening.Notification().Text.contains("did not answer in time"));
        QCOMPARE(s.mailClient.readAll(), QByteArray("+OK logged in\r\n+OK 3 8500\r\n"));
    }

    void reviewKeepsTheServerSessionAlive()
    {
        Rig rig;
        rig.screening.Times.KeepAliveMs = 30;
        Session &s = rig.Open();
        QVERIFY(s.connected);
        const QList<Step> steps = MailCheck();
        s.Run(steps.mid(0, 10)); // the review is ready
        const QByteArray before = s.ToServerEndingWith("TOP 3 0\r\n");
        QByteArray noops;
        QVERIFY(QTest::qWaitFor(
            [&] {
                noops += s.mailServer->readAll();
                return noops.count("NOOP\r\n") >= 3;
            },
            WaitMs));
        QVERIFY(before.endsWith("TOP 3 0\r\n"));
        // The answers arrive in pieces and never reach the client.
        for (int i = 0; i < noops.count("NOOP\r\n"); ++i) {
            s.ServerData("+O");
            s.ServerData("K\r");
            s.ServerData("\n");
        }
        s.Run(steps.mid(10, 3)); // release, RETR 2 -> DELE 2, its answer
        const QByteArray expected = "+OK logged in\r\n+OK 3 8500\r\n" + ListAnswer + "-ERR\r\n";
        QCOMPARE(s.ToClient(expected.size()), expected);
        // No more NOOPs once the review is released.
        s.mailServer->readAll();
        QTest::qWait(100);
        QVERIFY(!s.mailServer->readAll().contains("NOOP"));
    }

    void sessionsAreKeptApart()
    {
        Rig rig;
        Session &a = rig.Open();
        Session &b = rig.Open();
        QVERIFY(a.connected && b.connected);
        QSignalSpy ready(&rig.screening, &TScreening::ReviewReady);
        const QList<Step> steps = MailCheck();
        a.Run(steps.mid(0, 10));
        b.Run(steps.mid(0, 10));
        QCOMPARE(ready.count(), 1); // one review at a time
        QCOMPARE(rig.screening.ReviewedClient(), a.client);

        // Unticking message 2 in a's list leaves b's tick alone.
        rig.screening.ReviewedRows()->SetChecked(0, false);
        QVERIFY(rig.screening.RemoveChecked());
        QTRY_COMPARE(ready.count(), 2);
        QCOMPARE(rig.screening.ReviewedClient(), b.client);
        QVERIFY(rig.screening.RemoveChecked());

        a.ClientLine("RETR 2\r\n");
        b.ClientLine("RETR 2\r\n");
        QVERIFY(a.ToServerEndingWith("RETR 2\r\n").endsWith("RETR 2\r\n"));
        QVERIFY(b.ToServerEndingWith("DELE 2\r\n").endsWith("DELE 2\r\n"));
    }

    void closedReviewHandsOverToTheWaitingSession()
    {
        Rig rig;
        Session &a = rig.Open();
        Session &b = rig.Open();
        QVERIFY(a.connected && b.connected);
        QSignalSpy ready(&rig.screening, &TScreening::ReviewReady);
        QSignalSpy closed(&rig.screening, &TScreening::ReviewClosed);
        const QList<Step> steps = MailCheck();
        a.Run(steps.mid(0, 10));
        b.Run(steps.mid(0, 10));
        rig.screening.ClientDisconnected(a.client);
        QCOMPARE(closed.count(), 1);
        QTRY_COMPARE(ready.count(), 2);
        QCOMPARE(rig.screening.ReviewedClient(), b.client);
    }

    void accountFileName_data()
    {
        QTest::addColumn<QByteArray>("account");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("dots, at and hash become underscores")
            << QByteArray("j.doe#pop.example.org\r\n") << QByteArray("j_doe_pop_example_org");
        QTest::newRow("address as account name")
            << QByteArray("j.doe@example.org#pop.example.org\r\n") << QByteArray("j_doe_example_org_pop_example_org");
        QTest::newRow("port colon") << QByteArray("alice#127.0.0.1:1100\r\n") << QByteArray("alice_127_0_0_1_1100");
        QTest::newRow("path characters cannot leave the folder")
            << QByteArray("../../etc/passwd#x\r\n") << QByteArray("______etc_passwd_x");
        QTest::newRow("backslashes and blanks inside")
            << QByteArray("a\\b c#x\r\n") << QByteArray("a_b_c_x");
        QTest::newRow("surrounding blanks are trimmed, not replaced")
            << QByteArray("  bob#x  \r\n") << QByteArray("bob_x");
        QTest::newRow("non-ASCII bytes") << QByteArray("j\xc3\xb6rg#x\r\n") << QByteArray("j__rg_x");
    }
    void accountFileName()
    {
        QFETCH(QByteArray, account);
        QFETCH(QByteArray, expected);
        QCOMPARE(TScreening::AccountFileName(account), expected);
    }
};

QTEST_GUILESS_MAIN(TestScreening)
#include "TestScreening.moc"
