// The local folders of the mail clients the setup finds, with the label each name proposes:
// Thunderbird's mbox folders of its POP3 accounts and Local Folders, Claws Mail's MH folders from
// folderlist.xml, Evolution's local maildir; in a home folder made for the test.

#include "accounts/MailClientFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {
// A minimal message with headers, a blank line and a body; the MH and maildir files hold it as is,
// and MboxMessage wraps it.
const QByteArray Message = "From: a@example.org\nSubject: hello\n\nbody\n";
// The "From - " line opens an mbox message and the trailing newline ends it, so each Thunderbird
// folder written with this holds exactly one message and counts as non-empty.
const QByteArray MboxMessage = "From - Mon Dec 14 09:12:01 2026\n" + Message + '\n';

// Parent directories are made first because the test paths lie several levels deep in a fresh
// home. A failing mkpath, open or short write returns false, so the caller's QVERIFY stops at
// setup instead of failing later as a puzzling list mismatch. Empty bytes give an empty file,
// since write returns 0, which equals the size.
bool Write(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// All three of cur, new and tmp are made so the directory has the full maildir shape. With
// withMessage false the maildir stays empty, which is how .Drafts below is built, and that folder
// is absent from the expected list.
bool MakeMaildir(const QString &path, bool withMessage)
{
    for (const char *sub : {"cur", "new", "tmp"})
        if (!QDir().mkpath(QDir(path).filePath(QLatin1String(sub))))
            return false;
    return !withMessage ||
           Write(QDir(path).filePath(QStringLiteral("cur/1765000000.M1P1.host:2,S")), Message);
}

// Each folder becomes one comparable string, so a failing QCOMPARE shows the whole list. For
// example, client Evolution, name Junk, maildir format, Unwanted and Proposed gives "Evolution:
// Junk (maildir) unwanted, ticked". Any format other than Mbox or MH prints as maildir.
QString Describe(const TMailFolder &folder)
{
    const char *format = folder.Format == TFolderFormat::Mbox ? "mbox"
                         : folder.Format == TFolderFormat::MH ? "mh"
                                                              : "maildir";
    // The %5 slot is ", ticked" only when Proposed is set; otherwise it is empty, so unticked
    // lines end at wanted or unwanted.
    return QStringLiteral("%1: %2 (%3) %4%5")
        .arg(folder.Client, folder.Name, QLatin1String(format),
             folder.Unwanted ? QStringLiteral("unwanted") : QStringLiteral("wanted"),
             folder.Proposed ? QStringLiteral(", ticked") : QString());
}
} // namespace

class TestMailClientFolders : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // One home holds all three clients' layouts, and the result is checked as one ordered list
    // against the label each folder gets.
    void findsEachClientsFolders()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QDir h(home.path());
        // The profile entry is relative, so it resolves to .thunderbird/abc.default, where
        // prefs.js and the Mail folders are written.
        QVERIFY(Write(h.filePath(QStringLiteral(".thunderbird/profiles.ini")),
                      "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
                      "Path=abc.default\nDefault=1\n"));
        QVERIFY(Write(
            h.filePath(QStringLiteral(".thunderbird/abc.default/prefs.js")),
            "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
            "user_pref(\"mail.server.server1.name\", \"bob@example.net\");\n"
            "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/pop.example.net\");\n"
            "user_pref(\"mail.server.server2.type\", \"none\");\n"
            "user_pref(\"mail.server.server2.name\", \"Local Folders\");\n"
            "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
            "user_pref(\"mail.server.server3.type\", \"imap\");\n"
            "user_pref(\"mail.server.server3.directory-rel\", \"[ProfD]ImapMail/imap.example.net\");\n"));
        const QDir tb(h.filePath(QStringLiteral(".thunderbird/abc.default")));
        // Work.sbd/Projects is a nested mbox that is expected as "Work/Projects". The IMAP INBOX
        // gets a message too, yet it must not be reported.
        for (const char *name : {"Mail/pop.example.net/Inbox", "Mail/pop.example.net/Junk",
                                 "Mail/pop.example.net/Trash", "Mail/pop.example.net/Sent",
                                 "Mail/pop.example.net/Work.sbd/Projects", "Mail/Local Folders/Junk E-mail",
                                 "Mail/Local Folders/Unsent Messages", "ImapMail/imap.example.net/INBOX"})
            QVERIFY(Write(tb.filePath(QLatin1String(name)), MboxMessage));
        // An empty folder, the summaries and the account's state are no folders to learn from.
        QVERIFY(Write(tb.filePath(QStringLiteral("Mail/pop.example.net/Drafts")), {}));
        // Neither the .msf summary nor popstate.dat may appear, even though both are non-empty
        // files beside the mboxes.
        QVERIFY(Write(tb.filePath(QStringLiteral("Mail/pop.example.net/Inbox.msf")), "// <!-- <mdb:mork"));
        QVERIFY(Write(tb.filePath(QStringLiteral("Mail/pop.example.net/popstate.dat")), "# POP3 State File"));

        // The MH root has path Mail relative to the home, so messages go under h/Mail. Names nest
        // along the folderitem tree, so lists becomes "Mailbox/inbox/lists". The imap folder
        // Remote must not be reported.
        QVERIFY(Write(h.filePath(QStringLiteral(".claws-mail/folderlist.xml")),
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<folderlist>\n"
                      "<folder type=\"mh\" name=\"Mailbox\" path=\"Mail\" collapsed=\"0\">\n"
                      "<folderitem type=\"normal\" name=\"Mailbox\" path=\"\">\n"
                      "<folderitem type=\"inbox\" name=\"inbox\" path=\"inbox\">\n"
                      "<folderitem type=\"normal\" name=\"lists\" path=\"inbox/lists\"/>\n"
                      "</folderitem>\n"
                      "<folderitem type=\"outbox\" name=\"sent\" path=\"sent\"/>\n"
                      "<folderitem type=\"queue\" name=\"queue\" path=\"queue\"/>\n"
                      "<folderitem type=\"trash\" name=\"trash\" path=\"trash\"/>\n"
                      "<folderitem type=\"normal\" name=\"Spam\" path=\"Spam\"/>\n"
                      "</folderitem>\n</folder>\n"
                      "<folder type=\"imap\" name=\"Remote\" path=\"\">\n"
                      "<folderitem type=\"inbox\" name=\"INBOX\" path=\"INBOX\"/>\n</folder>\n"
                      "</folderlist>\n"));
        // Each MH message is one numbered file; queue is made empty at the next step and is absent
        // from the expected list.
        for (const char *name :
             {"Mail/inbox/1", "Mail/inbox/lists/1", "Mail/sent/1", "Mail/trash/1", "Mail/Spam/1"})
            QVERIFY(Write(h.filePath(QLatin1String(name)), Message));
        QVERIFY(QDir().mkpath(h.filePath(QStringLiteral("Mail/queue"))));

        // This is the data directory handed to Detect, under which Evolution's local maildir is
        // looked for.
        const QString data = h.filePath(QStringLiteral("data"));
        const QDir local(QDir(data).filePath(QStringLiteral("evolution/mail/local")));
        // The local root is itself a maildir and is expected as "Inbox". Dotted subfolders map to
        // paths, so .Work.Reports becomes "Work/Reports". The empty .Drafts is left out.
        QVERIFY(MakeMaildir(local.path(), true));
        QVERIFY(MakeMaildir(local.filePath(QStringLiteral(".Junk")), true));
        QVERIFY(MakeMaildir(local.filePath(QStringLiteral(".Trash")), true));
        QVERIFY(MakeMaildir(local.filePath(QStringLiteral(".Work.Reports")), true));
        QVERIFY(MakeMaildir(local.filePath(QStringLiteral(".Drafts")), false));

        QStringList found;
        for (const TMailFolder &folder : MailClientFolders::Detect(home.path(), data)) {
            found << Describe(folder);
            // Every reported Path must exist on disk, not just carry the right label.
            QVERIFY(QFileInfo::exists(folder.Path));
        }
        // The order is Thunderbird, then Claws Mail, then Evolution. Thunderbird's POP3 folders
        // come sorted by name (Inbox, Junk, Sent, Trash, Work) even though Trash was written
        // before Sent. Claws Mail folders keep folderlist.xml order. Junk and Spam folders are
        // unwanted yet ticked, Sent, Trash and Unsent Messages are wanted but unticked, and the
        // other folders are wanted and ticked.
        const QStringList expected = {
            QStringLiteral("Thunderbird: bob@example.net/Inbox (mbox) wanted, ticked"),
            QStringLiteral("Thunderbird: bob@example.net/Junk (mbox) unwanted, ticked"),
            QStringLiteral("Thunderbird: bob@example.net/Sent (mbox) wanted"),
            QStringLiteral("Thunderbird: bob@example.net/Trash (mbox) wanted"),
            QStringLiteral("Thunderbird: bob@example.net/Work/Projects (mbox) wanted, ticked"),
            QStringLiteral("Thunderbird: Local Folders/Junk E-mail (mbox) unwanted, ticked"),
            QStringLiteral("Thunderbird: Local Folders/Unsent Messages (mbox) wanted"),
            QStringLiteral("Claws Mail: Mailbox/inbox (mh) wanted, ticked"),
            QStringLiteral("Claws Mail: Mailbox/inbox/lists (mh) wanted, ticked"),
            QStringLiteral("Claws Mail: Mailbox/sent (mh) wanted"),
            QStringLiteral("Claws Mail: Mailbox/trash (mh) wanted"),
            QStringLiteral("Claws Mail: Mailbox/Spam (mh) unwanted, ticked"),
            QStringLiteral("Evolution: Inbox (maildir) wanted, ticked"),
            QStringLiteral("Evolution: Junk (maildir) unwanted, ticked"),
            QStringLiteral("Evolution: Trash (maildir) wanted"),
            QStringLiteral("Evolution: Work/Reports (maildir) wanted, ticked"),
        };
        QCOMPARE(found, expected);
    }

    // profiles.ini here has no General section and no Default key, and the profile has no
    // prefs.js. Folders under Mail/Local Folders are still found and named "Local Folders/…", with
    // Spam labelled unwanted and ticked.
    void thunderbirdWithoutPrefsUsesItsMailFolder()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QDir h(home.path());
        QVERIFY(Write(h.filePath(QStringLiteral(".thunderbird/profiles.ini")),
                      "[Profile0]\nPath=p\nIsRelative=1\n"));
        QVERIFY(Write(h.filePath(QStringLiteral(".thunderbird/p/Mail/Local Folders/Inbox")), MboxMessage));
        QVERIFY(Write(h.filePath(QStringLiteral(".thunderbird/p/Mail/Local Folders/Spam")), MboxMessage));
        QStringList found;
        for (const TMailFolder &folder :
             MailClientFolders::Detect(home.path(), h.filePath(QStringLiteral("data"))))
            found << Describe(folder);
        QCOMPARE(found,
                 (QStringList{QStringLiteral("Thunderbird: Local Folders/Inbox (mbox) wanted, ticked"),
                              QStringLiteral("Thunderbird: Local Folders/Spam (mbox) unwanted, ticked")}));
    }

    void nothingToFind()
    {
        // An empty home with a data path that does not exist must give an empty list rather than
        // an error.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(MailClientFolders::Detect(home.path(), home.filePath(QStringLiteral("data"))).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestMailClientFolders)
#include "TestMailClientFolders.moc"
