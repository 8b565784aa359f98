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
        quint16 port = 0; // Tarnwick's, on 127.0.0.1
        QByteArray user;  // "account#server:port"
        QByteArray password;
        int tcpTimeoutSec = 100; // mailnews.tcptimeout: Thunderbird's patience with a silent server
    };

    ThunderbirdRun();
    ~ThunderbirdRun();

    // False, with the reason, when Thunderbird, Xvfb or dbus-run-session is missing.
    static bool isAvailable(QString *why);
    // Writes the profile: prefs, and the password encrypted with the profile's own key database.
    bool prepare(const Account &account, QString *error);
    // Starts Thunderbird; it checks the account at once.
    bool start(QString *error);
    // Spins the event loop until the next check ends; its status ("0x0" is success), or empty on
    // the time bound.
    QByteArray waitForCheck(int timeoutMs);
    // Ends Thunderbird and everything it started.
    void stop();

    // The mbox of the account's Inbox.
    QByteArray inbox() const;
    // The current run's POP3 log and output.
    QString log() const;

  private:
    bool startDisplay(QString *error);
    QString logFile() const;

    QTemporaryDir m_dir;
    QProcess m_xvfb;
    QString m_display;
    QProcess m_process;
    int m_runs = 0;
    int m_checksSeen = 0;
};
