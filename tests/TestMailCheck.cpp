// Whole mail checks through the real main window (offscreen) against a private dovecot: the
// LIST answer waits for "Remove Checked", ticked messages are deleted on the server without
// being downloaded, the others arrive byte for byte, and the bookmark limits the next check.

#include "app/MainWindow.h"
#include "screening/MailboxListing.h"
#include "screening/Screening.h"
#include "support/CapturedDialogs.h"
#include "support/DnsmasqServer.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/FileSizeLimit.h"
#include "support/Pop3TestClient.h"
#include "support/ProgramFolder.h"
#include "support/SampleMail.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <optional>

namespace {
constexpr int WaitMs = 10000;

QByteArray NewMessage()
{
    return "From: Carol <carol@example.org>\r\nTo: tom@example.net\r\nSubject: Later news\r\n"
           "Date: Wed, 15 Nov 2023 08:00:00 +0100\r\n\r\nSee you.\r\n";
}

// The unique id on a UIDL answer's line for message n.
QByteArray UidOf(const QByteArray &uidlAnswer, int n)
{
    for (const QByteArray &line : uidlAnswer.split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() == 2 && parts.at(0) == QByteArray::number(n))
            return parts.at(1);
    }
    return {};
}
// One connection relayed to a POP3 server on loopback. Once the first TOP passes, the server's
// answers are held back until no command has come for QuietMs, so what was sent by then is what
// the sender dared to send without any answer. It can also take PIPELINING out of the server's
// capabilities, as many providers' servers leave it out.
class HoldingRelay : public QObject
{
  public:
    static constexpr int QuietMs = 500;

    explicit HoldingRelay(quint16 serverPort, bool hidePipelining = false)
        : m_serverPort(serverPort), m_hidePipelining(hidePipelining)
    {
        m_listener.listen(QHostAddress::LocalHost);
        connect(&m_listener, &QTcpServer::newConnection, this, &HoldingRelay::Accept);
        m_quiet.setSingleShot(true);
        connect(&m_quiet, &QTimer::timeout, this, [this] {
            m_topsBeforeAnswers = int(m_commands.count("TOP "));
            m_holding = false;
            Pass();
        });
    }
    quint16 port() const { return m_listener.serverPort(); }
    // TOP commands that arrived before the first header answer was let through; -1 until then.
    int topsBeforeAnswers() const { return m_topsBeforeAnswers; }
    const QByteArray &commands() const { return m_commands; }

  private:
    void Accept()
    {
        m_client = m_listener.nextPendingConnection();
        m_server = new QTcpSocket(this);
        connect(m_client, &QTcpSocket::readyRead, this, [this] {
            const QByteArray bytes = m_client->readAll();
            m_commands += bytes;
            m_server->write(bytes);
            if (m_topsBeforeAnswers < 0 && m_commands.contains("TOP ")) {
                m_holding = true;
                m_quiet.start(QuietMs);
            }
        });
        connect(m_server, &QTcpSocket::readyRead, this, [this] {
            m_held += m_server->readAll();
            Pass();
        });
        connect(m_server, &QTcpSocket::disconnected, m_client.data(), &QTcpSocket::disconnectFromHost);
        connect(m_client, &QTcpSocket::disconnected, m_server, &QTcpSocket::disconnectFromHost);
        m_server->connectToHost(QHostAddress::LocalHost, m_serverPort);
    }
    void Pass()
    {
        if (m_holding || !m_client)
            return;
        if (!m_hidePipelining) {
            m_client->write(std::exchange(m_held, {}));
            return;
        }
        // Whole lines only, so the capability cannot slip through split across two reads.
        const qsizetype end = m_held.lastIndexOf('\n') + 1;
        QByteArray lines = m_held.left(end);
        m_held.remove(0, end);
        lines.replace("\r\nPIPELINING\r\n", "\r\n");
        m_client->write(lines);
    }

    quint16 m_serverPort;
    bool m_hidePipelining;
    QTcpServer m_listener;
    QPointer<QTcpSocket> m_client;
    QTcpSocket *m_server = nullptr;
    QTimer m_quiet;
    QByteArray m_commands;
    QByteArray m_held;
    bool m_holding = false;
    int m_topsBeforeAnswers = -1;
};
} // namespace

class TestMailCheck : public QObject
{
    Q_OBJECT

  private:
    QStringList m_boxes;

    bool Login(Pop3TestClient &client, quint16 gatewayPort, const QByteArray &account)
    {
        return client.connectToServer(gatewayPort) && client.readLine().startsWith("+OK") &&
               client.command("USER " + account).startsWith("+OK") &&
               client.command("PASS secret").startsWith("+OK");
    }

  private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!DovecotServer::isAvailable(&why))
            E2E_SKIP(why);
        CaptureDialogs(&m_boxes);
    }

    void tickedMessagesAreDeletedAndTheRestArriveWhole_data()
    {
        QTest::addColumn<bool>("hide");
        QTest::newRow("hidden from the client") << true;
        QTest::newRow("answered -ERR") << false;
    }
    void tickedMessagesAreDeletedAndTheRestArriveWhole()
    {
        QFETCH(bool, hide);
        const QList<QByteArray> mail = SampleMail();
        QCOMPARE(mail.size(), 4);
        DovecotServer dovecot;
        QString error;
        QVERIFY2(dovecot.startWithMail("alice", mail, &error), qPrintable(error));

        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        if (!hide)
            QVERIFY(folder.WriteSettings("[Screening]\nRemoveMode=error\n"));
        TForm1 form(folder.Path(), {});
        const quint16 port = form.MailGateway1->ListeningPort();
        QVERIFY(port != 0);
        const QByteArray account = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());

        Pop3TestClient client;
        QVERIFY(Login(client, port, account));
        client.send("STAT");
        QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), WaitMs);
        QCOMPARE(client.readLine(100), QByteArray()); // withheld during the review

        TReviewModel *rows = form.Screening->ReviewedRows();
        QCOMPARE(rows->Count(), 4);
        for (int i = 0; i < rows->Count(); ++i)
            QCOMPARE(rows->Row(i).Checked, rows->Row(i).From() == "winner@example.com");
        form.Button1->click();
        QVERIFY(!form.Button1->isEnabled());
        QVERIFY(client.readLine().startsWith(hide ? "+OK 3 " : "+OK 4 "));
        const QByteArray list = client.multiline("LIST");
        QVERIFY2(list.startsWith("+OK") && list.count("\r\n") == (hide ? 5 : 6), list.constData());

        const QByteArray uidl = client.multiline("UIDL");
        for (int n = 1; n <= 4; ++n) {
            const QByteArray answer = client.multiline("RETR " + QByteArray::number(n));
            if (n == 4)
                QCOMPARE(answer, hide ? QByteArray("-ERR no such message\r\n") : QByteArray("-ERR\r\n"));
            else
                QCOMPARE(Pop3TestClient::unstuffed(answer), mail.at(n - 1));
        }
        QVERIFY(client.command("QUIT").startsWith("+OK"));
        QVERIFY(client.waitForClosed());

        // On the server itself: the ticked message is gone, the others stay as they were.
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), mail.mid(0, 3), WaitMs);
        const QString bookmark = "alice_127_0_0_1_" + QString::number(dovecot.port()) + ".UID";
        QCOMPARE(folder.Read(bookmark), UidOf(uidl, 3) + "\r\n");

        // The next check lists only what arrived since.
        QVERIFY(dovecot.addMessage("alice", NewMessage()));
        Pop3TestClient again;
        QVERIFY(Login(again, port, account));
        again.send("LIST");
        QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), WaitMs);
        QCOMPARE(form.lblAccount->text(), "Current account:" + QString(bookmark).chopped(4));
        rows = form.Screening->ReviewedRows();
        QCOMPARE(rows->Count(), 1);
        QCOMPARE(rows->Row(0).Subject().toByteArray(), QByteArray("Later news"));
        QCOMPARE(rows->Row(0).Checked, false);
        form.Button1->click();
        QCOMPARE(again.readMultiline().count("\r\n"), 6);
        QVERIFY(again.command("QUIT").startsWith("+OK"));
        QCOMPARE(m_boxes, QStringList());
    }

    // The review left alone past Screening/AnswerDeadline: the client finishes its check without
    // the ticked message, which stays on the server until "Remove Checked" and the next check.
    void reviewLeftPastTheDeadline_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::addColumn<bool>("saveFails");
        QTest::newRow("ticked: removed at the next check, never delivered") << true << false;
        QTest::newRow("unticked: delivered at the next check") << false << false;
        // The message says what happens: the next check in this run still removes it.
        QTest::newRow("ticked, the decision cannot be saved") << true << true;
    }
    void reviewLeftPastTheDeadline()
    {
        QFETCH(bool, remove);
        QFETCH(bool, saveFails);
        const QList<QByteArray> mail = SampleMail();
        DovecotServer dovecot;
        QString error;
        QVERIFY2(dovecot.startWithMail("alice", mail, &error), qPrintable(error));
        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        // No blocklist: the review must be ready well within the short deadline.
        QVERIFY(folder.Write("dnsbl.txt", ""));
        QVERIFY(folder.WriteSettings("[Screening]\nAnswerDeadline=1\n"));
        TForm1 form(folder.Path(), {});
        const quint16 port = form.MailGateway1->ListeningPort();
        const QByteArray account = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());

        Pop3TestClient client;
        QVERIFY(Login(client, port, account));
        client.send("STAT");
        QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), WaitMs);
        // Nobody presses the button: the client gets the three useful messages only.
        QVERIFY(client.readLine(WaitMs).startsWith("+OK 3 "));
        for (int n = 1; n <= 3; ++n)
            QCOMPARE(Pop3TestClient::unstuffed(client.multiline("RETR " + QByteArray::number(n))),
                     mail.at(n - 1));
        QVERIFY(client.command("QUIT").startsWith("+OK"));
        QVERIFY(client.waitForClosed());
        QCOMPARE(dovecot.messages("alice"), mail);

        // The review is still on screen, its held row editable, the others received.
        QTRY_VERIFY2_WITH_TIMEOUT(form.StatusNotes->text().contains("without the review"),
                                  qPrintable(form.StatusNotes->text()), WaitMs);
        QVERIFY(form.Button1->isEnabled());
        TReviewModel *rows = form.Screening->ReviewedRows();
        QCOMPARE(rows->Count(), 4);
        for (int i = 0; i < rows->Count(); ++i) {
            const bool winner = rows->Row(i).From() == "winner@example.com";
            QCOMPARE(rows->Row(i).State, winner ? TReviewRow::rsHeld : TReviewRow::rsReceived);
            if (winner)
                rows->setData(rows->index(i, 0), remove ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
        }
        {
            // As on a full disk.
            std::optional<FileSizeLimit> full;
            if (saveFails)
                full.emplace(0);
            form.Button1->click();
        }
        QVERIFY(!form.Button1->isEnabled());
        const QString expected = saveFails ? "could not be saved"
                                 : remove  ? "1 to remove, 0 to receive"
                                           : "0 to remove, 1 to receive";
        QVERIFY2(form.StatusNotes->text().contains(expected), qPrintable(form.StatusNotes->text()));
        if (saveFails)
            QVERIFY2(
                form.StatusNotes->text().contains("next check applies them while Tarnwick keeps running"),
                qPrintable(form.StatusNotes->text()));

        // The next check applies the decision before anything else and needs no review.
        Pop3TestClient again;
        QVERIFY(Login(again, port, account));
        const QByteArray list = again.multiline("LIST");
        QVERIFY2(list.startsWith(remove ? "+OK 3 " : "+OK 4 "), list.constData());
        if (!remove)
            QCOMPARE(Pop3TestClient::unstuffed(again.multiline("RETR 4")), mail.at(3));
        QVERIFY(again.command("QUIT").startsWith("+OK"));
        QVERIFY(again.waitForClosed());
        QVERIFY(!form.Button1->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), remove ? mail.mid(0, 3) : mail, WaitMs);
        QCOMPARE(m_boxes, QStringList());
    }

    // "Remove Checked" in time, then the client hangs up without QUIT: the DELE is not committed,
    // and the next check hides the message and deletes it again instead of delivering it.
    void removalInTimeOutlastsAHangUp()
    {
        // The message from the blocked sender is followed by one the client fetches.
        const QList<QByteArray> mail = SampleMail() << NewMessage();
        DovecotServer dovecot;
        QString error;
        QVERIFY2(dovecot.startWithMail("alice", mail, &error), qPrintable(error));
        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        TForm1 form(folder.Path(), {});
        const quint16 port = form.MailGateway1->ListeningPort();
        const QByteArray account = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());

        Pop3TestClient client;
        QVERIFY(Login(client, port, account));
        client.send("STAT");
        QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), WaitMs);
        form.Button1->click();
        QVERIFY(client.readLine().startsWith("+OK 4 "));
        QCOMPARE(Pop3TestClient::unstuffed(client.multiline("RETR 4")), mail.at(4));
        client.close();
        QTRY_VERIFY_WITH_TIMEOUT(!form.Screening->OnScreen(), WaitMs);
        QCOMPARE(dovecot.messages("alice"), mail);

        Pop3TestClient again;
        QVERIFY(Login(again, port, account));
        const QByteArray list = again.multiline("LIST");
        QVERIFY2(list.startsWith("+OK 4 "), list.constData());
        QCOMPARE(Pop3TestClient::unstuffed(again.multiline("RETR 4")), mail.at(4));
        QVERIFY(again.command("QUIT").startsWith("+OK"));
        QVERIFY(again.waitForClosed());
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"),
                                  (QList<QByteArray>{mail.at(0), mail.at(1), mail.at(2), mail.at(4)}),
                                  WaitMs);
        QCOMPARE(m_boxes, QStringList());
    }

    void blocklistMarksListedSendersAsSpam_data()
    {
        QTest::addColumn<bool>("dnsRunning");
        QTest::addColumn<QList<int>>("expectedCategories"); // by message, in mailbox order
        QTest::newRow("listed relay is spam, an error-coded answer is not")
            << true << QList<int>{ctUseful, ctUseful, ctUseful, ctSpam};
        QTest::newRow("blocklist server stopped: the listing still finishes, nothing is spam")
            << false << QList<int>{ctUseful, ctUseful, ctUseful, ctUseful};
    }
    void blocklistMarksListedSendersAsSpam()
    {
        QFETCH(bool, dnsRunning);
        QFETCH(QList<int>, expectedCategories);
        QString why;
        if (!DnsmasqServer::isAvailable(&why))
            E2E_SKIP(why);
        const QList<QByteArray> mail = SampleMail();
        DovecotServer dovecot;
        QString error;
        QVERIFY2(dovecot.startWithMail("carol", mail, &error), qPrintable(error));
        // RFC 5782's test entry is listed; another relay gets the "public resolver" error code.
        DnsmasqServer dns;
        QVERIFY(dns.addAddress("2.0.0.127.bl.test", "127.0.0.2"));
        QVERIFY(dns.addAddress("40.100.51.198.bl.test", "127.255.255.254"));
        QVERIFY2(dns.start(&error), qPrintable(error));
        const quint16 dnsPort = dns.port();
        if (!dnsRunning)
            dns.stop();

        ProgramFolder folder;
        QVERIFY(folder.Write("dnsbl.txt", "bl.test\r\n"));
        QVERIFY(folder.Write("settings.ini", "[Gateway]\nPort=0\n[Dnsbl]\nServer=127.0.0.1:" +
                                                 QByteArray::number(dnsPort) + "\nTimeoutMs=500\n"));
        TForm1 form(folder.Path(), {});
        Pop3TestClient client;
        QVERIFY(Login(client, form.MailGateway1->ListeningPort(),
                      "carol#127.0.0.1:" + QByteArray::number(dovecot.port())));
        client.send("LIST");
        QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), WaitMs);
        const TReviewModel *rows = form.Screening->ReviewedRows();
        QCOMPARE(rows->Count(), mail.size());
        for (int i = 0; i < rows->Count(); ++i) {
            const int message = rows->Row(i).Number().toInt();
            QCOMPARE(rows->Row(i).ImageIndex, expectedCategories.at(message - 1));
            QCOMPARE(rows->Row(i).Checked, expectedCategories.at(message - 1) != ctUseful);
        }
        QCOMPARE(form.StatusNotes->text().contains("refused"), dnsRunning);
        form.Button1->click();
        QVERIFY(client.readMultiline().startsWith("+OK"));
        QVERIFY(client.command("QUIT").startsWith("+OK"));
    }

    // dovecot offers PIPELINING: every header request goes out before the first answer is read,
    // as far as the socket takes them, not a fixed handful per round trip.
    void pipelinedHeadersGoOutWithoutWaitingForAnswers_data()
    {
        QTest::addColumn<bool>("offered");
        QTest::newRow("PIPELINING offered") << true;
        // Dovecot answers back-to-back commands in turn whether or not it says so: the probe finds it.
        QTest::newRow("not offered") << false;
    }
    void pipelinedHeadersGoOutWithoutWaitingForAnswers()
    {
        QFETCH(bool, offered);
        constexpr int Messages = 3000;
        DovecotServer dovecot;
        QVERIFY(dovecot.addUser("carol", "secret"));
        for (int n = 1; n <= Messages; ++n) {
            QVERIFY(dovecot.addMessage("carol", "From: dave@example.org\r\nSubject: Note " +
                                                    QByteArray::number(n) + "\r\n\r\nHello.\r\n"));
        }
        QString error;
        QVERIFY2(dovecot.start(&error), qPrintable(error));
        HoldingRelay relay(dovecot.port(), !offered);
        QVERIFY(relay.port() != 0);

        ProgramFolder folder;
        TForm1 form(folder.Path(), {});
        Pop3TestClient client;
        QVERIFY(Login(client, form.MailGateway1->ListeningPort(),
                      "carol#127.0.0.1:" + QByteArray::number(relay.port())));
        client.send("STAT");
        QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), 4 * WaitMs);
        QCOMPARE(relay.topsBeforeAnswers(), Messages);
        // Without the capability, a LIST of the last message follows each group of requests.
        QCOMPARE(relay.commands().count("\nLIST "),
                 offered ? 0
                         : 1 + (Messages + TMailboxListing::CheckEvery - 1) / TMailboxListing::CheckEvery);
        TReviewModel *rows = form.Screening->ReviewedRows();
        QCOMPARE(rows->Count(), Messages);
        QSet<QByteArray> subjects;
        for (int i = 0; i < rows->Count(); ++i) {
            // Each header is in the row of its own number.
            QCOMPARE(rows->Row(i).Subject().toByteArray(), "Note " + rows->Row(i).Number().toByteArray());
            subjects.insert(rows->Row(i).Subject().toByteArray());
        }
        QCOMPARE(subjects.size(), Messages);
        form.Button1->click();
        QVERIFY(client.readLine().startsWith("+OK " + QByteArray::number(Messages) + " "));
        QVERIFY(client.command("QUIT").startsWith("+OK"));
    }

    void curlFetchesThroughTarnwick()
    {
        const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
        if (curl.isEmpty())
            E2E_SKIP(QStringLiteral("curl is not installed"));
        const QList<QByteArray> mail = SampleMail();
        DovecotServer dovecot;
        QVERIFY(dovecot.addUser("bob", "secret"));
        QVERIFY(dovecot.addMessage("bob", mail.at(0)));
        QVERIFY(dovecot.addMessage("bob", mail.at(3)));
        QString error;
        QVERIFY2(dovecot.start(&error), qPrintable(error));
        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        TForm1 form(folder.Path(), {});
        const QString base = QStringLiteral("pop3://bob%23127.0.0.1%3A%1:secret@127.0.0.1:%2/")
                                 .arg(dovecot.port())
                                 .arg(form.MailGateway1->ListeningPort());

        // A bare listing waits for the review, and then shows only the kept message.
        QProcess listing;
        listing.start(curl, {"-s", "--max-time", "30", base});
        QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), WaitMs);
        form.Button1->click();
        QVERIFY(QTest::qWaitFor([&] { return listing.state() == QProcess::NotRunning; }, WaitMs));
        QCOMPARE(listing.exitCode(), 0);
        QCOMPARE(listing.readAllStandardOutput(),
                 QByteArray("1 ") + QByteArray::number(mail.at(0).size()) + "\r\n");

        // A message fetched on its own passes unchanged.
        QProcess fetch;
        fetch.start(curl, {"-s", "--max-time", "30", base + "1"});
        QVERIFY(QTest::qWaitFor([&] { return fetch.state() == QProcess::NotRunning; }, WaitMs));
        QCOMPARE(fetch.exitCode(), 0);
        QCOMPARE(fetch.readAllStandardOutput(), mail.at(0));
    }
};

QTEST_MAIN(TestMailCheck)
#include "TestMailCheck.moc"
