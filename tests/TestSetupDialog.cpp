// The setup dialog end to end, offscreen, over a fixture store imported with the real tarnreg:
// what it lists, what "Change Settings Automatically" rewrites and backs up, what stops it, and
// what every way of closing writes to options.txt.

#include "accounts/ClientBackup.h"
#include "accounts/RegStore.h"
#include "accounts/untAccounts.h"
#include "accounts/widgets/SetupDialog.h"
#include "gateway/UpstreamTls.h"
#include "support/FileSizeLimit.h"
#include "support/RegFixture.h"
#include "widgets/Dialogs.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {
using Box = QPair<Dialogs::TBoxKind, QString>;
// Registry path under which the fixture's accounts live; backup sections are matched as "[" +
// AccountsKey + "\\" + account key + "]\r\n", and the whole subtree is exported to compare the
// store before and after a run.
const QByteArray AccountsKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Account Manager\\Accounts";
// The dialog's own warning, turned into a QString, so the tests compare against the same bytes the
// dialog shows after a rewrite.
const QString Warning = QString::fromLatin1(TForm2::ChangedWarning);

// A file that cannot be opened reads as an empty byte array, so a missing file and an empty one
// look alike here; tests that care about absence check with QFile::exists or QFileInfo::exists
// instead.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file opened for writing, which truncates any old content, and every byte was
// written.
bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Reads one account's POP3 server from the Outlook Express store that the fixture imported into,
// keyed by the eight-digit account key.
QByteArray Server(const QByteArray &account)
{
    return untAccounts::GetAccountValue(asOutlookExpress, account, untAccounts::Pop3Server);
}

// Same lookup as Server but for the POP3 user name; an account with no user name gives an empty
// array.
QByteArray User(const QByteArray &account)
{
    return untAccounts::GetAccountValue(asOutlookExpress, account, untAccounts::Pop3UserName);
}

// The box the dialog shows for a ticked account it leaves alone, such as one whose server is
// already localhost.
Box NotModified(const QString &name)
{
    return {Dialogs::TBoxKind::Plain, QStringLiteral("No modification was done to ") + name};
}

// Row texts of the account list, top to bottom, which line up index for index with
// dialog.AccountKeys.
QStringList Items(const TForm2 &dialog)
{
    QStringList items;
    for (int i = 0; i < dialog.CheckListBox1->count(); ++i)
        items.append(dialog.CheckListBox1->item(i)->text());
    return items;
}

// An empty list counts as all ticked, since the loop never runs and the function returns true.
bool AllTicked(const TForm2 &dialog)
{
    for (int i = 0; i < dialog.CheckListBox1->count(); ++i) {
        if (dialog.CheckListBox1->item(i)->checkState() != Qt::Checked)
            return false;
    }
    return true;
}
} // namespace

// Each test slot gets a fresh fixture store and a fresh temporary folder from init. Message boxes
// are never shown; they are recorded in m_boxes by the handler, so the tests can compare the exact
// sequence of kinds and texts.
class TestSetupDialog : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // The dialog is often the only window; without this, closing it could quit the application
    // while later tests still have to run.
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }

    void init()
    {
        // Every test imports or inspects accounts through the real tarnreg, so stop at once,
        // naming the expected path, when it is not there.
        QVERIFY2(QFile::exists(RegFixture::Tarnreg()), qPrintable(RegFixture::Tarnreg()));
        m_store = std::make_unique<RegFixture>();
        m_folder = std::make_unique<QTemporaryDir>();
        // Each box is recorded before m_onBox runs, so a hook sees the box already in m_boxes and
        // can change files while the dialog waits between accounts.
        Dialogs::SetMessageHandler([this](Dialogs::TBoxKind kind, const QString &text) {
            m_boxes.append({kind, text});
            if (m_onBox)
                m_onBox(text);
        });
    }

    void cleanup()
    {
        // The handler is removed first, so a box raised while the folder or store is torn down is
        // not recorded into a list that is about to be cleared.
        Dialogs::SetMessageHandler({});
        m_onBox = nullptr;
        m_boxes.clear();
        m_folder.reset();
        m_store.reset();
    }

    void listsPop3AccountsTicked()
    {
        // setup-accounts.reg gives five accounts: Home, Done (already on localhost), Work (no user
        // name), News (no POP3 server) and Spare.
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        TForm2 dialog(Folder());
        dialog.open();

        QCOMPARE(dialog.windowTitle(), QStringLiteral("Modification Needed"));
        // News has no POP3 server and is left out; the next account moves into its place.
        QCOMPARE(Items(dialog), (QStringList{"Home", "Done", "Work", "Spare"}));
        // News was key 00000004; keys stay tied to their rows, so the key list skips it just as
        // the names do.
        QCOMPARE(dialog.AccountKeys, (QList<QByteArray>{"00000001", "00000002", "00000003", "00000005"}));
        QVERIFY(AllTicked(dialog));
        QVERIFY(dialog.Panel1->isVisible());
        QVERIFY(dialog.Button1->isEnabled());
        QCOMPARE(dialog.Button1->text(), QStringLiteral("Change Settings Automatically"));
        QVERIFY(!dialog.chkmodification->isChecked());
        QCOMPARE(dialog.chkmodification->text(), QStringLiteral("Do not show this dialog again"));
        QCOMPARE(dialog.Button2->text(), QStringLiteral("&Close"));
        QCOMPARE(
            dialog.Label3->text(),
            QStringLiteral("To change manually POP3 settings of email account in your client software :\n\n"
                           "If the original settings are:\n"
                           "POP3 Server Name   : <servername>\n"
                           "POP3 Account Name: <accountname>\n\n"
                           "These settings must be replaced by:\n"
                           "POP3 Server Name   : localhost\n"
                           "POP3 Account Name: <accountname>#<servername>"));
        // Plain text keeps the angle-bracket placeholders from being read as rich-text tags.
        QCOMPARE(dialog.Label3->textFormat(), Qt::PlainText);
        QVERIFY(m_boxes.isEmpty());
    }

    // Three cases for the port line: no settings.ini, a port named pop3, and a numeric port 1110;
    // only the last adds a port line to the instructions.
    void instructionsNameAPortOtherThanPop3s_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("portLine");
        QTest::newRow("no settings: port 110, nothing to add") << QByteArray() << QString();
        QTest::newRow("port 110 by name") << QByteArray("[Gateway]\nPort=pop3\n") << QString();
        QTest::newRow("an installed copy's port")
            << QByteArray("[Gateway]\nPort=1110\n") << QStringLiteral("POP3 Server Port    : 1110\n");
    }
    void instructionsNameAPortOtherThanPop3s()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, portLine);
        // The first row writes nothing, so the dialog has to cope with settings.ini being missing
        // and fall back to port 110.
        if (!settings.isEmpty())
            QVERIFY(WriteFile(Folder() + QStringLiteral("/settings.ini"), settings));
        TForm2 dialog(Folder());
        dialog.open();
        // The port line, when present, sits between the server line and the account line, e.g.
        // "POP3 Server Port    : 1110".
        QVERIFY(
            dialog.Label3->text().endsWith(QStringLiteral("POP3 Server Name   : localhost\n") + portLine +
                                           QStringLiteral("POP3 Account Name: <accountname>#<servername>")));
        // The first line is wider than the dialog: it wraps, and every line stays inside the label.
        QVERIFY(dialog.Label3->wordWrap());
        const QFontMetrics metrics(dialog.Label3->font());
        const QString firstLine = dialog.Label3->text().section(QLatin1Char('\n'), 0, 0);
        // Proves wrapping is really needed: the first line alone is wider than the space the label
        // has for content.
        QVERIFY(metrics.horizontalAdvance(firstLine) > dialog.Label3->contentsRect().width());
        // The label is at least as tall as its wrapped text needs at its present width, so no
        // wrapped line is cut off.
        QVERIFY(dialog.Label3->heightForWidth(dialog.Label3->width()) <= dialog.Label3->height());
    }

    void changesTickedAccountsBehindBackup()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        TForm2 dialog(Folder());
        dialog.open();
        // The click runs the whole rewrite at once; every box it raises goes through the handler,
        // so all results can be checked right after.
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);

        // Done is already on localhost, so it gets the "No modification" box; the warning comes
        // once, after all accounts.
        QCOMPARE(m_boxes,
                 (QList<Box>{NotModified(QStringLiteral("Done")), {Dialogs::TBoxKind::Warning, Warning}}));
        QCOMPARE(Server("00000001"), QByteArray("localhost"));
        // The new user name is the old user, "#", then the old server: alice and pop.home.example
        // give "alice#pop.home.example".
        QCOMPARE(User("00000001"), QByteArray("alice#pop.home.example"));
        // Without a user name, the new one is "#" and the old server alone.
        QCOMPARE(Server("00000003"), QByteArray("localhost"));
        QCOMPARE(User("00000003"), QByteArray("#pop.work.example"));
        QCOMPARE(User("00000005"), QByteArray("spare#pop.spare.example"));
        // The account already on localhost is left as it was, and not backed up.
        QCOMPARE(User("00000002"), QByteArray("bob#pop.bob.example"));
        const QByteArray backup = ReadFile(BackupPath());
        for (const char *account : {"00000001", "00000003", "00000005"})
            QCOMPARE(backup.count("[" + AccountsKey + "\\" + account + "]\r\n"), 1);
        QVERIFY(!backup.contains(AccountsKey + "\\00000002"));
        // The backup keeps the values as they were before the rewrite, not the new localhost ones.
        QVERIFY(backup.contains("\"POP3 Server\"=\"pop.home.example\"\r\n"));

        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        // With "Do not show this dialog again" left unticked, a successful change closes the
        // dialog accepted and writes "Y\r\n".
        QCOMPARE(ReadFile(OptionsPath()), QByteArray("Y\r\n"));
    }

    // The Linux clients' accounts follow the registry's: an account already on Tarnwick is shown as
    // such and cannot be ticked; the others are rewritten behind a backup, a TLS account's security
    // goes to settings.ini, and the user is told that Thunderbird asks for the password once.
    void changesLinuxClientAccounts()
    {
        // The profile lives under the fixture's home, and profiles.ini points to it by a relative
        // path.
        const QString profile = m_store->Home() + QStringLiteral("/.thunderbird/p.default");
        QVERIFY(QDir().mkpath(profile));
        QVERIFY(WriteFile(m_store->Home() + QStringLiteral("/.thunderbird/profiles.ini"),
                          "[Profile0]\nPath=p.default\nIsRelative=1\n"));
        // The prefs use socketType 3; after the rewrite the test expects port 995 in the new user
        // name, socketType 0 and "implicit" in settings.ini.
        const QByteArray prefs = "user_pref(\"mail.server.server1.hostname\", \"pop.tb.example\");\n"
                                 "user_pref(\"mail.server.server1.name\", \"Mine\");\n"
                                 "user_pref(\"mail.server.server1.socketType\", 3);\n"
                                 "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
                                 "user_pref(\"mail.server.server1.userName\", \"tina\");\n";
        QVERIFY(WriteFile(profile + QStringLiteral("/prefs.js"), prefs));
        // This account already polls localhost with a "#" user name, so the dialog lists it as
        // going through Tarnwick and leaves the file byte for byte.
        const QByteArray rc = "poll localhost protocol pop3 port 110 user \"uli#pop.u.example:110\"\n";
        QVERIFY(WriteFile(m_store->Home() + QStringLiteral("/.fetchmailrc"), rc));

        TForm2 dialog(Folder());
        dialog.open();
        QCOMPARE(Items(dialog), (QStringList{"Thunderbird: Mine (pop.tb.example)",
                                             "fetchmail: localhost (through Tarnwick already)"}));
        QCOMPARE(dialog.CheckListBox1->item(0)->checkState(), Qt::Checked);
        // The row for an account already through Tarnwick cannot be ticked at all, not just left
        // unticked.
        QVERIFY(!(dialog.CheckListBox1->item(1)->flags() & Qt::ItemIsUserCheckable));
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);

        // The Thunderbird notice is joined to the usual warning by a blank line, in one warning
        // box.
        QCOMPARE(m_boxes, (QList<Box>{{Dialogs::TBoxKind::Warning,
                                       Warning + QStringLiteral("\n\n") +
                                           QString::fromLatin1(TForm2::ThunderbirdNotice)}}));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const QByteArray now = ReadFile(profile + QStringLiteral("/prefs.js"));
        QVERIFY2(now.contains("user_pref(\"mail.server.server1.userName\", \"tina#pop.tb.example:995\");\n"),
                 now.constData());
        QVERIFY(now.contains("user_pref(\"mail.server.server1.socketType\", 0);\n"));
        QVERIFY(now.contains("user_pref(\"mail.server.server1.hostname\", \"127.0.0.1\");\n"));
        QCOMPARE(ReadFile(m_store->Home() + QStringLiteral("/.fetchmailrc")), rc);
        QVERIFY(ReadFile(Folder() + QStringLiteral("/settings.ini")).contains("implicit"));
        // The original bytes wait for the undo tool.
        QCOMPARE(ReadFile(Folder() + QStringLiteral("/clients.bck/0")), prefs);
    }

    // A client that signed in with OAuth2 logs in to Tarnwick with a password: the user is told to
    // sign in to the account in Tarnwick, whose local password the client's new one becomes.
    void oauthAccountIsToldToSignInThroughTarnwick()
    {
        // Same profile layout as the test above, but the account signs in with authMethod 10
        // against a hosted server.
        const QString profile = m_store->Home() + QStringLiteral("/.thunderbird/p.default");
        QVERIFY(QDir().mkpath(profile));
        QVERIFY(WriteFile(m_store->Home() + QStringLiteral("/.thunderbird/profiles.ini"),
                          "[Profile0]\nPath=p.default\nIsRelative=1\n"));
        QVERIFY(WriteFile(profile + QStringLiteral("/prefs.js"),
                          "user_pref(\"mail.server.server1.authMethod\", 10);\n"
                          "user_pref(\"mail.server.server1.hostname\", \"outlook.office365.com\");\n"
                          "user_pref(\"mail.server.server1.name\", \"Work\");\n"
                          "user_pref(\"mail.server.server1.socketType\", 3);\n"
                          "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
                          "user_pref(\"mail.server.server1.userName\", \"tina@example.com\");\n"));

        TForm2 dialog(Folder());
        dialog.open();
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        QCOMPARE(m_boxes.size(), 1);
        // The single box must have three paragraphs separated by blank lines; the middle one is
        // the OAuth notice with the account name, host and client name filled in.
        const QStringList parts = m_boxes.first().second.split(QStringLiteral("\n\n"));
        QCOMPARE(parts.size(), 3);
        QCOMPARE(parts.at(1), QString::fromLatin1(TForm2::OAuthNotice)
                                  .arg(QStringLiteral("Work"), QStringLiteral("outlook.office365.com"),
                                       QStringLiteral("Thunderbird")));
        // The client now logs in with USER and PASS, which Tarnwick takes.
        QVERIFY(ReadFile(profile + QStringLiteral("/prefs.js")).contains("server1.authMethod\", 3);"));
    }

    // A Thunderbird whose profile lock names a live process would write its old settings back when
    // it exits: the dialog asks for it to be closed, and nothing is written or backed up.
    void runningThunderbirdBlocksTheRewrite()
    {
        const QString profile = m_store->Home() + QStringLiteral("/.thunderbird/p.default");
        QVERIFY(QDir().mkpath(profile));
        QVERIFY(WriteFile(m_store->Home() + QStringLiteral("/.thunderbird/profiles.ini"),
                          "[Profile0]\nPath=p.default\nIsRelative=1\n"));
        const QByteArray prefs = "user_pref(\"mail.server.server1.hostname\", \"pop.tb.example\");\n"
                                 "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
                                 "user_pref(\"mail.server.server1.userName\", \"tina\");\n";
        QVERIFY(WriteFile(profile + QStringLiteral("/prefs.js"), prefs));
        // The lock is a symlink whose target ends in "+" and this test process's own id, so it
        // names a process that is certainly alive.
        QVERIFY(QFile::link(QStringLiteral("127.0.1.1:+%1").arg(QCoreApplication::applicationPid()),
                            profile + QStringLiteral("/lock")));

        TForm2 dialog(Folder());
        dialog.open();
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);

        // Exactly one error box; no warning follows, because nothing was changed.
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.first().first, Dialogs::TBoxKind::Error);
        QVERIFY2(m_boxes.first().second.startsWith(QStringLiteral("Thunderbird is running. Close it")),
                 qPrintable(m_boxes.first().second));
        QCOMPARE(ReadFile(profile + QStringLiteral("/prefs.js")), prefs);
        // The check for a running client comes before any backup, so the backup folder is never
        // even created.
        QVERIFY(!QFileInfo::exists(Folder() + QStringLiteral("/clients.bck")));
        QVERIFY(dialog.isVisible());
        // The dialog stays open with the button enabled, so the user can close Thunderbird and try
        // again.
        QVERIFY(dialog.Button1->isEnabled());
    }

    // Evolution and KMail keep their accounts under XDG_CONFIG_HOME; both are rewritten behind the
    // backup and their TLS kinds reach settings.ini, with no password notice.
    void changesEvolutionAndKMailAccounts()
    {
        // Evolution and KMail files are placed under whatever XDG_CONFIG_HOME the test environment
        // holds, which is also where the dialog looks.
        const QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
        const QString source = config + QStringLiteral("/evolution/sources/e1.source");
        QVERIFY(QDir().mkpath(QFileInfo(source).path()));
        // An alternate-port SSL account on port 1995, so the port written into the user name is
        // the account's own and not a default.
        const QByteArray evolution =
            "[Data Source]\nDisplayName=Evo\n\n[Authentication]\nHost=pops.evo.example\n"
            "Port=1995\nUser=eva\n\n[Security]\nMethod=ssl-on-alternate-port\n\n"
            "[Mail Account]\nBackendName=pop\n";
        QVERIFY(WriteFile(source, evolution));
        const QString rc = config + QStringLiteral("/akonadi_pop3_resource_4rc");
        // KMail gives no port, so the expected user name gets ":110", and useTLS=true is expected
        // to become "starttls" in settings.ini.
        const QByteArray kmail = "[General]\nhost=pop.km.example\nlogin=kai\nuseTLS=true\n";
        QVERIFY(WriteFile(rc, kmail));

        TForm2 dialog(Folder());
        dialog.open();
        QCOMPARE(Items(dialog), (QStringList{"Evolution: Evo (pops.evo.example)",
                                             "KMail: akonadi_pop3_resource_4 (pop.km.example)"}));
        QVERIFY(AllTicked(dialog));
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);

        QCOMPARE(m_boxes, (QList<Box>{{Dialogs::TBoxKind::Warning, Warning}}));
        // Evolution's user becomes "eva#pops.evo.example:1995" and its security is switched off,
        // since the client now talks to localhost.
        QVERIFY(ReadFile(source).contains("\nUser=eva#pops.evo.example:1995\n"));
        QVERIFY(ReadFile(source).contains("[Security]\nMethod=none\n"));
        QVERIFY(ReadFile(rc).contains("\nlogin=kai#pop.km.example:110\n"));
        QVERIFY(ReadFile(rc).contains("\nuseTLS=false\n"));
        // Each upstream server's TLS kind is stored under UpstreamServers/ with a key built by
        // ServerTlsKey from host and port.
        const QSettings ini(Folder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("UpstreamServers/") +
                           ServerTlsKey(QStringLiteral("pops.evo.example"), 1995))
                     .toString(),
                 QStringLiteral("implicit"));
        QCOMPARE(ini.value(QStringLiteral("UpstreamServers/") +
                           ServerTlsKey(QStringLiteral("pop.km.example"), 110))
                     .toString(),
                 QStringLiteral("starttls"));
        // The client backup holds one entry per rewritten file; Restore returns an empty list
        // here, and both files then match their original bytes exactly.
        TClientBackup backup(Folder());
        QCOMPARE(backup.Paths().size(), 2);
        QCOMPARE(backup.Restore(), QStringList());
        QCOMPARE(ReadFile(source), evolution);
        QCOMPARE(ReadFile(rc), kmail);
    }

    // Evolution's source registry runs on after its window is closed and writes its accounts back:
    // the dialog says how to stop it, and writes nothing.
    void runningEvolutionRegistryBlocksTheRewrite()
    {
        // Same Evolution source as above, but plain, since the rewrite is expected to be refused
        // before it starts.
        const QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
        const QString source = config + QStringLiteral("/evolution/sources/e1.source");
        QVERIFY(QDir().mkpath(QFileInfo(source).path()));
        const QByteArray evolution = "[Authentication]\nHost=pop.evo.example\nUser=eva\n\n"
                                     "[Mail Account]\nBackendName=pop\n";
        QVERIFY(WriteFile(source, evolution));
        const QString registry = m_store->Folder() + QStringLiteral("/evolution-source-registry");
        // A copy of sleep under the registry's name makes a live process with that name; the copy
        // fails if a file of that name is already there.
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), registry));
        QProcess process;
        process.start(registry, {QStringLiteral("60")});
        QVERIFY(process.waitForStarted(10000));
        // The guard kills the process on every exit from the slot, including an early return from
        // a failed QVERIFY, so no sleeper outlives the test.
        const auto stop = qScopeGuard([&process] {
            process.kill();
            process.waitForFinished(10000);
        });

        TForm2 dialog(Folder());
        dialog.open();
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);

        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.first().first, Dialogs::TBoxKind::Error);
        QVERIFY2(m_boxes.first().second.startsWith(QStringLiteral("Evolution is running. Close it")),
                 qPrintable(m_boxes.first().second));
        // The error text must name the command that stops the registry, not just ask for the
        // window to be closed.
        QVERIFY2(m_boxes.first().second.contains(QStringLiteral("evolution --force-shutdown")),
                 qPrintable(m_boxes.first().second));
        QCOMPARE(ReadFile(source), evolution);
        QVERIFY(!QFileInfo::exists(Folder() + QStringLiteral("/clients.bck")));
        QVERIFY(dialog.isVisible());
    }

    void untickedAccountStays()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        TForm2 dialog(Folder());
        dialog.open();
        // Row 2 is Work (key 00000003); unticking it must leave its server and its empty user name
        // as they were.
        dialog.CheckListBox1->item(2)->setCheckState(Qt::Unchecked);
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);

        QCOMPARE(Server("00000001"), QByteArray("localhost"));
        QCOMPARE(Server("00000003"), QByteArray("pop.work.example"));
        QCOMPARE(User("00000003"), QByteArray());
        // An unticked account is not written to the backup either.
        QVERIFY(!ReadFile(BackupPath()).contains(AccountsKey + "\\00000003"));
    }

    void runningTwiceKeepsFirstBackup()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        {
            TForm2 first(Folder());
            first.open();
            QTest::mouseClick(first.Button1, Qt::LeftButton);
        }
        const QByteArray backup = ReadFile(BackupPath());
        const QByteArray changed = m_store->Export(AccountsKey);
        // Only the boxes from the second run are compared.
        m_boxes.clear();

        TForm2 second(Folder());
        second.open();
        QTest::mouseClick(second.Button1, Qt::LeftButton);

        // After the first run every listed account is on localhost, so each gets a "No
        // modification" box; the warning is still shown at the end.
        QCOMPARE(m_boxes, (QList<Box>{NotModified(QStringLiteral("Home")),
                                      NotModified(QStringLiteral("Done")),
                                      NotModified(QStringLiteral("Work")),
                                      NotModified(QStringLiteral("Spare")),
                                      {Dialogs::TBoxKind::Warning, Warning}}));
        // A second run leaves the first backup untouched, so it still holds the settings from
        // before any change.
        QCOMPARE(ReadFile(BackupPath()), backup);
        QCOMPARE(m_store->Export(AccountsKey), changed);
    }

    void failedBackupStopsAtThatAccount()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        TForm2 dialog(Folder());
        dialog.open();
        // Once Home is saved, the backup turns into something that cannot be read, while the
        // "No modification" box for Done is open.
        m_onBox = [this](const QString &) {
            m_onBox = nullptr;
            QVERIFY(QFile::remove(BackupPath()));
            // A folder with the backup's name makes the next write to the backup fail to open.
            QVERIFY(QDir(Folder()).mkdir(QStringLiteral("accounts.bck")));
        };
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);

        const Box error(Dialogs::TBoxKind::Error,
                        QStringLiteral("Cannot open file %1.").arg(QDir::toNativeSeparators(BackupPath())));
        // Home keeps its change; Work and Spare, which come after the failure, are not touched.
        QCOMPARE(m_boxes, (QList<Box>{NotModified(QStringLiteral("Done")), error}));
        QCOMPARE(Server("00000001"), QByteArray("localhost"));
        QCOMPARE(Server("00000003"), QByteArray("pop.work.example"));
        QCOMPARE(Server("00000005"), QByteArray("pop.spare.example"));
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.Button1->isEnabled());
        // A failed run neither closes the dialog nor writes options.txt.
        QVERIFY(!QFile::exists(OptionsPath()));
    }

    void backupThatCannotBeCreatedChangesNothing()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        const QByteArray before = m_store->Export(AccountsKey);
        const QString missing = Folder() + QStringLiteral("/no such folder");
        // A folder that does not exist makes creating the backup fail before any account is
        // touched.
        TForm2 dialog(missing);
        dialog.open();
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);

        const QString backup = QDir::toNativeSeparators(missing + QStringLiteral("/accounts.bck"));
        // The path in the message uses the platform's native separators.
        QCOMPARE(m_boxes, QList<Box>{Box(Dialogs::TBoxKind::Error,
                                         QStringLiteral("Cannot create file %1.").arg(backup))});
        QCOMPARE(m_store->Export(AccountsKey), before);
        QVERIFY(dialog.isVisible());
        // Closing still works; the options file that cannot be written is passed over in silence.
        QTest::mouseClick(dialog.Button2, Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        // Closing adds no box, so the list still holds only the creation error.
        QCOMPARE(m_boxes.size(), 1);
    }

    void failedStoreWriteChangesNeitherValue()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        const QByteArray before = m_store->Export(AccountsKey);
        TForm2 dialog(Folder());
        dialog.open();
        // The disk is full at the store's present size: Home's shorter server alone would still fit,
        // its longer user name no more.
        const QString store = TRegStore::FilePath();
        {
            // The limit is the store's present size and holds only inside this block; the store
            // write for Home then fails.
            const FileSizeLimit diskFull(rlim_t(QFileInfo(store).size()));
            QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        }

        // Here the message names the store's path exactly as TRegStore::FilePath returns it.
        QCOMPARE(m_boxes, QList<Box>{Box(Dialogs::TBoxKind::Error,
                                         QStringLiteral("Cannot create file %1.").arg(store))});
        // Neither Home's server nor its user name reaches the store: the export is identical to
        // before.
        QCOMPARE(m_store->Export(AccountsKey), before);
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.Button1->isEnabled());
    }

    // Ticked always means "N\r\n" and unticked "Y\r\n", whichever way the dialog is closed; Escape
    // is tried only unticked.
    void optionsAfterEachClose_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QByteArray>("options");

        QTest::newRow("Change Settings Automatically, ticked") << "Button1" << true << QByteArray("N\r\n");
        QTest::newRow("Change Settings Automatically, unticked") << "Button1" << false << QByteArray("Y\r\n");
        QTest::newRow("Close, ticked") << "Button2" << true << QByteArray("N\r\n");
        QTest::newRow("Close, unticked") << "Button2" << false << QByteArray("Y\r\n");
        QTest::newRow("title bar, ticked") << "title bar" << true << QByteArray("N\r\n");
        QTest::newRow("title bar, unticked") << "title bar" << false << QByteArray("Y\r\n");
        QTest::newRow("Escape, unticked") << "Escape" << false << QByteArray("Y\r\n");
    }

    void optionsAfterEachClose()
    {
        QFETCH(QString, way);
        QFETCH(bool, ticked);
        QFETCH(QByteArray, options);
        // express-localhost.reg gives the dialog something to list; each row checks one way of
        // closing.
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("express-localhost.reg"))));
        // The file starts out saying the opposite.
        QFile old(OptionsPath());
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The file starts with the opposite answer, so a dialog that left it alone would fail the
        // comparison.
        old.write(ticked ? "Y\r\n" : "N\r\n");
        old.close();

        TForm2 dialog(Folder());
        dialog.open();
        // Waiting for the window to be exposed lets the key and close events reach a dialog that
        // is really shown.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.chkmodification->setChecked(ticked);
        if (way == QLatin1String("Button1"))
            QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        else if (way == QLatin1String("Button2"))
            QTest::mouseClick(dialog.Button2, Qt::LeftButton);
        else if (way == QLatin1String("title bar"))
            QVERIFY(dialog.close());
        else
            QTest::keyClick(&dialog, Qt::Key_Escape);

        QVERIFY(!dialog.isVisible());
        // Whatever the way out, the dialog must be hidden and options.txt must hold the one
        // expected line.
        QCOMPARE(ReadFile(OptionsPath()), options);
    }

    void storeWithoutAccountsShowsOnlyManualPart()
    {
        // No fixture is imported, so the store holds no accounts at all.
        TForm2 dialog(Folder());
        dialog.open();
        QCOMPARE(dialog.CheckListBox1->count(), 0);
        QVERIFY(dialog.AccountKeys.isEmpty());
        // With nothing to change the button is disabled and the automatic part is hidden; only the
        // manual instructions in Panel2 stay.
        QVERIFY(!dialog.Button1->isEnabled());
        QVERIFY(!dialog.Panel1->isVisible());
        QVERIFY(dialog.Panel2->isVisible());
        QTest::mouseClick(dialog.Button2, Qt::LeftButton);
        // Closing without ticking the box still writes "Y\r\n", and no box is raised on the way.
        QCOMPARE(ReadFile(OptionsPath()), QByteArray("Y\r\n"));
        QVERIFY(m_boxes.isEmpty());
    }

  private:
    // Folder is what each dialog gets as its folder; the backup and options files are placed
    // inside it.
    QString Folder() const { return m_folder->path(); }
    QString BackupPath() const { return m_folder->filePath(QStringLiteral("accounts.bck")); }
    QString OptionsPath() const { return m_folder->filePath(QStringLiteral("options.txt")); }

    // The fixture store is made in init and destroyed in cleanup, so each test starts from an
    // empty store.
    std::unique_ptr<RegFixture> m_store;
    std::unique_ptr<QTemporaryDir> m_folder;
    // Every box the dialog raised during the present test, in order, as kind and text.
    QList<Box> m_boxes;
    // Optional hook run after each box is recorded; tests use it to change files in the middle of
    // a rewrite.
    std::function<void(const QString &)> m_onBox;
};

// Creates the application and runs every private slot, with init and cleanup around each.
QTEST_MAIN(TestSetupDialog)
#include "TestSetupDialog.moc"
