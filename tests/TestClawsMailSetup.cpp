// Debian's Claws Mail, set up for a private dovecot as its user had it, is rewritten by the setup
// dialog opened from Tarnwick's window, with nothing changed by hand: it then fetches through
// Tarnwick, and the undo's restore puts its files back byte for byte so that it fetches directly
// again. An account on TLS stays on TLS to the server; a running Claws Mail is never edited.

#include "accounts/ClientBackup.h"
#include "accounts/widgets/SetupDialog.h"
#include "app/MainWindow.h"
#include "screening/Screening.h"
#include "screening/Settings.h"
#include "support/ClawsMail.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/ProgramFolder.h"
#include "support/RegFixture.h"
#include "support/SampleMail.h"
#include "support/SetupDialogRun.h"
#include "support/TestCertificates.h"
#include "widgets/Dialogs.h"

#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

Q_DECLARE_METATYPE(ClawsMailRun::Security)

namespace {
using Box = QPair<Dialogs::TBoxKind, QString>;
constexpr int SessionWaitMs = 60000;
constexpr int ReviewWaitMs = 30000;

// The Message-IDs of the messages, sorted: Claws Mail keeps them as they came whatever it does to
// line ends, and numbers the messages of one session in no fixed order.
QList<QByteArray> MessageIds(const QList<QByteArray> &messages)
{
    static const QRegularExpression id(QStringLiteral("(?im)^Message-ID:\\s*(<[^>]*>)"));
    QList<QByteArray> ids;
    for (const QByteArray &message : messages)
        ids << id.match(QString::fromLatin1(message)).captured(1).toLatin1();
    std::sort(ids.begin(), ids.end());
    return ids;
}

QByteArray ExtraMessage()
{
    return "From: Olga <olga@example.org>\r\nTo: alice@example.org\r\nSubject: After the undo\r\n"
           "Message-ID: <after-undo@example.org>\r\n\r\nFetched directly again.\r\n";
}

} // namespace

class TestClawsMailSetup : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase()
    {
        QGuiApplication::setQuitOnLastWindowClosed(false);
        QString why;
        if (!DovecotServer::isAvailable(&why))
            E2E_SKIP(why);
        if (!ClawsMailRun::isAvailable(&why))
            E2E_SKIP(why);
        Dialogs::SetOpenUrlHandler([](const QUrl &) {});
    }

    void setupThenUndo_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("deletes what it fetched") << false;
        // Claws Mail remembers fetched mail by server and user name, which the setup changes.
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
        RegFixture store; // HOME, where the dialog looks for ~/.claws-mail

        // The user's own account, straight to the server.
        ClawsMailRun claws(store.Home());
        ClawsMailRun::Account direct;
        direct.port = dovecot.port();
        direct.user = "alice";
        direct.password = "secret";
        direct.keep = keep;
        QVERIFY2(claws.prepare(direct, &why), qPrintable(why));
        QVERIFY2(claws.start(&why), qPrintable(why));
        QByteArray session = claws.waitForSession(SessionWaitMs);
        QVERIFY2(session.contains("POP> QUIT") && !session.contains("-ERR"), qPrintable(claws.log()));
        QTRY_COMPARE_WITH_TIMEOUT(MessageIds(claws.inbox()), MessageIds(mail), 10000);
        claws.stop(); // it writes its settings back now
        const QString passwords = claws.configDir() + QStringLiteral("/passwordstorerc");
        const QByteArray accountrcBefore = FileChecksum(claws.accountrc());
        const QByteArray passwordsBefore = FileChecksum(passwords);
        if (!keep) {
            QCOMPARE(dovecot.messages("alice"), QList<QByteArray>());
            for (const QByteArray &message : mail)
                QVERIFY(dovecot.addMessage("alice", message));
        }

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
                 QStringList{QStringLiteral("Claws Mail: Alice at the test server (127.0.0.1)")});
        QCOMPARE(setup.Boxes,
                 (QList<Box>{{Dialogs::TBoxKind::Warning, QString::fromLatin1(TForm2::ChangedWarning)}}));
        QVERIFY(setup.Accepted);
        QFile accountrc(claws.accountrc());
        QVERIFY(accountrc.open(QIODevice::ReadOnly));
        const QByteArray text = accountrc.readAll();
        accountrc.close();
        // The gateway's own address (Gateway/Addr), on which it listens.
        QVERIFY2(text.contains("\nreceive_server=127.0.0.1\n"), text.constData());
        QVERIFY(text.contains("\npop_port=" + QByteArray::number(gatewayPort) + "\n"));
        QVERIFY(text.contains("\nuser_id=alice#127.0.0.1:" + QByteArray::number(dovecot.port()) + "\n"));
        // The password is kept by account number: nothing asks for it again.
        QCOMPARE(FileChecksum(passwords), passwordsBefore);
        TClientBackup backup(folder.Path());
        QCOMPARE(backup.Paths(), QStringList{claws.accountrc()});

        // Through Tarnwick: the review comes, the prize stays ticked and never reaches Claws Mail.
        QVERIFY2(claws.start(&why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(claws.log()), ReviewWaitMs);
        QCOMPARE(form.Screening->ReviewedRows()->Count(), 4);
        form.Button1->click();
        session = claws.waitForSession(SessionWaitMs);
        QVERIFY2(session.contains("POP> QUIT") && !session.contains("-ERR"), qPrintable(claws.log()));
        QVERIFY2(session.contains("POP> USER alice#127.0.0.1:"), session.constData());
        // Left on the server, the mail is fetched a second time: what it remembered was for the old
        // server and user name.
        QTRY_COMPARE_WITH_TIMEOUT(MessageIds(claws.inbox()), MessageIds(mail + mail.mid(0, 3)), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), keep ? mail.mid(0, 3) : QList<QByteArray>(),
                                  5000);
        // The undo refuses while it runs: it would write the rewritten settings back at exit.
        QCOMPARE(ClientBackup::RunningClient(backup.Paths()), QStringLiteral("Claws Mail"));
        claws.stop();

        // The undo's restore: the files are what the user had, and Claws Mail fetches directly.
        QCOMPARE(ClientBackup::RunningClient(backup.Paths()), QString());
        QCOMPARE(backup.Restore(), QStringList());
        QCOMPARE(FileChecksum(claws.accountrc()), accountrcBefore);
        QCOMPARE(FileChecksum(passwords), passwordsBefore);
        QVERIFY(dovecot.addMessage("alice", ExtraMessage()));
        QVERIFY2(claws.start(&why), qPrintable(why));
        session = claws.waitForSession(SessionWaitMs);
        QVERIFY2(session.contains("POP> USER alice\n") && session.contains("POP> QUIT"),
                 qPrintable(claws.log()));
        QTRY_COMPARE_WITH_TIMEOUT(MessageIds(claws.inbox()),
                                  MessageIds(mail + mail.mid(0, 3) + QList<QByteArray>{ExtraMessage()}),
                                  10000);
        claws.stop();
    }

    // Claws Mail writes its settings back when it exits, over whatever the setup wrote.
    void runningClawsMailIsNeverEdited()
    {
        DovecotServer dovecot;
        QString why;
        QVERIFY2(dovecot.startWithMail("alice", SampleMail(), &why), qPrintable(why));
        RegFixture store;
        ClawsMailRun claws(store.Home());
        ClawsMailRun::Account direct;
        direct.port = dovecot.port();
        direct.user = "alice";
        direct.password = "secret";
        QVERIFY2(claws.prepare(direct, &why), qPrintable(why));
        QVERIFY2(claws.start(&why), qPrintable(why));
        QVERIFY2(!claws.waitForSession(SessionWaitMs).isEmpty(), qPrintable(claws.log()));
        const QByteArray before = FileChecksum(claws.accountrc());

        ProgramFolder folder;
        QVERIFY(folder.Write("dnsbl.txt", ""));
        TForm1 form(folder.Path(), {});
        folder.SetGatewayPort(QByteArray::number(form.MailGateway1->ListeningPort()));
        const QByteArray settings = folder.Read(QStringLiteral("settings.ini"));
        const TSetupDialogRun setup = RunSetupDialog(&form);
        QCOMPARE(setup.Boxes,
                 (QList<Box>{
                     {Dialogs::TBoxKind::Error,
                      QStringLiteral("Claws Mail is running. Close it, then press \"Change Settings "
                                     "Automatically\" again: it writes its settings back when it exits.")}}));
        QVERIFY(!setup.Accepted);
        QCOMPARE(FileChecksum(claws.accountrc()), before);
        QVERIFY(!TClientBackup(folder.Path()).Exists());
        QCOMPARE(folder.Read(QStringLiteral("settings.ini")), settings);
        claws.stop();
    }

    // The account's TLS moves to Tarnwick's side: Claws Mail speaks plain text on loopback, and
    // Tarnwick logs in to dovecot over TLS, the same kind, with Upstream/Tls off.
    void tlsStaysTlsUpstream_data()
    {
        QTest::addColumn<ClawsMailRun::Security>("security");
        QTest::addColumn<bool>("implicit");
        QTest::newRow("implicit TLS") << ClawsMailRun::Security::Implicit << true;
        QTest::newRow("STARTTLS") << ClawsMailRun::Security::StartTls << false;
    }
    void tlsStaysTlsUpstream()
    {
        QFETCH(ClawsMailRun::Security, security);
        QFETCH(bool, implicit);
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
        ClawsMailRun claws(store.Home());
        ClawsMailRun::Account direct;
        direct.host = "localhost"; // the name the certificate holds
        direct.port = serverPort;
        direct.user = "alice";
        direct.password = "secret";
        direct.security = security;
        direct.caFile = dovecot.caFile();
        QVERIFY2(claws.prepare(direct, &why), qPrintable(why));
        QVERIFY2(claws.start(&why), qPrintable(why));
        QByteArray session = claws.waitForSession(SessionWaitMs);
        QVERIFY2(session.contains("POP> QUIT") && !session.contains("-ERR"), qPrintable(claws.log()));
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Tls), 1, 5000);
        claws.stop();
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
        QCOMPARE(setup.Items,
                 QStringList{QStringLiteral("Claws Mail: Alice at the test server (localhost)")});
        QVERIFY(setup.Accepted);
        const TServerTls kept = TSettings::Load(folder.Path()).ServerTls;
        QCOMPARE(kept.keys(), QStringList{ServerTlsKey(QStringLiteral("localhost"), serverPort)});
        QVERIFY(kept.cbegin().value() == (implicit ? TUpstreamTls::Implicit : TUpstreamTls::StartTls));

        QVERIFY2(claws.start(&why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(claws.log()), ReviewWaitMs);
        form.Button1->click();
        session = claws.waitForSession(SessionWaitMs);
        QVERIFY2(session.contains("POP> QUIT") && !session.contains("-ERR"), qPrintable(claws.log()));
        // No STLS from Claws Mail: it speaks plain text to Tarnwick now.
        QVERIFY2(!session.contains("STLS"), session.constData());
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Tls), 2, 5000);
        QCOMPARE(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 0);
        QTRY_COMPARE_WITH_TIMEOUT(MessageIds(claws.inbox()), MessageIds(mail + mail.mid(0, 3)), 10000);
        claws.stop();
    }
};

QTEST_MAIN(TestClawsMailSetup)
#include "TestClawsMailSetup.moc"
