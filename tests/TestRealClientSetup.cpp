// Debian's fetchmail, mpop and getmail6, set up for a private dovecot, are rewritten by the setup's
// client logic with nothing changed by hand: each then fetches through Tarnwick, with the ticked
// mail gone from the server unseen. The backup then puts the configuration back byte for byte,
// and the client fetches directly again.

#include "accounts/ClientBackup.h"
#include "accounts/ClientConfigs.h"
#include "app/MainWindow.h"
#include "screening/Screening.h"
#include "screening/Settings.h"
#include "support/CapturedDialogs.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/MailClients.h"
#include "support/ProgramFolder.h"
#include "support/SampleMail.h"
#include "support/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(MailClient)

namespace {
constexpr int ReviewWaitMs = 30000;

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestRealClientSetup : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!DovecotServer::isAvailable(&why))
            E2E_SKIP(why);
        CaptureDialogs(&m_boxes);
    }

    void rewrittenClientFetchesThroughTarnwickThenUndone_data()
    {
        QTest::addColumn<MailClient>("client");
        // Where the user keeps the file; here a link to the file the client run reads.
        QTest::addColumn<QString>("homeFile");
        QTest::newRow("fetchmail") << MailClient::Fetchmail << QStringLiteral(".fetchmailrc");
        QTest::newRow("mpop") << MailClient::Mpop << QStringLiteral(".mpoprc");
        QTest::newRow("getmail6") << MailClient::Getmail << QStringLiteral(".getmail/getmailrc");
    }
    void rewrittenClientFetchesThroughTarnwickThenUndone()
    {
        QFETCH(MailClient, client);
        QFETCH(QString, homeFile);
        QString why;
        if (!MailClientRun::isAvailable(client, &why))
            E2E_SKIP(why);
        const QList<QByteArray> mail = SampleMail();
        QCOMPARE(mail.size(), 4); // the last one comes from a blocked sender
        DovecotServer dovecot;
        QVERIFY2(dovecot.startWithMail("alice", mail, &why), qPrintable(why));
        QList<QByteArray> all;
        for (const QByteArray &message : mail)
            all << MailClientRun::expectedDelivery(client, message);

        // Set up for the server directly, as the user had it.
        MailClientRun run(client);
        MailAccount direct;
        direct.port = dovecot.port();
        direct.user = "alice";
        direct.password = "secret";
        direct.keep = true;
        QVERIFY2(run.start(direct, &why), qPrintable(why));
        QVERIFY2(run.waitForFinished() && run.exitCode() == 0, qPrintable(run.describe()));
        QCOMPARE(run.messages(), all);
        const QByteArray original = ReadFile(run.configFile());

        QTemporaryDir home;
        const QString linked = home.filePath(homeFile);
        QVERIFY(QDir().mkpath(QFileInfo(linked).path()));
        QVERIFY(QFile::link(run.configFile(), linked));
        const QList<TClientAccount> found =
            ClientConfigs::Detect(home.path(), home.filePath(QStringLiteral(".config")));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().Server, QByteArray("127.0.0.1"));
        QCOMPARE(found.first().Port, dovecot.port());
        QCOMPARE(found.first().User, QByteArray("alice"));

        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        m_boxes.clear();
        TForm1 form(folder.Path(), {});
        QVERIFY(form.MailGateway1->ListeningPort() != 0);
        TClientBackup backup(folder.Path());
        QVERIFY2(backup.Save(linked, &why), qPrintable(why));
        QVERIFY2(
            ClientConfigs::Rewrite(found.first(), {"127.0.0.1", form.MailGateway1->ListeningPort()}, &why),
            qPrintable(why));
        QVERIFY(QFileInfo(linked).isSymLink());
        QCOMPARE(ClientBackup::ModeOf(run.configFile()), 0600u);

        QVERIFY2(run.rerun(&why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(run.describe()), ReviewWaitMs);
        const TReviewModel *rows = form.Screening->ReviewedRows();
        QCOMPARE(rows->Count(), 4);
        form.Button1->click();
        QVERIFY2(run.waitForFinished(), qPrintable(run.describe()));
        QVERIFY2(run.exitedNormally() && run.exitCode() == 0, qPrintable(run.describe()));
        QCOMPARE(run.messages().mid(4), all.mid(0, 3));
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), mail.mid(0, 3), 5000);

        // Undone: the file is what the user had, and the client fetches directly again.
        QCOMPARE(backup.Restore(), QStringList());
        QCOMPARE(ReadFile(run.configFile()), original);
        QVERIFY(QFileInfo(linked).isSymLink());
        QCOMPARE(ClientBackup::ModeOf(run.configFile()), 0600u);
        QVERIFY2(run.rerun(&why), qPrintable(why));
        QVERIFY2(run.waitForFinished() && run.exitCode() == 0, qPrintable(run.describe()));
        QCOMPARE(run.messages().mid(7), all.mid(0, 3));
        QCOMPARE(m_boxes, QStringList());
    }

    // mpop over implicit TLS on a port other than 995: after the rewrite it speaks plain text to
    // Tarnwick, and Tarnwick, from the server's own entry the setup wrote, logs in over TLS although
    // Upstream/Tls says off.
    void implicitTlsStaysTlsUpstream()
    {
        QString why;
        if (!MailClientRun::isAvailable(MailClient::Mpop, &why))
            E2E_SKIP(why);
        if (!DovecotServer::isAvailable(&why) || !TestCertificates::isAvailable(&why))
            E2E_SKIP(why);
        const QList<QByteArray> mail = SampleMail();
        DovecotServer dovecot;
        dovecot.setTls(true);
        QVERIFY(dovecot.addUser("alice", "secret"));
        for (const QByteArray &message : mail)
            QVERIFY(dovecot.addMessage("alice", message));
        QVERIFY2(dovecot.start(&why), qPrintable(why));

        MailClientRun run(MailClient::Mpop);
        MailAccount direct;
        direct.host = QStringLiteral("localhost"); // the name the certificate holds
        direct.port = dovecot.plainPort();
        direct.user = "alice";
        direct.password = "secret";
        direct.keep = true;
        QVERIFY2(run.start(direct, &why), qPrintable(why));
        QVERIFY2(run.waitForFinished() && run.exitCode() == 0, qPrintable(run.describe()));
        // The user's own setup: implicit TLS on the POP3S port, trusting the test CA.
        QByteArray config = ReadFile(run.configFile());
        const QByteArray plainPort = "port " + QByteArray::number(dovecot.plainPort()) + "\n";
        QVERIFY(config.contains("tls off\n") && config.contains(plainPort));
        config.replace(plainPort, "port " + QByteArray::number(dovecot.tlsPort()) + "\n");
        config.replace("tls off\n", "tls on\ntls_starttls off\ntls_trust_file " +
                                        QFile::encodeName(dovecot.caFile()) + "\n");
        QVERIFY(ClientBackup::WriteFileAtomic(run.configFile(), config, 0600, &why));
        QVERIFY2(run.rerun(&why), qPrintable(why));
        QVERIFY2(run.waitForFinished() && run.exitCode() == 0, qPrintable(run.describe()));
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Tls), 1, 5000);

        QTemporaryDir home;
        QVERIFY(QFile::link(run.configFile(), home.filePath(QStringLiteral(".mpoprc"))));
        const QList<TClientAccount> found =
            ClientConfigs::Detect(home.path(), home.filePath(QStringLiteral(".config")));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().Security, TClientSecurity::Implicit);

        ProgramFolder folder;
        QVERIFY(folder.Write("settings.ini",
                             "[Gateway]\nPort=0\n[Dnsbl]\nServer=127.0.0.1:1\n[Upstream]\nTls=off\nCaFile=" +
                                 QFile::encodeName(dovecot.caFile()) + "\n"));
        m_boxes.clear();
        TForm1 form(folder.Path(), {});
        QVERIFY(form.MailGateway1->ListeningPort() != 0);
        // What the setup dialog does for the account, and what the window reads after it.
        QVERIFY(TSettings::SaveServerTls(
            folder.Path(), ServerTlsKey(QStringLiteral("localhost"), dovecot.tlsPort()),
            *ParseServerTls(*ClientConfigs::ServerTlsValue(found.first().Security))));
        form.MailGateway1->ServerTls = TSettings::Load(folder.Path()).ServerTls;
        QVERIFY2(
            ClientConfigs::Rewrite(found.first(), {"127.0.0.1", form.MailGateway1->ListeningPort()}, &why),
            qPrintable(why));

        QVERIFY2(run.rerun(&why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(run.describe()), ReviewWaitMs);
        form.Button1->click();
        QVERIFY2(run.waitForFinished() && run.exitCode() == 0, qPrintable(run.describe()));
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Tls), 2, 5000);
        // The one plain login is the first run's, straight to the plain port.
        QCOMPARE(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 1);
        QCOMPARE(m_boxes, QStringList());
    }

  private:
    QStringList m_boxes;
};

QTEST_MAIN(TestRealClientSetup)
#include "TestRealClientSetup.moc"
