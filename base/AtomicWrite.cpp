/*
 * Replaces a file through a temporary file made by mkstemp beside the real target. The temporary
 * gets its mode, every byte, an fsync and a close, and is then renamed over the target. Any
 * failure unlinks the temporary and reports the strerror text of the saved errno. When the caller
 * keeps the mode, FileModeOf reads it from the old file and DefaultMode derives it from the umask.
 */
#include "base/AtomicWrite.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
unsigned DefaultMode()
{
    // The umask can only be read by setting it; nothing else of the program changes it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~unsigned(mask);
}
} // namespace

unsigned FileModeOf(const QString &path, unsigned fallback)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return fallback;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return info.st_mode & 07777;
}

bool WriteFileAtomic(const QString &path, const QByteArray &bytes, QString *error, unsigned mode)
{
    const QFileInfo link(path);
    // A symbolic link is resolved so that the rename replaces the file it points to. A dangling
    // link has no canonical path, so the link itself is replaced.
    const QFileInfo info(link.isSymLink() && !link.canonicalFilePath().isEmpty() ? link.canonicalFilePath()
                                                                                 : path);
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    if (mode == KeepFileMode)
        mode = FileModeOf(info.absoluteFilePath(), DefaultMode());
    // The temporary file sits in the target's own folder so the rename stays on one file system;
    // mkstemp replaces the six X.
    QByteArray temp = QFile::encodeName(info.absolutePath()) + "/.tarnwick-XXXXXX";
    const auto fail = [&](int saved) {
        if (error)
            *error = QStringLiteral("Cannot create file %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(saved)));
        return false;
    };
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(errno);
    bool ok = ::fchmod(fd, mode) == 0;
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        // An interrupted write is retried. A write of zero bytes counts as a failure, so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    // On disk before the rename: a crash right after must not leave a renamed but empty file.
    ok = ok && ::fsync(fd) == 0;
    // A write that returned 0 may leave errno at 0; EIO is then reported instead.
    int saved = ok ? 0 : (errno ? errno : EIO);
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.constData(), target.constData()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.constData());
        return fail(saved);
    }
    return true;
}
