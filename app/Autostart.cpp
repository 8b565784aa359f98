#include "app/Autostart.h"

#include "base/AtomicWrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The Exec key's quoting: a plain path stays as it is; any other is quoted, with the double quote,
// backquote, dollar and backslash escaped inside the quotes, and then every backslash doubled once
// more for the string value.
QByteArray ExecValue(const QString &program)
{
    const QByteArray path = QFile::encodeName(program);
    bool plain = !path.isEmpty();
    for (const char c : path)
        plain = plain && (QChar::isLetterOrNumber(uchar(c)) || QByteArray("/._+-").contains(c)) &&
                uchar(c) < 0x80;
    QByteArray value;
    if (plain) {
        value = path;
    } else {
        value = "\"";
        for (const char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                value += '\\';
            value += c;
        }
        value += '"';
        value.replace("\\", "\\\\");
    }
    // A lone % would be a field code.
    value.replace("%", "%%");
    return value;
}

} // namespace

QString Autostart::EntryPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/autostart/") + QLatin1String(EntryName));
}

QByteArray Autostart::Entry(const QString &program)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarnwick\n"
           "Comment=Review new POP3 mail by its headers and remove the unwanted on the server\n"
           "Exec=" +
           ExecValue(program) +
           "\n"
           "Icon=tarnwick\n"
           "Terminal=false\n";
}

bool Autostart::IsEnabled()
{
    QFile file(EntryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    while (!file.atEnd())
        if (file.readLine().trimmed() == "Hidden=true")
            return false;
    return true;
}

bool Autostart::SetEnabled(bool enabled, const QString &program, QString *error)
{
    const QString path = EntryPath();
    if (!enabled) {
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        *error = QStringLiteral("Cannot delete file %1").arg(path);
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("Cannot create file %1").arg(path);
        return false;
    }
    return WriteFileAtomic(path, Entry(program), error);
}
