/*
 * End-to-end checks of external POP3 clients and TLS against a dovecot instance or a scripted
 * FakePop3Server. initTestCase loads the sample messages once into m_samples, and
 * clientFetchesFromDovecot then seeds dovecot with them, runs each client through MailClientRun,
 * and compares what was delivered and what is left on the server. clientSendsLoginVerbatim records
 * the exact USER and PASS lines on a scripted server. The TLS tests drive a QSslSocket directly,
 * through both implicit TLS and STLS, and read dovecot's login counts. A test skips through
 * E2E_SKIP when dovecot, a client or the certificate tools are missing on the machine.
 */
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/FakePop3Server.h"
#include "support/MailClients.h"
#include "support/Pop3TestClient.h"

#include <QDir>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

namespace {

// These credentials are registered in dovecot and given to the clients, and the TLS tests send
// them by hand.
const QByteArray User = "alice";
const QByteArray Password = "secret";
// The form a login through Tarnwick takes; the password holds what a configuration file could trip on.
const QByteArray GatewayUser = "alice#127.0.0.1:11000";
// clientSendsLoginVerbatim checks that this password reaches the server byte for byte in the PASS
// line.
const QByteArray OddPassword = "p#ss: \"w\\rd\"%(x)s";
// The first three .eml files in name order are kept, and FromLinesMessage is appended to them, so
// four messages take part in each fetch.
constexpr int SampleCount = 3;
constexpr int SocketTimeoutMs = 10000;
// Dovecot's log is read asynchronously, so login counts are polled for up to this long.
constexpr int LogTimeoutMs = 5000;
// The fake server sends this in the same write as its STLS reply, so it arrives as plain text
// before any handshake.
const QByteArray Injected = "+OK injected\r\n";

// Body lines that mbox writers quote; the client must undo the quoting when read back.
const QByteArray FromLinesMessage = "Subject: lines that look like mbox separators\r\n"
                                    "\r\n"
                                    "From the start of a line\r\n"
                                    ">From once quoted\r\n"
                                    ">>From twice quoted\r\n"
                                    "Last line.\r\n";

// Reads one line (with its line end) from a socket, spinning the event loop.
QByteArray readLine(QSslSocket &socket)
{
    (void)QTest::qWaitFor([&] { return socket.canReadLine(); }, SocketTimeoutMs);
    // The wait result is ignored, so on a timeout this returns whatever is buffered, possibly
    // empty, and the caller's startsWith or isEmpty check then fails.
    return socket.readLine();
}

// The CA list is replaced with only the certificates in caFile, so a server chained to any other
// CA fails verification. VerifyPeer makes that failure surface as sslErrors instead of being
// ignored.
QSslConfiguration trusting(const QString &caFile)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(caFile));
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

} // namespace

// The metatype is needed for MailClient to serve as a QTest data column and be read with QFETCH.
Q_DECLARE_METATYPE(MailClient)

// Skips where this machine cannot run dovecot; fails where it should run but does not.
#define START_DOVECOT(server)                                                                                \
    do {                                                                                                     \
        QString why;                                                                                         \
        if (!DovecotServer::isAvailable(&why))                                                               \
            E2E_SKIP(why);                                                                                   \
        QVERIFY2((server).start(&why), qPrintable(why));                                                     \
    } while (false)

#define REQUIRE_CLIENT(client)                                                                               \
    do {                                                                                                     \
        QString why;                                                                                         \
        if (!MailClientRun::isAvailable((client), &why))                                                     \
            E2E_SKIP(why);                                                                                   \
    } while (false)

class TestMailClients : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void clientFetchesFromDovecot_data();
    void clientFetchesFromDovecot();
    void clientSendsLoginVerbatim_data();
    void clientSendsLoginVerbatim();
    void expectedDeliveryFollowsGetmail_data();
    void expectedDeliveryFollowsGetmail();
    void dovecotTls_data();
    void dovecotTls();
    void fakeServerInjectsAfterStls();

  private:
    // m_samples is filled once in initTestCase and is both what dovecot is seeded with and, when
    // keep is set, what must remain on the server.
    QList<QByteArray> m_samples;
};

void TestMailClients::initTestCase()
{
    const QDir dir(QStringLiteral(TARNWICK_TEST_DATA "/mail"));
    // The QDir::Name sort makes "the first three" the same files on every run.
    for (const QString &name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        m_samples.append(file.readAll());
    }
    QVERIFY(m_samples.size() >= SampleCount);
    // Truncating to SampleCount keeps the test size fixed however many samples the data folder
    // holds.
    m_samples = m_samples.mid(0, SampleCount);
    m_samples.append(FromLinesMessage);
}

// Each of the three clients gets two rows, one deleting and one keeping, six rows in all.
void TestMailClients::clientFetchesFromDovecot_data()
{
    QTest::addColumn<MailClient>("client");
    QTest::addColumn<bool>("keep");
    for (const MailClient client : {MailClient::Fetchmail, MailClient::Mpop, MailClient::Getmail}) {
        const QByteArray name = MailClientRun::name(client).toUtf8();
        QTest::newRow(name + " downloads and deletes") << client << false;
        QTest::newRow(name + " downloads and keeps") << client << true;
    }
}

void TestMailClients::clientFetchesFromDovecot()
{
    QFETCH(MailClient, client);
    QFETCH(bool, keep);
    REQUIRE_CLIENT(client);
    DovecotServer server;
    QVERIFY(server.addUser(User, Password));
    for (const QByteArray &sample : std::as_const(m_samples))
        QVERIFY(server.addMessage(User, sample));
    // Dovecot is started only after the user and the messages are added.
    START_DOVECOT(server);

    MailClientRun run(client);
    QString error;
    MailAccount account;
    account.port = server.port();
    account.user = User;
    account.password = Password;
    account.keep = keep;
    QVERIFY2(run.start(account, &error), qPrintable(error));
    QVERIFY2(run.waitForFinished(), qPrintable(run.describe()));
    // On failure the client's own report is joined with dovecot's log, so both sides of the
    // dialogue are shown.
    QVERIFY2(run.exitedNormally() && run.exitCode() == 0, qPrintable(run.describe() + server.log()));

    QList<QByteArray> expected;
    for (const QByteArray &sample : std::as_const(m_samples))
        expected.append(MailClientRun::expectedDelivery(client, sample));
    QCOMPARE(run.messages(), expected);
    // With keep set the mailbox must still hold every sample in order; without it, it must be
    // empty.
    QCOMPARE(server.messages(User), keep ? m_samples : QList<QByteArray>());
}

void TestMailClients::clientSendsLoginVerbatim_data()
{
    QTest::addColumn<MailClient>("client");
    for (const MailClient client : {MailClient::Fetchmail, MailClient::Mpop, MailClient::Getmail})
        QTest::newRow(MailClientRun::name(client).toUtf8().constData()) << client;
}

// dovecot knows no user with '#' or ':' in the name, so a scripted server records what arrives.
void TestMailClients::clientSendsLoginVerbatim()
{
    QFETCH(MailClient, client);
    REQUIRE_CLIENT(client);
    FakePop3Server server;
    // The scripted replies answer any line that starts with these prefixes. PASS always fails, so
    // the client must stop after logging in, exit with a non-zero code and deliver nothing.
    server.answerAlways("CAPA", "+OK\r\nUSER\r\n.\r\n");
    server.answerAlways("USER ", "+OK\r\n");
    server.answerAlways("PASS ", "-ERR [AUTH] Authentication failed.\r\n");
    server.answerAlways("QUIT", "+OK\r\n", FakePop3Server::After::Close);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));

    MailClientRun run(client);
    MailAccount account;
    account.port = server.port();
    account.user = GatewayUser;
    account.password = OddPassword;
    QVERIFY2(run.start(account, &error), qPrintable(error));
    QVERIFY2(run.waitForFinished(), qPrintable(run.describe()));
    // A zero exit would mean the client took the failed login as success.
    QVERIFY2(run.exitedNormally() && run.exitCode() != 0, qPrintable(run.describe()));

    QList<QByteArray> lines;
    for (const FakePop3Server::ReceivedLine &entry : server.received())
        lines.append(entry.line);
    // The received lines and the client report together are the message shown if either verbatim
    // check fails.
    const QString dialogue = QString::fromUtf8(lines.join('\n')) + QLatin1Char('\n') + run.describe();
    // contains needs an exact whole line, so any quoting or cutting of the '#' and ':' in the user
    // name fails the check.
    QVERIFY2(lines.contains("USER " + GatewayUser), qPrintable(dialogue));
    QVERIFY2(lines.contains("PASS " + OddPassword), qPrintable(dialogue));
    QVERIFY(run.messages().isEmpty());
}

void TestMailClients::expectedDeliveryFollowsGetmail_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("delivered");
    // With no Return-Path or Sender header, "Return-Path: <unknown>" is put first.
    QTest::newRow("no Return-Path: unknown sender first")
        << QByteArray("Subject: a\r\n\r\nbody\r\n")
        << QByteArray("Return-Path: <unknown>\r\nSubject: a\r\n\r\nbody\r\n");
    // Only the header moves to the top; the body line that starts with "Return-Path:" stays where
    // it is.
    QTest::newRow("Return-Path moves to the top")
        << QByteArray("Subject: a\r\nReturn-Path: <b@example.org>\r\n\r\nReturn-Path: body\r\n")
        << QByteArray("Return-Path: <b@example.org>\r\nSubject: a\r\n\r\nReturn-Path: body\r\n");
    // The address inside Sender's angle brackets fills Return-Path, while the Sender header itself
    // is kept.
    QTest::newRow("Sender stands in for a missing Return-Path")
        << QByteArray("Sender: Bob <b@example.org>\r\n\r\nx\r\n")
        << QByteArray("Return-Path: <b@example.org>\r\nSender: Bob <b@example.org>\r\n\r\nx\r\n");
    // The bare "x" with no line end gains a final CR LF.
    QTest::newRow("LF line ends become CR LF, last line ended")
        << QByteArray("Return-Path: <b@example.org>\n\nx")
        << QByteArray("Return-Path: <b@example.org>\r\n\r\nx\r\n");
}

void TestMailClients::expectedDeliveryFollowsGetmail()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, delivered);
    QCOMPARE(MailClientRun::expectedDelivery(MailClient::Getmail, message), delivered);
}

void TestMailClients::dovecotTls_data()
{
    QTest::addColumn<bool>("implicitTls");
    QTest::addColumn<bool>("trustedCa");
    QTest::addColumn<QString>("verifyName"); // empty: checked against the address connected to
    QTest::addColumn<bool>("accepted");
    // Every accepted row verifies against this name, which the test certificate is issued for.
    const QString localhost = TestCertificates::serverName();
    QTest::newRow("implicit TLS with the test CA") << true << true << localhost << true;
    QTest::newRow("STLS with the test CA") << false << true << localhost << true;
    QTest::newRow("an IP address fails the name check") << true << true << QString() << false;
    QTest::newRow("another CA fails the chain check") << true << false << localhost << false;
    QTest::newRow("STLS to another CA fails the chain check") << false << false << localhost << false;
}

void TestMailClients::dovecotTls()
{
    QFETCH(bool, implicitTls);
    QFETCH(bool, trustedCa);
    QFETCH(QString, verifyName);
    QFETCH(bool, accepted);
    QString why;
    if (!TestCertificates::isAvailable(&why))
        E2E_SKIP(why);
    DovecotServer server;
    // With TLS on, dovecot listens on a separate TLS port beside the plain one, which the check
    // after start confirms.
    server.setTls(true);
    QVERIFY(server.addUser(User, Password));
    START_DOVECOT(server);
    QVERIFY(server.tlsPort() != 0 && server.tlsPort() != server.plainPort());

    QSslSocket socket;
    socket.setSslConfiguration(trusting(trustedCa ? server.caFile() : server.untrustedCaFile()));
    socket.setPeerVerifyName(verifyName);
    QList<QSslError> errors;
    // Collected errors are never ignored, so any error aborts the handshake and the wait below
    // ends.
    connect(&socket, &QSslSocket::sslErrors, this, [&](const QList<QSslError> &list) { errors += list; });
    if (implicitTls) {
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.tlsPort());
    } else {
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.plainPort());
        // In the STLS path the greeting and CAPA are read in plain text first; the TLS greeting
        // comes after the handshake.
        QVERIFY(readLine(socket).startsWith("+OK"));
        socket.write("CAPA\r\n");
        QByteArray capabilities;
        while (!capabilities.endsWith("\r\n.\r\n")) {
            const QByteArray line = readLine(socket);
            // An empty line means a timeout or a closed socket, so the loop fails showing what was
            // read so far instead of spinning.
            QVERIFY2(!line.isEmpty(), capabilities.constData());
            capabilities += line;
        }
        // The CR LF on both sides makes this match STLS only as a whole capability line.
        QVERIFY2(capabilities.contains("\r\nSTLS\r\n"), capabilities.constData());
        socket.write("STLS\r\n");
        QVERIFY(readLine(socket).startsWith("+OK"));
        socket.startClientEncryption();
    }
    // A refused handshake ends with errors or a closed socket, long before the time bound.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return socket.isEncrypted() || !errors.isEmpty() ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        },
        SocketTimeoutMs));
    QCOMPARE(socket.isEncrypted(), accepted);
    if (!accepted) {
        QVERIFY(!errors.isEmpty());
        // A refused handshake must leave no TLS login in dovecot's log.
        QCOMPARE(server.loginCount(User, DovecotServer::LoginSecurity::Tls), 0);
        return;
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).errorString()));
    // Only implicit TLS still has its greeting unread here.
    if (implicitTls)
        QVERIFY(readLine(socket).startsWith("+OK"));
    socket.write("USER " + User + "\r\n");
    QVERIFY(readLine(socket).startsWith("+OK"));
    socket.write("PASS " + Password + "\r\n");
    QVERIFY(readLine(socket).startsWith("+OK"));
    // QTRY polls because dovecot writes its log after the reply has been sent.
    QTRY_COMPARE_WITH_TIMEOUT(server.loginCount(User, DovecotServer::LoginSecurity::Tls), 1, LogTimeoutMs);
    QCOMPARE(server.loginCount(User, DovecotServer::LoginSecurity::Plain), 0);

    // A plain login on the same server is told apart in the log.
    Pop3TestClient plain;
    // The second login uses the plain port, so the Plain count rises to 1 while the Tls count must
    // stay 1.
    QVERIFY(plain.connectToServer(server.plainPort()));
    QVERIFY(plain.readLine().startsWith("+OK"));
    QVERIFY(plain.command("USER " + User).startsWith("+OK"));
    QVERIFY(plain.command("PASS " + Password).startsWith("+OK"));
    QTRY_COMPARE_WITH_TIMEOUT(server.loginCount(User, DovecotServer::LoginSecurity::Plain), 1, LogTimeoutMs);
    QCOMPARE(server.loginCount(User, DovecotServer::LoginSecurity::Tls), 1);
}

// The injected line arrives in plain text before the handshake; a sound client drops it, and what it
// sends after the handshake is answered by the script.
void TestMailClients::fakeServerInjectsAfterStls()
{
    QString error;
    if (!TestCertificates::isAvailable(&error))
        E2E_SKIP(error);
    TestCertificates certificates;
    QVERIFY2(certificates.create(&error), qPrintable(error));
    FakePop3Server server;
    QVERIFY2(server.setCertificate(certificates, &error), qPrintable(error));
    server.expect("CAPA", "+OK\r\nSTLS\r\nUSER\r\n.\r\n");
    // After::StartTls makes the server start its handshake once this reply, with the injected
    // line, has been written.
    server.expect("STLS", "+OK Begin TLS\r\n" + Injected, FakePop3Server::After::StartTls);
    server.expect("USER", "-ERR no such user\r\n");
    QVERIFY2(server.start(&error), qPrintable(error));

    QSslSocket socket;
    socket.setSslConfiguration(trusting(certificates.caFile()));
    socket.setPeerVerifyName(TestCertificates::serverName());
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QCOMPARE(readLine(socket), QByteArray(FakePop3Server::DefaultGreeting));
    socket.write("CAPA\r\n");
    for (const char *expected : {"+OK\r\n", "STLS\r\n", "USER\r\n", ".\r\n"})
        QCOMPARE(readLine(socket), QByteArray(expected));
    socket.write("STLS\r\n");
    QCOMPARE(readLine(socket), QByteArray("+OK Begin TLS\r\n"));
    // The client waits for every injected byte before starting encryption, so they are drained
    // from the plain buffer and can never be read as a reply from inside TLS.
    QVERIFY(QTest::qWaitFor([&] { return socket.bytesAvailable() >= Injected.size(); }, SocketTimeoutMs));
    QCOMPARE(socket.readAll(), Injected); // plain text, before any handshake: dropped
    socket.startClientEncryption();
    QVERIFY2(QTest::qWaitFor([&] { return socket.isEncrypted(); }, SocketTimeoutMs),
             qPrintable(socket.errorString()));
    socket.write("USER alice\r\n");
    QCOMPARE(readLine(socket), QByteArray("-ERR no such user\r\n"));
    // On the server side only USER alice may have arrived encrypted, with no unscripted line and
    // no server error.
    QVERIFY(server.tlsEstablished());
    QCOMPARE(server.receivedEncrypted(), QList<QByteArray>{"USER alice"});
    QVERIFY(server.unexpected().isEmpty());
    QVERIFY2(server.errors().isEmpty(), qPrintable(server.errors().join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestMailClients)
#include "TestMailClients.moc"
