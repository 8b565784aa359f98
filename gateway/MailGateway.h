#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include "gateway/UpstreamTls.h"

#include <functional>
#include <optional>
#include <stdexcept>

class QTcpServer;
class TMailGateway;

enum TGatewayType
{
    gtPop3 = 0,
    gtSmtp = 1
};
enum TClientState : quint8
{
    csNotLoggedIn = 0,
    csLoggedIn = 1
};

// A socket failure that a hook or the gateway raises; the gateway turns it into a closed session.
class ESocketException : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Upstream connection to the real mail server. Its owner (QObject parent) is the client session.
// Speaks TLS when its plan says so; the certificate is always checked against the server's name.
// Until TLS starts it is a plain QTcpSocket: a QSslSocket loads the TLS library and OpenSSL as soon
// as it exists (about 6 MB), which a plain session never needs. The socket in use may change, so
// its signals reach the gateway through this object's own.
class TWSocket : public QObject
{
    Q_OBJECT
  public:
    explicit TWSocket(QObject *owner);

    TTlsPlan Plan() const { return m_plan; }
    // The server as named in the user command, for what the user is told: "host:port".
    QString ServerText() const;
    // Upgrades the plain connection (after the server's "+OK" to STLS): the same TCP connection
    // goes on under a TLS socket.
    void StartTls();
    // Whether the connection is plain, with TLS started but not yet up, or encrypted.
    bool TlsPending() const { return m_tlsStarted && !isEncrypted(); }

    // Sends on the connection; throws ESocketException once the connection has ended,
    // so a hook that sends to a server that hung up ends the client session.
    void Send(const QByteArray &data);
    // Sends when connected; false when the connection has ended.
    bool SendIfConnected(const QByteArray &data);
    // Writes what is queued now instead of on the event loop's next pass.
    void FlushIfConnected();
    // What was sent and not yet taken by the network, TLS records included.
    qint64 Unsent() const;
    // What was received so far, up to maximum bytes (possibly empty).
    QByteArray ReceiveStr(qint64 maximum);

    // The connection as QAbstractSocket tells it, whichever socket carries it now.
    QAbstractSocket::SocketState state() const { return m_socket->state(); }
    QAbstractSocket::SocketError error() const;
    QString errorString() const;
    qint64 bytesAvailable() const { return m_socket->bytesAvailable(); }
    qint64 bytesToWrite() const { return m_socket->bytesToWrite(); }
    bool isEncrypted() const { return m_tls && m_tls->isEncrypted(); }
    bool isOpen() const { return m_socket->isOpen(); }
    QHostAddress peerAddress() const { return m_socket->peerAddress(); }
    quint16 peerPort() const { return m_socket->peerPort(); }
    void abort() { m_socket->abort(); }

  Q_SIGNALS:
    void connected();
    void readyRead();
    void bytesWritten(qint64 bytes);
    void encryptedBytesWritten(qint64 bytes);
    void encrypted();
    void sslErrors(const QList<QSslError> &errors);
    void errorOccurred(QAbstractSocket::SocketError error);
    void disconnected();

  private:
    friend class TMailGateway;

    // Connects as the plan says; tlsConfiguration is asked for the TLS settings once TLS starts.
    void Connect(const QString &host, quint16 port, TTlsPlan plan,
                 std::function<QSslConfiguration()> tlsConfiguration);
    // A TLS socket set up for this server, not yet connected.
    QSslSocket *NewTlsSocket();
    // Makes socket the one in use and passes its signals on.
    void Use(QAbstractSocket *socket);
    // Ends the plain socket without a word to anyone.
    void DropPlain();
    void HandOverFailed(const QString &reason);

    QAbstractSocket *m_socket;   // the one in use: m_plain, or m_tls once TLS has started
    QTcpSocket *m_plain;         // until TLS starts
    QSslSocket *m_tls = nullptr; // from the start with implicit TLS, else from StartTls on
    std::function<QSslConfiguration()> m_tlsConfiguration;
    QString m_handOverFailure;

    TTlsPlan m_plan = TTlsPlan::Plain;
    QString m_host;
    quint16 m_port = 0;
    bool m_tlsStarted = false;
    bool m_reached = false; // the TCP connection was made: a later failure is TLS's
    bool m_readQueued = false;
    bool m_tlsFailureReported = false;
    QStringList m_certificateErrors;
};

// One accepted mail-client connection.
class TMailGWClient : public QObject
{
    Q_OBJECT
  public:
    TMailGWClient(QTcpSocket *connection, TMailGateway *gateway);
    ~TMailGWClient() override;

    QByteArray UserLine;
    TClientState ClientState = csNotLoggedIn;
    TWSocket *MailServer = nullptr;

    // Sends to the mail client. Errors on the client connection go to OnError, never raise.
    void Send(const QByteArray &data);
    void Close();
    bool IsConnected() const;
    QTcpSocket *Connection() const { return m_connection; }

  private:
    friend class TMailGateway;

    // Feeds received bytes through line mode; returns the complete lines.
    QList<QByteArray> TakeLines(const QByteArray &received);
    void FreeMailServer();

    QTcpSocket *m_connection;
    QByteArray m_lineBuffer;
    bool m_discardingLine = false; // inside an over-long line: drop until its CR LF
    bool m_closeReported = false;
    bool m_flushing = false; // inside the gateway's own flush of this client
};

class TMailGateway : public QObject
{
    Q_OBJECT
  public:
    // How the gateway shows its message boxes; the window binds this, tests record it.
    enum class TMessageKind
    {
        Plain,
        Error
    };

    // Longest client line kept without CR LF; longer lines are dropped whole.
    static constexpr int LineLimit = 65536;
    // While this many bytes wait to reach the mail client, stop reading from its mail server.
    static constexpr qint64 MaxPendingToClient = 1024 * 1024;
    // Server data goes to the session in pieces of at most this many bytes, and once a turn of the
    // event loop has taken this long, the rest waits for the next: a full read buffer of header
    // answers costs the screening tens of milliseconds, and the window must paint in between.
    static constexpr qint64 ServerPieceBytes = 16 * 1024;
    static constexpr int ServerTurnMs = 4;

    explicit TMailGateway(QObject *owner = nullptr);
    ~TMailGateway() override;

    bool Open(QString &ErrorText);
    void Close();
    bool Active() const { return m_active; }

    TGatewayType GatewayType() const { return m_gatewayType; }
    void SetGatewayType(TGatewayType value);

    int ClientCount() const { return m_clients.size(); }
    TMailGWClient *Client(int index) const { return m_clients.value(index); }
    // The port actually listened on (useful when Port is "0").
    quint16 ListeningPort() const;

    // Port of the mail server named in a user command: a decimal number or a TCP service name.
    static std::optional<quint16> ResolvePort(const QByteArray &port);

    int MaxClients = 50;
    QByteArray DefMailServer;
    QByteArray DefMailSrvPort = "pop3";
    QByteArray Port = "pop3";
    QByteArray Addr = "0.0.0.0";
    char DelimChar = '#';
    QByteArray SrvHelloCommand = "+OK POP3 Gateway ready";
    QByteArray SrvUserIdent = "user";
    QByteArray SrvErrorString = "-ERR Invalid Command";
    QByteArray BannerToBusy = "Sorry, too many clients connected";
    // How upstream connections are secured.
    TUpstreamTls UpstreamTls = TUpstreamTls::Auto;
    // CA certificates trusted besides the system's; the system store is read once, here.
    void SetUpstreamCaCertificates(const QList<QSslCertificate> &certificates);
    // The plan for a connection to port under the UpstreamTls setting.
    TTlsPlan PlanFor(quint16 port) const;
    // Servers whose own security comes before UpstreamTls.
    TServerTls ServerTls;
    // The plan for a connection to host and port: the server's own entry, else PlanFor(port).
    TTlsPlan PlanFor(const QString &host, quint16 port) const;

  Q_SIGNALS:
    // The hooks. A line came from the mail client (with its CR LF); a handler may rewrite it while
    // the session is not yet logged in. Raised before the gateway's own handling of the line.
    void OnClientSend(TMailGWClient *Client, QByteArray &Data, TClientState ClientState);
    // Data came from a mail server: whatever had arrived, not split into lines, possibly empty.
    void OnServerSend(TWSocket *Server, QByteArray &Data, TClientState ClientState);
    // TLS is up on an upstream connection (at once for implicit TLS, after StartTls otherwise).
    void OnServerEncrypted(TWSocket *Server);
    // The network took data sent to a mail server; Unsent bytes still wait in the connection.
    void OnServerWritten(TWSocket *Server, qint64 Unsent);
    // The TLS handshake failed or the certificate was refused; Reason says why. Raised once,
    // from the event loop, and the connection is never used in plain text after it.
    void OnServerTlsFailed(TWSocket *Server, const QString &Reason);
    void OnClientConnect(TMailGWClient *Client);
    // A client connection, or the listening socket, was closed.
    void OnSessionClosed(quint16 Error);
    // Which session ended, raised just before its OnSessionClosed (which names no session).
    void OnClientDisconnect(TMailGWClient *Client);
    // A socket error on a client connection; Sender is that connection.
    void OnError(QObject *Sender);
    // An exception escaped a server or accept step; setting CanClose closes that socket.
    void OnBgException(const std::exception &E, bool &CanClose);
    void OnShowMessage(TMailGateway::TMessageKind Kind, const QString &Text);

  private:
    friend class TMailGWClient;

    void AcceptPending();
    void ClientDataAvailable(TMailGWClient *client);
    void ClientLine(TMailGWClient *client, QByteArray data);
    void ConnectUpstream(TMailGWClient *client, const QByteArray &data);
    void Flush(TMailGWClient *client);
    void ServerDataAvailable(TWSocket *server);
    // Reads the server's data on a later turn of the event loop (once, however often asked).
    void QueueServerData(TWSocket *server);
    void ServerError(TMailGWClient *client, TWSocket *server);
    void ClientClosed(TMailGWClient *client, quint16 error);
    // Raises OnBgException; true when the owner says the socket is to close.
    bool BgException(const std::exception &e);
    void ShowMessage(TMessageKind kind, const QString &text);
    bool Listen(QString &errorText);

    QTcpServer *m_server;
    const QSslConfiguration &UpstreamSsl();
    QList<QSslCertificate> m_upstreamCa;
    std::optional<QSslConfiguration> m_upstreamSsl;
    QList<TMailGWClient *> m_clients;
    TGatewayType m_gatewayType = gtPop3;
    bool m_active = false;
    bool m_destroying = false;
};
