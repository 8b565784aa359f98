#pragma once

#include <QString>

#include <optional>

// Which program listens on a TCP port, as far as /proc tells: the process is visible only when it
// belongs to the same user (or the caller is root); otherwise only its owner's name is known.
struct TPortHolder
{
    // 0 when the process could not be seen.
    qint64 Pid = 0;
    // The process's name (/proc/<pid>/comm); empty when the process could not be seen.
    QString Program;
    // The name of the user who owns the listening socket.
    QString User;

    // One sentence for the user, such as "Port 110 is in use by dovecot (process 812, user root).".
    QString Describe(quint16 port) const;
};

namespace PortHolder {
// The listener on port (IPv4 or IPv6), or nothing when /proc shows none.
std::optional<TPortHolder> Find(quint16 port, const QString &procRoot = QStringLiteral("/proc"));
} // namespace PortHolder
