#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

#include "TestCertificates.h"

#include <sys/types.h>

#include <functional>

// A private dovecot POP3 server on a free loopback port, with its own users and Maildirs in a
// temporary folder. Needs root and the dovecot-pop3d package; see isAvailable().
// With TLS on, the plain port offers STLS and a second port speaks implicit TLS (POP3S), both with a
// certificate for "localhost" from a test CA (see TestCertificates).
class DovecotServer
{
  public:
    // How dovecot logged a login: loopback connections count as "secured" even in plain text, so only
    // the log tells a TLS login (", TLS, session=") from a plain one (", secured, session=").
    enum class LoginSecurity
    {
        Tls,
        Plain
    };

    DovecotServer();
    ~DovecotServer();
    DovecotServer(const DovecotServer &) = delete;
    DovecotServer &operator=(const DovecotServer &) = delete;

    // False, with the reason, when this machine cannot run the server (tests skip then).
    static bool isAvailable(QString *why);

    // Names must be usable as a folder name and a passwd-file field; works before or after start().
    bool addUser(const QByteArray &name, const QByteArray &password);
    // Delivers into the user's Maildir; messages are numbered in the order they were added.
    // After start() a message shows at the user's next login.
    bool addMessage(const QByteArray &user, const QByteArray &rawMessage);
    // Before start() only: count messages made by message(i), written straight into the Maildir's
    // cur/ (where dovecot would move them), for mailboxes far too large to deliver one by one.
    bool addMessages(const QByteArray &user, int count, const std::function<QByteArray(int)> &message);
    // Every message still in the mailbox, in the order they were added.
    QList<QByteArray> messages(const QByteArray &user) const;

    // Call before start(); TLS also needs the openssl program (see TestCertificates::isAvailable()).
    void setTls(bool on) { m_tls = on; }
    bool tls() const { return m_tls; }
    // Call before start(): logins take OAuth2 bearer tokens (XOAUTH2, OAUTHBEARER) instead of
    // passwords: JWTs signed with HS256 under this secret, whose "sub" names the user.
    void setOAuth2Secret(const QByteArray &secret) { m_oauth2Secret = secret; }
    // A token for user valid for lifetimeSecs from now (negative: already expired).
    static QByteArray bearerToken(const QByteArray &secret, const QByteArray &user, qint64 lifetimeSecs);

    bool start(QString *error);
    // A mailbox for user (password "secret") holding messages, and the server started.
    bool startWithMail(const QByteArray &user, const QList<QByteArray> &messages, QString *error);
    // Waits (bounded) until the master process is gone.
    void stop();
    bool isRunning() const { return m_masterPid > 0; }
    quint16 port() const { return m_port; }
    // The same as port(): plain POP3, with STLS offered when TLS is on.
    quint16 plainPort() const { return m_port; }
    // Implicit TLS (POP3S); 0 when TLS is off.
    quint16 tlsPort() const { return m_tlsPort; }
    // The CA that signed the server's certificate, and one that did not; empty when TLS is off.
    QString caFile() const;
    QString untrustedCaFile() const;
    const TestCertificates &certificates() const { return m_certificates; }
    // Successful logins of user so far. dovecot writes its log a moment after the login: wait with QTRY.
    int loginCount(const QByteArray &user, LoginSecurity security) const;
    // dovecot's own log and start-up output, for failure messages.
    QString log() const;

  private:
    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    QString maildir(const QByteArray &user) const;
    bool hasUser(const QByteArray &user) const;
    bool giveToDovecot(const QString &filePath) const;
    bool makeMailbox(const QByteArray &user);
    bool writePasswdFile() const;
    bool writeConfig() const;
    // One launch on a fresh free port; *portTaken tells a lost race for the port from other failures.
    bool launch(bool *portTaken, QString *error);
    pid_t masterPidFromFile() const;
    bool waitUntilAccepting(quint16 port) const;

    QTemporaryDir m_dir;
    QList<QPair<QByteArray, QByteArray>> m_users;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_haveOwner = false;
    int m_messageCount = 0;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    bool m_tls = false;
    QByteArray m_oauth2Secret;
    TestCertificates m_certificates;
    pid_t m_masterPid = 0;
};
