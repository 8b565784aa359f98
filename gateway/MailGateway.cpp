#include "gateway/MailGateway.h"

#include "base/Bytes.h"

#include "gateway/HeaderUtils.h"
#include "gateway/PortHolder.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QScopedValueRollback>
#include <QSslConfiguration>
#include <QTcpServer>

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
const QByteArray CrLf = "\r\n";

// Upstream bytes Qt may hold unread before the kernel's flow control slows the mail server down.
constexpr qint64 UpstreamReadBuffer = 256 * 1024;

// Socket error texts as the user sees them: "Error <n> in function <f>", CR LF, a description.
QString SocketErrorText(int error, const char *function, const QString &description)
{
    return QStringLiteral("Error %1 in function %2\r\n%3")
        .arg(error)
        .arg(QLatin1String(function), description);
}

int ErrnoOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::AddressInUseError:
        return EADDRINUSE;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return EADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return EAFNOSUPPORT;
    case QAbstractSocket::SocketResourceError:
        return EMFILE;
    default:
        return EINVAL;
    }
}

// The gateway's own close code: 0 for an orderly close, otherwise a reset.
quint16 CloseCode(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::UnknownSocketError
               ? 0
               : static_cast<quint16>(ECONNRESET);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// TWSocket

TWSocket::TWSocket(QObject *owner) : QObject(owner), m_socket(nullptr), m_plain(new QTcpSocket(this))
{
    m_plain->setReadBufferSize(UpstreamReadBuffer);
    Use(m_plain);
}

QString TWSocket::ServerText() const
{
    return m_host + QLatin1Char(':') + QString::number(m_port);
}

void TWSocket::Connect(const QString &host, quint16 port, TTlsPlan plan,
                       std::function<QSslConfiguration()> tlsConfiguration)
{
    m_host = host;
    m_port = port;
    m_plan = plan;
    m_tlsConfiguration = std::move(tlsConfiguration);
    if (plan != TTlsPlan::Implicit)
        return m_plain->connectToHost(host, port);
    DropPlain();
    m_tlsStarted = true;
    QSslSocket *tls = NewTlsSocket();
    Use(tls);
    tls->connectToHostEncrypted(host, port, host);
}

QSslSocket *TWSocket::NewTlsSocket()
{
    m_tls = new QSslSocket(this);
    m_tls->setSslConfiguration(m_tlsConfiguration());
    // The certificate must name the host the user asked for, never what it resolved to.
    m_tls->setPeerVerifyName(m_host);
    m_tls->setReadBufferSize(UpstreamReadBuffer);
    connect(m_tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        // Never ignored: the handshake fails after this, and the reasons go with the failure.
        for (const QSslError &error : errors)
            m_certificateErrors.append(error.errorString());
    });
    return m_tls;
}

void TWSocket::Use(QAbstractSocket *socket)
{
    m_socket = socket;
    connect(socket, &QAbstractSocket::connected, this, [this] {
        m_reached = true;
        Q_EMIT connected();
    });
    connect(socket, &QAbstractSocket::readyRead, this, &TWSocket::readyRead);
    connect(socket, &QAbstractSocket::bytesWritten, this, &TWSocket::bytesWritten);
    connect(socket, &QAbstractSocket::errorOccurred, this, &TWSocket::errorOccurred);
    connect(socket, &QAbstractSocket::disconnected, this, &TWSocket::disconnected);
    if (socket == m_tls) {
        connect(m_tls, &QSslSocket::encryptedBytesWritten, this, &TWSocket::encryptedBytesWritten);
        connect(m_tls, &QSslSocket::encrypted, this, &TWSocket::encrypted);
        connect(m_tls, &QSslSocket::sslErrors, this, &TWSocket::sslErrors);
    }
}

void TWSocket::DropPlain()
{
    if (!m_plain)
        return;
    // Disconnected first, so its close reaches no one. Closing it closes only its own descriptor:
    // Qt sends no shutdown, so a duplicate keeps the connection.
    m_plain->disconnect(this);
    m_plain->abort();
    // Possibly inside its own signal.
    m_plain->deleteLater();
    m_plain = nullptr;
}

void TWSocket::StartTls()
{
    if (m_tlsStarted || !m_plain || m_plain->state() != QAbstractSocket::ConnectedState)
        return;
    m_tlsStarted = true;
    // Whatever arrived in plain text so far is not the server's to say once TLS is up: it goes with
    // the plain socket, and a TLS socket takes over the connection through its own descriptor.
    const int descriptor = ::fcntl(static_cast<int>(m_plain->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        const int failure = errno;
        return HandOverFailed(QStringLiteral("the connection could not be handed over to TLS (%1)")
                                  .arg(QString::fromLocal8Bit(std::strerror(failure))));
    }
    struct stat before = {};
    ::fstat(descriptor, &before);
    DropPlain();
    QSslSocket *tls = NewTlsSocket();
    if (!tls->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        const QString reason =
            QStringLiteral("the connection could not be handed over to TLS (%1)").arg(tls->errorString());
        // Qt may or may not have kept the descriptor: what it kept, it closes here; the rest is
        // closed below only if it is still the same socket, never a number handed out since.
        tls->disconnect(this);
        tls->abort();
        struct stat after = {};
        if (::fstat(descriptor, &after) == 0 && after.st_dev == before.st_dev &&
            after.st_ino == before.st_ino)
            ::close(descriptor);
        return HandOverFailed(reason);
    }
    Use(tls);
    tls->startClientEncryption();
}

void TWSocket::HandOverFailed(const QString &reason)
{
    m_handOverFailure = reason;
    DropPlain();
    if (m_tls) {
        m_tls->disconnect(this);
        m_tls->abort();
        m_tls->deleteLater();
        m_tls = nullptr;
    }
    // An unconnected stand-in, so the state and the reads stay answerable.
    Use(new QTcpSocket(this));
    Q_EMIT errorOccurred(QAbstractSocket::SslInternalError);
}

QAbstractSocket::SocketError TWSocket::error() const
{
    return m_handOverFailure.isEmpty() ? m_socket->error() : QAbstractSocket::SslInternalError;
}

QString TWSocket::errorString() const
{
    return m_handOverFailure.isEmpty() ? m_socket->errorString() : m_handOverFailure;
}

qint64 TWSocket::Unsent() const
{
    return m_socket->bytesToWrite() + (m_tls ? m_tls->encryptedBytesToWrite() : 0);
}

void TWSocket::Send(const QByteArray &data)
{
    if (state() != QAbstractSocket::ConnectedState)
        throw ESocketException(
            SocketErrorText(ENOTCONN, "Send", QStringLiteral("Transport endpoint is not connected"))
                .toStdString());
    if (m_socket->write(data) != data.size())
        throw ESocketException(SocketErrorText(EIO, "Send", errorString()).toStdString());
}

bool TWSocket::SendIfConnected(const QByteArray &data)
{
    return state() == QAbstractSocket::ConnectedState && m_socket->write(data) == data.size();
}

void TWSocket::FlushIfConnected()
{
    if (state() == QAbstractSocket::ConnectedState)
        m_socket->flush();
}

QByteArray TWSocket::ReceiveStr(qint64 maximum)
{
    return isOpen() ? m_socket->read(maximum) : QByteArray();
}

// ---------------------------------------------------------------------------------------------
// TMailGWClient

TMailGWClient::TMailGWClient(QTcpSocket *connection, TMailGateway *gateway)
    : QObject(gateway), m_connection(connection)
{
    connection->setParent(this);
}

TMailGWClient::~TMailGWClient()
{
    // The upstream connection goes first, as it belongs to this session.
    m_connection->disconnect();
    FreeMailServer();
}

void TMailGWClient::FreeMailServer()
{
    // Its last signals must not reach a gateway that may itself be going away.
    if (MailServer)
        MailServer->disconnect();
    delete MailServer;
    MailServer = nullptr;
}

void TMailGWClient::Send(const QByteArray &data)
{
    if (m_connection->state() == QAbstractSocket::ConnectedState)
        m_connection->write(data);
}

void TMailGWClient::Close()
{
    // Graceful: what was sent last (an answer, the busy banner) still reaches the client.
    m_connection->disconnectFromHost();
}

bool TMailGWClient::IsConnected() const
{
    return m_connection->state() == QAbstractSocket::ConnectedState;
}

QList<QByteArray> TMailGWClient::TakeLines(const QByteArray &received)
{
    // A line, CR LF included, must fit in LineLimit bytes; a longer one is dropped whole.
    constexpr qsizetype longestContent = TMailGateway::LineLimit - 2;
    QList<QByteArray> lines;
    m_lineBuffer += received;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = m_lineBuffer.indexOf(CrLf, start);
        if (end < 0)
            break;
        if (!m_discardingLine && end - start <= longestContent)
            lines.append(m_lineBuffer.mid(start, end + 2 - start));
        m_discardingLine = false;
        start = end + 2;
    }
    m_lineBuffer.remove(0, start);
    const bool pendingCr = m_lineBuffer.endsWith('\r');
    if (m_discardingLine || m_lineBuffer.size() - (pendingCr ? 1 : 0) > longestContent) {
        // Keep only a trailing CR, which may begin the line end, so memory stays bounded.
        m_discardingLine = true;
        m_lineBuffer = pendingCr ? QByteArray("\r") : QByteArray();
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------
// TMailGateway

TMailGateway::TMailGateway(QObject *owner) : QObject(owner), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &TMailGateway::AcceptPending);
}

TMailGateway::~TMailGateway()
{
    m_destroying = true;
    Close();
}

quint16 TMailGateway::ListeningPort() const
{
    return m_server->serverPort();
}

void TMailGateway::ShowMessage(TMessageKind kind, const QString &text)
{
    Q_EMIT OnShowMessage(kind, text);
}

void TMailGateway::SetGatewayType(TGatewayType value)
{
    if (value == m_gatewayType)
        return;
    if (m_active) {
        ShowMessage(TMessageKind::Error, QStringLiteral("Component is active, first close with .close."));
        return;
    }
    m_gatewayType = value;
    if (value == gtSmtp) {
        SrvHelloCommand = "220 SMTP Gateway ready";
        SrvUserIdent = "helo";
        SrvErrorString = "500 command not recognized";
        Port = "smtp";
    } else {
        SrvHelloCommand = "+OK POP3 Gateway ready";
        SrvUserIdent = "user";
        SrvErrorString = "-ERR Invalid Command";
        Port = "pop3";
    }
}

bool TMailGateway::Open(QString &ErrorText)
{
    ErrorText.clear();
    if (DelimChar == '\0' && DefMailServer.isEmpty()) {
        ShowMessage(TMessageKind::Error,
                    QStringLiteral("No Delimiter AND no DefMailServer is set, one of booth must set !"));
        return false;
    }
    if (m_active)
        return true;
    if (!Listen(ErrorText))
        return false;
    m_active = true;
    return true;
}

bool TMailGateway::Listen(QString &errorText)
{
    const QString name = QString::fromLatin1(HeaderUtils::Trim(Addr));
    QHostAddress address(name);
    if (address.isNull()) {
        // A host name is looked up once, here at start-up, before anything is served.
        const QList<QHostAddress> found = QHostInfo::fromName(name).addresses();
        if (!found.isEmpty())
            address = found.first();
    }
    if (address.isNull()) {
        errorText = SocketErrorText(
            EINVAL, "Listen",
            QStringLiteral("\"%1\" is neither an IP address nor a known host name to listen on.")
                .arg(QString::fromLatin1(Addr)));
        return false;
    }
    const std::optional<quint16> port = ResolvePort(Port);
    if (!port) {
        errorText =
            SocketErrorText(EINVAL, "Listen",
                            QStringLiteral("\"%1\" is neither a port number nor a known TCP service name.")
                                .arg(QString::fromLatin1(Port)));
        return false;
    }
    m_server->setMaxPendingConnections(MaxClients > 0 ? MaxClients + 5 : 100);
    if (m_server->listen(address, *port))
        return true;
    if (m_server->serverError() == QAbstractSocket::AddressInUseError) {
        ShowMessage(TMessageKind::Plain,
                    QStringLiteral("Another software which surveys incomming emails uses the same port as "
                                   "Tarnwick. Please exit it to use Tarnwick."));
        // The other program may have just quit; one more try before giving up.
        if (m_server->listen(address, *port))
            return true;
    }
    errorText = SocketErrorText(ErrnoOf(m_server->serverError()), "Listen", m_server->errorString());
    if (m_server->serverError() == QAbstractSocket::AddressInUseError)
        if (const std::optional<TPortHolder> holder = PortHolder::Find(*port))
            errorText += QStringLiteral("\r\n") + holder->Describe(*port);
    return false;
}

void TMailGateway::Close()
{
    const QList<TMailGWClient *> clients = m_clients;
    for (TMailGWClient *client : clients) {
        client->m_connection->abort();
        ClientClosed(client, 0);
    }
    if (!m_destroying && m_server->isListening()) {
        m_server->close();
        try {
            Q_EMIT OnSessionClosed(0);
        } catch (...) {
            // The close goes on whatever the owner's handler does.
        }
    }
    m_server->close();
    m_active = false;
}

void TMailGateway::AcceptPending()
{
    while (m_server->hasPendingConnections()) {
        QTcpSocket *connection = m_server->nextPendingConnection();
        auto *client = new TMailGWClient(connection, this);
        m_clients.append(client);
        // The last small piece of each answer must not wait for the client's delayed ACK.
        connection->setSocketOption(QAbstractSocket::LowDelayOption, 1);

        connect(connection, &QTcpSocket::readyRead, client, [this, client] { ClientDataAvailable(client); });
        connect(connection, &QTcpSocket::disconnected, client,
                [this, client] { ClientClosed(client, CloseCode(client->m_connection->error())); });
        connect(connection, &QTcpSocket::errorOccurred, client,
                [this, client](QAbstractSocket::SocketError e) {
                    if (e != QAbstractSocket::RemoteHostClosedError)
                        Q_EMIT OnError(client);
                });
        connect(connection, &QTcpSocket::bytesWritten, client, [this, client] {
            // The client caught up: resume reading from its mail server.
            if (!client->m_flushing && client->MailServer &&
                client->m_connection->bytesToWrite() <= MaxPendingToClient / 2 &&
                client->MailServer->bytesAvailable() > 0)
                ServerDataAvailable(client->MailServer);
        });

        try {
            Q_EMIT OnClientConnect(client);
        } catch (const std::exception &e) {
            if (BgException(e))
                connection->abort();
        }
        if (!client->IsConnected())
            continue;
        if (MaxClients > 0 && m_clients.size() > MaxClients) {
            client->Send(BannerToBusy + CrLf);
            client->Close();
        } else if (!SrvHelloCommand.isEmpty()) {
            client->Send(SrvHelloCommand + CrLf);
        }
    }
}

void TMailGateway::ClientDataAvailable(TMailGWClient *client)
{
    const QList<QByteArray> lines = client->TakeLines(client->m_connection->readAll());
    for (const QByteArray &line : lines) {
        if (client->m_closeReported || !client->IsConnected())
            return;
        try {
            ClientLine(client, line);
        } catch (...) {
            // A hook that fails on a client line ends that session at once.
            client->m_connection->abort();
            ClientClosed(client, static_cast<quint16>(ECONNABORTED));
            return;
        }
    }
    if (!client->m_closeReported)
        Flush(client);
}

void TMailGateway::Flush(TMailGWClient *client)
{
    // What a line or an answer made either side wait for goes out now rather than on the
    // loop's next pass; every command and answer of the pass still goes out together.
    if (client->MailServer)
        client->MailServer->FlushIfConnected();
    // Everything the server had was just read, so the flush's own progress signal need not
    // resume reading (and must not re-enter the reading).
    if (client->m_connection->state() == QAbstractSocket::ConnectedState) {
        const QScopedValueRollback<bool> flushing(client->m_flushing, true);
        client->m_connection->flush();
    }
}

void TMailGateway::ClientLine(TMailGWClient *client, QByteArray data)
{
    Q_EMIT OnClientSend(client, data, client->ClientState);
    if (client->ClientState != csNotLoggedIn || !client->IsConnected())
        return;
    if (data.toLower().left(4) != SrvUserIdent) {
        client->Send(SrvErrorString + CrLf);
        return;
    }
    ConnectUpstream(client, data);
}

void TMailGateway::ConnectUpstream(TMailGWClient *client, const QByteArray &data)
{
    const QByteArray rest = data.mid(5);
    const QByteArray host =
        DelimChar == '\0' ? QByteArray() : HeaderUtils::Trim(Bytes::Token(rest, DelimChar, 1));
    QByteArray address;
    QByteArray port = DefMailSrvPort;
    if (!host.isEmpty()) {
        const qsizetype colon = host.indexOf(':');
        if (colon >= 2) {
            address = Bytes::Token(host, ':', 0);
            port = Bytes::Token(host, ':', 1);
        } else {
            address = host;
        }
        client->UserLine = HeaderUtils::Trim(Bytes::Token(data, DelimChar, 0)) + CrLf;
    } else {
        address = DefMailServer;
        client->UserLine = data;
    }

    // A second user command before login replaces the first upstream connection.
    client->FreeMailServer();
    auto *server = new TWSocket(client);
    client->MailServer = server;
    // A TLS socket signals every record it decrypts; reading once after all of them hands the
    // session larger pieces and the client fewer, larger writes.
    connect(server, &TWSocket::readyRead, this, [this, server] {
        // A plain socket signals once per read already, and an answer read at once saves a
        // pass of the loop on every round trip.
        if (!server->isEncrypted())
            return ServerDataAvailable(server);
        QueueServerData(server);
    });
    connect(server, &TWSocket::errorOccurred, client,
            [this, client, server](QAbstractSocket::SocketError) { ServerError(client, server); });
    connect(server, &TWSocket::encrypted, this, [this, server] { Q_EMIT OnServerEncrypted(server); });
    connect(server, &TWSocket::bytesWritten, this,
            [this, server] { Q_EMIT OnServerWritten(server, server->Unsent()); });
    connect(server, &TWSocket::encryptedBytesWritten, this,
            [this, server] { Q_EMIT OnServerWritten(server, server->Unsent()); });
    connect(server, &TWSocket::disconnected, client, [this, server] { ServerDataAvailable(server); });

    address = HeaderUtils::Trim(address);
    const std::optional<quint16> portNumber = ResolvePort(HeaderUtils::Trim(port));
    if (address.isEmpty() || !portNumber || *portNumber == 0) {
        client->Close();
        return;
    }
    const QString hostName = QString::fromLatin1(address);
    // The TLS settings are made when TLS starts: a user on plain servers never loads the TLS
    // library or the system's CA store.
    server->Connect(hostName, *portNumber, PlanFor(hostName, *portNumber), [this] { return UpstreamSsl(); });
}

void TMailGateway::SetUpstreamCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_upstreamCa = certificates;
    m_upstreamSsl.reset();
}

const QSslConfiguration &TMailGateway::UpstreamSsl()
{
    // Made on the first TLS connection: the TLS library and the system's CA store are loaded
    // only by a user who needs them.
    if (!m_upstreamSsl) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Setting CAs turns off the system store's on-demand loading, so it is named as well.
        if (!m_upstreamCa.isEmpty())
            configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + m_upstreamCa);
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_upstreamSsl = configuration;
    }
    return *m_upstreamSsl;
}

TTlsPlan TMailGateway::PlanFor(const QString &host, quint16 port) const
{
    const auto own = ServerTls.constFind(ServerTlsKey(host, port));
    if (own != ServerTls.cend() && *own == TUpstreamTls::Implicit)
        return TTlsPlan::Implicit;
    if (own != ServerTls.cend() && *own == TUpstreamTls::StartTls)
        return TTlsPlan::StartTls;
    return PlanFor(port);
}

TTlsPlan TMailGateway::PlanFor(quint16 port) const
{
    switch (UpstreamTls) {
    case TUpstreamTls::StartTls:
        return TTlsPlan::StartTls;
    case TUpstreamTls::Off:
        return TTlsPlan::Plain;
    case TUpstreamTls::Implicit:
        return TTlsPlan::Implicit;
    case TUpstreamTls::Auto:
        break;
    }
    // Port 995 is POP3 over TLS (RFC 8314).
    return port == 995 ? TTlsPlan::Implicit : TTlsPlan::StartTls;
}

void TMailGateway::ServerError(TMailGWClient *client, TWSocket *server)
{
    if (server->TlsPending() && server->m_reached && !server->m_tlsFailureReported) {
        // Reported from the event loop: the session's answer ends this socket, which must not
        // happen inside the socket's own handshake step.
        server->m_tlsFailureReported = true;
        QString reason;
        if (!server->m_certificateErrors.isEmpty())
            reason = QStringLiteral("its certificate was refused (%1)")
                         .arg(server->m_certificateErrors.join(QStringLiteral("; ")));
        else if (server->error() == QAbstractSocket::RemoteHostClosedError)
            reason = QStringLiteral("the server closed the connection during the TLS handshake");
        else
            reason = server->errorString();
        const QPointer<TWSocket> guard(server);
        QMetaObject::invokeMethod(
            this,
            [this, guard, reason] {
                if (guard)
                    Q_EMIT OnServerTlsFailed(guard, reason);
            },
            Qt::QueuedConnection);
        return;
    }
    // A server that cannot be reached would leave the mail client waiting for an answer
    // to its user command; end the session so the client reports the failure.
    if (server->state() != QAbstractSocket::ConnectedState && client->ClientState == csNotLoggedIn)
        client->Close();
}

void TMailGateway::ServerDataAvailable(TWSocket *server)
{
    auto *client = qobject_cast<TMailGWClient *>(server->parent());
    if (!client || client->m_closeReported)
        return;
    // Backpressure: a slow mail client holds its mail server back instead of filling memory.
    if (client->m_connection->bytesToWrite() > MaxPendingToClient)
        return;
    QElapsedTimer turn;
    turn.start();
    bool more = true;
    while (more) {
        QByteArray data = server->ReceiveStr(ServerPieceBytes);
        try {
            if (!data.isEmpty() || server->state() == QAbstractSocket::ConnectedState)
                Q_EMIT OnServerSend(server, data, client->ClientState);
        } catch (const std::exception &e) {
            if (BgException(e))
                server->abort();
        } catch (...) {
            if (BgException(std::runtime_error("Unknown exception")))
                server->abort();
        }
        more = server->bytesAvailable() > 0 && !client->m_closeReported && turn.elapsed() < ServerTurnMs &&
               client->m_connection->bytesToWrite() <= MaxPendingToClient;
    }
    Flush(client);
    // The rest on a later turn, after what else is waiting (painting, the client, timers).
    if (server->bytesAvailable() > 0 && !client->m_closeReported)
        return QueueServerData(server);
    // Once the mail server has hung up and everything it sent has been handed on, the session
    // cannot go on: close the client after what is still queued for it.
    if (server->state() == QAbstractSocket::UnconnectedState && server->bytesAvailable() == 0 &&
        client->ClientState == csLoggedIn && !client->m_closeReported)
        client->Close();
}

void TMailGateway::QueueServerData(TWSocket *server)
{
    if (server->m_readQueued)
        return;
    server->m_readQueued = true;
    QMetaObject::invokeMethod(
        server,
        [this, server] {
            server->m_readQueued = false;
            ServerDataAvailable(server);
        },
        Qt::QueuedConnection);
}

bool TMailGateway::BgException(const std::exception &e)
{
    bool canClose = false;
    try {
        Q_EMIT OnBgException(e, canClose);
    } catch (...) {
        canClose = false;
    }
    return canClose;
}

void TMailGateway::ClientClosed(TMailGWClient *client, quint16 error)
{
    if (client->m_closeReported)
        return;
    client->m_closeReported = true;
    m_clients.removeOne(client);
    try {
        Q_EMIT OnClientDisconnect(client);
    } catch (...) {
        // As below: the session is over in any case.
    }
    try {
        Q_EMIT OnSessionClosed(error);
    } catch (...) {
        // The session is over whatever the owner's handler does.
    }
    // Freed later, so hooks that still hold the session may use it while they run.
    client->deleteLater();
}

std::optional<quint16> TMailGateway::ResolvePort(const QByteArray &port)
{
    if (port.isEmpty())
        return std::nullopt;
    bool ok = false;
    const uint number = port.toUInt(&ok, 10);
    if (ok && std::all_of(port.cbegin(), port.cend(), [](char c) { return c >= '0' && c <= '9'; }))
        return number <= 0xFFFF ? std::optional<quint16>(static_cast<quint16>(number)) : std::nullopt;
    // The services table is a local file, so this lookup does not wait on the network.
    const servent *service = getservbyname(port.constData(), "tcp");
    if (!service)
        return std::nullopt;
    return static_cast<quint16>(ntohs(static_cast<uint16_t>(service->s_port)));
}
