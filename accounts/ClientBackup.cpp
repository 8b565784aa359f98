/*
 * Backs up and restores the mail-client files the setup rewrites, and tells whether a client that
 * would overwrite them is running. Save() copies a file's bytes to a numbered file in the backup
 * folder and rewrites the manifest, one line per file with its SHA-256, octal mode, copy name and
 * percent-encoded path. Restore() reads that manifest back, checks each copy's checksum and writes
 * each original back atomically with its mode. RunningClient() first tries the cheap, specific
 * signs (a Thunderbird profile lock, a Claws Mail control socket) and only then scans /proc for
 * the current user's processes that use the files.
 */
#include "accounts/ClientBackup.h"

#include "base/AtomicWrite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ClientBackup {

unsigned ModeOf(const QString &path)
{
    return FileModeOf(path, 0600);
}

// Forwards to the global WriteFileAtomic, whose argument order puts the error before the mode.
bool WriteFileAtomic(const QString &path, const QByteArray &bytes, unsigned mode, QString *error)
{
    return ::WriteFileAtomic(path, bytes, error, mode);
}

namespace {

struct TProcess
{
    // The comm name, which /proc cuts to 15 bytes.
    QByteArray Name;
    // The HOME value from the process's environment; empty when unset or when environ cannot be
    // read.
    QByteArray Home;
    QByteArray CommandLine; // arguments joined by NUL bytes
};

// The current user's processes, from /proc.
QList<TProcess> Processes()
{
    QList<TProcess> processes;
    const uid_t me = ::getuid();
    // Only numeric entries of /proc are processes; toInt fails on names such as "self" or "sys".
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        entry.toInt(&isPid);
        if (!isPid)
            continue;
        // The owner of /proc/<pid> is the process's user, so other users' processes are left out.
        struct stat info = {};
        if (::stat(QFile::encodeName(QStringLiteral("/proc/") + entry).constData(), &info) != 0 ||
            info.st_uid != me)
            continue;
        // A file that cannot be opened, for instance because the process exited meanwhile, reads
        // as empty, so such a process stays in the list with empty fields.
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
    // Compares canonical paths, so a HOME reached through a symbolic link or written with a
    // trailing slash still matches.
    if (!process.Home.isEmpty() && QFileInfo(QFile::decodeName(process.Home)).canonicalFilePath() ==
                                       QFileInfo(QDir::homePath()).canonicalFilePath())
        return true;
    for (const QString &path : paths) {
        // Each file's folder is searched as a byte substring of the NUL-joined arguments, so it
        // also matches inside a longer argument or a path below it.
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
    // readlink does not add a NUL and reads at most 255 bytes; n <= 0 when there is no lock or it
    // is not a symbolic link.
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return false;
    const QByteArray text(buffer, n);
    const qsizetype plus = text.lastIndexOf('+');
    bool ok = false;
    const int pid = text.mid(plus + 1).toInt(&ok);
    // kill with signal 0 sends nothing and only tests the pid; EPERM means the process exists but
    // belongs to someone else, which still counts as locked.
    return plus >= 0 && ok && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// /proc's comm holds the first 15 bytes of the program's name; the command line has all of it.
bool Named(const TProcess &process, const QByteArray &name)
{
    // comm cuts "evolution-source-registry" to "evolution-sourc", so a plain comparison alone
    // would miss it.
    constexpr qsizetype CommLength = 15;
    if (process.Name == name)
        return true;
    // The program is the first NUL-separated argument; "/usr/bin/claws-mail" gives the base
    // "claws-mail". An empty command line gives an empty base.
    const QByteArray program = process.CommandLine.left(process.CommandLine.indexOf('\0'));
    const QByteArray base = program.mid(program.lastIndexOf('/') + 1);
    if (base == name)
        return true;
    // Without a command line to tell a longer name apart, the cut name is all there is.
    return base.isEmpty() && name.size() > CommLength && process.Name == name.left(CommLength);
}

// A UNIX socket that takes a connection has a live listener; one left by a crash refuses it.
bool SocketAnswers(const QString &path)
{
    struct stat info = {};
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    sockaddr_un address = {};
    // sun_path needs room for the terminating NUL the zeroed address supplies; a longer path
    // cannot be addressed and counts as silent.
    if (size_t(name.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    // Non-blocking so a stalled listener cannot hang the check.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // connect is retried for as long as a signal interrupts it.
    int result = 0;
    do
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    // A full backlog still means someone listens.
    const bool answers = result == 0 || errno == EAGAIN;
    ::close(fd);
    return answers;
}

QString EnvFolder(const char *variable, const QString &fallback)
{
    // An unset and an empty variable both give the fallback.
    const QString value = qEnvironmentVariable(variable);
    return value.isEmpty() ? fallback : value;
}

// Claws Mail listens on a control socket while it runs: "claws-mail/<MD5 of its configuration
// folder>" in GLib's user runtime folder (the cache folder without XDG_RUNTIME_DIR), and in older
// versions "claws-mail" itself there, or "claws-mail-<uid>" in the temporary folder or, for
// another configuration folder, in that folder.
bool ClawsSocketAnswers(const QString &configFolder)
{
    const QString cache =
        EnvFolder("XDG_CACHE_HOME", QDir(QDir::homePath()).filePath(QStringLiteral(".cache")));
    const QDir runtime(EnvFolder("XDG_RUNTIME_DIR", cache));
    const QString uidName = QStringLiteral("claws-mail-%1").arg(::getuid());
    QStringList candidates = {runtime.filePath(QStringLiteral("claws-mail")),
                              runtime.filePath(QStringLiteral("claws-mail/control.sock")),
                              QDir(EnvFolder("TMPDIR", QStringLiteral("/tmp"))).filePath(uidName),
                              QDir(configFolder).filePath(uidName)};
    // Hashes the folder as given and also its canonical path, so the socket is found whichever
    // spelling its name was hashed from.
    QStringList folders = {configFolder};
    const QString canonical = QFileInfo(configFolder).canonicalFilePath();
    if (!canonical.isEmpty() && canonical != configFolder)
        folders.append(canonical);
    for (const QString &folder : folders)
        candidates.append(runtime.filePath(
            QStringLiteral("claws-mail/") +
            QString::fromLatin1(
                QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Md5).toHex())));
    // Any one answering candidate is enough.
    return std::any_of(candidates.cbegin(), candidates.cend(), SocketAnswers);
}

} // namespace

QString RunningClient(const QStringList &paths)
{
    bool thunderbird = false;
    bool evolution = false;
    bool kmail = false;
    QStringList clawsFolders;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        const QString name = info.fileName();
        // prefs.js or user.js marks a Thunderbird profile; a live lock in that folder decides at
        // once, before any process scan.
        if (name == QLatin1String("prefs.js") || name == QLatin1String("user.js")) {
            thunderbird = true;
            if (ProfileLocked(info.path()))
                return QStringLiteral("Thunderbird");
        } else if (name == QLatin1String("accountrc")) {
            // The folder holding accountrc is the configuration folder the Claws Mail socket names
            // are derived from.
            clawsFolders.append(info.absolutePath());
        } else if (name.endsWith(QLatin1String(".source")) &&
                   info.absolutePath().endsWith(QLatin1String("/evolution/sources"))) {
            evolution = true;
        } else if (name.startsWith(QLatin1String("akonadi_pop3_resource_"))) {
            kmail = true;
        }
    }
    for (const QString &folder : clawsFolders)
        if (ClawsSocketAnswers(folder))
            return QStringLiteral("Claws Mail");
    // With none of the recognised files among paths the /proc scan is skipped.
    if (!thunderbird && clawsFolders.isEmpty() && !evolution && !kmail)
        return QString();
    // Processes are tried in /proc's listing order; when several clients run, the first matching
    // process decides which is named.
    for (const TProcess &process : Processes()) {
        if (!Uses(process, paths))
            continue;
        if (thunderbird && (Named(process, "thunderbird") || Named(process, "thunderbird-bin")))
            return QStringLiteral("Thunderbird");
        if (!clawsFolders.isEmpty() && Named(process, "claws-mail"))
            return QStringLiteral("Claws Mail");
        // The source registry holds Evolution's accounts in memory and writes them back; it runs on
        // after Evolution's window is closed.
        if (evolution && (Named(process, "evolution") || Named(process, "evolution-source-registry")))
            return QStringLiteral("Evolution");
        // Each Akonadi POP3 resource holds its settings in memory and writes them back.
        if (kmail && (Named(process, "kmail") || Named(process, "akonadi_pop3_resource")))
            return QStringLiteral("KMail");
    }
    return QString();
}

// Only Evolution and KMail get a hint; any other name gives an empty string.
QString HowToClose(const QString &client)
{
    if (client == QLatin1String("Evolution"))
        return QStringLiteral("Evolution's account service (evolution-source-registry) keeps running after "
                              "its window is closed: run \"evolution --force-shutdown\" to stop both.");
    if (client == QLatin1String("KMail"))
        return QStringLiteral("Akonadi keeps KMail's POP3 accounts open after its window is closed: run "
                              "\"akonadictl stop\" to stop it.");
    return QString();
}

} // namespace ClientBackup

// ---- Backup -----------------------------------------------------------------------------------

TClientBackup::TClientBackup(const QString &programFolder) : m_programFolder(programFolder) {}

QString TClientBackup::Folder() const
{
    return QDir(m_programFolder).filePath(QLatin1String(FolderName));
}

// A folder without a manifest counts as no backup.
bool TClientBackup::Exists() const
{
    return QFileInfo(QDir(Folder()).filePath(QLatin1String(ManifestName))).isFile();
}

// A missing manifest is not an error: ok stays true and the list is empty. Only a manifest that
// exists but cannot be opened sets ok to false.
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
        // Lines without exactly four space-separated fields, such as the empty piece after the
        // final newline, are skipped; the path is percent-encoded so it holds no spaces.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 4)
            continue;
        TEntry entry;
        entry.Sha256Hex = fields[0];
        bool modeOk = false;
        entry.Mode = fields[1].toUInt(&modeOk, 8);
        entry.Copy = QString::fromUtf8(fields[2]);
        entry.Path = QFile::decodeName(QByteArray::fromPercentEncoding(fields[3]));
        // Entries with a bad octal mode or a copy name containing '/' are dropped, so copies are
        // only read from inside the backup folder.
        if (modeOk && !entry.Copy.contains(QLatin1Char('/')))
            entries.append(entry);
    }
    return entries;
}

QStringList TClientBackup::Paths() const
{
    // A manifest that cannot be read gives an empty list here, as ok is not checked.
    bool ok = false;
    QStringList paths;
    for (const TEntry &entry : ReadManifest(&ok))
        paths.append(entry.Path);
    return paths;
}

bool TClientBackup::Save(const QString &path, QString *error)
{
    // The absolute path is the manifest key, so relative and absolute spellings of one file are
    // saved once.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    bool ok = false;
    QList<TEntry> entries = ReadManifest(&ok);
    if (!ok) {
        *error = QStringLiteral("Cannot read the backup manifest in %1.").arg(Folder());
        return false;
    }
    // A path already saved returns true without reading the file, so its first backup is kept.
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
    // The folder is set to owner-only access (0700) on each save, whether it was just made or
    // existed.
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
    // Copy names start at the entry count and skip any existing file: with entries "0" and "1" and
    // a stray file "2", the new copy is "3".
    int n = int(entries.size());
    while (QFileInfo::exists(QDir(Folder()).filePath(QString::number(n))))
        ++n;
    entry.Copy = QString::number(n);
    // The copies hold passwords as the clients kept them: only the user may read them.
    if (!ClientBackup::WriteFileAtomic(QDir(Folder()).filePath(entry.Copy), bytes, 0600, error))
        return false;
    entries.append(entry);
    QByteArray manifest;
    // The manifest is written whole from every entry, with the mode in octal and the path
    // percent-encoded except for '/'.
    for (const TEntry &e : entries)
        manifest += e.Sha256Hex + ' ' + QByteArray::number(e.Mode, 8) + ' ' + e.Copy.toUtf8() + ' ' +
                    QFile::encodeName(e.Path).toPercentEncoding("/") + '\n';
    return ClientBackup::WriteFileAtomic(QDir(Folder()).filePath(QLatin1String(ManifestName)), manifest, 0600,
                                         error);
}

// Each entry is tried even after earlier ones fail; the failures are collected rather than
// stopping the restore.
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
        // toHex gives lowercase hex, the same form Save() stored, so equal bytes compare equal.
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
