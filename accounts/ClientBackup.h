#pragma once

// The backup of the mail clients' files that the setup rewrites, shared by Tarnwick and the undo
// tool, which links nothing else of Tarnwick.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace ClientBackup {

// The program's one atomic write (base/AtomicWrite.h) with the mode given.
bool WriteFileAtomic(const QString &path, const QByteArray &bytes, unsigned mode, QString *error);
// The file's permission bits; 0600 when it cannot be read.
unsigned ModeOf(const QString &path);

} // namespace ClientBackup

// The original bytes of every client file before Tarnwick first changed it, in a folder beside
// accounts.bck with a manifest of original paths, modes and checksums. A file already backed up
// keeps its first backup.
class TClientBackup
{
  public:
    static constexpr char FolderName[] = "clients.bck";
    static constexpr char ManifestName[] = "manifest";

    explicit TClientBackup(const QString &programFolder);

    QString Folder() const;
    bool Exists() const;
    // Saves path's bytes and mode unless they are saved already. False, with the reason, when the
    // file cannot be read or the backup cannot be written.
    bool Save(const QString &path, QString *error);
    // The original paths held by the backup, in the order they were saved.
    QStringList Paths() const;
    // Writes every saved file back byte for byte with its mode. Returns one line per file that
    // could not be restored (empty when all were).
    QStringList Restore() const;

  private:
    struct TEntry
    {
        QString Path;
        unsigned Mode = 0600;
        QByteArray Sha256Hex;
        QString Copy;
    };
    QList<TEntry> ReadManifest(bool *ok) const;

    QString m_programFolder;
};

namespace ClientBackup {

// The mail client that must be closed before any of paths is written, or empty: Thunderbird while
// a profile among them is locked, Claws Mail while its control socket answers, or either of them,
// Evolution (or its source registry) or KMail (or an Akonadi POP3 resource) while its process runs
// with this home folder or names a folder of paths on its command line. Each holds its settings in
// memory and writes them back over whatever was written meanwhile.
QString RunningClient(const QStringList &paths);

// What closing the client named by RunningClient() takes beyond closing its window, or empty.
QString HowToClose(const QString &client);

} // namespace ClientBackup
