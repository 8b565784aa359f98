/*
 * Finds which process listens on a TCP port by reading /proc. The IPv4 and IPv6 socket tables give
 * each listener's socket inode and owner uid. Then the fd links of every numeric process directory
 * are compared against "socket:[inode]", and the first match supplies the process id and its comm
 * name. The user name comes from the first listener's uid. When no descriptor matches, Pid stays 0
 * and Program stays empty, which Describe turns into the shorter sentence.
 */
#include "gateway/PortHolder.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <pwd.h>
#include <unistd.h>

namespace {

// The state column of /proc/net/tcp for a listening socket.
constexpr char ListenState[] = "0A";

struct TListener
{
    // Kept as text and only compared against readlink targets, never parsed as a number.
    QByteArray Inode;
    uint Uid = 0;
};

QString UserName(uint uid)
{
    passwd entry{};
    passwd *found = nullptr;
    // getpwuid_r stores the entry's strings in this buffer; on failure or an unknown uid the
    // number itself is returned, so 1000 gives "1000".
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

// Listening sockets on port from one /proc/net/tcp-style table:
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...".
QList<TListener> ListenersIn(const QString &table, quint16 port)
{
    QList<TListener> listeners;
    QFile file(table);
    if (!file.open(QIODevice::ReadOnly))
        return listeners;
    file.readLine(); // the header
    while (!file.atEnd()) {
        // simplified collapses the leading blanks and runs of spaces, so the columns line up:
        // fields[1] is local_address, [3] st, [7] uid, [9] inode.
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        if (fields.size() < 10 || fields[3] != ListenState)
            continue;
        const qsizetype colon = fields[1].lastIndexOf(':');
        bool ok = false;
        // The port is the hex after the last colon of local_address, so "0100007F:006E" gives
        // 0x6E, which is 110.
        if (colon < 0 || fields[1].sliced(colon + 1).toUShort(&ok, 16) != port || !ok)
            continue;
        listeners.append({fields[9], fields[7].toUInt()});
    }
    return listeners;
}

} // namespace

QString TPortHolder::Describe(quint16 port) const
{
    if (Pid == 0)
        return QStringLiteral("Port %1 is in use by a program of user %2.").arg(port).arg(User);
    return QStringLiteral("Port %1 is in use by %2 (process %3, user %4).")
        .arg(port)
        .arg(Program)
        .arg(Pid)
        .arg(User);
}

std::optional<TPortHolder> PortHolder::Find(quint16 port, const QString &procRoot)
{
    QList<TListener> listeners = ListenersIn(procRoot + QStringLiteral("/net/tcp"), port);
    listeners += ListenersIn(procRoot + QStringLiteral("/net/tcp6"), port);
    if (listeners.isEmpty())
        return std::nullopt;
    TPortHolder holder;
    // With several listeners, such as one IPv4 and one IPv6, only the first one's owner is
    // reported.
    holder.User = UserName(listeners.first().Uid);
    QSet<QString> sockets;
    for (const TListener &listener : listeners)
        sockets.insert(QStringLiteral("socket:[%1]").arg(QString::fromLatin1(listener.Inode)));
    const QDir proc(procRoot);
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 id = pid.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QDir fds(proc.filePath(pid + QStringLiteral("/fd")));
        // Other users' descriptors are unreadable; that process stays unnamed.
        for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[64];
            // readlink writes no terminator, so length bounds the text; a target longer than 63
            // bytes is cut short and cannot match.
            const ssize_t length =
                ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target - 1);
            if (length <= 0 || !sockets.contains(QString::fromLatin1(target, length)))
                continue;
            QFile comm(proc.filePath(pid + QStringLiteral("/comm")));
            holder.Pid = id;
            holder.Program = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed())
                                                            : QStringLiteral("process %1").arg(id);
            return holder;
        }
    }
    // Listeners were found, but no readable descriptor matched, so only the user is named.
    return holder;
}
