// The Linux mail clients' POP3 accounts on real files: a fixture home with Thunderbird (two profiles,
// a user.js override, the Flatpak location, an account already on Tarnwick), Claws Mail, fetchmail,
// mpop and getmail6. Detection, the rewrite each account gets, and the backup that puts every file
// back byte for byte with its mode.

#include "accounts/ClientBackup.h"
#include "accounts/ClientConfigs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Declared so that QTest::addColumn, QFETCH and QTEST can hold these enums in data rows; without
// it the detect and tlsMovesToTheGateway tables do not compile.
Q_DECLARE_METATYPE(TClientKind)
Q_DECLARE_METATYPE(TClientSecurity)

namespace {

// The copied source tree for every fixture home. Tests copy it into a temporary folder first, so
// that rewrites and restores never touch the tree itself.
const QString Fixture = QStringLiteral(TARNWICK_TEST_DATA "/clients");

// Permission bits of a path, with the file-type bits masked off by 07777: a regular file with
// st_mode 0100600 gives 0600. A path that stat cannot reach gives 0, so a vanished file never
// matches a real mode.
unsigned ModeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool CopyTree(const QString &from, const QString &to)
{
    // Hidden is needed because most client files are dotfiles, such as .fetchmailrc and .mpoprc.
    // Only files are visited, so a folder holding no files is not recreated.
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // The relative part keeps its leading slash: with from /data/clients and source
        // /data/clients/home/.mpoprc, the target is to + "/home/.mpoprc".
        const QString target = to + source.mid(from.size());
        // The first failure ends the copy with false. QFile::copy does not overwrite, so the
        // target tree must be fresh, as a new QTemporaryDir is.
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(source, target))
            return false;
        // The files that hold passwords are the user's alone, as fetchmail and mpop demand.
        const bool secret = source.endsWith(QLatin1String(".fetchmailrc")) ||
                            source.endsWith(QLatin1String(".mpoprc")) ||
                            source.endsWith(QLatin1String("mpop/config"));
        // The mode is set explicitly so that later ModeOf checks do not depend on the source
        // tree's modes or on the umask. For example, the fetchmail rewrite test expects 0600 after
        // the rewrite.
        if (::chmod(QFile::encodeName(target).constData(), secret ? 0600 : 0644) != 0)
            return false;
    }
    return true;
}

// Every file of a folder with its bytes and mode.
QMap<QString, QPair<QByteArray, unsigned>> Snapshot(const QString &root)
{
    // Keyed by path relative to the root, with a leading slash. A QMap iterates in sorted key
    // order, so two snapshots compare equal whatever order the iterator visits files in.
    QMap<QString, QPair<QByteArray, unsigned>> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // A file that cannot be opened is left out of the map silently, and this happens on both
        // sides of a comparison.
        if (file.open(QIODevice::ReadOnly))
            files.insert(path.mid(root.size()), {file.readAll(), ModeOf(path)});
    }
    return files;
}

// A fresh copy of the fixture per test. QTemporaryDir deletes it at destruction, so one test's
// rewrites never reach another test.
struct TFixtureHome
{
    QTemporaryDir Dir;
    // Both folders lie inside the copied tree. Detect gets Home() as its first argument and Xdg()
    // as its second.
    QString Home() const { return Dir.filePath(QStringLiteral("home")); }
    QString Xdg() const { return Dir.filePath(QStringLiteral("xdg")); }
    // This must be called and checked before Detect or Home() mean anything. It is false if the
    // temporary folder could not be made or any file failed to copy.
    bool Make() { return Dir.isValid() && CopyTree(Fixture, Dir.path()); }
    QList<TClientAccount> Detect() const { return ClientConfigs::Detect(Home(), Xdg()); }
};

// Looks up an account by the end of its file path and its key. Both are needed because one key
// repeats across files: "server1" names an account in both a1.default and b2.work. It returns the
// first match, or nullopt if none matches.
std::optional<TClientAccount> Find(const QList<TClientAccount> &accounts, const QString &fileEnd,
                                   const QByteArray &key)
{
    for (const TClientAccount &account : accounts)
        if (account.File.endsWith(fileEnd) && account.Key == key)
            return account;
    return std::nullopt;
}

} // namespace

class TestClientConfigs : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Each row picks one detected account by file end and key, then lists every field Detect must
    // report for it.
    void detect_data()
    {
        QTest::addColumn<QString>("fileEnd");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<TClientKind>("kind");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<TClientSecurity>("security");
        QTest::addColumn<bool>("onTarnwick");

        const auto tb = TClientKind::Thunderbird;
        QTest::newRow("Thunderbird plain account")
            << "a1.default/prefs.js" << QByteArray("server1") << tb << "Alice at example.org"
            << QByteArray("pop.example.org") << 110 << QByteArray("alice") << TClientSecurity::Plain << false;
        QTest::newRow("Thunderbird implicit TLS on a port other than 995")
            << "a1.default/prefs.js" << QByteArray("server3") << tb << "Secure on 1995"
            << QByteArray("mail.example.net") << 1995 << QByteArray("al \"quoted\"")
            << TClientSecurity::Implicit << false;
        // An account already pointed at Tarnwick shows the form a rewrite produces: the real
        // server and port after '#' in the user name, on a local host.
        QTest::newRow("Thunderbird account already on Tarnwick")
            << "a1.default/prefs.js" << QByteArray("server4") << tb << "Already screened"
            << QByteArray("localhost") << 110 << QByteArray("carol#pop.example.com:995")
            << TClientSecurity::Plain << true;
        // This profile's user.js overrides server and port, so the detected values are the
        // overriding ones rather than those in prefs.js.
        QTest::newRow("Thunderbird second profile, user.js overrides server and port")
            << "b2.work/prefs.js" << QByteArray("server1") << tb << "Work"
            << QByteArray("pop.work.example.com") << 1110 << QByteArray("bob") << TClientSecurity::StartTls
            << false;
        QTest::newRow("Thunderbird Flatpak profile, implicit TLS on the default port")
            << "c3.flat/prefs.js" << QByteArray("server7") << tb << "Flatpak"
            << QByteArray("pop.flat.example.org") << 995 << QByteArray("dora") << TClientSecurity::Implicit
            << false;
        QTest::newRow("Claws Mail STARTTLS on the default port")
            << ".claws-mail/accountrc" << QByteArray("1") << TClientKind::ClawsMail << "Claws POP"
            << QByteArray("pop.claws.example.org") << 110 << QByteArray("erin") << TClientSecurity::StartTls
            << false;
        QTest::newRow("Claws Mail implicit TLS on its own port")
            << ".claws-mail/accountrc" << QByteArray("3") << TClientKind::ClawsMail << "Claws POPS"
            << QByteArray("pops.claws.example.org") << 2995 << QByteArray("frank")
            << TClientSecurity::Implicit << false;
        // For fetchmail the reported account name is the polled server name itself.
        QTest::newRow("fetchmail implicit TLS")
            << ".fetchmailrc" << QByteArray("0") << TClientKind::Fetchmail << "pop.fetch.example.org"
            << QByteArray("pop.fetch.example.org") << 995 << QByteArray("gina") << TClientSecurity::Implicit
            << false;
        QTest::newRow("fetchmail with STLS turned off")
            << ".fetchmailrc" << QByteArray("2") << TClientKind::Fetchmail << "plain.fetch.example.org"
            << QByteArray("plain.fetch.example.org") << 110 << QByteArray("hank") << TClientSecurity::Plain
            << false;
        QTest::newRow("mpop STARTTLS from the defaults")
            << ".mpoprc" << QByteArray("base") << TClientKind::Mpop << "base"
            << QByteArray("pop.mpop.example.org") << 110 << QByteArray("ivy") << TClientSecurity::StartTls
            << false;
        QTest::newRow("mpop implicit TLS, server inherited from another account")
            << ".mpoprc" << QByteArray("pops") << TClientKind::Mpop << "pops"
            << QByteArray("pop.mpop.example.org") << 995 << QByteArray("ivy two") << TClientSecurity::Implicit
            << false;
        QTest::newRow("mpop in the XDG folder, plain")
            << "mpop/config" << QByteArray("plain") << TClientKind::Mpop << "plain"
            << QByteArray("plain.mpop.example.org") << 1100 << QByteArray("jack") << TClientSecurity::Plain
            << false;
        QTest::newRow("getmail SSL retriever")
            << ".getmail/getmailrc" << QByteArray("getmailrc") << TClientKind::Getmail << "getmailrc"
            << QByteArray("pop.getmail.example.org") << 995 << QByteArray("kim") << TClientSecurity::Implicit
            << false;
        QTest::newRow("getmail in the XDG folder, plain")
            << "getmail/getmailrc-plain" << QByteArray("getmailrc-plain") << TClientKind::Getmail
            << "getmailrc-plain" << QByteArray("plain.getmail.example.org") << 1110 << QByteArray("lou")
            << TClientSecurity::Plain << false;
        const auto evo = TClientKind::Evolution;
        QTest::newRow("Evolution implicit TLS on a port other than 995")
            << "evolution/sources/pop-implicit.source" << QByteArray("pop-implicit.source") << evo
            << "Evo POPS" << QByteArray("pops.evo.example.org") << 1995 << QByteArray("mia")
            << TClientSecurity::Implicit << false;
        // A stored port of 0 means the standard port, which is reported as 110 for this STARTTLS
        // account.
        QTest::newRow("Evolution STARTTLS, port 0 is the standard port")
            << "evolution/sources/pop-starttls.source" << QByteArray("pop-starttls.source") << evo
            << "Evo STARTTLS" << QByteArray("pop.evo.example.org") << 110 << QByteArray("nils")
            << TClientSecurity::StartTls << false;
        // The C++ literal "dom\\ain\\nina" is dom\ain\nina, one backslash each. The ini rewrite
        // test shows how these backslashes are written back escaped.
        QTest::newRow("Evolution plain without a Security group, user name with escapes")
            << "evolution/sources/pop-plain.source" << QByteArray("pop-plain.source") << evo << "Evo plain"
            << QByteArray("plain.evo.example.org") << 1100 << QByteArray("dom\\ain\\nina")
            << TClientSecurity::Plain << false;
        QTest::newRow("Evolution account already on Tarnwick")
            << "evolution/sources/on-tarnwick.source" << QByteArray("on-tarnwick.source") << evo
            << "Evo screened" << QByteArray("localhost") << 1110 << QByteArray("olga#pop.evo.example.org:995")
            << TClientSecurity::Plain << true;
        const auto kmail = TClientKind::KMail;
        // KMail file ends start with '/' so that they match only the whole file name, not a longer
        // name ending in the same characters.
        QTest::newRow("KMail implicit TLS, named in Akonadi's agent settings")
            << "/akonadi_pop3_resource_0rc" << QByteArray("akonadi_pop3_resource_0") << kmail << "KMail POPS"
            << QByteArray("pop.kmail.example.org") << 995 << QByteArray("pia") << TClientSecurity::Implicit
            << false;
        // With no port in the file, a STARTTLS account is reported on 110.
        QTest::newRow("KMail STARTTLS without a port is on 110")
            << "/akonadi_pop3_resource_1rc" << QByteArray("akonadi_pop3_resource_1") << kmail
            << "akonadi_pop3_resource_1" << QByteArray("pop.kmail.example.org") << 110 << QByteArray("quinn")
            << TClientSecurity::StartTls << false;
        QTest::newRow("KMail account already on Tarnwick")
            << "/akonadi_pop3_resource_2rc" << QByteArray("akonadi_pop3_resource_2") << kmail
            << "akonadi_pop3_resource_2" << QByteArray("127.0.0.1") << 1110
            << QByteArray("rob#pop.kmail.example.org:110") << TClientSecurity::Plain << true;
        QTest::newRow("KMail plain on its own port")
            << "/akonadi_pop3_resource_3rc" << QByteArray("akonadi_pop3_resource_3") << kmail
            << "akonadi_pop3_resource_3" << QByteArray("plain.kmail.example.org") << 1110 << QByteArray("sam")
            << TClientSecurity::Plain << false;
    }
    // Detection runs on a fresh copy for every row, so no other test's rewrite can affect what is
    // found.
    void detect()
    {
        QFETCH(QString, fileEnd);
        QFETCH(QByteArray, key);
        TFixtureHome home;
        QVERIFY(home.Make());
        const std::optional<TClientAccount> found = Find(home.Detect(), fileEnd, key);
        QVERIFY(found);
        QTEST(found->Kind, "kind");
        QTEST(found->Account, "account");
        QTEST(found->Server, "server");
        // The cast is needed because QTEST compares against the int column and requires the same
        // type, while Port is quint16.
        QTEST(int(found->Port), "port");
        QTEST(found->User, "user");
        QTEST(found->Security, "security");
        QTEST(found->OnTarnwick, "onTarnwick");
    }

    void detectFindsPop3Only()
    {
        TFixtureHome home;
        QVERIFY(home.Make());
        // The 22 accounts are exactly the rows of detect_data: five Thunderbird, two Claws Mail,
        // two fetchmail, three mpop, two getmail, four Evolution and four KMail.
        const QList<TClientAccount> accounts = home.Detect();
        // Every row of detect(), and nothing from the IMAP accounts, Evolution's identity or KMail's
        // IMAP resource.
        QCOMPARE(accounts.size(), 22);
        // This catches only IMAP accounts whose server name begins with "imap.", which is how the
        // fixture names them.
        for (const TClientAccount &account : accounts)
            QVERIFY2(!account.Server.startsWith("imap."), account.Server.constData());
    }

    void emptyHomeHasNoAccounts()
    {
        QTemporaryDir dir;
        // The XDG folder passed here does not exist at all. Detect must treat missing folders as
        // having no accounts rather than fail.
        QVERIFY(ClientConfigs::Detect(dir.path(), dir.filePath(QStringLiteral("xdg"))).isEmpty());
    }

    // Each account, rewritten alone, is found again pointing at the gateway with its old server and
    // port in the user name and no client-side TLS; every other account stays as it was.
    void rewrite()
    {
        TFixtureHome home;
        QVERIFY(home.Make());
        const QList<TClientAccount> before = home.Detect();
        // Every rewrite in this test points the account at localhost:1110. The expected values
        // below are built from that.
        const TGatewayPlace gateway{"localhost", 1110};
        for (const TClientAccount &account : before) {
            // Accounts already on Tarnwick are skipped, because their user name already holds a
            // '#' target.
            if (account.OnTarnwick)
                continue;
            const QString what = ClientConfigs::KindName(account.Kind) + QLatin1Char(' ') + account.Account;
            // The mode is read before the rewrite so that the rewrite can be shown to keep it,
            // such as 0600 on the files that hold passwords.
            const unsigned mode = ModeOf(account.File);
            QString error;
            QVERIFY2(ClientConfigs::Rewrite(account, gateway, &error), qPrintable(error));
            QCOMPARE(ModeOf(account.File), mode);
            // Detection runs again after each single rewrite. An equal count shows that no account
            // was lost or duplicated, even in files that hold several.
            const QList<TClientAccount> after = home.Detect();
            QCOMPARE(after.size(), before.size());
            for (const TClientAccount &now : after) {
                // The full path is used as the "end" here, so the match is exact.
                const std::optional<TClientAccount> old = Find(before, now.File, now.Key);
                QVERIFY(old);
                // Any account other than the one just rewritten, including others in the same
                // file, as a1.default holds three.
                if (now.File != account.File || now.Key != account.Key) {
                    if (old->OnTarnwick)
                        continue;
                    // Accounts of other files, or rewritten earlier in this loop.
                    if (!now.OnTarnwick) {
                        // An account that is still not on Tarnwick is one not yet rewritten, so
                        // server, port and user must be untouched. Accounts rewritten earlier now
                        // report OnTarnwick and skip these checks.
                        QCOMPARE(now.Server, old->Server);
                        QCOMPARE(now.Port, old->Port);
                        QCOMPARE(now.User, old->User);
                    }
                    continue;
                }
                QVERIFY2(now.OnTarnwick, qPrintable(what));
                QCOMPARE(now.Server, QByteArray("localhost"));
                QCOMPARE(now.Port, quint16(1110));
                // For example, alice at pop.example.org:110 becomes user
                // "alice#pop.example.org:110" on localhost:1110. The 1995 Thunderbird account
                // becomes "al \"quoted\"#mail.example.net:1995".
                QCOMPARE(now.User, old->User + '#' + old->Server + ':' + QByteArray::number(old->Port));
                // The client's TLS is dropped whatever it was before, since the client now talks
                // to the local gateway.
                QCOMPARE(now.Security, TClientSecurity::Plain);
            }
        }
    }

    void rewriteKeepsUserJsWinning()
    {
        TFixtureHome home;
        QVERIFY(home.Make());
        const std::optional<TClientAccount> work =
            Find(home.Detect(), QStringLiteral("b2.work/prefs.js"), "server1");
        QVERIFY(work);
        // Two files back this account, so a backup must save both before it is rewritten.
        QCOMPARE(ClientConfigs::FilesOf(*work).size(), 2);
        QString error;
        // The target here is 127.0.0.1. The expected user.js below holds only hostname and port
        // lines; the user name is not among its lines and is not added.
        QVERIFY2(ClientConfigs::Rewrite(*work, {"127.0.0.1", 1110}, &error), qPrintable(error));
        QFile userJs(home.Home() + QStringLiteral("/.thunderbird/b2.work/user.js"));
        QVERIFY(userJs.open(QIODevice::ReadOnly));
        // The lines user.js had are rewritten in place with their CR LF; nothing is added to it.
        QCOMPARE(userJs.readAll(),
                 QByteArray("user_pref(\"mail.server.server1.hostname\", \"127.0.0.1\");\r\n"
                            "user_pref(\"mail.server.server1.port\", 1110);\r\n"));
    }

    void fetchmailRewriteText()
    {
        TFixtureHome home;
        QVERIFY(home.Make());
        // The account with key "0" is gina's, on implicit TLS at 995, as in the detect rows.
        const std::optional<TClientAccount> gina = Find(home.Detect(), QStringLiteral(".fetchmailrc"), "0");
        QVERIFY(gina);
        QString error;
        QVERIFY2(ClientConfigs::Rewrite(*gina, {"localhost", 1110}, &error), qPrintable(error));
        QFile rc(gina->File);
        QVERIFY(rc.open(QIODevice::ReadOnly));
        const QByteArray text = rc.readAll();
        // The poll line now names the gateway and port 1110. The user name carries the old server
        // and port, and the password stays as it was.
        QVERIFY2(text.contains("poll localhost protocol pop3 port 1110\n"
                               "    user \"gina#pop.fetch.example.org:995\" there with password \"s3cret\""),
                 text.constData());
        // "sslproto ''" is appended to the account's last option line. The next poll entry, for
        // the IMAP server, follows unchanged.
        QVERIFY2(text.contains("    mda \"cat >> /tmp/mbox\" sslproto ''\npoll imap."), text.constData());
        // No sslcertck may remain in the file, including on the IMAP entry.
        QVERIFY(!text.contains("sslcertck"));
        QCOMPARE(ModeOf(gina->File), 0600u);
    }

    // The whole file after the rewrite: only the account's values change, added ones keep the
    // file's line ends and the key case the client reads.
    void iniRewriteText_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("expected");
        // The whole expected file: Host, Port and User take gateway values, and both Method keys
        // read none. The other groups, including IdentityUid and the Pop Backend settings, are
        // byte for byte as before.
        QTest::newRow("Evolution implicit TLS with APOP")
            << "/evolution/sources/pop-implicit.source" << QByteArray("pop-implicit.source")
            << QByteArray(
                   "[Data Source]\nDisplayName=Evo POPS\nEnabled=true\nParent=\n\n"
                   "[Offline]\nStaySynchronized=false\n\n"
                   "[Authentication]\nHost=localhost\nMethod=none\nPort=1110\nProxyUid=system-proxy\n"
                   "RememberPassword=true\nUser=mia#pops.evo.example.org:1995\nCredentialName=\n"
                   "IsExternal=false\n\n"
                   "[Security]\nMethod=none\n\n"
                   "[Mail Account]\nBackendName=pop\nIdentityUid=1765000000.4242.1@desk\nArchiveFolder=\n"
                   "NeedsInitialSetup=false\nMarkSeenTimeout=1500\n\n"
                   "[Pop Backend]\nAutoFetch=true\nDeleteAfterDays=7\nDeleteExpunged=false\n"
                   "DisableExtensions=false\nKeepOnServer=true\n");
        // CR LF line ends are kept. In the file the backslashes are doubled: the literal "\\\\" is
        // two characters, so the user dom\ain\nina is stored as dom\\ain\\nina before the '#'
        // suffix.
        QTest::newRow("Evolution plain, CR LF, escapes kept, no Security group added")
            << "/evolution/sources/pop-plain.source" << QByteArray("pop-plain.source")
            << QByteArray("[Data Source]\r\nDisplayName=Evo plain\r\nEnabled=true\r\n\r\n"
                          "[Authentication]\r\nHost=localhost\r\nPort=1110\r\n"
                          "User=dom\\\\ain\\\\nina#plain.evo.example.org:1100\r\nMethod=none\r\n\r\n"
                          "[Mail Account]\r\nBackendName=pop\r\n");
        // host, port and login are changed, and both useSSL and useTLS read false. The
        // LeaveOnServer group, with its seen UID lists, is left alone.
        QTest::newRow("KMail implicit TLS")
            << "/akonadi_pop3_resource_0rc" << QByteArray("akonadi_pop3_resource_0")
            << QByteArray(
                   "[General]\nauthenticationMethod=7\nhost=localhost\nleaveOnServer=true\n"
                   "login=pia#pop.kmail.example.org:995\nport=1110\ntargetCollection=12\nuseSSL=false\n"
                   "useTLS=false\n\n"
                   "[LeaveOnServer]\nseenUidList=UID1,UID2\nseenUidTimeList=1765000000,1765000001\n");
        // The leading comment line and authenticationMethod=7 survive; only connection values and
        // TLS flags differ.
        QTest::newRow("KMail plain with APOP")
            << "/akonadi_pop3_resource_3rc" << QByteArray("akonadi_pop3_resource_3")
            << QByteArray("# Written by hand\n[General]\nauthenticationMethod=7\nhost=localhost\n"
                          "login=sam#plain.kmail.example.org:1110\nport=1110\nuseSSL=false\nuseTLS=false\n");
    }
    void iniRewriteText()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, key);
        TFixtureHome home;
        QVERIFY(home.Make());
        const std::optional<TClientAccount> account = Find(home.Detect(), file, key);
        QVERIFY(account);
        QString error;
        QVERIFY2(ClientConfigs::Rewrite(*account, {"localhost", 1110}, &error), qPrintable(error));
        QFile rewritten(account->File);
        QVERIFY(rewritten.open(QIODevice::ReadOnly));
        // QTEST compares the file's full bytes with the row's expected column, so any stray
        // whitespace or reordering fails the test.
        QTEST(rewritten.readAll(), "expected");
    }

    // A file that no longer holds the account is left as it is, with the reason.
    void iniRewriteOfAVanishedAccount_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("replacement");
        // The source still exists but its backend is imapx, so it no longer describes a POP3
        // account.
        QTest::newRow("Evolution source turned into IMAP")
            << "/evolution/sources/pop-starttls.source" << QByteArray("pop-starttls.source")
            << QByteArray("[Mail Account]\nBackendName=imapx\n");
        // Without the General group the resource has no connection settings to rewrite.
        QTest::newRow("KMail resource without its General group")
            << "/akonadi_pop3_resource_1rc" << QByteArray("akonadi_pop3_resource_1")
            << QByteArray("[LeaveOnServer]\nseenUidList=\n");
    }
    void iniRewriteOfAVanishedAccount()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, replacement);
        TFixtureHome home;
        QVERIFY(home.Make());
        const std::optional<TClientAccount> account = Find(home.Detect(), file, key);
        QVERIFY(account);
        QString error;
        // The file is replaced after detection, so the account record passed to Rewrite is stale.
        QVERIFY(ClientBackup::WriteFileAtomic(account->File, replacement, 0644, &error));
        // Rewrite must refuse and report the reason rather than recreate the account's values.
        QVERIFY(!ClientConfigs::Rewrite(*account, {"localhost", 1110}, &error));
        QVERIFY2(error.contains(QLatin1String("no longer holds")), qPrintable(error));
        QFile unchanged(account->File);
        QVERIFY(unchanged.open(QIODevice::ReadOnly));
        // The refusal writes nothing, not even part of a file.
        QCOMPARE(unchanged.readAll(), replacement);
    }

    // The account's file gone between detection and the rewrite: the reason, and no file of the
    // home written or made anew, not even Thunderbird's user.js.
    void rewriteOfAMissingFile_data()
    {
        QTest::addColumn<QString>("fileEnd");
        QTest::addColumn<QByteArray>("key");
        // With prefs.js gone, the profile's user.js still exists and must not be written either.
        QTest::newRow("Thunderbird profile with a user.js") << "b2.work/prefs.js" << QByteArray("server1");
        QTest::newRow("Claws Mail") << ".claws-mail/accountrc" << QByteArray("1");
        QTest::newRow("fetchmail") << ".fetchmailrc" << QByteArray("0");
        QTest::newRow("mpop") << ".mpoprc" << QByteArray("base");
        QTest::newRow("getmail") << ".getmail/getmailrc" << QByteArray("getmailrc");
        QTest::newRow("Evolution") << "evolution/sources/pop-implicit.source"
                                   << QByteArray("pop-implicit.source");
        QTest::newRow("KMail") << "/akonadi_pop3_resource_0rc" << QByteArray("akonadi_pop3_resource_0");
    }
    void rewriteOfAMissingFile()
    {
        QFETCH(QString, fileEnd);
        QFETCH(QByteArray, key);
        TFixtureHome home;
        QVERIFY(home.Make());
        const std::optional<TClientAccount> account = Find(home.Detect(), fileEnd, key);
        QVERIFY(account);
        QVERIFY(QFile::remove(account->File));
        // The snapshot is taken after the removal. An equal snapshot afterwards proves that no
        // file was changed and none was created, including the removed one.
        const auto before = Snapshot(home.Dir.path());
        QString error;
        QVERIFY(!ClientConfigs::Rewrite(*account, {"localhost", 1110}, &error));
        // The error names the missing file first, after the words "Cannot read ".
        QVERIFY2(error.startsWith(QStringLiteral("Cannot read ") + account->File), qPrintable(error));
        QCOMPARE(Snapshot(home.Dir.path()), before);
    }

    void tlsMovesToTheGateway_data()
    {
        QTest::addColumn<TClientSecurity>("security");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("implicit stays implicit") << TClientSecurity::Implicit << QByteArray("implicit");
        QTest::newRow("STARTTLS stays STARTTLS") << TClientSecurity::StartTls << QByteArray("starttls");
        // value_or turns a missing value into an empty array, so this row expects no value for a
        // plain account.
        QTest::newRow("plain leaves it to Upstream/Tls") << TClientSecurity::Plain << QByteArray();
    }
    void tlsMovesToTheGateway()
    {
        QFETCH(TClientSecurity, security);
        QFETCH(QByteArray, value);
        QCOMPARE(ClientConfigs::ServerTlsValue(security).value_or(QByteArray()), value);
    }

    // Every file of every account saved, all rewritten, then restored: the home is byte for byte and
    // mode for mode what it was.
    void backupRestoresEveryByte()
    {
        TFixtureHome home;
        QVERIFY(home.Make());
        // The backup lives outside the home, so home snapshots never include its copies.
        QTemporaryDir data;
        const auto original = Snapshot(home.Dir.path());
        TClientBackup backup(data.path());
        // Nothing is saved yet, so no backup may exist.
        QVERIFY(!backup.Exists());
        for (const TClientAccount &account : home.Detect()) {
            if (account.OnTarnwick)
                continue;
            QString error;
            // Every file an account's rewrite touches is saved before that rewrite. For the
            // b2.work profile this means both of its files.
            for (const QString &file : ClientConfigs::FilesOf(account))
                QVERIFY2(backup.Save(file, &error), qPrintable(error));
            QVERIFY2(ClientConfigs::Rewrite(account, {"localhost", 1110}, &error), qPrintable(error));
        }
        QVERIFY(backup.Exists());
        QVERIFY(Snapshot(home.Dir.path()) != original);
        // A second run saves nothing new: the backup keeps the files from before the first change.
        for (const TClientAccount &account : home.Detect())
            for (const QString &file : ClientConfigs::FilesOf(account)) {
                QString error;
                QVERIFY2(backup.Save(file, &error), qPrintable(error));
            }
        // 18 is the number of paths the backup holds after both loops.
        QCOMPARE(backup.Paths().size(), 18);
        // The backup folder is the owner's alone, since it holds copies of files with passwords.
        QCOMPARE(ModeOf(backup.Folder()), 0700u);

        // Restore returns the failures, so an empty list means every file came back.
        QCOMPARE(backup.Restore(), QStringList());
        // The snapshot compares mode as well as bytes, so a restore that lost 0600 would fail
        // here.
        QCOMPARE(Snapshot(home.Dir.path()), original);
    }

    // Thunderbird's lock names its process; a lock left by a crash blocks nothing.
    void thunderbirdProfileLock_data()
    {
        QTest::addColumn<bool>("alive");
        QTest::newRow("lock of a running process") << true;
        QTest::newRow("stale lock") << false;
    }
    void thunderbirdProfileLock()
    {
        QFETCH(bool, alive);
        TFixtureHome home;
        QVERIFY(home.Make());
        const QString profile = home.Home() + QStringLiteral("/.thunderbird/a1.default");
        // 4194303 is the highest pid Linux can hand out, and it is never ours.
        const qint64 pid = alive ? QCoreApplication::applicationPid() : 4194303;
        QVERIFY(QFile::link(QStringLiteral("127.0.1.1:+%1").arg(pid), profile + QStringLiteral("/lock")));
        const QStringList files = {profile + QStringLiteral("/prefs.js")};
        QCOMPARE(ClientBackup::RunningClient(files), alive ? QStringLiteral("Thunderbird") : QString());
        // An mpop file is not held back by a Thunderbird lock.
        QCOMPARE(ClientBackup::RunningClient({home.Home() + QStringLiteral("/.mpoprc")}), QString());
    }

    // Claws Mail's control socket: one that takes a connection means Claws Mail runs with that
    // configuration folder; one left behind by a crash refuses and blocks nothing.
    void clawsControlSocket_data()
    {
        QTest::addColumn<QString>("socket");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("running");
        QTest::newRow("socket named after the configuration folder") << "md5" << true << "Claws Mail";
        QTest::newRow("socket of older versions in the runtime folder")
            << "claws-mail" << true << "Claws Mail";
        // The socket exists but nothing listens on it, so a connection is refused.
        QTest::newRow("socket left by a crash") << "md5" << false << "";
        // A listening socket, but named after another folder's hash (the Claws Mail folder with
        // "2" appended), so it says nothing about this one.
        QTest::newRow("socket of another configuration folder") << "other" << true << "";
    }
    void clawsControlSocket()
    {
        QFETCH(QString, socket);
        QFETCH(bool, listening);
        TFixtureHome home;
        QVERIFY(home.Make());
        // A short folder: a UNIX socket's path has at most 107 bytes.
        QTemporaryDir runtime(QStringLiteral("/tmp/tw-rt-XXXXXX"));
        QVERIFY(runtime.isValid());
        // The value is saved so the guard can put it back, or unset it if it was absent, and later
        // tests see the original environment.
        const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const auto restoreEnv = qScopeGuard([&oldRuntime] {
            if (oldRuntime.isNull())
                qunsetenv("XDG_RUNTIME_DIR");
            else
                qputenv("XDG_RUNTIME_DIR", oldRuntime);
        });
        const QString folder = home.Home() + QStringLiteral("/.claws-mail");
        // The hex MD5 of the folder path's bytes, used as the socket's file name under the runtime
        // claws-mail folder.
        const auto md5 = [](const QString &text) {
            return QString::fromLatin1(
                QCryptographicHash::hash(QFile::encodeName(text), QCryptographicHash::Md5).toHex());
        };
        // In the older layout the socket is this path itself. Otherwise claws-mail is a folder and
        // the socket goes inside it.
        QString path = runtime.filePath(QStringLiteral("claws-mail"));
        if (socket != QLatin1String("claws-mail")) {
            QVERIFY(QDir().mkpath(path));
            path +=
                QLatin1Char('/') + md5(socket == QLatin1String("md5") ? folder : folder + QLatin1String("2"));
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        // Only the descriptor is closed here. The socket file goes away with the runtime folder.
        const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // The strict less-than leaves room for the terminating zero that the zeroed address
        // already supplies.
        QVERIFY(size_t(name.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        // bind creates the socket file. Without the listen below, connections to it are refused,
        // as in the crash row.
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        if (listening)
            QCOMPARE(::listen(fd, 4), 0);
        QTEST(ClientBackup::RunningClient({folder + QStringLiteral("/accountrc")}), "running");
        // Only the files of Claws Mail wait for it.
        QCOMPARE(ClientBackup::RunningClient({home.Home() + QStringLiteral("/.fetchmailrc")}), QString());
    }

    // Evolution's source registry and an Akonadi POP3 resource hold their accounts in memory: a
    // process of that name with this home folder blocks the files of its own client only.
    void clientProcesses_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("running");
        const QString source = QStringLiteral("/xdg/evolution/sources/pop-implicit.source");
        const QString rc = QStringLiteral("/xdg/akonadi_pop3_resource_0rc");
        QTest::newRow("Evolution's source registry, a name longer than the kernel keeps")
            << "evolution-source-registry" << source << "Evolution";
        QTest::newRow("Evolution") << "evolution" << source << "Evolution";
        QTest::newRow("Akonadi POP3 resource") << "akonadi_pop3_resource" << rc << "KMail";
        QTest::newRow("KMail") << "kmail" << rc << "KMail";
        QTest::newRow("Evolution's registry does not hold KMail's files")
            << "evolution-source-registry" << rc << "";
        // The kernel cuts a process name to 15 bytes, so both this program and
        // evolution-source-registry show as "evolution-sourc". Telling them apart takes more than
        // that short name.
        QTest::newRow("a program whose name only starts alike") << "evolution-sourcerer" << source << "";
    }
    void clientProcesses()
    {
        QFETCH(QString, program);
        QFETCH(QString, file);
        TFixtureHome home;
        QVERIFY(home.Make());
        // A copy of sleep carrying the program's name, so the process runs under that name.
        const QString copy = home.Dir.filePath(program);
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), copy));
        // Read and execute for the owner only are enough to start it.
        QVERIFY(QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        QProcess process;
        // Sixty seconds keeps it alive through the check. The guard kills it and waits whatever
        // the outcome.
        process.start(copy, {QStringLiteral("60")});
        QVERIFY(process.waitForStarted(10000));
        const auto stop = qScopeGuard([&process] {
            process.kill();
            process.waitForFinished(10000);
        });
        // The file lies in the fixture's xdg folder, and only a process of the matching client
        // blocks it.
        QTEST(ClientBackup::RunningClient({home.Dir.path() + file}), "running");
    }

    void restoreReportsADamagedCopy()
    {
        TFixtureHome home;
        QVERIFY(home.Make());
        QTemporaryDir data;
        TClientBackup backup(data.path());
        const QString rc = home.Home() + QStringLiteral("/.fetchmailrc");
        const QString mpoprc = home.Home() + QStringLiteral("/.mpoprc");
        QString error;
        QVERIFY(backup.Save(rc, &error));
        QVERIFY(backup.Save(mpoprc, &error));
        // "0" is the copy of the first file saved, the fetchmailrc. Appending a byte to it damages
        // it.
        QFile copy(backup.Folder() + QStringLiteral("/0"));
        QVERIFY(copy.open(QIODevice::Append));
        copy.write("x");
        copy.close();
        // The mpoprc is changed after it was saved, so its restore shows in the content.
        QVERIFY(ClientBackup::WriteFileAtomic(mpoprc, "changed\n", 0600, &error));
        const QStringList failures = backup.Restore();
        // Exactly one failure, naming the fetchmailrc whose copy was damaged.
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().startsWith(rc), qPrintable(failures.first()));
        // The sound copy is restored all the same.
        QFile restored(mpoprc);
        QVERIFY(restored.open(QIODevice::ReadOnly));
        // The restored mpoprc holds its saved text again, which begins with "defaults\n", not the
        // "changed\n" written over it.
        QVERIFY(restored.readAll().startsWith("defaults\n"));
    }
};

// No GUI is needed; a QCoreApplication is enough, and it also provides the pid used by the lock
// test.
QTEST_GUILESS_MAIN(TestClientConfigs)
#include "TestClientConfigs.moc"
