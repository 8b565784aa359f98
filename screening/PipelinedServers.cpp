#include "screening/PipelinedServers.h"

#include "base/AtomicWrite.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace {
// Longest host name in the DNS, with room for an IPv6 address in brackets.
constexpr qsizetype MaxHost = 255;

bool IsHostByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':' ||
           c == '[' || c == ']';
}

// "host:port" of the form Key() gives, else empty.
QByteArray CheckedKey(const QByteArray &text)
{
    const qsizetype colon = text.lastIndexOf(':');
    if (colon <= 0 || colon > MaxHost)
        return {};
    const QByteArray host = text.left(colon);
    const QByteArray port = text.mid(colon + 1);
    if (!std::all_of(host.cbegin(), host.cend(), IsHostByte))
        return {};
    bool ok = false;
    const uint number = port.toUInt(&ok);
    // The port as digits alone, written as the number is: no sign, blank or leading zero.
    if (!ok || number == 0 || number > 65535 || QByteArray::number(number) != port)
        return {};
    return text;
}
} // namespace

TPipelinedServers::TPipelinedServers(const QString &folder, QObject *parent)
    : QObject(parent), m_path(QDir(folder).filePath(QString::fromLatin1(FileName)))
{
    Load();
}

QByteArray TPipelinedServers::Key(const QString &server)
{
    // Latin-1 round trip: a character beyond it is no host byte and fails the check below.
    const QString lower = server.toLower();
    if (lower.size() > MaxHost + 6 || QString::fromLatin1(lower.toLatin1()) != lower)
        return {};
    return CheckedKey(lower.toLatin1());
}

bool TPipelinedServers::Contains(const QString &server) const
{
    const QByteArray key = Key(server);
    return !key.isEmpty() && m_servers.contains(key);
}

void TPipelinedServers::Remember(const QString &server)
{
    const QByteArray key = Key(server);
    if (key.isEmpty() || m_servers.contains(key))
        return;
    m_servers.insert(key);
    Save();
}

void TPipelinedServers::Forget(const QString &server)
{
    if (m_servers.remove(Key(server)))
        Save();
}

void TPipelinedServers::Load()
{
    QFile file(m_path);
    // Missing, unreadable or not ours: nothing is remembered, and every server is tested again.
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileSize)
        return;
    const QByteArray bytes = file.read(MaxFileSize + 1);
    if (bytes.size() > MaxFileSize)
        return;
    QSet<QByteArray> servers;
    for (QByteArray line : bytes.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const QByteArray key = CheckedKey(line);
        // One damaged line makes the whole file doubtful: a cut-off port could name another server.
        if (key.isEmpty())
            return;
        servers.insert(key);
    }
    m_servers = servers;
}

void TPipelinedServers::Save()
{
    QList<QByteArray> lines(m_servers.cbegin(), m_servers.cend());
    std::sort(lines.begin(), lines.end());
    QByteArray bytes;
    for (const QByteArray &line : std::as_const(lines))
        bytes += line + '\n';
    QString error;
    if (!WriteFileAtomic(m_path, bytes, &error))
        Q_EMIT SaveFailed(error);
}
