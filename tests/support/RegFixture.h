#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

// A registry store of its own for one test: XDG_CONFIG_HOME and HOME point into a temporary folder
// while the fixture lives (the setup dialog also looks at the mail clients' files there), and the
// store is filled and read back with the real tarnreg command.
class RegFixture
{
  public:
    static constexpr int ProcessTimeoutMs = 60000;

    RegFixture()
        : m_oldConfig(qgetenv("XDG_CONFIG_HOME")), m_hadConfig(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")),
          m_oldHome(qgetenv("HOME"))
    {
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QDir(m_dir.path()).mkpath(QStringLiteral("home"));
        qputenv("HOME", Home().toLocal8Bit());
    }
    ~RegFixture()
    {
        qputenv("HOME", m_oldHome);
        if (m_hadConfig)
            qputenv("XDG_CONFIG_HOME", m_oldConfig);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    RegFixture(const RegFixture &) = delete;
    RegFixture &operator=(const RegFixture &) = delete;

    static QString Tarnreg() { return QStringLiteral(TARNWICK_BINARY_DIR "/tarnreg"); }
    // A fixture file of tests/data/accounts.
    static QString DataFile(const QString &name)
    {
        return QStringLiteral(TARNWICK_TEST_DATA "/accounts/") + name;
    }

    // "tarnreg /s file"; false when it fails.
    bool Import(const QString &file) const { return Run({QStringLiteral("/s"), file}); }
    bool ImportText(const QByteArray &regText) const
    {
        const QString path = m_dir.filePath(QStringLiteral("fixture.reg"));
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(regText) == regText.size() &&
               (file.close(), true) && Import(path);
    }
    // "tarnreg /e" of key (with its root name): the export text; empty when it fails.
    QByteArray Export(const QByteArray &key) const
    {
        const QString path = m_dir.filePath(QStringLiteral("export.reg"));
        QFile::remove(path);
        if (!Run({QStringLiteral("/e"), path, QString::fromLatin1(key)}))
            return {};
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString Folder() const { return m_dir.path(); }
    // The private home folder.
    QString Home() const { return m_dir.filePath(QStringLiteral("home")); }

  private:
    bool Run(const QStringList &arguments) const
    {
        QProcess tarnreg;
        tarnreg.start(Tarnreg(), arguments);
        if (!tarnreg.waitForFinished(ProcessTimeoutMs)) {
            tarnreg.kill();
            tarnreg.waitForFinished();
            return false;
        }
        if (tarnreg.exitStatus() != QProcess::NormalExit || tarnreg.exitCode() != 0) {
            qWarning("tarnreg %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                     tarnreg.readAllStandardError().constData());
            return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
    QByteArray m_oldConfig;
    bool m_hadConfig;
    QByteArray m_oldHome;
};
