#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's Thunderbird, unattended: a fresh profile with one POP3 account and its saved password,
// on a private Xvfb display and D-Bus session, checking mail once at start. The POP3 log tells
// when a check has ended and how.
class ThunderbirdRun
{
  public:
    struct Account
    {
        QByteArray host = "127.0.0.1";
        quint16 port = 0; // Tarnwick's, or the server's for an account straight to it
        QByteArray user;  // "account#server:port" through Tarnwick
        QByteArray password;
        QByteArray name = "Through Tarnwick"; // the account's name in Thunderbird
        int tcpTimeoutSec = 100;    // mailnews.tcptimeout: Thunderbird's patience with a silent server
        bool leaveOnServer = false; // keeps fetched mail on the server
        int socketType = 0;         // 0 plain, 2 STARTTLS, 3 implicit TLS
        QString caFile;             // a CA the profile trusts for servers
    };

    ThunderbirdRun();
    ~ThunderbirdRun();

    // False, with the reason, when Thunderbird, Xvfb or dbus-run-session is missing.
    static bool isAvailable(QString *why);
    // Writes the profile: prefs, and the password encrypted with the profile's own key database.
    bool prepare(const Account &account, QString *error);
    // Saves one more login, as Thunderbird's password prompt does when "Use Password Manager to
    // remember this password" is ticked. Only while Thunderbird is not running.
    bool saveLogin(const QByteArray &host, const QByteArray &user, const QByteArray &password,
                   QString *error);
    // Starts Thunderbird; it checks the account at once.
    bool start(QString *error);
    // Spins the event loop until the next check ends; its status ("0x0" is success), or empty on
    // the time bound.
    QByteArray waitForCheck(int timeoutMs);
    // Ends Thunderbird and everything it started.
    void stop();

    // The mbox of the account's Inbox.
    QByteArray inbox() const;
    // The profile folder (prefs.js, user.js, logins.json).
    QString profile() const { return m_dir.filePath(QStringLiteral("profile")); }
    // The names of the top-level windows on Thunderbird's display (xwininfo), one per line.
    QString windowNames() const;
    // The X display it runs on, once started.
    QString display() const { return m_display; }
    // The current run's POP3 log and output.
    QString log() const;

  private:
    bool startDisplay(QString *error);
    QString logFile() const;

    QTemporaryDir m_dir;
    QByteArray m_host;
    QProcess m_xvfb;
    QString m_display;
    QProcess m_process;
    int m_runs = 0;
    int m_checksSeen = 0;
};
