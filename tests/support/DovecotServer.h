#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

// A private dovecot POP3 server on a free loopback port, with its own users and Maildirs in a
// temporary folder. Needs root and the dovecot-pop3d package; see isAvailable().
class DovecotServer
{
  public:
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
    // Every message still in the mailbox, in the order they were added.
    QList<QByteArray> messages(const QByteArray &user) const;

    bool start(QString *error);
    // Waits (bounded) until the master process is gone.
    void stop();
    bool isRunning() const { return m_masterPid > 0; }
    quint16 port() const { return m_port; }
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
    bool waitUntilAccepting() const;

    QTemporaryDir m_dir;
    QList<QPair<QByteArray, QByteArray>> m_users;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_haveOwner = false;
    int m_messageCount = 0;
    quint16 m_port = 0;
    pid_t m_masterPid = 0;
};
