/*
 * Decides where the program keeps its lists and settings, and fills that folder on first use.
 * Choose takes the executable's folder when it is writable and holds the portable marker,
 * otherwise the user's configuration folder with defaults read from beside the executable. Seed
 * copies only the default lists that are missing, writes a settings file with the installed
 * gateway port when there is none, and replaces the help file whenever it differs from the
 * default. Locate runs both for this program.
 */
#include "review/DataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

namespace {

bool SameContents(const QString &a, const QString &b)
{
    QFile first(a);
    QFile second(b);
    // Either file failing to open counts as different; the size test short-circuits so differing
    // files are never read whole.
    return first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly) &&
           first.size() == second.size() && first.readAll() == second.readAll();
}

// Copies through a temporary file renamed over the target, so a crash never leaves half a file.
bool CopyWhole(const QString &source, const QString &target, QString *error)
{
    const QString temporary = target + QStringLiteral(".new");
    // A leftover from an interrupted copy is removed first, because QFile::copy does not overwrite
    // an existing file.
    QFile::remove(temporary);
    if (QFile::copy(source, temporary)) {
        // QFile::rename does not replace an existing file, so the target goes first.
        QFile::remove(target);
        if (QFile::rename(temporary, target))
            return true;
    }
    QFile::remove(temporary);
    *error = QStringLiteral("Cannot create file %1").arg(target);
    return false;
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
    // A relative XDG_CONFIG_HOME is ignored: with "cfg" the folder is the home's .config followed
    // by FolderName.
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
    return {TKind::Installed, UserFolder(), QDir::cleanPath(folder.absoluteFilePath(defaultsRelative))};
}

bool DataFolder::Seed(const TChoice &choice, QString *error)
{
    // A portable folder is used as it stands; nothing is copied into it.
    if (choice.Kind == TKind::Portable)
        return true;
    const QDir target(choice.Path);
    if (!QDir().mkpath(choice.Path)) {
        *error = QStringLiteral("Cannot create folder %1").arg(choice.Path);
        return false;
    }
    const QDir defaults(choice.DefaultsPath);
    for (const QString &name : DefaultLists()) {
        // Lists already present are kept, so the user's edits survive every start.
        if (target.exists(name))
            continue;
        // Seeding stops at the first missing default; lists copied before it stay.
        if (!defaults.exists(name)) {
            *error = QStringLiteral("Cannot open file %1").arg(defaults.filePath(name));
            return false;
        }
        if (!CopyWhole(defaults.filePath(name), target.filePath(name), error))
            return false;
    }
    if (!target.exists(QLatin1String(SettingsFile))) {
        QSaveFile settings(target.filePath(QLatin1String(SettingsFile)));
        const QByteArray text = QByteArray("[Gateway]\nPort=") + InstalledGatewayPort + '\n';
        if (!settings.open(QIODevice::WriteOnly) || settings.write(text) != text.size() ||
            !settings.commit()) {
            *error = QStringLiteral("Cannot create file %1").arg(settings.fileName());
            return false;
        }
    }
    const QString help = QLatin1String(HelpFile);
    // Unlike the lists, the help is refreshed whenever it differs, so it follows the defaults
    // folder.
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
    // A failure is only reported; the path is still returned and the program goes on with what the
    // folder holds.
    if (!Seed(choice, &error))
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(error));
    return choice.Path;
}
