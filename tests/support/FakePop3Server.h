#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTcpServer>

class TestCertificates;

class QSslSocket;

// A scripted POP3 server on a free loopback port, for dialogues dovecot will not have: a server that
// appends bytes to its "+OK" for STLS (CVE-2011-0411 turned round), odd answers, abrupt ends.
// Each connection gets the greeting and then plays the script from its start: the n-th command must
// start with the n-th step's prefix (case-insensitive) and gets that step's raw reply bytes, sent in
// one write. Standing answers serve commands that may come at any time; anything else gets "-ERR".
// Every line received is recorded with whether TLS was up when it arrived.
class FakePop3Server : public QTcpServer
{
    Q_OBJECT

  public:
    // What the server does right after writing a reply.
    enum class After
    {
        Nothing,
        StartTls, // server-side TLS handshake; bytes already received in plain text are recorded, never
                  // answered
        Close
    };
    struct ReceivedLine
    {
        QByteArray line; // without its line end
        bool encrypted = false;
        bool answered = false; // false: out of script, or arrived in plain text right before TLS started
    };

    static constexpr const char *DefaultGreeting = "+OK fake POP3 server ready\r\n";

    explicit FakePop3Server(QObject *parent = nullptr);
    ~FakePop3Server() override;

    // The server's certificate and key (PEM files), needed for StartTls and implicit TLS.
    bool setCertificate(const QString &certificateFile, const QString &keyFile, QString *error);
    // The server's certificate and key from a set made for the test.
    bool setCertificate(const TestCertificates &certificates, QString *error);
    // Implicit TLS (POP3S): the handshake comes first, the greeting after it.
    void setImplicitTls(bool on) { m_implicitTls = on; }
    void setGreeting(const QByteArray &raw) { m_greeting = raw; }
    // Bytes sent unasked the moment TLS is up after STLS, right behind the server's last handshake bytes.
    void setSentOnceTlsIsUp(const QByteArray &raw) { m_sentOnceTlsIsUp = raw; }
    // The TLS versions the server speaks; by default, what Qt deems secure.
    void setTlsProtocol(QSsl::SslProtocol protocol) { m_tlsProtocol = protocol; }
    void expect(const QByteArray &commandPrefix, const QByteArray &reply, After after = After::Nothing);
    void answerAlways(const QByteArray &commandPrefix, const QByteArray &reply, After after = After::Nothing);
    // Forgets the script and the standing answers; connections made from now on get the new ones.
    void clearAnswers();

    // Listens on a free loopback port.
    bool start(QString *error);
    quint16 port() const { return serverPort(); }

    int connectionCount() const { return m_connectionCount; }
    QList<ReceivedLine> received() const { return m_received; }
    // Lines received over TLS only, in order.
    QList<QByteArray> receivedEncrypted() const;
    // Lines that no step and no standing answer matched.
    QList<QByteArray> unexpected() const { return m_unexpected; }
    // True once a TLS handshake has completed on any connection.
    bool tlsEstablished() const { return m_tlsEstablished; }
    // Socket and TLS errors seen, e.g. a handshake the client broke off.
    QStringList errors() const { return m_errors; }

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    struct Step
    {
        QByteArray prefix;
        QByteArray reply;
        After after = After::Nothing;
    };
    struct Connection
    {
        QSslSocket *socket = nullptr;
        QByteArray buffer;
        qsizetype nextStep = 0;
        bool tlsPending = false;
    };

    void onReadyRead(Connection *connection);
    void answer(Connection *connection, const QByteArray &line);
    void startTls(Connection *connection);
    void drop(Connection *connection);

    QSslCertificate m_certificate;
    QSslKey m_key;
    bool m_implicitTls = false;
    QByteArray m_greeting = DefaultGreeting;
    QByteArray m_sentOnceTlsIsUp;
    QSsl::SslProtocol m_tlsProtocol = QSsl::SecureProtocols;
    QList<Step> m_script;
    QList<Step> m_standing;
    QList<Connection *> m_connections;
    QList<ReceivedLine> m_received;
    QList<QByteArray> m_unexpected;
    QStringList m_errors;
    int m_connectionCount = 0;
    bool m_tlsEstablished = false;
};
