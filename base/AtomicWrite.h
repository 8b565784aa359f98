#pragma once

#include <QByteArray>
#include <QString>

// The one way the program writes a file: the bytes go to a new file beside the target, which is
// flushed to disk and renamed over the old file only when every byte got there. A crash or a full
// disk leaves the old file (or none), never part of the new one, and the caller hears why.

// Keep the mode of the file being replaced; a new file gets 0666 less the umask.
inline constexpr unsigned KeepFileMode = ~0u;

// False with "Cannot create file <path>: <reason>" in *error (when given) on any failure; the
// target is then untouched. A target that is a symbolic link is written where it points and stays
// a link. mode is applied before the first byte is written, so a private file is never readable
// by others, not even for a moment.
bool WriteFileAtomic(const QString &path, const QByteArray &bytes, QString *error = nullptr,
                     unsigned mode = KeepFileMode);

// The permission bits of path, or fallback when it cannot be read (no such file).
unsigned FileModeOf(const QString &path, unsigned fallback);
