#include "BenchServers.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace {
constexpr int StartTimeoutMs = 15000;
constexpr int StopTimeoutMs = 5000;
constexpr int PollMs = 50;
constexpr char NginxMailModule[] = "/usr/lib/nginx/modules/ngx_mail_module.so";
// An auth_http request ends with its blank line; nothing larger is expected from nginx.
constexpr qsizetype MaxAuthRequest = 64 * 1024;

void Stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(StopTimeoutMs)) {
        process.kill();
        process.waitForFinished(StopTimeoutMs);
    }
}

QString PerditionProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("perdition.pop3"), {"/usr/sbin", "/usr/bin"});
}

// True once the process accepts connections on port; false when it ended or never did.
bool WaitUntilAccepting(const QProcess &process, quint16 port)
{
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(PollMs))
            return true;
        QThread::msleep(PollMs);
    }
    return false;
}

// Reads the process's output until a whole first line arrived.
QByteArray FirstLine(QProcess &process)
{
    QByteArray output;
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!output.contains('\n') && !deadline.hasExpired()) {
        if (!process.waitForReadyRead(int(deadline.remainingTime())))
            break;
        output += process.readAllStandardOutput();
    }
    return output.contains('\n') ? output.left(output.indexOf('\n')).trimmed() : QByteArray();
}
} // namespace

quint16 FreeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

XvfbDisplay::~XvfbDisplay()
{
    Stop(m_process);
}

bool XvfbDisplay::start(QString *error)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        *error = QStringLiteral("Xvfb is not installed");
        return false;
    }
    // Xvfb picks a free display itself and writes its number to the descriptor given.
    m_process.start(xvfb,
                    {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
    if (!m_process.waitForStarted(StartTimeoutMs)) {
        *error = QStringLiteral("Xvfb did not start: ") + m_process.errorString();
        return false;
    }
    const QByteArray number = FirstLine(m_process);
    if (number.isEmpty()) {
        *error = QStringLiteral("Xvfb named no display: ") +
                 QString::fromLocal8Bit(m_process.readAllStandardError());
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
    return true;
}

AccessibilityBus::~AccessibilityBus()
{
    Stop(m_daemon);
}

bool AccessibilityBus::start(QString *error)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    const QString send = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (daemon.isEmpty() || send.isEmpty()) {
        *error = QStringLiteral("dbus-daemon or dbus-send is not installed");
        return false;
    }
    m_daemon.start(daemon, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    if (!m_daemon.waitForStarted(StartTimeoutMs)) {
        *error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        return false;
    }
    m_address = FirstLine(m_daemon);
    if (m_address.isEmpty()) {
        *error = QStringLiteral("dbus-daemon named no address");
        return false;
    }
    // Asking the accessibility bus for its address starts it (at-spi2-core), as a desktop session does.
    QProcess ask;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_address));
    ask.setProcessEnvironment(environment);
    ask.start(send, {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                     "org.a11y.Bus.GetAddress"});
    if (!ask.waitForFinished(StartTimeoutMs) || ask.exitCode() != 0) {
        *error = QStringLiteral("the accessibility bus did not start: ") +
                 QString::fromLocal8Bit(ask.readAllStandardError());
        return false;
    }
    return true;
}

NginxMailProxy::NginxMailProxy(QObject *parent) : QObject(parent)
{
    connect(&m_auth, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_auth.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answerAuth(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

NginxMailProxy::~NginxMailProxy()
{
    Stop(m_nginx);
}

bool NginxMailProxy::isAvailable(QString *why)
{
    if (QStandardPaths::findExecutable(QStringLiteral("nginx")).isEmpty() &&
        !QFile::exists(QStringLiteral("/usr/sbin/nginx"))) {
        *why = QStringLiteral("nginx is not installed (nginx-light)");
        return false;
    }
    if (!QFile::exists(QLatin1String(NginxMailModule))) {
        *why = QStringLiteral("nginx's mail module is not installed (libnginx-mod-mail)");
        return false;
    }
    return true;
}

void NginxMailProxy::answerAuth(QTcpSocket *socket)
{
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    if (request.size() > MaxAuthRequest) {
        socket->abort();
        return;
    }
    socket->setProperty("request", request);
    if (!request.contains("\r\n\r\n"))
        return;
    ++m_authRequests;
    // Every login goes to the one upstream server; the server itself checks the password.
    socket->write("HTTP/1.0 200 OK\r\nAuth-Status: OK\r\nAuth-Server: 127.0.0.1\r\nAuth-Port: " +
                  QByteArray::number(m_upstreamPort) + "\r\n\r\n");
    socket->disconnectFromHost();
}

bool NginxMailProxy::start(quint16 upstreamPort, QString *error)
{
    m_upstreamPort = upstreamPort;
    if (!m_dir.isValid() || !m_auth.listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("no folder or port for nginx's auth responder");
        return false;
    }
    m_port = FreeLoopbackPort();
    const QByteArray root = QFile::encodeName(m_dir.path());
    const QByteArray config =
        "daemon off;\nworker_processes 1;\npid " + root + "/nginx.pid;\nerror_log " + root +
        "/error.log warn;\nload_module " + NginxMailModule +
        ";\nevents {\n  worker_connections 64;\n}\nmail {\n  server {\n    listen 127.0.0.1:" +
        QByteArray::number(m_port) + ";\n    protocol pop3;\n    proxy on;\n    proxy_buffer " + ProxyBuffer +
        ";\n    auth_http 127.0.0.1:" + QByteArray::number(m_auth.serverPort()) + "/auth;\n  }\n}\n";
    QFile file(m_dir.filePath(QStringLiteral("nginx.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
        *error = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    file.close();
    QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (nginx.isEmpty())
        nginx = QStringLiteral("/usr/sbin/nginx");
    m_nginx.setProcessChannelMode(QProcess::MergedChannels);
    m_nginx.start(nginx, {"-p", m_dir.path(), "-c", file.fileName(), "-e",
                          m_dir.filePath(QStringLiteral("error.log"))});
    if (!m_nginx.waitForStarted(StartTimeoutMs) || !waitUntilAccepting()) {
        *error = QStringLiteral("nginx did not start: ") + log();
        return false;
    }
    return true;
}

bool NginxMailProxy::waitUntilAccepting() const
{
    return WaitUntilAccepting(m_nginx, m_port);
}

QString NginxMailProxy::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("error.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

PerditionProxy::~PerditionProxy()
{
    Stop(m_perdition);
}

bool PerditionProxy::isAvailable(QString *why)
{
    if (PerditionProgram().isEmpty()) {
        *why = QStringLiteral("perdition is not installed");
        return false;
    }
    return true;
}

bool PerditionProxy::start(const QString &upstreamHost, quint16 upstreamPort, const QString &caFile,
                           QString *error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no folder for perdition");
        return false;
    }
    m_port = FreeLoopbackPort();
    // An empty configuration file and no user map: every login goes to the one upstream server.
    const QString config = m_dir.filePath(QStringLiteral("perdition.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write perdition.conf");
        return false;
    }
    file.close();
    m_perdition.setProcessChannelMode(QProcess::MergedChannels);
    m_perdition.start(PerditionProgram(), {"--no_daemon",
                                           "--config_file",
                                           config,
                                           "--protocol",
                                           "POP3",
                                           "--bind_address",
                                           "127.0.0.1",
                                           "--listen_port",
                                           QString::number(m_port),
                                           "--outgoing_server",
                                           upstreamHost,
                                           "--outgoing_port",
                                           QString::number(upstreamPort),
                                           "--map_library",
                                           "",
                                           "--pid_file",
                                           "",
                                           "--ssl_mode",
                                           "ssl_outgoing",
                                           "--ssl_ca_file",
                                           caFile,
                                           "--no_lookup"});
    if (!m_perdition.waitForStarted(StartTimeoutMs) || !WaitUntilAccepting(m_perdition, m_port)) {
        *error = QStringLiteral("perdition did not start: ") + QString::fromLocal8Bit(m_perdition.readAll());
        return false;
    }
    return true;
}

// --- DelayRelay ---------------------------------------------------------------------------------

namespace {
// One direction of a relayed connection: what arrives leaves the given time later.
class TDelayedPipe : public QObject
{
  public:
    using TFilter = std::function<QByteArray(QByteArray)>;

    TDelayedPipe(QTcpSocket *from, QTcpSocket *to, int delayMs, QObject *parent, TFilter filter = {})
        : QObject(parent), m_from(from), m_to(to), m_delayMs(delayMs), m_filter(std::move(filter))
    {
        m_clock.start();
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &TDelayedPipe::pass);
        connect(from, &QTcpSocket::readyRead, this, [this] {
            QByteArray bytes = m_from->readAll();
            if (m_filter)
                bytes = m_filter(std::move(bytes));
            m_queue.emplace_back(m_clock.elapsed() + m_delayMs, std::move(bytes));
            if (!m_timer.isActive())
                schedule();
        });
        // The end of the connection travels as late as its last bytes.
        connect(from, &QTcpSocket::disconnected, this, [this] {
            QTimer::singleShot(m_delayMs + 1, Qt::PreciseTimer, this, [this] {
                pass();
                m_to->disconnectFromHost();
            });
        });
    }

  private:
    void pass()
    {
        const qint64 now = m_clock.elapsed();
        while (!m_queue.empty() && m_queue.front().first <= now) {
            m_to->write(m_queue.front().second);
            m_queue.pop_front();
        }
        schedule();
    }
    void schedule()
    {
        if (!m_queue.empty())
            m_timer.start(int(std::max<qint64>(0, m_queue.front().first - m_clock.elapsed())));
    }

    QTcpSocket *m_from;
    QTcpSocket *m_to;
    int m_delayMs;
    TFilter m_filter;
    QElapsedTimer m_clock;
    QTimer m_timer;
    std::deque<std::pair<qint64, QByteArray>> m_queue;
};
} // namespace

DelayRelay::DelayRelay(quint16 upstreamPort, int delayMs) : m_upstreamPort(upstreamPort), m_delayMs(delayMs)
{
    connect(&m_listener, &QTcpServer::newConnection, this, &DelayRelay::accept);
}

DelayRelay::~DelayRelay() = default;

bool DelayRelay::start(QString *error)
{
    if (m_listener.listen(QHostAddress::LocalHost))
        return true;
    *error = QStringLiteral("the delaying relay cannot listen: ") + m_listener.errorString();
    return false;
}

void DelayRelay::accept()
{
    while (QTcpSocket *client = m_listener.nextPendingConnection()) {
        // The pair lives as long as the client's side; what the client sends first waits in the
        // upstream socket until it has connected.
        auto *server = new QTcpSocket(client);
        // No waiting for acknowledgements on small writes: the delay is the only one.
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(server, &QTcpSocket::connected, server,
                [server] { server->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        // Commands are counted across reads: a line may arrive in pieces.
        auto tail = std::make_shared<QByteArray>("\n");
        new TDelayedPipe(client, server, m_delayMs, client, [this, tail](QByteArray bytes) {
            const QByteArray seen = *tail + bytes;
            m_listCommands += int(seen.count("\nLIST "));
            *tail = seen.right(5);
            return bytes;
        });
        TDelayedPipe::TFilter hide;
        if (m_hidePipelining)
            hide = [](QByteArray bytes) { return bytes.replace("\r\nPIPELINING\r\n", "\r\n"); };
        new TDelayedPipe(server, client, m_delayMs, client, hide);
        connect(client, &QTcpSocket::disconnected, client,
                [this, client] { QTimer::singleShot(2 * m_delayMs + 100, client, &QObject::deleteLater); });
        server->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
    }
}
