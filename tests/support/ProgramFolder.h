#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// A temporary program folder holding the shipped default files and the option that keeps the
// setup dialog from opening at start-up; the gateway takes a free loopback port, and blocklist
// queries go to a loopback port where nothing answers, so the shipped public blocklist zone is
// never asked.
class ProgramFolder
{
  public:
    ProgramFolder()
    {
        const QDir defaults(QStringLiteral(TARNWICK_DEFAULTS_DIR));
        for (const QString &name : defaults.entryList(QDir::Files))
            QFile::copy(defaults.filePath(name), FilePath(name));
        SetGatewayPort("0");
        // The setup dialog stays shut at start-up unless a test rewrites this line.
        Write(QStringLiteral("options.txt"), "N\r\n");
    }
    QString Path() const { return m_dir.path(); }
    QString FilePath(const QString &name) const { return m_dir.filePath(name); }
    void SetGatewayPort(const QByteArray &port) { WriteSettings({}, port); }
    // settings.ini with these sections added; the blocklist server stays on loopback.
    bool WriteSettings(const QByteArray &sections, const QByteArray &port = "0") const
    {
        return Write(QStringLiteral("settings.ini"),
                     "[Gateway]\nPort=" + port + "\n[Dnsbl]\nServer=127.0.0.1:1\n" + sections);
    }
    bool Write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(FilePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    QByteArray Read(const QString &name) const
    {
        QFile file(FilePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool Remove(const QString &name) const { return QFile::remove(FilePath(name)); }

  private:
    QTemporaryDir m_dir;
};
