// The gateway against real loopback sockets: what a mail client sees before login, how the
// user command picks the upstream server, limits, closing and the failure rules. No test here
// starts TLS, so the process shows whether a plain session loaded the TLS library.

#include "gateway/MailGateway.h"

#include "base/Bytes.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {
// Upper bound in ms for every wait on a socket. A wait that times out returns false or empty, so a
// check fails instead of the suite hanging.
constexpr int WaitMs = 5000;
// The line every client must read first. It matches the POP3 SrvHelloCommand checked in
// gatewayTypePresets, plus CR LF.
const QByteArray Banner = "+OK POP3 Gateway ready\r\n";

// A name lookup leaves this machine unless the tests run where only loopback exists.
bool OnlyLoopback()
{
    // An interface counts as harmless when it is loopback or not up. Any other interface that is
    // up makes this false, and tests that need a name lookup are skipped.
    const auto interfaces = QNetworkInterface::allInterfaces();
    return std::all_of(interfaces.cbegin(), interfaces.cend(), [](const QNetworkInterface &i) {
        return i.flags().testFlag(QNetworkInterface::IsLoopBack) ||
               !i.flags().testFlag(QNetworkInterface::IsUp);
    });
}

// A mail client: waits by running the event loop, so the gateway in this thread keeps working.
class Client
{
  public:
    // The connection is only started here; it completes while a later wait runs the event loop.
    explicit Client(quint16 port) { socket.connectToHost(QHostAddress::LocalHost, port); }

    bool Connected()
    {
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, WaitMs);
    }
    // Returns an empty array when no whole line arrives in time, so a QCOMPARE against the
    // expected line fails rather than blocks.
    QByteArray ReadLine()
    {
        if (!QTest::qWaitFor([this] { return socket.canReadLine(); }, WaitMs))
            return {};
        return socket.readLine();
    }
    // Only queues the bytes; they leave when the event loop runs next, which happens inside the
    // next wait.
    void Send(const QByteArray &bytes) { socket.write(bytes); }
    bool WaitClosed()
    {
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::UnconnectedState; },
                               WaitMs);
    }
    // True when the connection stays open and silent for a short while.
    bool StaysOpenAndQuiet(int ms = 200)
    {
        // Runs the event loop for the whole pause, so a reply or a close from the gateway would
        // have been processed by the time the state is checked.
        QTest::qWait(ms);
        return socket.state() == QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0;
    }

    QTcpSocket socket;
};

// The TLS library and Qt's TLS plugins, as far as this process has loaded them.
QStringList TlsLibrariesLoaded()
{
    // Each line of /proc/self/maps ends with the mapped file's path. A line is kept when that path
    // is the TLS library or lies in Qt's TLS plugin folder. Each path is kept once, since a
    // library maps several segments.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("/proc/self/maps cannot be read")};
    QStringList loaded;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QString path = QString::fromLocal8Bit(line.mid(line.indexOf('/')));
        if ((line.contains("/libssl.so") || line.contains("/plugins/tls/")) && !loaded.contains(path))
            loaded << path;
    }
    return loaded;
}

// While it lives, the process can open no further descriptor.
class NoMoreDescriptors
{
  public:
    NoMoreDescriptors()
    {
        // Saves both the soft and the hard limit, so the destructor can restore them exactly.
        getrlimit(RLIMIT_NOFILE, &m_saved);
        // The lowest free number is the next one handed out; a limit there refuses it.
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit limit = m_saved;
        // The soft limit is set to the lowest free number. For example, if 0–11 are open and 12 is
        // free, a limit of 12 allows 0–11 only, so the next open fails. The hard limit is
        // untouched, so raising it back is allowed.
        limit.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Restores the limit at the end of the scope, so later code in the process can open sockets
    // again.
    ~NoMoreDescriptors() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    // Not copyable, so only one object ever restores the saved limit.
    NoMoreDescriptors(const NoMoreDescriptors &) = delete;
    NoMoreDescriptors &operator=(const NoMoreDescriptors &) = delete;

  private:
    rlimit m_saved = {};
};

// A stand-in mail server: records which connections arrive and what they send.
class Upstream
{
  public:
    // Port 0 lets the system choose a free port; Port() reads back the one chosen.
    Upstream() { server.listen(QHostAddress::LocalHost, 0); }
    quint16 Port() const { return server.serverPort(); }
    // Returns the next accepted connection, or null after WaitMs. Callers take ownership by
    // holding it in a unique_ptr.
    QTcpSocket *WaitConnection()
    {
        if (!QTest::qWaitFor([this] { return server.hasPendingConnections(); }, WaitMs))
            return nullptr;
        return server.nextPendingConnection();
    }

    QTcpServer server;
};

// A client's USER relayed to the mail server, and the server's answer back: the server's side of
// the connection, ready for PASS.
void RelayUser(Client &client, Upstream &upstream, std::unique_ptr<QTcpSocket> &server)
{
    // A failing QCOMPARE or QVERIFY returns only from this helper, so callers check
    // QTest::currentTestFailed() before going on.
    QCOMPARE(client.ReadLine(), Banner);
    client.Send("USER alice#127.0.0.1:" + QByteArray::number(upstream.Port()) + "\r\n");
    server.reset(upstream.WaitConnection());
    QVERIFY(server);
    // The greeting from upstream. With BindRelay bound, the gateway answers it by sending the
    // session's UserLine to the server instead of passing the greeting to the client.
    server->write("+OK hello\r\n");
    QVERIFY(QTest::qWaitFor([&] { return server->canReadLine(); }, WaitMs));
    // The replayed command has lost its '#' part: only the user name reaches the server.
    QCOMPARE(server->readLine(), QByteArray("USER alice\r\n"));
    server->write("+OK send PASS\r\n");
    // After the replay, BindRelay marks the session logged in, so the server's answer to USER is
    // relayed to the client.
    QCOMPARE(client.ReadLine(), QByteArray("+OK send PASS\r\n"));
}
} // namespace

class TestMailGateway : public QObject
{
    Q_OBJECT

  private:
    std::unique_ptr<TMailGateway> NewGateway()
    {
        auto gateway = std::make_unique<TMailGateway>();
        gateway->Addr = "127.0.0.1";
        gateway->Port = "0";
        QObject::connect(gateway.get(), &TMailGateway::OnShowMessage,
                         [this](TMailGateway::TMessageKind, const QString &text) { m_messages << text; });
        QObject::connect(gateway.get(), &TMailGateway::OnSessionClosed,
                         [this](quint16) { ++m_sessionsClosed; });
        QString error;
        if (!gateway->Open(error))
            qWarning() << "gateway did not open:" << error;
        return gateway;
    }

    // Text of each OnShowMessage, in order.
    QStringList m_messages;
    // Counts OnSessionClosed. Close also emits it once for the listener, as
    // closeReportsEverySessionAndTheListener shows with three sessions giving four.
    int m_sessionsClosed = 0;

  private Q_SLOTS:
    // Runs before each test function and each data row, so every row starts with empty records.
    void init()
    {
        m_messages.clear();
        m_sessionsClosed = 0;
    }

    // The banner arrives before the client sends anything, and nothing follows it.
    void bannerComesFirst()
    {
        auto gateway = NewGateway();
        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        QVERIFY(client.StaysOpenAndQuiet());
    }

    void linesBeforeLoginAreRefused_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("CAPA") << QByteArray("CAPA\r\n");
        QTest::newRow("PASS before USER") << QByteArray("PASS secret\r\n");
        QTest::newRow("QUIT") << QByteArray("QUIT\r\n");
        // "USE" is a prefix of USER, but it is refused like any other command.
        QTest::newRow("USE is too short to be the user command") << QByteArray("USE\r\n");
    }
    void linesBeforeLoginAreRefused()
    {
        QFETCH(QByteArray, line);
        auto gateway = NewGateway();
        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        // Each line is sent twice. A refusal neither closes the connection nor changes its state,
        // so the second try gets the same answer and nothing more.
        client.Send(line);
        QCOMPARE(client.ReadLine(), QByteArray("-ERR Invalid Command\r\n"));
        client.Send(line);
        QCOMPARE(client.ReadLine(), QByteArray("-ERR Invalid Command\r\n"));
        QVERIFY(client.StaysOpenAndQuiet());
    }

    // Rows: the command sent, DefMailServer, and the UserLine the session is expected to keep for
    // the replay.
    void userCommandPicksUpstream_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("defMailServer");
        QTest::addColumn<QByteArray>("expectedUserLine");
        // %P stands for the stand-in server's port, which also serves as the default port.
        QTest::newRow("server and port")
            << QByteArray("USER alice#127.0.0.1:%P\r\n") << QByteArray() << QByteArray("USER alice\r\n");
        QTest::newRow("server only uses the default port")
            << QByteArray("USER alice#127.0.0.1\r\n") << QByteArray() << QByteArray("USER alice\r\n");
        QTest::newRow("command keeps the client's case")
            << QByteArray("user Bob#127.0.0.1\r\n") << QByteArray() << QByteArray("user Bob\r\n");
        QTest::newRow("only the token after the first separator is the server")
            << QByteArray("USER a#127.0.0.1#c\r\n") << QByteArray() << QByteArray("USER a\r\n");
        QTest::newRow("blanks around the server are trimmed")
            << QByteArray("USER alice# \t127.0.0.1:%P  \r\n") << QByteArray() << QByteArray("USER alice\r\n");
        QTest::newRow("host name from the hosts file")
            << QByteArray("USER alice#localhost:%P\r\n") << QByteArray() << QByteArray("USER alice\r\n");
        // Without '#', DefMailServer is used and the line is kept as sent.
        QTest::newRow("no separator uses the default server and replays the whole line")
            << QByteArray("USER alice\r\n") << QByteArray("127.0.0.1") << QByteArray("USER alice\r\n");
        // With an empty server part, the whole line is kept, '#' included, unlike the rows where
        // the server part is cut off.
        QTest::newRow("empty server part uses the default server")
            << QByteArray("USER alice#\r\n") << QByteArray("127.0.0.1") << QByteArray("USER alice#\r\n");
    }
    void userCommandPicksUpstream()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, defMailServer);
        QFETCH(QByteArray, expectedUserLine);
        Upstream upstream;
        const QByteArray port = QByteArray::number(upstream.Port());
        auto gateway = NewGateway();
        gateway->DefMailServer = defMailServer;
        gateway->DefMailSrvPort = port;
        // OnClientConnect hands over each new session; the one connection here fills this pointer.
        TMailGWClient *session = nullptr;
        QObject::connect(gateway.get(), &TMailGateway::OnClientConnect,
                         [&session](TMailGWClient *c) { session = c; });

        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        client.Send(command.replace("%P", port));
        std::unique_ptr<QTcpSocket> arrived(upstream.WaitConnection());
        QVERIFY2(arrived, "the gateway did not connect to the named port");
        QVERIFY(session);
        QCOMPARE(session->UserLine, expectedUserLine);
        // Reaching upstream does not log the session in. It stays csNotLoggedIn until a handler
        // changes it, as BindRelay does.
        QCOMPARE(session->ClientState, csNotLoggedIn);
        QVERIFY2(client.StaysOpenAndQuiet(), "nothing goes back to the client for its user command");
    }

    // Rows where no usable upstream follows from the command. needsNameLookup marks rows whose
    // host part would be looked up by name.
    void userCommandWithoutServerClosesOnlyThatClient_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("needsNameLookup");
        QTest::newRow("no separator and no default server") << QByteArray("USER alice\r\n") << false;
        QTest::newRow("unknown service name")
            << QByteArray("USER alice#127.0.0.1:nosuchservice\r\n") << false;
        QTest::newRow("port out of range") << QByteArray("USER alice#127.0.0.1:70000\r\n") << false;
        QTest::newRow("colon at the second character makes it part of the host name")
            << QByteArray("USER alice#a:1100\r\n") << true;
        QTest::newRow("host that does not resolve")
            << QByteArray("USER alice#no-such-host.invalid\r\n") << true;
    }
    void userCommandWithoutServerClosesOnlyThatClient()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, needsNameLookup);
        if (needsNameLookup && !OnlyLoopback())
            QSKIP("a name lookup would leave this machine; run the suite through scripts/loopback-only.sh");
        auto gateway = NewGateway();
        // The bystander connects first and must be unaffected by the other client's failure.
        Client bystander(gateway->ListeningPort());
        QCOMPARE(bystander.ReadLine(), Banner);
        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        client.Send(command);
        // The failing client is closed with no reply at all, and exactly one session is reported
        // closed.
        QVERIFY(client.WaitClosed());
        QCOMPARE(client.socket.readAll(), QByteArray());
        QCOMPARE(m_sessionsClosed, 1);
        // The gateway still serves the others, and new clients.
        bystander.Send("CAPA\r\n");
        QCOMPARE(bystander.ReadLine(), QByteArray("-ERR Invalid Command\r\n"));
        Client next(gateway->ListeningPort());
        QCOMPARE(next.ReadLine(), Banner);
    }

    void refusedUpstreamEndsTheSession()
    {
        quint16 deadPort = 0;
        {
            Upstream gone;
            deadPort = gone.Port();
        }
        auto gateway = NewGateway();
        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        client.Send("USER alice#127.0.0.1:" + QByteArray::number(deadPort) + "\r\n");
        QVERIFY2(client.WaitClosed(), "a mail client must not wait forever for an unreachable server");
    }

    // Rows: MaxClients, the total number of connections including the last one, and whether that
    // last one is refused.
    void clientLimit_data()
    {
        QTest::addColumn<int>("maxClients");
        QTest::addColumn<int>("connections");
        QTest::addColumn<bool>("lastRefused");
        QTest::newRow("51st refused while 50 are open") << 50 << 51 << true;
        QTest::newRow("50th still served") << 50 << 50 << false;
        QTest::newRow("0 means no limit") << 0 << 60 << false;
    }
    void clientLimit()
    {
        QFETCH(int, maxClients);
        QFETCH(int, connections);
        QFETCH(bool, lastRefused);
        // Built without NewGateway, so MaxClients is set before Open; message boxes and closed
        // sessions are not recorded here.
        auto gateway = std::make_unique<TMailGateway>();
        gateway->Addr = "127.0.0.1";
        gateway->Port = "0";
        gateway->MaxClients = maxClients;
        QString error;
        QVERIFY2(gateway->Open(error), qPrintable(error));
        std::vector<std::unique_ptr<Client>> clients;
        // All but the last connection read the banner first, so they are counted as clients before
        // the last one arrives.
        for (int i = 0; i < connections - 1; ++i) {
            clients.push_back(std::make_unique<Client>(gateway->ListeningPort()));
            QCOMPARE(clients.back()->ReadLine(), Banner);
        }
        Client last(gateway->ListeningPort());
        if (lastRefused) {
            QCOMPARE(last.ReadLine(), QByteArray("Sorry, too many clients connected\r\n"));
            QVERIFY(last.WaitClosed());
            // Once one leaves, there is room again.
            clients.front()->socket.disconnectFromHost();
            // QTRY polls while running the event loop until the gateway has seen the disconnect.
            // With 51 connections, one refused and one left gives 49 sessions, which makes room
            // under the limit of 50.
            QTRY_COMPARE(gateway->ClientCount(), connections - 2);
            Client again(gateway->ListeningPort());
            QCOMPARE(again.ReadLine(), Banner);
        } else {
            QCOMPARE(last.ReadLine(), Banner);
        }
    }

    void closeReportsEverySessionAndTheListener()
    {
        // Three sessions, each with an upstream. Close reports every session plus the listener, so
        // the count is four.
        Upstream upstream;
        auto gateway = NewGateway();
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::unique_ptr<QTcpSocket>> upstreamEnds;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<Client>(gateway->ListeningPort()));
            QCOMPARE(clients.back()->ReadLine(), Banner);
            clients.back()->Send("USER u#127.0.0.1:" + QByteArray::number(upstream.Port()) + "\r\n");
            upstreamEnds.emplace_back(upstream.WaitConnection());
            QVERIFY(upstreamEnds.back());
        }
        gateway->Close();
        // Checked right after Close without waiting, so the signals are emitted before Close
        // returns.
        QCOMPARE(m_sessionsClosed, 4);
        QVERIFY(!gateway->Active());
        for (auto &client : clients)
            QVERIFY(client->WaitClosed());
        // Once the sessions are freed, their upstream connections end too.
        for (auto &end : upstreamEnds)
            QTRY_COMPARE_WITH_TIMEOUT(end->state(), QAbstractSocket::UnconnectedState, WaitMs);
        // A later Open listens anew.
        QString error;
        // Close leaves the gateway able to listen again, on a new system-chosen port.
        QVERIFY2(gateway->Open(error), qPrintable(error));
        Client next(gateway->ListeningPort());
        QCOMPARE(next.ReadLine(), Banner);
    }

    void destructorReportsSessionsButNotTheListener()
    {
        auto gateway = NewGateway();
        Client a(gateway->ListeningPort());
        Client b(gateway->ListeningPort());
        QCOMPARE(a.ReadLine(), Banner);
        QCOMPARE(b.ReadLine(), Banner);
        // Destroying the gateway reports the two sessions but not the listener, so the count is 2
        // where Close would give 3.
        gateway.reset();
        QCOMPARE(m_sessionsClosed, 2);
        QVERIFY(a.WaitClosed());
    }

    void lineLimit_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<QByteArray>>("expectedLines");
        // With CR LF, longest is exactly LineLimit bytes.
        const QByteArray longest(TMailGateway::LineLimit - 2, 'A');
        // Each row gives the bytes sent and the exact lines handed to OnClientSend. An oversized
        // line is discarded up to its CR LF rather than passed on in pieces.
        QTest::newRow("a 100 KB line is dropped whole, the next line still counts")
            << QByteArray(100 * 1024, 'A') + "\r\nCAPA\r\n"
            << QList<QByteArray>{"CAPA\r\n"};
        QTest::newRow("a line of exactly the limit with its CR LF is kept")
            << longest + "\r\n"
            << QList<QByteArray>{longest + "\r\n"};
        QTest::newRow("one byte over the limit is dropped")
            << QByteArray(TMailGateway::LineLimit + 1, 'A') + "\r\nQUIT\r\n"
            << QList<QByteArray>{"QUIT\r\n"};
        // The CR falls well past the limit while the line is being discarded, yet it still ends
        // that line when the LF follows.
        QTest::newRow("CR LF split across the limit still ends the dropped line")
            << QByteArray(TMailGateway::LineLimit + 10, 'A') + "\r" + "\nNOOP\r\n"
            << QList<QByteArray>{"NOOP\r\n"};
        // Only CR LF ends a line, so a lone LF stays inside the line handed over.
        QTest::newRow("a lone LF is not a line end")
            << QByteArray("CAPA\nQUIT\r\n") << QList<QByteArray>{"CAPA\nQUIT\r\n"};
    }
    void lineLimit()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<QByteArray>, expectedLines);
        auto gateway = NewGateway();
        QList<QByteArray> lines;
        // OnClientSend receives each whole line with its CR LF.
        QObject::connect(gateway.get(), &TMailGateway::OnClientSend,
                         [&lines](TMailGWClient *, QByteArray &data, TClientState) { lines << data; });
        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        // Sent in small pieces, so every split of a line end across reads is exercised.
        for (qsizetype at = 0; at < input.size(); at += 7919)
            client.Send(input.mid(at, 7919));
        // Waits for the expected count, then 100 ms more so an extra line would show up before the
        // exact comparison.
        QTRY_COMPARE_WITH_TIMEOUT(lines.size(), expectedLines.size(), WaitMs);
        QTest::qWait(100);
        QCOMPARE(lines, expectedLines);
    }

    void linesSplitAtEveryByteArriveWhole()
    {
        auto gateway = NewGateway();
        QList<QByteArray> lines;
        QObject::connect(gateway.get(), &TMailGateway::OnClientSend,
                         [&lines](TMailGWClient *, QByteArray &data, TClientState) { lines << data; });
        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        const QByteArray input = "CAPA\r\nSTAT\r\n\r\nQUIT\r\n";
        // One byte per send, flushed, with a 2 ms pause, so bytes tend to arrive in separate
        // reads. The empty line is still handed over as a line of its own.
        for (char c : input) {
            client.Send(QByteArray(1, c));
            client.socket.flush();
            QTest::qWait(2);
        }
        QTRY_COMPARE(lines, (QList<QByteArray>{"CAPA\r\n", "STAT\r\n", "\r\n", "QUIT\r\n"}));
    }

    void openRules()
    {
        TMailGateway gateway;
        QObject::connect(&gateway, &TMailGateway::OnShowMessage,
                         [this](TMailGateway::TMessageKind, const QString &text) { m_messages << text; });
        gateway.Addr = "127.0.0.1";
        gateway.Port = "0";
        // With no delimiter and no DefMailServer, no upstream could ever be chosen.
        gateway.DelimChar = '\0';
        QString error = "stale";
        // Open shows one message box, clears the stale error text and does not listen.
        QVERIFY(!gateway.Open(error));
        QCOMPARE(m_messages,
                 QStringList{"No Delimiter AND no DefMailServer is set, one of booth must set !"});
        QCOMPARE(error, QString());
        QVERIFY(!gateway.Active());

        // With a default server, Open succeeds. A second Open while active also succeeds, keeps
        // the error empty and keeps the port, so it does not listen anew.
        gateway.DefMailServer = "127.0.0.1";
        QVERIFY(gateway.Open(error));
        const quint16 port = gateway.ListeningPort();
        QVERIFY(gateway.Open(error));
        QCOMPARE(error, QString());
        QCOMPARE(gateway.ListeningPort(), port);
    }

    void portInUseShowsTheBoxAndNamesTheCause()
    {
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        TMailGateway gateway;
        QObject::connect(&gateway, &TMailGateway::OnShowMessage,
                         [this](TMailGateway::TMessageKind, const QString &text) { m_messages << text; });
        gateway.Addr = "127.0.0.1";
        gateway.Port = QByteArray::number(other.serverPort());
        QString error;
        // Open fails with one message box, and the error text starts with the error number from
        // listen and a CR LF line.
        QVERIFY(!gateway.Open(error));
        QCOMPARE(m_messages,
                 QStringList{"Another software which surveys incomming emails uses the same port as "
                             "Tarnwick. Please exit it to use Tarnwick."});
        QVERIFY2(error.startsWith("Error 98 in function Listen\r\n"), qPrintable(error));
        // This test program holds the port, and /proc says so.
        QVERIFY2(error.contains(QStringLiteral("\r\nPort %1 is in use by TestMailGateway (process %2, user ")
                                    .arg(other.serverPort())
                                    .arg(QCoreApplication::applicationPid())),
                 qPrintable(error));
        QVERIFY(!gateway.Active());
    }

    void listensOnAHostName()
    {
        TMailGateway gateway;
        // A host name is accepted as the listen address; "localhost" resolves to an address that
        // accepts on 127.0.0.1.
        gateway.Addr = "localhost";
        gateway.Port = "0";
        QString error;
        QVERIFY2(gateway.Open(error), qPrintable(error));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, gateway.ListeningPort());
        QVERIFY(client.waitForConnected(5000));
    }

    void otherListenFailuresNameTheCauseWithoutTheBox_data()
    {
        // Rows: listen address, port, and the expected start of the error text. These failures set
        // the error text but show no message box.
        QTest::addColumn<QByteArray>("addr");
        QTest::addColumn<QByteArray>("port");
        QTest::addColumn<QString>("expectedStart");
        QTest::newRow("address not on this machine")
            << QByteArray("192.0.2.1") << QByteArray("0") << QString("Error 99 in function Listen\r\n");
        QTest::newRow("no address and no known host")
            << QByteArray("no-such-host.invalid") << QByteArray("0")
            << QString("Error 22 in function Listen\r\n\"no-such-host.invalid\"");
        QTest::newRow("unknown port name") << QByteArray("127.0.0.1") << QByteArray("nosuchservice")
                                           << QString("Error 22 in function Listen\r\n\"nosuchservice\"");
    }
    void otherListenFailuresNameTheCauseWithoutTheBox()
    {
        QFETCH(QByteArray, addr);
        QFETCH(QByteArray, port);
        QFETCH(QString, expectedStart);
        // Only the .invalid row would look up a name.
        if (addr.endsWith(".invalid") && !OnlyLoopback())
            QSKIP("a name lookup would leave this machine; run the suite through scripts/loopback-only.sh");
        TMailGateway gateway;
        QObject::connect(&gateway, &TMailGateway::OnShowMessage,
                         [this](TMailGateway::TMessageKind, const QString &text) { m_messages << text; });
        gateway.Addr = addr;
        gateway.Port = port;
        QString error;
        QVERIFY(!gateway.Open(error));
        QVERIFY2(error.startsWith(expectedStart), qPrintable(error));
        QCOMPARE(m_messages, QStringList());
    }

    void gatewayTypePresets()
    {
        TMailGateway gateway;
        QObject::connect(&gateway, &TMailGateway::OnShowMessage,
                         [this](TMailGateway::TMessageKind, const QString &text) { m_messages << text; });
        // SetGatewayType fills in the greeting, the user-identity command, the error reply and the
        // port as a service name.
        gateway.SetGatewayType(gtSmtp);
        QCOMPARE(gateway.SrvHelloCommand, QByteArray("220 SMTP Gateway ready"));
        QCOMPARE(gateway.SrvUserIdent, QByteArray("helo"));
        QCOMPARE(gateway.SrvErrorString, QByteArray("500 command not recognized"));
        QCOMPARE(gateway.Port, QByteArray("smtp"));
        gateway.SetGatewayType(gtPop3);
        QCOMPARE(gateway.SrvHelloCommand, QByteArray("+OK POP3 Gateway ready"));
        QCOMPARE(gateway.Port, QByteArray("pop3"));

        // The presets put a service name in Port, so it is set back to "0" before listening.
        gateway.Addr = "127.0.0.1";
        gateway.Port = "0";
        QString error;
        QVERIFY(gateway.Open(error));
        // While active, choosing the type already set shows nothing. Choosing another type shows
        // one message and leaves the type and its presets as they were.
        gateway.SetGatewayType(gtPop3);
        QCOMPARE(m_messages, QStringList());
        gateway.SetGatewayType(gtSmtp);
        QCOMPARE(m_messages, QStringList{"Component is active, first close with .close."});
        QCOMPARE(gateway.GatewayType(), gtPop3);
        QCOMPARE(gateway.SrvHelloCommand, QByteArray("+OK POP3 Gateway ready"));
    }

    void clientHookFailureEndsOnlyThatSession()
    {
        // The hook throws for one line only, which closes that client's session; the bystander is
        // still answered.
        auto gateway = NewGateway();
        QObject::connect(gateway.get(), &TMailGateway::OnClientSend,
                         [](TMailGWClient *, QByteArray &data, TClientState) {
                             if (data.startsWith("BOOM"))
                                 throw ESocketException("hook failed");
                         });
        Client bystander(gateway->ListeningPort());
        Client client(gateway->ListeningPort());
        QCOMPARE(bystander.ReadLine(), Banner);
        QCOMPARE(client.ReadLine(), Banner);
        client.Send("BOOM\r\n");
        QVERIFY(client.WaitClosed());
        QCOMPARE(m_sessionsClosed, 1);
        bystander.Send("CAPA\r\n");
        QCOMPARE(bystander.ReadLine(), QByteArray("-ERR Invalid Command\r\n"));
    }

    // The relay the screening does, reduced to its bones: replay the user command on the
    // greeting, then pass lines both ways.
    static void BindRelay(TMailGateway &gateway)
    {
        // The server socket's parent is its session, which the cast relies on. In csNotLoggedIn
        // the greeting is swallowed: UserLine is replayed upstream and the session is marked
        // logged in, so the answer to USER is the first thing the client gets after the banner.
        QObject::connect(&gateway, &TMailGateway::OnServerSend,
                         [](TWSocket *server, QByteArray &data, TClientState state) {
                             auto *session = static_cast<TMailGWClient *>(server->parent());
                             if (state == csNotLoggedIn) {
                                 server->Send(session->UserLine);
                                 session->ClientState = csLoggedIn;
                                 return;
                             }
                             session->Send(data);
                         });
        // Client lines go upstream only after login; before that, this hook passes nothing on.
        QObject::connect(&gateway, &TMailGateway::OnClientSend,
                         [](TMailGWClient *client, QByteArray &data, TClientState state) {
                             if (state == csLoggedIn)
                                 client->MailServer->Send(data);
                         });
    }

    void sendToEndedServerEndsTheSession()
    {
        Upstream upstream;
        auto gateway = NewGateway();
        BindRelay(*gateway);
        Client client(gateway->ListeningPort());
        std::unique_ptr<QTcpSocket> server;
        RelayUser(client, upstream, server);
        // Stops here when RelayUser failed, since its checks return only from the helper.
        if (QTest::currentTestFailed())
            return;

        // The mail server hangs up after its last answer: that answer still arrives, then the session ends.
        server->write("-ERR bye\r\n");
        // Disconnecting right after the write still delivers the written line before the socket
        // closes.
        server->disconnectFromHost();
        QCOMPARE(client.ReadLine(), QByteArray("-ERR bye\r\n"));
        QVERIFY(client.WaitClosed());
        QCOMPARE(m_sessionsClosed, 1);
    }

    void serverHookFailureIsSwallowedUnlessTheOwnerSaysClose_data()
    {
        QTest::addColumn<bool>("canClose");
        // Rows: whether the OnBgException handler asks for the upstream socket to be closed.
        QTest::newRow("swallowed, connections stay open") << false;
        QTest::newRow("handler asks to close the upstream socket") << true;
    }
    void serverHookFailureIsSwallowedUnlessTheOwnerSaysClose()
    {
        QFETCH(bool, canClose);
        Upstream upstream;
        auto gateway = NewGateway();
        QStringList reported;
        // Every server hook throws. OnBgException receives the exception with close preset to
        // false, and the handler's answer decides whether the upstream socket is closed.
        QObject::connect(
            gateway.get(), &TMailGateway::OnServerSend,
            [](TWSocket *, QByteArray &, TClientState) { throw std::runtime_error("server hook failed"); });
        QObject::connect(gateway.get(), &TMailGateway::OnBgException,
                         [&](const std::exception &e, bool &close) {
                             QVERIFY(!close);
                             reported << e.what();
                             close = canClose;
                         });
        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        client.Send("USER alice#127.0.0.1:" + QByteArray::number(upstream.Port()) + "\r\n");
        std::unique_ptr<QTcpSocket> server(upstream.WaitConnection());
        QVERIFY(server);
        server->write("+OK hello\r\n");
        // The greeting triggers exactly one throw, reported once.
        QTRY_COMPARE(reported, QStringList{"server hook failed"});
        if (canClose) {
            QTRY_COMPARE_WITH_TIMEOUT(server->state(), QAbstractSocket::UnconnectedState, WaitMs);
        } else {
            // When the failure is swallowed, both sides stay connected 200 ms later.
            QTest::qWait(200);
            QCOMPARE(server->state(), QAbstractSocket::ConnectedState);
            QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
        }
    }

    void plainSessionLoadsNoTls_data()
    {
        // Rows: TLS off, and STLS planned but never requested by any handler.
        QTest::addColumn<int>("tls");
        QTest::newRow("Tls=off") << int(TUpstreamTls::Off);
        QTest::newRow("STLS planned but never started") << int(TUpstreamTls::StartTls);
    }
    void plainSessionLoadsNoTls()
    {
        QFETCH(int, tls);
        Upstream upstream;
        auto gateway = NewGateway();
        gateway->UpstreamTls = TUpstreamTls(tls);
        BindRelay(*gateway);
        Client client(gateway->ListeningPort());
        std::unique_ptr<QTcpSocket> server;
        RelayUser(client, upstream, server);
        if (QTest::currentTestFailed())
            return;
        // A full login is relayed both ways before the process map is checked.
        client.Send("PASS secret\r\n");
        QVERIFY(QTest::qWaitFor([&] { return server->canReadLine(); }, WaitMs));
        QCOMPARE(server->readLine(), QByteArray("PASS secret\r\n"));
        server->write("+OK logged in\r\n");
        QCOMPARE(client.ReadLine(), QByteArray("+OK logged in\r\n"));
        // QTest runs the slots in declaration order, so the test below that calls StartTls has not
        // run yet when this list is taken.
        QCOMPARE(TlsLibrariesLoaded(), QStringList());
    }

    void failedHandOverToTlsIsATlsFailure()
    {
        Upstream upstream;
        auto gateway = NewGateway();
        QStringList reasons;
        // The greeting line triggers StartTls on the upstream socket. Any failure to hand over is
        // reported through OnServerTlsFailed with its reason.
        QObject::connect(gateway.get(), &TMailGateway::OnServerTlsFailed,
                         [&](TWSocket *, const QString &reason) { reasons << reason; });
        QObject::connect(gateway.get(), &TMailGateway::OnServerSend,
                         [](TWSocket *server, QByteArray &data, TClientState) {
                             if (data.startsWith("+OK Begin TLS"))
                                 server->StartTls();
                         });
        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        client.Send("USER alice#127.0.0.1:" + QByteArray::number(upstream.Port()) + "\r\n");
        std::unique_ptr<QTcpSocket> server(upstream.WaitConnection());
        QVERIFY(server);
        // Waits until the single session's upstream socket is connected, so StartTls meets a
        // connected socket.
        QTRY_VERIFY_WITH_TIMEOUT(gateway->ClientCount() == 1 && gateway->Client(0)->MailServer->state() ==
                                                                    QAbstractSocket::ConnectedState,
                                 WaitMs);
        {
            // The TLS socket needs a descriptor of its own for the connection, and gets none.
            const NoMoreDescriptors full;
            // Written while the descriptor limit holds, so the handover runs under it.
            server->write("+OK Begin TLS\r\n");
            // Waited for inside the scope, so the limit is lifted only after the failure is
            // reported.
            QTRY_COMPARE_WITH_TIMEOUT(reasons.size(), 1, WaitMs);
        }
        QVERIFY2(reasons.at(0).contains("handed over to TLS"), qPrintable(reasons.at(0)));
        // Never a hang, never plain text after STLS: the connection ends.
        QTRY_COMPARE_WITH_TIMEOUT(server->state(), QAbstractSocket::UnconnectedState, WaitMs);
        QCOMPARE(gateway->Client(0)->MailServer->state(), QAbstractSocket::UnconnectedState);
        // The closed socket refuses to send rather than passing the line in plain text.
        QVERIFY(!gateway->Client(0)->MailServer->SendIfConnected("USER alice\r\n"));
        // A further 100 ms confirms the failure is reported only once.
        QTest::qWait(100);
        QCOMPARE(reasons.size(), 1);
    }

    void slowClientHoldsBackItsServer()
    {
        Upstream upstream;
        auto gateway = NewGateway();
        BindRelay(*gateway);
        Client client(gateway->ListeningPort());
        // A 64 KB read buffer makes the client socket stop taking data from the kernel once full,
        // so the system buffers fill and back-pressure reaches the gateway.
        client.socket.setReadBufferSize(64 * 1024);
        QCOMPARE(client.ReadLine(), Banner);
        client.Send("USER alice#127.0.0.1:" + QByteArray::number(upstream.Port()) + "\r\n");
        std::unique_ptr<QTcpSocket> server(upstream.WaitConnection());
        QVERIFY(server);
        server->write("+OK hello\r\n");
        // Waits until the replayed user line reaches the server, so the session is logged in and
        // further server data is relayed.
        QVERIFY(QTest::qWaitFor([&] { return server->canReadLine(); }, WaitMs));

        // 32 MB towards a client that reads nothing yet: the gateway must not queue it all.
        const QByteArray block(1024 * 1024, 'x');
        for (int i = 0; i < 32; ++i)
            server->write(block);
        QTest::qWait(500);
        const TMailGWClient *session = gateway->Client(0);
        QVERIFY(session);
        // Pending bytes towards the client stay at most twice MaxPendingToClient, so the gateway
        // stops reading from the server while the client lags.
        QVERIFY2(session->Connection()->bytesToWrite() <= 2 * TMailGateway::MaxPendingToClient,
                 qPrintable(QString::number(session->Connection()->bytesToWrite())));

        // Once the client reads, everything arrives, in order and complete.
        client.socket.setReadBufferSize(0);
        qint64 received = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += client.socket.readAll().size();
                return received == 32 * block.size();
            },
            30000));
    }

    // A large burst from the server goes to the session a turn at a time, so the window can paint
    // in between, and a hang-up right after it still loses nothing.
    void largeServerBurstArrivesInTurns()
    {
        Upstream upstream;
        auto gateway = NewGateway();
        BindRelay(*gateway);
        qint64 largestPiece = 0;
        int pieces = 0;
        int piecesBeforeTimer = -1;
        QObject::connect(gateway.get(), &TMailGateway::OnServerSend,
                         [&](TWSocket *, QByteArray &data, TClientState state) {
                             // The greeting comes while the session is csNotLoggedIn and is
                             // skipped; only relayed data after login counts.
                             if (state != csLoggedIn || data.isEmpty())
                                 return;
                             largestPiece = std::max(largestPiece, qint64(data.size()));
                             // A session as slow as a turn may be: each piece ends the turn.
                             QElapsedTimer busy;
                             busy.start();
                             // Busy-waits past ServerTurnMs, so each call uses up a whole turn.
                             while (busy.elapsed() <= TMailGateway::ServerTurnMs) {
                             }
                             // Posted by the first piece: it must not wait for the last one.
                             if (pieces++ == 0)
                                 QTimer::singleShot(0, [&] { piecesBeforeTimer = pieces; });
                         });
        Client client(gateway->ListeningPort());
        QCOMPARE(client.ReadLine(), Banner);
        client.Send("USER alice#127.0.0.1:" + QByteArray::number(upstream.Port()) + "\r\n");
        std::unique_ptr<QTcpSocket> server(upstream.WaitConnection());
        QVERIFY(server);
        server->write("+OK hello\r\n");
        QVERIFY(QTest::qWaitFor([&] { return server->canReadLine(); }, WaitMs));

        QByteArray burst;
        for (int i = 0; burst.size() < 8 * TMailGateway::ServerPieceBytes; ++i)
            burst += "line " + QByteArray::number(i) + " of a long answer\r\n";
        server->write(burst);
        // Hanging up right after the burst must still let every queued byte reach the client
        // before it is closed.
        server->disconnectFromHost();
        QByteArray received;
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += client.socket.readAll();
                return received.size() >= burst.size();
            },
            WaitMs));
        QCOMPARE(received, burst);
        QVERIFY(client.WaitClosed());
        // No piece exceeds ServerPieceBytes, so the burst's size forces at least eight pieces.
        QVERIFY2(largestPiece <= TMailGateway::ServerPieceBytes, qPrintable(QString::number(largestPiece)));
        QVERIFY(pieces >= 8);
        QVERIFY2(piecesBeforeTimer > 0 && piecesBeforeTimer < pieces,
                 qPrintable(QStringLiteral("%1 of %2").arg(piecesBeforeTimer).arg(pieces)));
    }

    void tokenRule_data()
    {
        // Rows for Bytes::Token with '#': token n is the text between separator n and separator
        // n+1. An index past the last separator gives an empty array.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("n");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("token 0 is everything before the first separator")
            << QByteArray("a#b#c") << 0 << QByteArray("a");
        QTest::newRow("token 1") << QByteArray("a#b#c") << 1 << QByteArray("b");
        QTest::newRow("last token runs to the end") << QByteArray("a#b#c") << 2 << QByteArray("c");
        QTest::newRow("fewer separators than N gives empty") << QByteArray("a#b") << 2 << QByteArray();
        QTest::newRow("no separator: token 0 is the whole text")
            << QByteArray("abc") << 0 << QByteArray("abc");
        QTest::newRow("empty between separators") << QByteArray("a##c") << 1 << QByteArray();
        // Token 1 runs to the end, CR LF included; the row about blanks around the server shows
        // these are trimmed afterwards.
        QTest::newRow("user command rest")
            << QByteArray("alice#pop.example.org:1100\r\n") << 1 << QByteArray("pop.example.org:1100\r\n");
    }
    void tokenRule()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, n);
        QFETCH(QByteArray, expected);
        QCOMPARE(Bytes::Token(text, '#', n), expected);
    }

    void resolvePort_data()
    {
        // Known service names map to their ports, and decimal text is accepted up to 65535.
        // Anything else, including empty text, gives nullopt.
        QTest::addColumn<QByteArray>("port");
        QTest::addColumn<int>("expected"); // -1: not a port
        QTest::newRow("pop3 service") << QByteArray("pop3") << 110;
        QTest::newRow("smtp service") << QByteArray("smtp") << 25;
        QTest::newRow("decimal") << QByteArray("1100") << 1100;
        QTest::newRow("highest port") << QByteArray("65535") << 65535;
        QTest::newRow("too high") << QByteArray("65536") << -1;
        QTest::newRow("unknown name") << QByteArray("nosuchservice") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
        // Only digits are accepted, so a leading sign is refused.
        QTest::newRow("sign is not a digit") << QByteArray("+110") << -1;
    }
    void resolvePort()
    {
        QFETCH(QByteArray, port);
        QFETCH(int, expected);
        const std::optional<quint16> resolved = TMailGateway::ResolvePort(port);
        // nullopt becomes -1, so both outcomes fit the one int column.
        QCOMPARE(resolved ? int(*resolved) : -1, expected);
    }
};

// QTEST_GUILESS_MAIN runs every private slot under a QCoreApplication. The moc include supplies
// the meta-object code for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestMailGateway)
#include "TestMailGateway.moc"
