/*
 * Collects the local mail folders of three mail clients into one list. DetectThunderbird walks the
 * account directories named in each profile's prefs, DetectClaws follows the MH folders listed in
 * an XML file, and DetectEvolution lists a Maildir++ store. Every folder found goes through Add,
 * which fills in the record and lets MailFolders::Propose make its proposals from the folder's
 * last name segment and its role. A set of canonical paths, shared by DetectThunderbird and
 * DetectEvolution, keeps either from walking the same directory twice.
 */
#include "accounts/MailClientFolders.h"

#include "accounts/ClientConfigs.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QXmlStreamReader>

namespace MailClientFolders {
namespace {

// Folders nest no deeper than this; a link loop ends here too.
constexpr int MaxDepth = 12;

QString Thunderbird()
{
    return QStringLiteral("Thunderbird");
}

// Only the last '/' segment of the shown name goes to Propose, so "Work/Reports" is proposed as
// "Reports".
void Add(QList<TMailFolder> *folders, const QString &client, const QString &path, TFolderFormat format,
         const QString &name, TFolderRole role = TFolderRole::Unknown)
{
    TMailFolder folder;
    folder.Path = path;
    folder.Format = format;
    folder.Client = client;
    folder.Name = name;
    MailFolders::Propose(&folder, name.section(QLatin1Char('/'), -1), role);
    folders->append(folder);
}

bool HasMessages(const QString &path, TFolderFormat format)
{
    return MailFolders::HasMessages(path, format);
}

// An mbox file per folder, its subfolders in "<name>.sbd"; with the maildir store, a folder is a
// directory with cur/ and new/.
void WalkThunderbird(const QString &dirPath, const QString &prefix, int depth, QList<TMailFolder> *folders)
{
    // Depth grows by one for each ".sbd" level only.
    if (depth > MaxDepth)
        return;
    const QDir dir(dirPath);
    // Symbolic links are not followed, and entries are listed in name order.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        const QString shown = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        // A ".sbd" directory holds the subfolders of the mbox of the same name, so its prefix
        // drops the suffix. For example, "Inbox.sbd" under prefix "Local" gives children named
        // "Local/Inbox/...".
        if (entry.isDir() && name.endsWith(QLatin1String(".sbd"))) {
            WalkThunderbird(entry.filePath(), shown.chopped(4), depth + 1, folders);
        } else if (entry.isDir()) {
            // Other directories count only as maildirs that hold messages.
            if (MailFolders::FormatOf(entry.filePath()) == TFolderFormat::Maildir &&
                HasMessages(entry.filePath(), TFolderFormat::Maildir))
                Add(folders, Thunderbird(), entry.filePath(), TFolderFormat::Maildir, shown);
        } else if (!name.endsWith(QLatin1String(".msf")) &&
                   MailFolders::FormatOf(entry.filePath()) == TFolderFormat::Mbox) {
            Add(folders, Thunderbird(), entry.filePath(), TFolderFormat::Mbox, shown);
        }
    }
}

void DetectThunderbird(const QString &home, QList<TMailFolder> *folders, QSet<QString> *seen)
{
    for (const QString &profile : ClientConfigs::ThunderbirdProfileFolders(home)) {
        const QHash<QByteArray, QByteArray> prefs = ClientConfigs::ThunderbirdPrefs(profile);
        // The local folders of the POP3 accounts and of "Local Folders"; IMAP folders live on
        // the server, their local copies may be partial.
        QList<QPair<QString, QString>> roots;
        static const QByteArray prefix = "mail.server.";
        // The prefs come as a hash, so the keys are sorted to make the order of roots, and of the
        // folders found, the same on every run.
        QList<QByteArray> keys = prefs.keys();
        std::sort(keys.begin(), keys.end());
        for (const QByteArray &key : keys) {
            // Account keys have the form "mail.server.<id>.type".
            if (!key.startsWith(prefix) || !key.endsWith(".type"))
                continue;
            const QByteArray type = prefs.value(key);
            // The "none" type is the local folders account. IMAP and other types are left out.
            if (type != "pop3" && type != "none" && type != "movemail")
                continue;
            // Dropping ".type" leaves "mail.server.<id>", the prefix of that account's other
            // prefs.
            const QByteArray server = key.chopped(5);
            QString dir = QString::fromUtf8(prefs.value(server + ".directory-rel"));
            // A relative path starts with the profile marker, and mid(7) removes the marker. For
            // example, "[ProfD]Mail/pop.host" becomes the profile's "Mail/pop.host". Otherwise the
            // absolute "directory" pref is used.
            if (dir.startsWith(QLatin1String("[ProfD]")))
                dir = QDir(profile).filePath(dir.mid(7));
            else
                dir = QString::fromUtf8(prefs.value(server + ".directory"));
            QString name = QString::fromUtf8(prefs.value(server + ".name"));
            if (name.isEmpty())
                name = QFileInfo(dir).fileName();
            // Accounts without a directory are dropped.
            if (!dir.isEmpty())
                roots.append({name, dir});
        }
        // Without prefs that name them, the profile's Mail folder holds one folder per account.
        if (roots.isEmpty()) {
            const QDir mail(QDir(profile).filePath(QStringLiteral("Mail")));
            for (const QString &name : mail.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
                roots.append({name, mail.filePath(name)});
        }
        for (const auto &[name, dir] : roots) {
            // A path that does not exist gives an empty canonical path and is skipped. The seen
            // set keeps accounts or profiles that share a directory from being walked twice.
            const QString canonical = QFileInfo(dir).canonicalFilePath();
            if (canonical.isEmpty() || seen->contains(canonical))
                continue;
            seen->insert(canonical);
            WalkThunderbird(dir, name, 0, folders);
        }
    }
}

// Maps the item's type attribute to a role. "outbox" holds sent mail.
TFolderRole ClawsRole(QStringView type)
{
    if (type == QLatin1String("inbox"))
        return TFolderRole::Inbox;
    if (type == QLatin1String("outbox"))
        return TFolderRole::Sent;
    if (type == QLatin1String("draft"))
        return TFolderRole::Drafts;
    if (type == QLatin1String("queue"))
        return TFolderRole::Queue;
    if (type == QLatin1String("trash"))
        return TFolderRole::Trash;
    return TFolderRole::Unknown;
}

// folderlist.xml: each MH mailbox (path relative to home) and its folder items, nested as the
// folders are; an item's path is relative to the mailbox.
void DetectClaws(const QString &home, QList<TMailFolder> *folders)
{
    QFile file(QDir(home).filePath(QStringLiteral(".claws-mail/folderlist.xml")));
    // Without the folder list, no folders are reported.
    if (!file.open(QIODevice::ReadOnly))
        return;
    QXmlStreamReader xml(&file);
    QString mailbox;
    QString mailboxName;
    QStringList names;
    // Reading stops at the first XML error, and the folders found before it are kept.
    while (!xml.atEnd() && !xml.hasError()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement && xml.name() == QLatin1String("folder")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            // The mailbox is cleared first, so the items of a mailbox that is not MH are skipped
            // below.
            mailbox.clear();
            if (attributes.value(QLatin1String("type")) != QLatin1String("mh"))
                continue;
            const QString path = attributes.value(QLatin1String("path")).toString();
            mailbox = QDir::isAbsolutePath(path) ? path : QDir(home).filePath(path);
            mailboxName = attributes.value(QLatin1String("name")).toString();
            names.clear();
        } else if (token == QXmlStreamReader::StartElement && xml.name() == QLatin1String("folderitem")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            const QString itemPath = attributes.value(QLatin1String("path")).toString();
            // The mailbox's own item (an empty path) is no folder of messages.
            names.append(itemPath.isEmpty() ? QString() : attributes.value(QLatin1String("name")).toString());
            if (mailbox.isEmpty() || itemPath.isEmpty())
                continue;
            const QString path = QDir(mailbox).filePath(itemPath);
            // The shown name is the mailbox name followed by the non-empty names of the enclosing
            // items and of this item. For example, mailbox "Mail" holding item "inbox" gives
            // "Mail/inbox".
            QStringList shown{mailboxName};
            for (const QString &name : std::as_const(names))
                if (!name.isEmpty())
                    shown.append(name);
            // Only existing directories that hold messages are added.
            if (QFileInfo(path).isDir() && HasMessages(path, TFolderFormat::MH))
                Add(folders, QStringLiteral("Claws Mail"), path, TFolderFormat::MH,
                    shown.join(QLatin1Char('/')), ClawsRole(attributes.value(QLatin1String("type"))));
        } else if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("folderitem")) {
            if (!names.isEmpty())
                names.removeLast();
        }
    }
}

// Evolution's local store is a Maildir++: the inbox at the top, each other folder in ".Name",
// nested as ".Parent.Child".
void DetectEvolution(const QString &home, const QString &xdgDataHome, QList<TMailFolder> *folders,
                     QSet<QString> *seen)
{
    // The XDG data folder and the sandboxed data folder under home are both tried, and the seen
    // set drops one that resolves to the other.
    for (const QString &root :
         {QDir(xdgDataHome).filePath(QStringLiteral("evolution/mail/local")),
          QDir(home).filePath(QStringLiteral(".var/app/org.gnome.Evolution/data/evolution/mail/local"))}) {
        const QString canonical = QFileInfo(root).canonicalFilePath();
        if (canonical.isEmpty() || seen->contains(canonical))
            continue;
        seen->insert(canonical);
        const QString client = QStringLiteral("Evolution");
        // The store's top directory is itself the inbox.
        if (MailFolders::FormatOf(root) == TFolderFormat::Maildir &&
            HasMessages(root, TFolderFormat::Maildir))
            Add(folders, client, root, TFolderFormat::Maildir, QStringLiteral("Inbox"), TFolderRole::Inbox);
        const QDir dir(root);
        for (const QString &name :
             dir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
            const QString path = dir.filePath(name);
            if (!name.startsWith(QLatin1Char('.')) || MailFolders::FormatOf(path) != TFolderFormat::Maildir ||
                !HasMessages(path, TFolderFormat::Maildir))
                continue;
            // ".Work.Reports" is shown as "Work/Reports".
            Add(folders, client, path, TFolderFormat::Maildir,
                name.mid(1).replace(QLatin1Char('.'), QLatin1Char('/')));
        }
    }
}

} // namespace

// Thunderbird profiles are searched first, then Claws, then Evolution, and the folders are
// returned in that order.
QList<TMailFolder> Detect(const QString &home, const QString &xdgDataHome)
{
    QList<TMailFolder> folders;
    QSet<QString> seen;
    DetectThunderbird(home, &folders, &seen);
    DetectClaws(home, &folders);
    DetectEvolution(home, xdgDataHome, &folders, &seen);
    return folders;
}

QList<TMailFolder> DetectForUser()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // An empty or relative XDG_DATA_HOME is ignored in favour of ~/.local/share.
    if (!QDir::isAbsolutePath(data))
        data = QDir::home().filePath(QStringLiteral(".local/share"));
    return Detect(QDir::homePath(), data);
}

} // namespace MailClientFolders
