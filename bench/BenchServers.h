#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

// The helper servers the mail-check benchmark starts for itself, each stopped with its owner.

// A private X server (Xvfb) on the first free display, so the window is a real X11 window.
class XvfbDisplay
{
  public:
    ~XvfbDisplay();
    bool start(QString *error);
    // ":N"
    QString display() const { return m_display; }

  private:
    QProcess m_process;
    QString m_display;
};

// A private D-Bus session bus with the accessibility bus started on it, as a desktop with a
// screen reader has: Qt's accessibility bridge connects only where that bus is running.
class AccessibilityBus
{
  public:
    ~AccessibilityBus();
    bool start(QString *error);
    QByteArray address() const { return m_address; }

  private:
    QProcess m_daemon;
    QByteArray m_address;
};

// nginx's POP3 proxy on a free loopback port, relaying to one upstream server, with the small
// auth_http responder nginx asks where to connect. nginx runs from its own prefix in a
// temporary folder; the responder answers on this thread's event loop.
class NginxMailProxy : public QObject
{
    Q_OBJECT
  public:
    // What the issue measured against: the proxy's buffer between client and server.
    static constexpr char ProxyBuffer[] = "256k";

    explicit NginxMailProxy(QObject *parent = nullptr);
    ~NginxMailProxy() override;
    static bool isAvailable(QString *why);
    bool start(quint16 upstreamPort, QString *error);
    quint16 port() const { return m_port; }
    int authRequests() const { return m_authRequests; }
    QString log() const;

  private:
    void answerAuth(QTcpSocket *socket);
    bool waitUntilAccepting() const;

    QTemporaryDir m_dir;
    QTcpServer m_auth;
    QProcess m_nginx;
    quint16 m_upstreamPort = 0;
    quint16 m_port = 0;
    int m_authRequests = 0;
};

// perdition's POP3 proxy on a free loopback port, relaying to one upstream server over implicit
// TLS (its "ssl_outgoing" mode), with the certificate checked against caFile.
class PerditionProxy
{
  public:
    ~PerditionProxy();
    static bool isAvailable(QString *why);
    bool start(const QString &upstreamHost, quint16 upstreamPort, const QString &caFile, QString *error);
    quint16 port() const { return m_port; }

  private:
    QTemporaryDir m_dir;
    QProcess m_perdition;
    quint16 m_port = 0;
};

// A TCP relay on a free loopback port to one upstream server on loopback that holds what it passes
// for a fixed time in each direction, as a link across the internet does; bytes keep their order.
// It runs on the event loop of the thread that starts it.
class DelayRelay : public QObject
{
  public:
    DelayRelay(quint16 upstreamPort, int delayMs);
    ~DelayRelay() override;
    bool start(QString *error);
    quint16 port() const { return m_listener.serverPort(); }
    int delayMs() const { return m_delayMs; }
    // Takes PIPELINING out of the server's capabilities, as many providers' servers leave it out.
    void hidePipelining(bool hide) { m_hidePipelining = hide; }
    // Commands that began with "LIST " on every connection so far.
    int listCommands() const { return m_listCommands; }

  private:
    void accept();

    QTcpServer m_listener;
    quint16 m_upstreamPort;
    int m_delayMs;
    bool m_hidePipelining = false;
    int m_listCommands = 0;
};

// A loopback TCP port that was free a moment ago.
quint16 FreeLoopbackPort();
