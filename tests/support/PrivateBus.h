#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// A session bus of the test's own in a temporary folder, where no service is started on demand:
// nothing answers for the desktop's Secret Service (org.freedesktop.secrets) unless the test
// starts gnome-keyring on it (StartKeyring). The bus and the keyring end with the object.
class PrivateBus
{
  public:
    static constexpr int WaitMs = 10000;

    ~PrivateBus()
    {
        m_keyring.kill();
        m_keyring.waitForFinished();
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    static bool IsAvailable(QString *why)
    {
        if (!QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return true;
        *why = QStringLiteral("dbus-daemon is not installed");
        return false;
    }
    bool Start(QString *error)
    {
        const QString socket = m_dir.filePath(QStringLiteral("bus"));
        QDir(m_dir.path()).mkpath(QStringLiteral("services"));
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        const QByteArray text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
            socket.toUtf8() + "</listen>\n  <servicedir>" +
            m_dir.filePath(QStringLiteral("services")).toUtf8() +
            "</servicedir>\n"
            "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
        if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size()) {
            *error = QStringLiteral("cannot write %1").arg(config.fileName());
            return false;
        }
        config.close();
        m_daemon.setStandardOutputFile(QProcess::nullDevice());
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork")});
        if (!m_daemon.waitForStarted(WaitMs) ||
            !QTest::qWaitFor([&socket] { return QFile::exists(socket); }, WaitMs)) {
            *error = QStringLiteral("dbus-daemon did not start: %1")
                         .arg(QString::fromLocal8Bit(m_daemon.readAllStandardError()));
            return false;
        }
        m_address = QStringLiteral("unix:path=") + socket;
        return true;
    }
    QString Address() const { return m_address; }
    // The keyring's own files (encrypted) live here.
    QString KeyringHome() const { return m_dir.filePath(QStringLiteral("home")); }

    // gnome-keyring's Secret Service on this bus, its login keyring unlocked, in a home of its own.
    bool StartKeyring(QString *error)
    {
        for (const char *program : {"gnome-keyring-daemon", "dbus-send"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
                *error = QStringLiteral("%1 is not installed").arg(QLatin1String(program));
                return false;
            }
        }
        const QDir home(KeyringHome());
        home.mkpath(QStringLiteral("run"));
        QFile::setPermissions(home.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        m_keyring.setProcessEnvironment(env);
        m_keyring.setStandardOutputFile(QProcess::nullDevice());
        m_keyring.setStandardErrorFile(m_dir.filePath(QStringLiteral("keyring.log")));
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"),
                         QStringLiteral("--unlock")});
        if (!m_keyring.waitForStarted(WaitMs)) {
            *error = QStringLiteral("gnome-keyring-daemon did not start");
            return false;
        }
        // The login keyring's password, then end of input.
        m_keyring.write("test");
        m_keyring.closeWriteChannel();
        if (!QTest::qWaitFor([this] { return HasSecretService(); }, WaitMs)) {
            *error = QStringLiteral("gnome-keyring-daemon did not take org.freedesktop.secrets");
            return false;
        }
        return true;
    }

  private:
    bool HasSecretService() const
    {
        QProcess ask;
        ask.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--bus=") + m_address, QStringLiteral("--print-reply"),
                   QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                   QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                   QStringLiteral("string:org.freedesktop.secrets")});
        return ask.waitForFinished(WaitMs) && ask.readAllStandardOutput().contains("boolean true");
    }

    QTemporaryDir m_dir;
    QProcess m_keyring;
    QProcess m_daemon;
    QString m_address;
};
