/*
 * Checks the test fixtures themselves, so other tests can rely on them: a dovecot POP3 server,
 * curl talking to it, and dnsmasq answering like a blocklist. initTestCase loads the sample
 * messages in file-name order, and every dovecot test adds its user and messages before
 * START_DOVECOT starts the server. Pop3TestClient drives the sessions and undoes dot-stuffing,
 * while the dnsmasq test sends a raw DNS query and reads the reply's header fields by byte offset.
 * Tests skip where a tool is missing but fail where it is present and misbehaves.
 */
#include "support/EndToEnd.h"
#include "support/DnsmasqServer.h"
#include "support/DovecotServer.h"
#include "support/Pop3TestClient.h"

#include <QDir>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

namespace {

// The only account the dovecot tests create; other users are used only to be refused.
const QByteArray User = "alice";
const QByteArray Password = "s3cret";
// curl's own limit is shorter than the wait for it, so a hung transfer ends with curl's error
// message instead of a bare wait failure.
constexpr int CurlTimeoutMs = 20000;
constexpr int CurlMaxTimeSeconds = 15;
constexpr int DnsAnswerTimeoutMs = 5000;
// Sent in the query and expected back in the first two bytes of the reply.
constexpr quint16 QueryId = 0x5eed;
// A DNS header is 12 bytes; the low four bits of byte 3 hold the response code, and bytes 6 and 7
// hold the answer count.
constexpr int DnsHeaderSize = 12;
constexpr int RcodeOffset = 3;
constexpr int RcodeMask = 0x0F;
constexpr int AnswerCountOffset = 6;
constexpr int Ipv4Size = 4;
constexpr int RcodeNoError = 0;
// Code 0 is NOERROR and code 3 is NXDOMAIN in DNS.
constexpr int RcodeNxDomain = 3;

// Connects and logs in with USER/PASS; returns the answer to PASS, or empty when an earlier step failed.
QByteArray login(Pop3TestClient &client, quint16 port, const QByteArray &user, const QByteArray &password)
{
    // Stops at the first failure, so the server greeting, USER and PASS each have to start with
    // +OK in turn.
    if (!client.connectToServer(port) || !client.readLine().startsWith("+OK") ||
        !client.command("USER " + user).startsWith("+OK"))
        return {};
    return client.command("PASS " + password);
}

// The data lines of a multi-line answer, without the status line.
QList<QByteArray> dataLines(const QByteArray &answer)
{
    QList<QByteArray> lines = Pop3TestClient::unstuffed(answer).split('\n');
    // Splitting text that ends in a line end leaves an empty last piece, which is dropped here.
    lines.removeLast(); // the empty piece after the last line end
    return lines;
}

} // namespace

// Skips where this machine cannot run dovecot; fails where it should run but does not.
#define START_DOVECOT(server)                                                                                \
    do {                                                                                                     \
        QString why;                                                                                         \
        if (!DovecotServer::isAvailable(&why))                                                               \
            E2E_SKIP(why);                                                                          \
        QVERIFY2((server).start(&why), qPrintable(why));                                                     \
    } while (false)

class TestFixtures : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void dovecotLogin_data();
    void dovecotLogin();
    void dovecotServesMessagesByteForByte();
    void dovecotDeletesAtQuit();
    void dovecotUidlStaysAcrossLogins();
    void curlTalksToDovecot_data();
    void curlTalksToDovecot();
    void dnsmasqAnswersLikeABlocklist_data();
    void dnsmasqAnswersLikeABlocklist();

  private:
    void addSamples(DovecotServer &server, qsizetype count);

    QList<QByteArray> m_samples;
};

void TestFixtures::initTestCase()
{
    // Name order fixes the order of the samples, and the tests rely on it: message n on the server
    // is sample n - 1.
    const QDir dir(QStringLiteral(TARNWICK_TEST_DATA "/mail"));
    for (const QString &name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        m_samples.append(file.readAll());
    }
    // At least three samples are needed because later tests use indexes 0 to 2.
    QVERIFY(m_samples.size() >= 3);
    QVERIFY2(std::any_of(m_samples.cbegin(), m_samples.cend(),
                         [](const QByteArray &sample) { return sample.contains("\r\n.\r\n"); }),
             "one sample must hold a lone dot line, to exercise dot-stuffing");
}

// Messages are added in order, so POP3 message i + 1 is sample i; count must not exceed the number
// of samples.
void TestFixtures::addSamples(DovecotServer &server, qsizetype count)
{
    for (qsizetype i = 0; i < count; ++i)
        QVERIFY(server.addMessage(User, m_samples.at(i)));
}

void TestFixtures::dovecotLogin_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right password logs in") << User << Password << true;
    QTest::newRow("wrong password is refused") << User << QByteArray("wrong") << false;
    QTest::newRow("unknown user is refused") << QByteArray("mallory") << Password << false;
}

void TestFixtures::dovecotLogin()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);
    DovecotServer server;
    QVERIFY(server.addUser(User, Password));
    START_DOVECOT(server);

    Pop3TestClient client;
    const QByteArray answer = login(client, server.port(), user, password);
    // On failure, shows the answer and the server log together.
    QVERIFY2(answer.startsWith(accepted ? "+OK" : "-ERR"), qPrintable(answer + server.log()));
}

void TestFixtures::dovecotServesMessagesByteForByte()
{
    DovecotServer server;
    QVERIFY(server.addUser(User, Password));
    addSamples(server, m_samples.size());
    START_DOVECOT(server);

    Pop3TestClient client;
    QVERIFY2(login(client, server.port(), User, Password).startsWith("+OK"), qPrintable(server.log()));
    qsizetype total = 0;
    for (const QByteArray &sample : std::as_const(m_samples))
        total += sample.size();
    // STAT reports the total of the sample sizes, which shows the server stores each message byte
    // for byte.
    QCOMPARE(client.command("STAT"),
             "+OK " + QByteArray::number(m_samples.size()) + ' ' + QByteArray::number(total) + "\r\n");
    for (qsizetype i = 0; i < m_samples.size(); ++i) {
        const QByteArray answer = client.multiline("RETR " + QByteArray::number(i + 1));
        QVERIFY2(answer.startsWith("+OK"), answer.constData());
        QCOMPARE(Pop3TestClient::unstuffed(answer), m_samples.at(i));
    }
    QVERIFY(client.command("QUIT").startsWith("+OK"));
    // After QUIT the server must close the connection itself.
    QVERIFY(client.waitForClosed());
}

void TestFixtures::dovecotDeletesAtQuit()
{
    DovecotServer server;
    QVERIFY(server.addUser(User, Password));
    addSamples(server, 3);
    START_DOVECOT(server);

    Pop3TestClient client;
    QVERIFY(login(client, server.port(), User, Password).startsWith("+OK"));
    QVERIFY(client.command("DELE 2").startsWith("+OK"));
    QCOMPARE(server.messages(User).size(), 3); // POP3 deletes only when the session ends with QUIT
    QVERIFY(client.command("QUIT").startsWith("+OK"));
    QVERIFY(client.waitForClosed());
    // Message 2 is gone, and messages 1 and 3 remain in their order.
    QCOMPARE(server.messages(User), (QList<QByteArray>{m_samples.at(0), m_samples.at(2)}));
}

void TestFixtures::dovecotUidlStaysAcrossLogins()
{
    DovecotServer server;
    QVERIFY(server.addUser(User, Password));
    addSamples(server, 2);
    START_DOVECOT(server);

    Pop3TestClient first;
    QVERIFY(login(first, server.port(), User, Password).startsWith("+OK"));
    const QList<QByteArray> before = dataLines(first.multiline("UIDL"));
    QCOMPARE(before.size(), 2);
    QVERIFY(first.command("QUIT").startsWith("+OK"));

    // A message delivered while the server runs shows at the next login, after the older ones.
    QVERIFY(server.addMessage(User, m_samples.at(2)));
    Pop3TestClient second;
    QVERIFY(login(second, server.port(), User, Password).startsWith("+OK"));
    const QList<QByteArray> after = dataLines(second.multiline("UIDL"));
    QCOMPARE(after.size(), 3);
    // The first two UIDs are unchanged across logins, and the new message gets a UID not seen
    // before.
    QCOMPARE(after.mid(0, 2), before);
    QVERIFY(!before.contains(after.at(2)));
    QCOMPARE(Pop3TestClient::unstuffed(second.multiline("RETR 3")), m_samples.at(2));
}

void TestFixtures::curlTalksToDovecot_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("expected"); // -1: the message list, else the index of the sample retrieved
    QTest::newRow("listing shows every message with its size") << QString() << -1;
    // The path "2" asks for message 2, which is sample index 1.
    QTest::newRow("retrieving a message undoes dot-stuffing") << QStringLiteral("2") << 1;
}

void TestFixtures::curlTalksToDovecot()
{
    QFETCH(QString, path);
    QFETCH(int, expected);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        E2E_SKIP(QStringLiteral("curl is not installed"));
    DovecotServer server;
    QVERIFY(server.addUser(User, Password));
    addSamples(server, m_samples.size());
    START_DOVECOT(server);

    QProcess process;
    // -q ignores any .curlrc; --noproxy keeps curl on loopback whatever the environment says.
    process.start(curl, {QStringLiteral("-q"), QStringLiteral("--silent"), QStringLiteral("--show-error"),
                         QStringLiteral("--noproxy"), QStringLiteral("*"), QStringLiteral("--max-time"),
                         QString::number(CurlMaxTimeSeconds), QStringLiteral("--user"),
                         QString::fromUtf8(User + ':' + Password),
                         QStringLiteral("pop3://127.0.0.1:%1/%2").arg(server.port()).arg(path)});
    // Polls the event loop until curl exits or the wait runs out.
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, CurlTimeoutMs));
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());

    QByteArray wanted;
    if (expected >= 0) {
        wanted = m_samples.at(expected);
    } else {
        // Builds what curl is expected to print for a listing: one "number size" line per message,
        // each ending in CRLF.
        for (qsizetype i = 0; i < m_samples.size(); ++i)
            wanted += QByteArray::number(i + 1) + ' ' + QByteArray::number(m_samples.at(i).size()) + "\r\n";
    }
    QCOMPARE(process.readAllStandardOutput(), wanted);
}

void TestFixtures::dnsmasqAnswersLikeABlocklist_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("rcode");
    QTest::addColumn<QString>("address");
    QTest::newRow("listed name answers with its address")
        << QByteArray("2.0.0.127.bl.test") << RcodeNoError << QStringLiteral("127.0.0.2");
    QTest::newRow("each listed name keeps its own address")
        << QByteArray("10.2.0.192.bl.test") << RcodeNoError << QStringLiteral("127.0.0.4");
    // A name below a registered name gets the same address, which is what lets the resolver tests
    // ask many names under one zone.
    QTest::newRow("name below a listed name answers too")
        << QByteArray("x.2.0.0.127.bl.test") << RcodeNoError << QStringLiteral("127.0.0.2");
    QTest::newRow("unlisted name in the zone is NXDOMAIN")
        << QByteArray("1.0.0.127.bl.test") << RcodeNxDomain << QString();
    QTest::newRow("name outside every zone is NXDOMAIN")
        << QByteArray("example.org") << RcodeNxDomain << QString();
}

void TestFixtures::dnsmasqAnswersLikeABlocklist()
{
    QFETCH(QByteArray, name);
    QFETCH(int, rcode);
    QFETCH(QString, address);
    QString why;
    if (!DnsmasqServer::isAvailable(&why))
        E2E_SKIP(why);
    DnsmasqServer server;
    QVERIFY(server.addAddress("2.0.0.127.bl.test", "127.0.0.2"));
    QVERIFY(server.addAddress("10.2.0.192.bl.test", "127.0.0.4"));
    QVERIFY2(server.start(&why), qPrintable(why));

    QUdpSocket socket;
    const QByteArray query = DnsmasqServer::addressQuery(QueryId, name);
    // The query must go out whole in a single datagram.
    QCOMPARE(socket.writeDatagram(query, QHostAddress::LocalHost, server.port()), query.size());
    QVERIFY(QTest::qWaitFor([&] { return socket.hasPendingDatagrams(); }, DnsAnswerTimeoutMs));
    // The buffer is sized to the waiting datagram, so the reply is read in one piece.
    QByteArray reply(socket.pendingDatagramSize(), '\0');
    socket.readDatagram(reply.data(), reply.size());

    QVERIFY(reply.size() >= DnsHeaderSize);
    QCOMPARE(qFromBigEndian<quint16>(reply.constData()), QueryId);
    QCOMPARE(reply.at(RcodeOffset) & RcodeMask, rcode);
    const quint16 answers = qFromBigEndian<quint16>(reply.constData() + AnswerCountOffset);
    // One answer is expected when an address is given, and none for NXDOMAIN.
    QCOMPARE(answers, quint16(address.isEmpty() ? 0 : 1));
    if (answers == 1) // the A record's data closes the packet
        QCOMPARE(QHostAddress(qFromBigEndian<quint32>(reply.constData() + reply.size() - Ipv4Size)),
                 QHostAddress(address));
}

QTEST_GUILESS_MAIN(TestFixtures)
#include "TestFixtures.moc"
