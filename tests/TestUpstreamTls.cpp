// Mail checks through the real main window (offscreen) to servers that speak TLS: dovecot with STLS
// and with implicit TLS, a test CA named in settings.ini; refusals of a certificate from another CA
// and of a name the certificate does not hold, before any user command reaches the server; a
// scripted server that forges an answer in plain text right after its "+OK" to STLS; and the gateway's
// hand-over of a plain connection to TLS at STLS.

#include "app/MSNPopUp.h"
#include "app/MainWindow.h"
#include "gateway/MailGateway.h"
#include "screening/Screening.h"
#include "support/CapturedDialogs.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/FakePop3Server.h"
#include "support/Pop3TestClient.h"
#include "support/ProgramFolder.h"

#include <QPushButton>
#include <QSslCertificate>
#include <QTcpSocket>
#include <QTest>

namespace {
constexpr int WaitMs = 10000;

const QByteArray Message1 = "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Lunch\r\n"
                            "Date: Mon, 14 Dec 2026 12:30:00 +0000\r\n\r\nSee you at noon.\r\n";
const QByteArray Message2 = "From: Winner <winner@example.com>\r\nTo: alice@example.org\r\nSubject: Prize\r\n"
                            "Date: Mon, 14 Dec 2026 13:30:00 +0000\r\n\r\nClaim it now.\r\n";

// Builds the settings.ini text for one run. Gateway Port=0 is written, and every test reads the
// real port back through ListeningPort(). Dnsbl is pointed at a fixed local address, and the
// Upstream Tls mode and CaFile come from the arguments. Any extra sections in servers are appended
// after the final newline, so they must already be whole lines. For example, Settings("auto",
// "ca.pem") ends in "[Upstream]\nTls=auto\nCaFile=ca.pem\n".
QByteArray Settings(const QByteArray &tls, const QString &caFile, const QByteArray &servers = {})
{
    return "[Gateway]\nPort=0\n[Dnsbl]\nServer=127.0.0.1:1\n[Upstream]\nTls=" + tls +
           "\nCaFile=" + caFile.toUtf8() + "\n" + servers;
}

// True only if the gateway accepts the connection and its first line starts with "+OK". The &&
// skips the read when the connection fails.
bool Greeted(Pop3TestClient &client, quint16 gatewayPort)
{
    return client.connectToServer(gatewayPort) && client.readLine().startsWith("+OK");
}
} // namespace

class TestUpstreamTls : public QObject
{
    Q_OBJECT

  private:
    // Texts of the dialogs taken by CaptureDialogs. Tests compare this list with an empty one to
    // show that no dialog appeared.
    QStringList m_boxes;

    // A TLS dovecot with alice's two messages, or a failure that says why it cannot run.
    bool StartDovecot(DovecotServer &dovecot)
    {
        QString error;
        // When the tools are missing, this returns false with a warning only where
        // EndToEndRequired() asks for one. The callers' QVERIFY2 then fails with its own message.
        if (!DovecotServer::isAvailable(&error) || !TestCertificates::isAvailable(&error)) {
            if (EndToEndRequired())
                qWarning("end-to-end test cannot run: %s", qPrintable(error));
            return false;
        }
        // TLS is switched on before the users, messages and start, so the server starts with it.
        // The || chain stops at the first step that fails.
        dovecot.setTls(true);
        if (!dovecot.addUser("alice", "secret") || !dovecot.addMessage("alice", Message1) ||
            !dovecot.addMessage("alice", Message2) || !dovecot.start(&error)) {
            qWarning("dovecot: %s", qPrintable(error));
            return false;
        }
        return true;
    }

  private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        // The whole test case is passed to E2E_SKIP with the reason when dovecot or the
        // certificate tools are missing. Dialog capture starts only after that check.
        if (!DovecotServer::isAvailable(&why) || !TestCertificates::isAvailable(&why))
            E2E_SKIP(why);
        CaptureDialogs(&m_boxes);
    }
    void init() { m_boxes.clear(); }

    // tls is the [Upstream] Tls value, and implicit picks dovecot's TLS port over the plain one.
    // The last two rows set Tls=off but give the server its own entry, and the test still demands
    // exactly one TLS login and no plain one.
    void mailCheckOverTls_data()
    {
        QTest::addColumn<QByteArray>("tls");
        QTest::addColumn<bool>("implicit");
        // The server's own entry, as the setup writes it for an account that used TLS in its client.
        QTest::addColumn<QByteArray>("serverTls");
        QTest::newRow("STLS on the plain port (auto)") << QByteArray("auto") << false << QByteArray();
        QTest::newRow("implicit TLS on the POP3S port") << QByteArray("implicit") << true << QByteArray();
        QTest::newRow("the server's own implicit TLS outranks Tls=off")
            << QByteArray("off") << true << QByteArray("implicit");
        QTest::newRow("the server's own STLS outranks Tls=off")
            << QByteArray("off") << false << QByteArray("starttls");
    }
    void mailCheckOverTls()
    {
        QFETCH(QByteArray, tls);
        QFETCH(bool, implicit);
        QFETCH(QByteArray, serverTls);
        DovecotServer dovecot;
        QVERIFY2(StartDovecot(dovecot), "dovecot with TLS could not start");
        const quint16 port = implicit ? dovecot.tlsPort() : dovecot.plainPort();
        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        // The [UpstreamServers] key is "localhost:<port>", the same host and port the USER command
        // names below. It is written only for rows that carry a serverTls value.
        const QByteArray servers =
            serverTls.isEmpty()
                ? QByteArray()
                : "[UpstreamServers]\nlocalhost:" + QByteArray::number(port) + "=" + serverTls + "\n";
        QVERIFY(folder.Write("settings.ini", Settings(tls, dovecot.caFile(), servers)));
        TForm1 form(folder.Path(), {});

        Pop3TestClient client;
        QVERIFY(Greeted(client, form.MailGateway1->ListeningPort()));
        // The user name carries the upstream server after '#'. Only this first command gets the
        // long wait, since the upstream connection and its TLS are made while it is pending.
        QVERIFY(client.command("USER alice#localhost:" + QByteArray::number(port), WaitMs).startsWith("+OK"));
        QVERIFY(client.command("PASS secret").startsWith("+OK"));
        // STAT is sent without waiting for its answer. The answer comes only after the review,
        // once Button1 is enabled and clicked. It then reports one message of the two that dovecot
        // holds.
        client.send("STAT");
        QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), WaitMs);
        const TReviewModel *rows = form.Screening->ReviewedRows();
        QCOMPARE(rows->Count(), 2);
        form.Button1->click();
        QVERIFY(client.readLine().startsWith("+OK 1 "));
        QCOMPARE(Pop3TestClient::unstuffed(client.multiline("RETR 1")), Message1);
        QVERIFY(client.command("QUIT").startsWith("+OK"));
        QVERIFY(client.waitForClosed());

        // Polled, because dovecot's count of logins may settle only after QUIT. One TLS login and
        // no plain one shows the session was encrypted from the start.
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Tls), 1, WaitMs);
        QCOMPARE(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 0);
        // The test wrote "winner@" into senlist.txt. After the review only Message1 is listed, and
        // only Message1 is left on the server.
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), QList<QByteArray>{Message1}, WaitMs);
        QCOMPARE(m_boxes, QStringList());
    }

    void refusedCertificate_data()
    {
        QTest::addColumn<bool>("otherCa");
        QTest::addColumn<bool>("implicit");
        QTest::addColumn<QString>("reason");
        QTest::newRow("another CA, STLS") << true << false << "certificate";
        QTest::newRow("another CA, implicit TLS") << true << true << "certificate";
        QTest::newRow("server named by its IP address, STLS") << false << false << "host name";
        QTest::newRow("server named by its IP address, implicit TLS") << false << true << "host name";
    }
    void refusedCertificate()
    {
        QFETCH(bool, otherCa);
        QFETCH(bool, implicit);
        QFETCH(QString, reason);
        QString error;
        TestCertificates certificates;
        QVERIFY2(certificates.create(&error), qPrintable(error));
        FakePop3Server server;
        QVERIFY2(server.setCertificate(certificates, &error), qPrintable(error));
        server.setImplicitTls(implicit);
        // answerAlways replies every time the command arrives. After the STLS reply, the server
        // begins its TLS handshake.
        server.answerAlways("CAPA", "+OK\r\nSTLS\r\nUSER\r\n.\r\n");
        server.answerAlways("STLS", "+OK Begin TLS\r\n", FakePop3Server::After::StartTls);
        server.answerAlways("USER", "+OK\r\n");
        QVERIFY2(server.start(&error), qPrintable(error));

        ProgramFolder folder;
        QVERIFY(folder.Write("settings.ini",
                             Settings(implicit ? "implicit" : "auto",
                                      otherCa ? certificates.untrustedCaFile() : certificates.caFile())));
        TForm1 form(folder.Path(), {});
        // Each row breaks exactly one thing: the CA rows use "localhost", and the name rows keep
        // the right CA but use the IP address.
        const QByteArray host = otherCa ? "localhost" : "127.0.0.1";
        const QByteArray serverText = host + ':' + QByteArray::number(server.port());

        Pop3TestClient client;
        QVERIFY(Greeted(client, form.MailGateway1->ListeningPort()));
        // Sent without waiting for an answer, because the refusal closes the client's connection
        // instead of answering.
        client.send("USER alice#" + serverText);
        // The client hears nothing from the server: its connection is closed.
        QVERIFY(client.waitForClosed(WaitMs));
        QCOMPARE(client.readLine(100), QByteArray());

        // Nothing of the login reached the server, in plain text or otherwise.
        QStringList lines;
        for (const FakePop3Server::ReceivedLine &entry : server.received())
            lines << QString::fromLatin1(entry.line);
        // With implicit TLS the handshake fails before any command, so no line arrives at all.
        // With STLS only CAPA and STLS arrive in plain text; the USER line must never reach the
        // server.
        const QStringList expected = implicit ? QStringList() : QStringList{"CAPA", "STLS"};
        QCOMPARE(lines, expected);
        QVERIFY(!server.tlsEstablished());

        // The cancel notice must name the host:port from the USER command and contain the row's
        // reason, in any case.
        const QString text = form.MSNPopUp1->Text;
        QVERIFY2(text.startsWith("The mail check was cancelled: ") && text.contains(serverText) &&
                     text.contains(reason, Qt::CaseInsensitive),
                 qPrintable(text));
    }

    void dovecotWithAnUntrustedCertificateSeesNoLogin()
    {
        DovecotServer dovecot;
        QVERIFY2(StartDovecot(dovecot), "dovecot with TLS could not start");
        ProgramFolder folder;
        // A real dovecot and the "auto" mode, but with a CA that did not sign dovecot's
        // certificate. The gateway must refuse at TLS on the plain port.
        QVERIFY(folder.Write("settings.ini", Settings("auto", dovecot.untrustedCaFile())));
        TForm1 form(folder.Path(), {});
        Pop3TestClient client;
        QVERIFY(Greeted(client, form.MailGateway1->ListeningPort()));
        client.send("USER alice#localhost:" + QByteArray::number(dovecot.plainPort()));
        QVERIFY(client.waitForClosed(WaitMs));
        QVERIFY(form.MSNPopUp1->Text.contains("TLS with the mail server localhost:"));
        // A login over the plain port would have been logged by now (the good check above waits the same).
        QTest::qWait(500);
        QCOMPARE(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Tls), 0);
        QCOMPARE(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 0);
    }

    void forgedAnswerAfterStlsIsIgnored()
    {
        QString error;
        TestCertificates certificates;
        QVERIFY2(certificates.create(&error), qPrintable(error));
        FakePop3Server server;
        QVERIFY2(server.setCertificate(certificates, &error), qPrintable(error));
        // Unlike answerAlways, expect entries are checked in the end through unexpected(), which
        // must stay empty.
        server.expect("CAPA", "+OK\r\nSTLS\r\nUSER\r\n.\r\n");
        // Taken as the answer to USER and PASS, the forged lines would log the client in unchecked.
        server.expect("STLS", "+OK Begin TLS\r\n+OK forged: user ok\r\n+OK forged: logged in\r\n",
                      FakePop3Server::After::StartTls);
        server.expect("USER", "-ERR no such user\r\n");
        server.answerAlways("QUIT", "+OK bye\r\n", FakePop3Server::After::Close);
        QVERIFY2(server.start(&error), qPrintable(error));

        ProgramFolder folder;
        QVERIFY(folder.Write("settings.ini", Settings("auto", certificates.caFile())));
        TForm1 form(folder.Path(), {});
        Pop3TestClient client;
        QVERIFY(Greeted(client, form.MailGateway1->ListeningPort()));
        // The client gets the server's real "-ERR" over TLS, so the forged "+OK" lines were
        // dropped.
        QCOMPARE(client.command("USER alice#localhost:" + QByteArray::number(server.port()), WaitMs),
                 QByteArray("-ERR no such user\r\n"));
        QCOMPARE(client.command("QUIT"), QByteArray("+OK bye\r\n"));
        QVERIFY(server.tlsEstablished());
        // The gateway sends USER without the "#host:port" part, and both USER and QUIT arrive
        // encrypted.
        QCOMPARE(server.receivedEncrypted(), (QList<QByteArray>{"USER alice", "QUIT"}));
        QVERIFY(server.unexpected().isEmpty());
    }

    void stlsHandsTheConnectionOverToTls_data()
    {
        // The protocol is kept as an int and cast back to QSsl::SslProtocol when given to the
        // server.
        QTest::addColumn<int>("protocol");
        // With TLS 1.2 the server's handshake ends the exchange, so its first data can come with it.
        QTest::newRow("TLS 1.2") << int(QSsl::TlsV1_2);
        QTest::newRow("TLS 1.3") << int(QSsl::TlsV1_3);
    }
    void stlsHandsTheConnectionOverToTls()
    {
        QFETCH(int, protocol);
        QString error;
        TestCertificates certificates;
        QVERIFY2(certificates.create(&error), qPrintable(error));
        FakePop3Server server;
        QVERIFY2(server.setCertificate(certificates, &error), qPrintable(error));
        server.setTlsProtocol(QSsl::SslProtocol(protocol));
        server.expect("STLS", "+OK Begin TLS\r\n", FakePop3Server::After::StartTls);
        // These bytes are sent unasked the moment the handshake ends. No command of the gateway's
        // calls them up.
        server.setSentOnceTlsIsUp("+OK first words over TLS\r\n");
        server.expect("USER", "+OK over TLS\r\n");
        QVERIFY2(server.start(&error), qPrintable(error));

        // A bare gateway without the main window. Port "0" is read back through ListeningPort(),
        // and only the test CA is trusted upstream.
        TMailGateway gateway;
        gateway.Addr = "127.0.0.1";
        gateway.Port = "0";
        gateway.SetUpstreamCaCertificates(QSslCertificate::fromPath(certificates.caFile()));
        QVERIFY(gateway.Open(error));
        // The session's part, reduced to its bones: STLS after the greeting, TLS after its "+OK".
        QByteArray plain;
        QByteArray overTls;
        int encrypted = 0;
        QList<qint64> unsentOverTls;
        QStringList failures;
        // The plain bytes are gathered across reads, so a split greeting still compares equal as a
        // whole. STLS is sent once the buffer holds exactly the greeting. TLS is started once the
        // buffer ends with the "+OK Begin TLS" line. After that, everything goes to overTls.
        connect(&gateway, &TMailGateway::OnServerSend,
                [&](TWSocket *upstream, QByteArray &data, TClientState) {
                    if (upstream->isEncrypted()) {
                        overTls += data;
                        return;
                    }
                    plain += data;
                    if (plain == FakePop3Server::DefaultGreeting)
                        upstream->Send("STLS\r\n");
                    else if (plain.endsWith("\r\n+OK Begin TLS\r\n"))
                        upstream->StartTls();
                });
        // Must end at 1: a single handshake on the upstream socket.
        connect(&gateway, &TMailGateway::OnServerEncrypted, [&](TWSocket *) { ++encrypted; });
        // The unsent byte count is recorded after each write over TLS. The last value must be 0
        // once the network has taken everything.
        connect(&gateway, &TMailGateway::OnServerWritten, [&](TWSocket *upstream, qint64 unsent) {
            if (upstream->isEncrypted())
                unsentOverTls << unsent;
        });
        connect(&gateway, &TMailGateway::OnServerTlsFailed,
                [&](TWSocket *, const QString &reason) { failures << reason; });

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, gateway.ListeningPort());
        // The gateway's greeting is waited for first. The USER line that follows makes the gateway
        // connect to the fake server.
        QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine(), WaitMs);
        client.write("USER alice#localhost:" + QByteArray::number(server.port()) + "\r\n");
        // Sent unasked right as TLS came up, these bytes have no later read to bring them along.
        QTRY_COMPARE_WITH_TIMEOUT(overTls, QByteArray("+OK first words over TLS\r\n"), WaitMs);
        QCOMPARE(encrypted, 1);
        // Client(0) is the only session here. Its MailServer is the upstream socket that the
        // handler drove into TLS.
        TWSocket *upstream = gateway.Client(0)->MailServer;
        QVERIFY(upstream->isEncrypted());
        QVERIFY(upstream->peerAddress().isLoopback());
        // Written straight to the upstream socket, bypassing the client side. This checks that the
        // gateway's own sends go out over TLS.
        upstream->Send("USER alice\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(overTls, QByteArray("+OK first words over TLS\r\n+OK over TLS\r\n"),
                                  WaitMs);
        // What went out over TLS was counted until the network had taken it.
        QVERIFY(!unsentOverTls.isEmpty());
        QCOMPARE(unsentOverTls.last(), 0);
        QCOMPARE(upstream->Unsent(), 0);

        // One TCP connection throughout, STLS in plain text and the rest over TLS.
        QCOMPARE(server.connectionCount(), 1);
        QCOMPARE(server.received().size(), 2);
        QCOMPARE(server.received().at(0).line, QByteArray("STLS"));
        QVERIFY(!server.received().at(0).encrypted);
        QCOMPARE(server.receivedEncrypted(), QList<QByteArray>{"USER alice"});
        QVERIFY(server.unexpected().isEmpty());
        QCOMPARE(server.errors(), QStringList());
        QCOMPARE(failures, QStringList());
    }

    void unreadableCaFileIsReported()
    {
        ProgramFolder folder;
        QVERIFY(folder.Write("not-a-certificate.pem", "hello\n"));
        // A missing file and a file that is not a certificate each must raise exactly one dialog
        // while TForm1 is built. The dialog must name CaFile and the file. m_boxes is cleared on
        // each pass because init() runs only once for this test.
        for (const QString &name : {QStringLiteral("missing.pem"), QStringLiteral("not-a-certificate.pem")}) {
            m_boxes.clear();
            QVERIFY(folder.Write("settings.ini", Settings("auto", name)));
            TForm1 form(folder.Path(), {});
            QCOMPARE(m_boxes.size(), 1);
            QVERIFY2(m_boxes.at(0).contains("CaFile") && m_boxes.at(0).contains(name),
                     qPrintable(m_boxes.at(0)));
        }
    }
};

QTEST_MAIN(TestUpstreamTls)
#include "TestUpstreamTls.moc"
