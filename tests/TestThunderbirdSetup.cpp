// Debian's Thunderbird, set up for a private dovecot as its user had it (password saved), is
// rewritten by the setup dialog opened from Tarnwick's window, with nothing changed by hand. It
// then asks for the password once, because its saved login is for the old server and user name;
// with the password given it fetches through Tarnwick. The undo's restore puts the profile back
// byte for byte and it fetches directly again. A running Thunderbird is never edited.

#include "accounts/ClientBackup.h"
#include "app/MainWindow.h"
#include "screening/Screening.h"
#include "screening/Settings.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/ProgramFolder.h"
#include "support/RegFixture.h"
#include "support/SampleMail.h"
#include "support/SetupDialogRun.h"
#include "support/TestCertificates.h"
#include "support/Thunderbird.h"

#include <QDir>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {
using Box = QPair<Dialogs::TBoxKind, QString>;
constexpr int CheckWaitMs = 90000;
// Bounds on events a loaded machine or the sanitizer build may be slow to bring.
constexpr int InboxWaitMs = 60000;
constexpr int ServerWaitMs = 60000;
constexpr int PromptWaitMs = 60000;
// Thunderbird's patience with a silent server: the review is pressed at once here.
constexpr int TcpTimeoutSec = 60;

// Subjects of the sample messages as they stand in the mbox.
const QByteArray Agenda = "Subject: Agenda for Thursday";
const QByteArray BuildLog = "Subject: Nightly build log";
const QByteArray Invoice = "Subject: =?iso-8859-1?Q?Rechnung_f=FCr_November?=";
const QByteArray Prize = "Subject: You have won a prize!!!";
const QByteArray AfterUndo = "Subject: After the undo";

QByteArray ExtraMessage()
{
    return "From: Olga <olga@example.org>\r\nTo: alice@example.org\r\n" + AfterUndo +
           "\r\nMessage-ID: <after-undo@example.org>\r\n\r\nFetched directly again.\r\n";
}

// The user's Thunderbird, found by the setup as a profile of ~/.thunderbird/profiles.ini.
bool ListProfile(const QString &home, const QString &profile)
{
    const QString root = QDir(home).filePath(QStringLiteral(".thunderbird"));
    QFile ini(QDir(root).filePath(QStringLiteral("profiles.ini")));
    const QByteArray text = "[Profile0]\nName=default\nIsRelative=0\nPath=" + QFile::encodeName(profile) +
                            "\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n";
    return QDir().mkpath(root) && ini.open(QIODevice::WriteOnly) && ini.write(text) == text.size();
}
// The account preferences in a profile's prefs file that only Tarnwick's setup writes: a port that
// is the gateway's and a user name with the "#" that names the server. Empty when there are none,
// and for a file that cannot be read.
QStringList TarnwickPrefs(const QString &path, quint16 gatewayPort)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot be read")};
    static const QRegularExpression pref(
        QStringLiteral("user_pref\\(\"(mail\\.server\\.[^\"]+\\.(userName|port))\", \"?([^\")]*)\"?\\);"));
    QStringList found;
    QRegularExpressionMatchIterator it = pref.globalMatch(QString::fromUtf8(file.readAll()));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString value = match.captured(3);
        if (match.captured(2) == QLatin1String("userName") ? value.contains(QLatin1Char('#'))
                                                           : value == QString::number(gatewayPort))
            found << match.captured(1) + QLatin1Char('=') + value;
    }
    return found;
}
} // namespace

class TestThunderbirdSetup : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase()
    {
        QGuiApplication::setQuitOnLastWindowClosed(false);
        QString why;
        if (!DovecotServer::isAvailable(&why))
            E2E_SKIP(why);
        if (!ThunderbirdRun::isAvailable(&why))
            E2E_SKIP(why);
        if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
            E2E_SKIP(QStringLiteral("xwininfo is not installed"));
        Dialogs::SetOpenUrlHandler([](const QUrl &) {});
    }

    void setupThenUndo_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("deletes what it fetched") << false;
        QTest::newRow("leaves mail on the server") << true;
    }
    void setupThenUndo()
    {
        QFETCH(bool, keep);
        const QList<QByteArray> mail = SampleMail();
        QCOMPARE(mail.size(), 4); // the last one comes from a blocked sender
        DovecotServer dovecot;
        QString why;
        QVERIFY2(dovecot.startWithMail("alice", mail, &why), qPrintable(why));
        RegFixture store; // HOME, where the dialog looks for ~/.thunderbird

        // The user's own account, straight to the server, its password saved.
        ThunderbirdRun thunderbird;
        ThunderbirdRun::Account direct;
        direct.host = "localhost";
        direct.port = dovecot.port();
        direct.user = "alice";
        direct.password = "secret";
        direct.name = "Alice at the test server";
        direct.tcpTimeoutSec = TcpTimeoutSec;
        direct.leaveOnServer = keep;
        QVERIFY2(thunderbird.prepare(direct, &why), qPrintable(why));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        QVERIFY2(thunderbird.waitForCheck(CheckWaitMs) == "0x0", qPrintable(thunderbird.log()));
        QTRY_VERIFY_WITH_TIMEOUT(thunderbird.inbox().contains(Prize) && thunderbird.inbox().contains(Agenda),
                                 InboxWaitMs);
        // It ends the check before its QUIT, which makes dovecot delete the messages.
        if (!keep)
            QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), QList<QByteArray>(), ServerWaitMs);
        thunderbird.stop(); // it writes its prefs back now
        if (!keep) {
            for (const QByteArray &message : mail)
                QVERIFY(dovecot.addMessage("alice", message));
        }
        QVERIFY(ListProfile(store.Home(), thunderbird.profile()));
        const QDir profile(thunderbird.profile());
        const QString prefsJs = profile.filePath(QStringLiteral("prefs.js"));
        const QString userJs = profile.filePath(QStringLiteral("user.js"));
        const QByteArray prefsBefore = FileChecksum(prefsJs);
        const QByteArray userBefore = FileChecksum(userJs);

        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        QVERIFY(folder.Write("dnsbl.txt", ""));
        TForm1 form(folder.Path(), {});
        const quint16 gatewayPort = form.MailGateway1->ListeningPort();
        QVERIFY(gatewayPort != 0);
        // The port the setup writes into the client is the one the gateway listens on.
        folder.SetGatewayPort(QByteArray::number(gatewayPort));
        const TSetupDialogRun setup = RunSetupDialog(&form);
        QCOMPARE(setup.Items,
                 QStringList{QStringLiteral("Thunderbird: Alice at the test server (localhost)")});
        QCOMPARE(setup.Boxes,
                 (QList<Box>{{Dialogs::TBoxKind::Warning,
                              QString::fromLatin1(TForm2::ChangedWarning) + QStringLiteral("\n\n") +
                                  QString::fromLatin1(TForm2::ThunderbirdNotice)}}));
        QVERIFY(setup.Accepted);
        const QByteArray tarnwickUser = "alice#localhost:" + QByteArray::number(dovecot.port());
        QFile prefs(prefsJs);
        QVERIFY(prefs.open(QIODevice::ReadOnly));
        const QByteArray text = prefs.readAll();
        QVERIFY2(text.contains("user_pref(\"mail.server.server1.userName\", \"" + tarnwickUser + "\");"),
                 text.constData());
        QVERIFY(text.contains("user_pref(\"mail.server.server1.port\", " + QByteArray::number(gatewayPort) +
                              ");"));
        // What the check of a running Thunderbird's profile looks for is what the setup writes.
        QCOMPARE(TarnwickPrefs(prefsJs, gatewayPort).size(), 2);
        TClientBackup backup(folder.Path());
        QCOMPARE(backup.Paths(), (QStringList{prefsJs, userJs}));

        // What the user sees: Thunderbird asks for the password, naming the new user and Tarnwick's
        // address, since its saved login is for the old ones. Nothing reaches the server meanwhile.
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        const QString prompt = QStringLiteral("Enter your password for 127.0.0.1");
        QTRY_VERIFY2_WITH_TIMEOUT(thunderbird.windowNames().split(QLatin1Char('\n')).contains(prompt),
                                  qPrintable(thunderbird.windowNames() + thunderbird.log()), PromptWaitMs);
        QVERIFY2(thunderbird.log().contains("C: USER " + tarnwickUser), qPrintable(thunderbird.log()));
        QVERIFY(!thunderbird.log().contains("C: PASS"));
        QCOMPARE(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 1);
        thunderbird.stop();

        // The user types the account's own password and ticks "Use Password Manager to remember
        // this password": the login is saved for the new user at Tarnwick's address.
        QVERIFY2(thunderbird.saveLogin("127.0.0.1", tarnwickUser, "secret", &why), qPrintable(why));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(thunderbird.log()), CheckWaitMs);
        QCOMPARE(form.Screening->ReviewedRows()->Count(), 4);
        form.Button1->click();
        QVERIFY2(thunderbird.waitForCheck(CheckWaitMs) == "0x0", qPrintable(thunderbird.log()));
        // Left on the server, the mail is not fetched twice: Thunderbird keeps what it fetched by the
        // account's folder, which the setup leaves as it was. Deleted, it comes anew, without the prize.
        const int copies = keep ? 1 : 2;
        // On failure, the counts and the log tell a mail fetched twice from one never fetched.
        const auto inboxCounts = [&thunderbird] {
            const QByteArray inbox = thunderbird.inbox();
            return QStringLiteral("inbox copies: agenda %1, build log %2, invoice %3, prize %4\n")
                       .arg(inbox.count(Agenda))
                       .arg(inbox.count(BuildLog))
                       .arg(inbox.count(Invoice))
                       .arg(inbox.count(Prize)) +
                   thunderbird.log();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(thunderbird.inbox().count(Agenda) == copies &&
                                      thunderbird.inbox().count(BuildLog) == copies &&
                                      thunderbird.inbox().count(Invoice) == copies,
                                  qPrintable(inboxCounts()), InboxWaitMs);
        QCOMPARE(thunderbird.inbox().count(Prize), 1);
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), keep ? mail.mid(0, 3) : QList<QByteArray>(),
                                  ServerWaitMs);
        // The undo refuses while it runs: Thunderbird would write the rewritten prefs back at exit.
        QCOMPARE(ClientBackup::RunningClient(backup.Paths()), QStringLiteral("Thunderbird"));
        thunderbird.stop();

        // The undo's restore: the profile's files are what the user had, and the old saved login
        // serves again, so Thunderbird fetches straight from the server without asking.
        QCOMPARE(ClientBackup::RunningClient(backup.Paths()), QString());
        QCOMPARE(backup.Restore(), QStringList());
        QCOMPARE(FileChecksum(prefsJs), prefsBefore);
        QCOMPARE(FileChecksum(userJs), userBefore);
        QVERIFY(dovecot.addMessage("alice", ExtraMessage()));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        QVERIFY2(thunderbird.waitForCheck(CheckWaitMs) == "0x0", qPrintable(thunderbird.log()));
        QVERIFY2(
            thunderbird.log().contains("Connecting to pop://localhost:" + QString::number(dovecot.port())),
            qPrintable(thunderbird.log()));
        QTRY_VERIFY_WITH_TIMEOUT(thunderbird.inbox().contains(AfterUndo), InboxWaitMs);
        QCOMPARE(thunderbird.inbox().count(Agenda), copies);
        QTRY_COMPARE_WITH_TIMEOUT(
            dovecot.messages("alice"),
            keep ? mail.mid(0, 3) + QList<QByteArray>{ExtraMessage()} : QList<QByteArray>(), ServerWaitMs);
        thunderbird.stop();
    }

    // The account's TLS moves to Tarnwick's side: Thunderbird speaks plain text on loopback, and
    // Tarnwick logs in to dovecot over TLS of the same kind, with Upstream/Tls off.
    void tlsStaysTlsUpstream_data()
    {
        QTest::addColumn<int>("socketType");
        QTest::newRow("implicit TLS") << 3;
        QTest::newRow("STARTTLS") << 2;
    }
    void tlsStaysTlsUpstream()
    {
        QFETCH(int, socketType);
        const bool implicit = socketType == 3;
        QString why;
        if (!TestCertificates::isAvailable(&why))
            E2E_SKIP(why);
        const QList<QByteArray> mail = SampleMail();
        DovecotServer dovecot;
        dovecot.setTls(true);
        QVERIFY(dovecot.addUser("alice", "secret"));
        for (const QByteArray &message : mail)
            QVERIFY(dovecot.addMessage("alice", message));
        QVERIFY2(dovecot.start(&why), qPrintable(why));
        const quint16 serverPort = implicit ? dovecot.tlsPort() : dovecot.plainPort();

        RegFixture store;
        ThunderbirdRun thunderbird;
        ThunderbirdRun::Account direct;
        direct.host = "localhost"; // the name the certificate holds
        direct.port = serverPort;
        direct.user = "alice";
        direct.password = "secret";
        direct.name = "Alice over TLS";
        direct.tcpTimeoutSec = TcpTimeoutSec;
        direct.socketType = socketType;
        direct.caFile = dovecot.caFile();
        QVERIFY2(thunderbird.prepare(direct, &why), qPrintable(why));
        QVERIFY(ListProfile(store.Home(), thunderbird.profile()));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        QVERIFY2(thunderbird.waitForCheck(CheckWaitMs) == "0x0", qPrintable(thunderbird.log()));
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), QList<QByteArray>(), ServerWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Tls), 1,
                                  ServerWaitMs);
        thunderbird.stop();
        for (const QByteArray &message : mail)
            QVERIFY(dovecot.addMessage("alice", message));

        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        QVERIFY(folder.Write("dnsbl.txt", ""));
        const QByteArray upstream =
            "[Upstream]\nTls=off\nCaFile=" + QFile::encodeName(dovecot.caFile()) + "\n";
        QVERIFY(folder.WriteSettings(upstream));
        TForm1 form(folder.Path(), {});
        QVERIFY(folder.WriteSettings(upstream, QByteArray::number(form.MailGateway1->ListeningPort())));
        const TSetupDialogRun setup = RunSetupDialog(&form);
        QCOMPARE(setup.Items, QStringList{QStringLiteral("Thunderbird: Alice over TLS (localhost)")});
        QVERIFY(setup.Accepted);
        const TServerTls kept = TSettings::Load(folder.Path()).ServerTls;
        QCOMPARE(kept.keys(), QStringList{ServerTlsKey(QStringLiteral("localhost"), serverPort)});
        QVERIFY(kept.cbegin().value() == (implicit ? TUpstreamTls::Implicit : TUpstreamTls::StartTls));

        // The password given once at the prompt, remembered.
        QVERIFY2(thunderbird.saveLogin("127.0.0.1", "alice#localhost:" + QByteArray::number(serverPort),
                                       "secret", &why),
                 qPrintable(why));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(thunderbird.log()), CheckWaitMs);
        form.Button1->click();
        QVERIFY2(thunderbird.waitForCheck(CheckWaitMs) == "0x0", qPrintable(thunderbird.log()));
        QVERIFY2(thunderbird.log().contains("Connecting to pop://127.0.0.1:" +
                                            QString::number(form.MailGateway1->ListeningPort())),
                 qPrintable(thunderbird.log()));
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Tls), 2,
                                  ServerWaitMs);
        QCOMPARE(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 0);
        QTRY_VERIFY_WITH_TIMEOUT(thunderbird.inbox().count(Agenda) == 2, InboxWaitMs);
        QCOMPARE(thunderbird.inbox().count(Prize), 1);
        thunderbird.stop();
    }

    // Thunderbird writes its prefs back when it exits, over whatever the setup wrote.
    void runningThunderbirdIsNeverEdited()
    {
        DovecotServer dovecot;
        QString why;
        QVERIFY2(dovecot.startWithMail("alice", SampleMail(), &why), qPrintable(why));
        RegFixture store;
        ThunderbirdRun thunderbird;
        ThunderbirdRun::Account direct;
        direct.host = "localhost";
        direct.port = dovecot.port();
        direct.user = "alice";
        direct.password = "secret";
        direct.tcpTimeoutSec = TcpTimeoutSec;
        QVERIFY2(thunderbird.prepare(direct, &why), qPrintable(why));
        QVERIFY(ListProfile(store.Home(), thunderbird.profile()));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        QVERIFY2(thunderbird.waitForCheck(CheckWaitMs) == "0x0", qPrintable(thunderbird.log()));
        const QDir profile(thunderbird.profile());
        const QString prefsJs = profile.filePath(QStringLiteral("prefs.js"));
        const QString userJs = profile.filePath(QStringLiteral("user.js"));

        ProgramFolder folder;
        QVERIFY(folder.Write("dnsbl.txt", ""));
        TForm1 form(folder.Path(), {});
        const quint16 gatewayPort = form.MailGateway1->ListeningPort();
        folder.SetGatewayPort(QByteArray::number(gatewayPort));
        const QByteArray settings = folder.Read(QStringLiteral("settings.ini"));
        const TSetupDialogRun setup = RunSetupDialog(&form);
        QCOMPARE(setup.Boxes,
                 (QList<Box>{
                     {Dialogs::TBoxKind::Error,
                      QStringLiteral("Thunderbird is running. Close it, then press \"Change Settings "
                                     "Automatically\" again: it writes its settings back when it exits.")}}));
        QVERIFY(!setup.Accepted);
        // The running Thunderbird may rewrite prefs.js itself at any time, so the files are read for
        // what only the setup writes: Tarnwick's port and a user name that names the server.
        for (const QString &path : {prefsJs, userJs}) {
            const QStringList written = TarnwickPrefs(path, gatewayPort);
            QVERIFY2(written.isEmpty(),
                     qPrintable(path + QStringLiteral(": ") + written.join(QLatin1Char(' '))));
        }
        QVERIFY(!TClientBackup(folder.Path()).Exists());
        QCOMPARE(folder.Read(QStringLiteral("settings.ini")), settings);
        thunderbird.stop();
    }
};

QTEST_MAIN(TestThunderbirdSetup)
#include "TestThunderbirdSetup.moc"
