/*
 * Decides where the program's data files live and, for an installed copy, fills that folder before
 * first use. Choose only computes the folder, either beside the executable or in the user's
 * configuration folder, and touches nothing on disk. Seed then creates the folder, copies the
 * missing default lists, writes settings when absent and refreshes the help page. Locate runs both
 * in that order and returns the path even if seeding failed.
 */
#include "base/DataFolder.h"

#include "base/AtomicWrite.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

bool SameContents(const QString &a, const QString &b)
{
    QFile first(a);
    QFile second(b);
    // False when either file cannot be opened, so a missing target counts as different; sizes are
    // compared before reading so unequal files are never read whole.
    return first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly) &&
           first.size() == second.size() && first.readAll() == second.readAll();
}

// Copies through the one atomic write, so a crash or a full disk never leaves half a file.
bool CopyWhole(const QString &source, const QString &target, QString *error)
{
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot open file %1").arg(source);
        return false;
    }
    const QByteArray bytes = file.readAll();
    return WriteFileAtomic(target, bytes, error);
}

// The folder holds login names, held mail and password hashes: only its owner may enter it. A
// folder that is already there keeps the mode its owner gave it.
bool MakePrivateFolder(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    // Only the last folder gets the owner-only mode; if mkdir fails because the folder appeared
    // meanwhile, the second isDir check still accepts it.
    return QDir().mkpath(info.absolutePath()) &&
           (QDir().mkdir(info.absoluteFilePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
            QFileInfo(path).isDir());
}

} // namespace

QStringList DataFolder::DefaultLists()
{
    return {QStringLiteral("vlist.txt"), QStringLiteral("sublist.txt"), QStringLiteral("senlist.txt"),
            QStringLiteral("reclist.txt"), QStringLiteral("dnsbl.txt")};
}

QString DataFolder::UserFolder()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value such as "cfg" is ignored, giving the home folder's ".config/tarnwick".
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(FolderName));
}

DataFolder::TChoice DataFolder::Choose(const QString &executableFolder, const QString &defaultsRelative)
{
    const QDir folder(executableFolder);
    // Writable alone is not enough: root can write /usr/bin, and an installed program must never
    // keep its lists there.
    if (QFileInfo(executableFolder).isWritable() && folder.exists(QLatin1String(PortableMarker)))
        return {TKind::Portable, QDir::cleanPath(folder.absolutePath()), QString()};
    // defaultsRelative resolves against the executable's folder: "/usr/bin" with "../share/x"
    // cleans to "/usr/share/x".
    return {TKind::Installed, UserFolder(), QDir::cleanPath(folder.absoluteFilePath(defaultsRelative))};
}

bool DataFolder::Seed(const TChoice &choice, QString *error)
{
    if (choice.Kind == TKind::Portable)
        return true;
    const QDir target(choice.Path);
    if (!MakePrivateFolder(choice.Path)) {
        *error = QStringLiteral("Cannot create folder %1").arg(choice.Path);
        return false;
    }
    const QDir defaults(choice.DefaultsPath);
    for (const QString &name : DefaultLists()) {
        if (target.exists(name))
            continue;
        // Lists copied before the missing one stay in place.
        if (!defaults.exists(name)) {
            *error = QStringLiteral("Cannot open file %1").arg(defaults.filePath(name));
            return false;
        }
        if (!CopyWhole(defaults.filePath(name), target.filePath(name), error))
            return false;
    }
    if (!target.exists(QLatin1String(SettingsFile))) {
        // Gives "[Gateway]\nPort=1110\n"; an existing file, with whatever port the user set, is
        // never touched.
        const QByteArray text = QByteArray("[Gateway]\nPort=") + InstalledGatewayPort + '\n';
        if (!WriteFileAtomic(target.filePath(QLatin1String(SettingsFile)), text, error))
            return false;
    }
    const QString help = QLatin1String(HelpFile);
    if (defaults.exists(help) && !SameContents(defaults.filePath(help), target.filePath(help)))
        return CopyWhole(defaults.filePath(help), target.filePath(help), error);
    return true;
}

DataFolder::TChoice DataFolder::ForThisProgram()
{
    return Choose(QCoreApplication::applicationDirPath(), QStringLiteral(TARNWICK_DEFAULTS_RELATIVE));
}

QString DataFolder::Locate()
{
    const TChoice choice = ForThisProgram();
    QString error;
    // The path is returned either way, so the caller proceeds and fails later on a missing list.
    if (!Seed(choice, &error))
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(error));
    return choice.Path;
}
