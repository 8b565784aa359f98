#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's Claws Mail, unattended, as a user runs it: ~/.claws-mail with one POP3 account and its
// password, an MH mailbox in ~/Mail, a private Xvfb display, D-Bus session and runtime folder (where
// its command socket lives). It receives at start; "claws-mail --exit" through that socket ends it.
class ClawsMailRun
{
  public:
    enum class Security
    {
        Plain,
        StartTls,
        Implicit,
    };
    struct Account
    {
        QByteArray host = "127.0.0.1";
        quint16 port = 0;
        QByteArray user;
        QByteArray password;
        Security security = Security::Plain;
        // A CA to trust for TLS (Claws Mail reads the trusted certificates from SSL_CERT_FILE).
        QString caFile;
        // Leave the mail on the server, remembering what was fetched (by server and user).
        bool keep = false;
    };

    // home: the user's home folder, a temporary one when empty.
    explicit ClawsMailRun(const QString &home = QString());
    ~ClawsMailRun();

    // False, with the reason, when Claws Mail, Xvfb or dbus-run-session is missing.
    static bool isAvailable(QString *why);
    // Writes the configuration folder: accountrc, passwordstorerc, folderlist.xml and the mailbox.
    bool prepare(const Account &account, QString *error);
    // Starts Claws Mail receiving the mail of all accounts.
    bool start(QString *error);
    // Spins the event loop until the current run has ended its next POP3 session; the session's
    // log lines, or empty on the time bound.
    QByteArray waitForSession(int timeoutMs);
    // Asks the running Claws Mail to exit, and ends it (and its session bus) after a bound.
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    QString home() const { return m_home; }
    QString configDir() const { return m_home + QStringLiteral("/.claws-mail"); }
    QString accountrc() const { return configDir() + QStringLiteral("/accountrc"); }
    // The messages in the Inbox, in the order received.
    QList<QByteArray> inbox() const;
    // Claws Mail's own log and its output of the current run.
    QString log() const;

  private:
    bool startDisplay(QString *error);
    QProcessEnvironment environment() const;

    QTemporaryDir m_dir;
    QString m_home;
    QProcess m_xvfb;
    QString m_display;
    QString m_caFile;
    QProcess m_process;
    int m_runs = 0;
    int m_sessionsSeen = 0;
};
