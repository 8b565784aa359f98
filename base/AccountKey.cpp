#include "base/AccountKey.h"

#include "base/Bytes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

namespace {
constexpr char DefaultPort[] = "110";
// Well below the 255 bytes most file systems allow, with room for a suffix.
constexpr qsizetype MaxBaseName = 160;
constexpr qsizetype HashHexChars = 32;

// The characters a Windows file name cannot hold, the control characters among them.
bool IsForbiddenInFileName(char c)
{
    return static_cast<unsigned char>(c) < 32 || QByteArrayView("<>:\"/\\|?*").contains(c);
}

bool KeptInFileName(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QByteArrayView(".#@_-+").contains(c);
}

QByteArray Port(QByteArray port)
{
    port = Bytes::Trim(port).toLower();
    if (port.isEmpty() || port == "pop3")
        return DefaultPort;
    bool ok = false;
    const uint number = port.toUInt(&ok);
    return ok ? QByteArray::number(number) : port;
}

// Accounts met in this run, under their older file-name form: another account with the same
// older name makes an old file's owner unknown.
QHash<QByteArray, QSet<QByteArray>> &Known()
{
    static QHash<QByteArray, QSet<QByteArray>> known;
    return known;
}

bool SharesOldName(const QString &folder, const QByteArray &key, const QByteArray &oldName,
                   const QString &suffix)
{
    if (Known().value(oldName).size() > 1)
        return true;
    // Accounts of earlier runs that already have files under their new names.
    const QStringList names = QDir(folder).entryList({QLatin1Char('*') + suffix}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const QByteArray other = QByteArray::fromPercentEncoding(name.chopped(suffix.size()).toLatin1());
        if (other.contains('#') && !name.contains(QLatin1Char('~')) && other != key &&
            AccountKey::OldFileName(other) == oldName)
            return true;
    }
    return false;
}
} // namespace

namespace AccountKey {

QByteArray Of(const QByteArray &accountText)
{
    const QByteArray text = Bytes::Trim(accountText);
    // Split as the gateway splits the user command.
    const QByteArray user = Bytes::Trim(Bytes::Token(text, '#', 0));
    const QByteArray server = Bytes::Trim(Bytes::Token(text, '#', 1));
    QByteArray host = server;
    QByteArray port;
    const qsizetype colon = server.indexOf(':');
    if (colon >= 2) {
        host = Bytes::Token(server, ':', 0);
        port = Bytes::Token(server, ':', 1);
    }
    QByteArray key = user + '#' + Bytes::Trim(host).toLower();
    port = Port(port);
    if (port != DefaultPort)
        key += ':' + port;
    return key;
}

QString FileBaseName(const QByteArray &accountText)
{
    const QByteArray key = Of(accountText);
    QByteArray name;
    name.reserve(key.size());
    for (const char c : key) {
        if (KeptInFileName(c))
            name += c;
        else
            name += '%' + QByteArray(1, c).toHex().toUpper();
    }
    if (name.size() > MaxBaseName) {
        const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
        name = name.left(MaxBaseName - HashHexChars - 1) + '~' + hash.left(HashHexChars);
    }
    return QString::fromLatin1(name);
}

QByteArray OldFileName(const QByteArray &accountText)
{
    QByteArray name = accountText;
    name.replace('.', '_').replace('@', '_').replace('#', '_');
    name = Bytes::Trim(name);
    // What a file name cannot hold becomes "_" too, so no account text leads out of the folder.
    for (char &c : name) {
        if (IsForbiddenInFileName(c))
            c = '_';
    }
    return name;
}

bool OwnsOldName(const QByteArray &accountText)
{
    QSet<QByteArray> &owners = Known()[OldFileName(accountText)];
    owners.insert(Of(accountText));
    return owners.size() == 1;
}

QString FilePath(const QString &folder, const QByteArray &accountText, const QString &suffix)
{
    const QDir dir(folder);
    const QString path = dir.filePath(FileBaseName(accountText) + suffix);
    const QByteArray key = Of(accountText);
    const QByteArray oldName = OldFileName(accountText);
    Known()[oldName].insert(key);
    const QString oldPath = dir.filePath(QString::fromLatin1(oldName) + suffix);
    if (oldName.isEmpty() || oldPath == path || QFile::exists(path) || !QFile::exists(oldPath))
        return path;
    if (!SharesOldName(folder, key, oldName, suffix))
        QFile::rename(oldPath, path);
    return path;
}

} // namespace AccountKey
