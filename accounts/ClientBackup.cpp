#include "accounts/ClientBackup.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ClientBackup {

unsigned ModeOf(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0600;
    return info.st_mode & 07777;
}

bool WriteFileAtomic(const QString &path, const QByteArray &bytes, unsigned mode, QString *error)
{
    // A file that is a link (a dotfiles folder, say) is written where it points, and stays a link.
    const QFileInfo link(path);
    const QFileInfo info(link.isSymLink() && !link.canonicalFilePath().isEmpty() ? link.canonicalFilePath()
                                                                                 : path);
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    QByteArray temp = QFile::encodeName(info.absolutePath()) + "/.tarnwick-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    const auto fail = [&](const char *what) {
        const int saved = errno;
        if (error)
            *error = QStringLiteral("Cannot write %1: %2 (%3)")
                         .arg(path, QLatin1String(what), QString::fromLocal8Bit(std::strerror(saved)));
        return false;
    };
    if (fd < 0)
        return fail("create");
    // The mode is set before any byte is written: a file only its owner may read never is readable by others.
    bool ok = ::fchmod(fd, mode) == 0;
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.constData(), target.constData()) == 0;
    if (!ok) {
        const bool result = fail("write");
        ::unlink(temp.constData());
        return result;
    }
    return true;
}

namespace {

struct TProcess
{
    QByteArray Name;
    QByteArray Home;
    QByteArray CommandLine; // arguments joined by NUL bytes
};

// The current user's processes, from /proc.
QList<TProcess> Processes()
{
    QList<TProcess> processes;
    const uid_t me = ::getuid();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        entry.toInt(&isPid);
        if (!isPid)
            continue;
        struct stat info = {};
        if (::stat(QFile::encodeName(QStringLiteral("/proc/") + entry).constData(), &info) != 0 ||
            info.st_uid != me)
            continue;
        const auto read = [&entry](const char *name) {
            QFile file(QStringLiteral("/proc/%1/%2").arg(entry, QLatin1String(name)));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        TProcess process;
        process.Name = read("comm").trimmed();
        for (const QByteArray &variable : read("environ").split('\0'))
            if (variable.startsWith("HOME="))
                process.Home = variable.mid(5);
        process.CommandLine = read("cmdline");
        processes.append(process);
    }
    return processes;
}

// A client process uses the files when it runs with this home folder or names one of their
// folders on its command line (Thunderbird's -profile, Claws Mail's --alternate-config-dir).
bool Uses(const TProcess &process, const QStringList &paths)
{
    if (!process.Home.isEmpty() && QFileInfo(QFile::decodeName(process.Home)).canonicalFilePath() ==
                                       QFileInfo(QDir::homePath()).canonicalFilePath())
        return true;
    for (const QString &path : paths) {
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        if (process.CommandLine.contains(folder))
            return true;
    }
    return false;
}

// Thunderbird's profile lock is a symbolic link to "address:+pid"; it outlives a crash, so the
// process it names must still be there.
bool ProfileLocked(const QString &profile)
{
    const QByteArray link = QFile::encodeName(QDir(profile).filePath(QStringLiteral("lock")));
    char buffer[256] = {};
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return false;
    const QByteArray text(buffer, n);
    const qsizetype plus = text.lastIndexOf('+');
    bool ok = false;
    const int pid = text.mid(plus + 1).toInt(&ok);
    return plus >= 0 && ok && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace

QString RunningClient(const QStringList &paths)
{
    bool thunderbird = false;
    bool claws = false;
    for (const QString &path : paths) {
        const QString name = QFileInfo(path).fileName();
        if (name == QLatin1String("prefs.js") || name == QLatin1String("user.js")) {
            thunderbird = true;
            if (ProfileLocked(QFileInfo(path).path()))
                return QStringLiteral("Thunderbird");
        }
        claws = claws || name == QLatin1String("accountrc");
    }
    if (!thunderbird && !claws)
        return QString();
    for (const TProcess &process : Processes()) {
        if (thunderbird && (process.Name == "thunderbird" || process.Name == "thunderbird-bin") &&
            Uses(process, paths))
            return QStringLiteral("Thunderbird");
        if (claws && process.Name == "claws-mail" && Uses(process, paths))
            return QStringLiteral("Claws Mail");
    }
    return QString();
}

} // namespace ClientBackup

// ---- Backup -----------------------------------------------------------------------------------

TClientBackup::TClientBackup(const QString &programFolder) : m_programFolder(programFolder) {}

QString TClientBackup::Folder() const
{
    return QDir(m_programFolder).filePath(QLatin1String(FolderName));
}

bool TClientBackup::Exists() const
{
    return QFileInfo(QDir(Folder()).filePath(QLatin1String(ManifestName))).isFile();
}

QList<TClientBackup::TEntry> TClientBackup::ReadManifest(bool *ok) const
{
    QList<TEntry> entries;
    *ok = true;
    QFile file(QDir(Folder()).filePath(QLatin1String(ManifestName)));
    if (!file.exists())
        return entries;
    if (!file.open(QIODevice::ReadOnly)) {
        *ok = false;
        return entries;
    }
    // One line per file: checksum, octal mode, name of the copy, percent-encoded original path.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 4)
            continue;
        TEntry entry;
        entry.Sha256Hex = fields[0];
        bool modeOk = false;
        entry.Mode = fields[1].toUInt(&modeOk, 8);
        entry.Copy = QString::fromUtf8(fields[2]);
        entry.Path = QFile::decodeName(QByteArray::fromPercentEncoding(fields[3]));
        if (modeOk && !entry.Copy.contains(QLatin1Char('/')))
            entries.append(entry);
    }
    return entries;
}

QStringList TClientBackup::Paths() const
{
    bool ok = false;
    QStringList paths;
    for (const TEntry &entry : ReadManifest(&ok))
        paths.append(entry.Path);
    return paths;
}

bool TClientBackup::Save(const QString &path, QString *error)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    bool ok = false;
    QList<TEntry> entries = ReadManifest(&ok);
    if (!ok) {
        *error = QStringLiteral("Cannot read the backup manifest in %1.").arg(Folder());
        return false;
    }
    for (const TEntry &entry : entries)
        if (entry.Path == absolute)
            return true;
    QByteArray bytes;
    {
        QFile file(absolute);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Cannot read %1: %2").arg(absolute, file.errorString());
            return false;
        }
        bytes = file.readAll();
    }
    if (!QDir().mkpath(Folder()) ||
        !QFile::setPermissions(Folder(),
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        *error = QStringLiteral("Cannot create the backup folder %1.").arg(Folder());
        return false;
    }
    TEntry entry;
    entry.Path = absolute;
    entry.Mode = ClientBackup::ModeOf(absolute);
    entry.Sha256Hex = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    int n = int(entries.size());
    while (QFileInfo::exists(QDir(Folder()).filePath(QString::number(n))))
        ++n;
    entry.Copy = QString::number(n);
    // The copies hold passwords as the clients kept them: only the user may read them.
    if (!ClientBackup::WriteFileAtomic(QDir(Folder()).filePath(entry.Copy), bytes, 0600, error))
        return false;
    entries.append(entry);
    QByteArray manifest;
    for (const TEntry &e : entries)
        manifest += e.Sha256Hex + ' ' + QByteArray::number(e.Mode, 8) + ' ' + e.Copy.toUtf8() + ' ' +
                    QFile::encodeName(e.Path).toPercentEncoding("/") + '\n';
    return ClientBackup::WriteFileAtomic(QDir(Folder()).filePath(QLatin1String(ManifestName)), manifest, 0600,
                                         error);
}

QStringList TClientBackup::Restore() const
{
    bool ok = false;
    const QList<TEntry> entries = ReadManifest(&ok);
    if (!ok)
        return {QStringLiteral("Cannot read the backup manifest in %1.").arg(Folder())};
    QStringList failures;
    for (const TEntry &entry : entries) {
        QFile copy(QDir(Folder()).filePath(entry.Copy));
        if (!copy.open(QIODevice::ReadOnly)) {
            failures.append(QStringLiteral("%1: the saved copy cannot be read.").arg(entry.Path));
            continue;
        }
        const QByteArray bytes = copy.readAll();
        if (QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() != entry.Sha256Hex) {
            failures.append(QStringLiteral("%1: the saved copy is damaged.").arg(entry.Path));
            continue;
        }
        QString error;
        if (!ClientBackup::WriteFileAtomic(entry.Path, bytes, entry.Mode, &error))
            failures.append(QStringLiteral("%1: %2").arg(entry.Path, error));
    }
    return failures;
}
