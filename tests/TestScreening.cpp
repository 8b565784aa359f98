// The relay and the listing prefetch, driven through the two gateway hooks with a recorded POP3
// exchange. The sessions' sockets are real loopback connections, so what the mail client and
// the mail server receive is read off the wire.

#include "gateway/MailGW.h"
#include "review/DataFiles.h"
#include "screening/Screening.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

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

// A session whose two connections are real loopback sockets, with the hooks called directly.
class Rig
{
public:
    Rig() : screening(folder.path(), lists)
    {
        lists.BlockedSenders = {"SPAMMER@"};
        screening.Times.KeepAliveMs = 0;
    }

    bool Connect()
    {
        if (!clientListener.listen(QHostAddress::LocalHost) || !serverListener.listen(QHostAddress::LocalHost))
            return false;
        mailClient.connectToHost(QHostAddress::LocalHost, clientListener.serverPort());
        if (!QTest::qWaitFor([this] { return clientListener.hasPendingConnections(); }, WaitMs))
            return false;
        session = new TMailGWClient(clientListener.nextPendingConnection(), &gateway);
        session->MailServer = new TWSocket(session);
        session->MailServer->connectToHost(QHostAddress::LocalHost, serverListener.serverPort());
        if (!QTest::qWaitFor([this] { return serverListener.hasPendingConnections(); }, WaitMs))
            return false;
        mailServer.reset(serverListener.nextPendingConnection());
        if (!QTest::qWaitFor(
                [this] { return session->MailServer->state() == QAbstractSocket::ConnectedState; }, WaitMs))
            return false;
        // What the gateway does on the user command.
        QByteArray user = "USER alice#pop.example.org\r\n";
        screening.MailGateway1ClientSend(session, user);
        session->UserLine = "USER alice\r\n";
        return true;
    }

    void ClientLine(QByteArray line) { screening.MailGateway1ClientSend(session, line); }
    void ServerData(QByteArray data) { screening.MailGateway1ServerSend(session->MailServer, data); }

    void Run(const QList<Step> &steps, int splitStep = -1, int splitAt = 0)
    {
        for (int i = 0; i < steps.size(); ++i) {
            const Step &step = steps.at(i);
            if (step.kind == Step::Client) {
                ClientLine(step.bytes);
            } else if (step.kind == Step::Release) {
                QVERIFY(screening.RemoveChecked());
                rowsAtRelease = Snapshot(*screening.ReviewedRows());
            } else if (i == splitStep) {
                ServerData(step.bytes.left(splitAt));
                ServerData(step.bytes.mid(splitAt));
            } else {
                ServerData(step.bytes);
            }
        }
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

    // Number, UID, category and tick of every row, in list order.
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

    QTemporaryDir folder;
    TScreeningLists lists;
    TMailGateway gateway;
    TScreening screening;
    QTcpServer clientListener;
    QTcpServer serverListener;
    QTcpSocket mailClient;
    std::unique_ptr<QTcpSocket> mailServer;
    TMailGWClient *session = nullptr;
    QStringList rowsAtRelease;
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
        QVERIFY(rig.Connect());
        DataFiles::SaveList(QDir(rig.folder.path()).filePath("alice_pop_example_org.UID"), {"uid-a"});
        QSignalSpy ready(&rig.screening, &TScreening::ReviewReady);
        QSignalSpy account(&rig.screening, &TScreening::AccountShown);

        rig.Run(MailCheck());
        QCOMPARE(ready.count(), 1);
        QCOMPARE(account.value(0).value(0).toString(), QString("Current account:alice_pop_example_org"));
        QCOMPARE(rig.rowsAtRelease, ExpectedRows);
        QCOMPARE(Rig::Read(rig.mailClient, ExpectedToClient.size()), ExpectedToClient);
        QCOMPARE(Rig::Read(*rig.mailServer, ExpectedToServer.size()), ExpectedToServer);
        QCOMPARE(DataFiles::LoadList(QDir(rig.folder.path()).filePath("alice_pop_example_org.UID")),
                 TStringList{"uid-c"});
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
                QVERIFY(rig.Connect());
                DataFiles::SaveList(QDir(rig.folder.path()).filePath("alice_pop_example_org.UID"), {"uid-a"});
                rig.Run(steps, i, at);
                const QString where = QStringLiteral("step %1 split at %2").arg(i).arg(at);
                QVERIFY2(rig.rowsAtRelease == ExpectedRows, qPrintable(where));
                QVERIFY2(Rig::Read(rig.mailClient, ExpectedToClient.size()) == ExpectedToClient, qPrintable(where));
                QVERIFY2(Rig::Read(*rig.mailServer, ExpectedToServer.size()) == ExpectedToServer, qPrintable(where));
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
        QVERIFY(rig.Connect());
        DataFiles::SaveList(QDir(rig.folder.path()).filePath("alice_pop_example_org.UID"), {"uid-a"});
        rig.Run(MailCheck().mid(0, steps));
        QCOMPARE(rig.session->LastCommand, expected);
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
