#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// A session bus of the test's own in a temporary folder, where no service is started on demand:
// nothing answers for the desktop's Secret Service (org.freedesktop.secrets) unless the test
// starts it. The bus ends with the object.
class PrivateBus
{
  public:
    static constexpr int WaitMs = 10000;

    ~PrivateBus()
    {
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

  private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};
