// A sign-in holds across a restart: signed in through the window, the refresh token goes to a real
// Secret Service (gnome-keyring on a private session bus); the next Tarnwick, on Qt's own event
// loop as the program runs, renews the access token with it at the first mail check and keeps the
// rotated one. No file holds a token.

#include "app/MainWindow.h"
#include "oauth/KeychainTokenStore.h"
#include "oauth/OAuthTokens.h"
#include "screening/Screening.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/Pop3TestClient.h"
#include "support/PrivateBus.h"
#include "support/ProgramFolder.h"
#include "support/SignInWindow.h"

#include <QAbstractEventDispatcher>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
constexpr int WaitMs = 10000;
const QByteArray Secret = "a test secret of thirty-two bytes";
const QByteArray Message = "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Lunch\r\n"
                           "Date: Mon, 14 Dec 2026 12:30:00 +0000\r\n\r\nSee you at noon.\r\n";
const QByteArray RefreshPrefix = "refresh-from-the-mock-";

// What the Secret Service holds for the account, as the program's own store reads it.
QByteArray Kept(const QByteArray &account)
{
    TKeychainTokenStore store;
    std::optional<QByteArray> kept;
    store.Read(TOAuthTokens::StoreKey(account),
               [&kept](const std::optional<QByteArray> &value, const QString &) {
                   kept = value.value_or(QByteArray("(unreadable)"));
               });
    return QTest::qWaitFor([&kept] { return kept.has_value(); }, WaitMs) ? *kept : QByteArray("(no answer)");
}

// One mail check with the local password through the window's gateway; true when the message came.
bool CheckMail(TForm1 &form, const QByteArray &account, QByteArray *login)
{
    Pop3TestClient client;
    if (!client.connectToServer(form.MailGateway1->ListeningPort()) || !client.readLine().startsWith("+OK") ||
        !client.command("USER " + account, WaitMs).startsWith("+OK"))
        return false;
    *login = client.command("PASS only-tarnwick-knows", WaitMs);
    if (!login->startsWith("+OK"))
        return false;
    client.send("STAT");
    if (!QTest::qWaitFor([&form] { return form.Button1->isEnabled(); }, WaitMs))
        return false;
    form.Button1->click();
    return client.readLine().startsWith("+OK 1 ") &&
           Pop3TestClient::unstuffed(client.multiline("RETR 1")) == Message &&
           client.command("QUIT").startsWith("+OK");
}
} // namespace

class TestSignInRestart : public QObject
{
    Q_OBJECT

  private:
    std::unique_ptr<PrivateBus> m_bus;

  private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!DovecotServer::isAvailable(&why) || !PrivateBus::IsAvailable(&why))
            E2E_SKIP(why);
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->Start(&why), qPrintable(why));
        if (!m_bus->StartKeyring(&why))
            E2E_SKIP(why);
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->Address().toUtf8());
        QGuiApplication::setQuitOnLastWindowClosed(false);
        // The program's own loop, not GLib's.
        QVERIFY(!QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"));
    }
    void cleanupTestCase() { m_bus.reset(); }

    void signInHoldsAcrossARestart()
    {
        DovecotServer dovecot;
        dovecot.setOAuth2Secret(Secret);
        QString error;
        QVERIFY2(dovecot.startWithMail("alice", {Message}, &error), qPrintable(error));
        TokenEndpoint provider;
        provider.refreshPrefix = RefreshPrefix;
        QList<QByteArray> minted;
        provider.mint = [&minted] {
            minted.append(DovecotServer::bearerToken(Secret, "alice", 3600));
            return minted.last();
        };
        ProgramFolder folder;
        QVERIFY(folder.Write(QStringLiteral("dnsbl.txt"), ""));
        QVERIFY(folder.WriteSettings(SignInWindow::Settings(dovecot.port(), provider)));
        SignInWindow::Browser browser;
        const QByteArray account = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());

        {
            TForm1 first(folder.Path(), {});
            QSignalSpy finished(first.Screening->Tokens(), &TOAuthTokens::SignInFinished);
            QSignalSpy storeFailed(first.Screening->Tokens(), &TOAuthTokens::StoreFailed);
            QVERIFY(SignInWindow::SignIn(first, account));
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WaitMs);
            QCOMPARE(finished.at(0).at(1).toBool(), true);
            QTRY_COMPARE_WITH_TIMEOUT(Kept(account), RefreshPrefix + "2", WaitMs);
            QCOMPARE(storeFailed.count(), 0);
            QCOMPARE(first.StatusNotes->text(),
                     QStringLiteral("Signed in to %1.").arg(QString::fromUtf8(account)));
            // The first login after the sign-in gives the account its password in Tarnwick.
            Pop3TestClient client;
            QVERIFY(client.connectToServer(first.MailGateway1->ListeningPort()));
            QVERIFY(client.readLine().startsWith("+OK"));
            QVERIFY(client.command("USER " + account, WaitMs).startsWith("+OK"));
            const QByteArray login = client.command("PASS only-tarnwick-knows", WaitMs);
            QVERIFY2(login.startsWith("+OK"), login.constData());
            QVERIFY(client.command("QUIT").startsWith("+OK"));
        } // Tarnwick quits; the access token goes with it.

        TForm1 second(folder.Path(), {});
        QByteArray login;
        QVERIFY2(CheckMail(second, account, &login), login.constData());
        // The access token came from the kept refresh token, without the browser.
        QCOMPARE(browser.opened.size(), 1);
        QCOMPARE(provider.requests.size(), 2);
        QCOMPARE(provider.requests.at(1).queryItemValue(QStringLiteral("grant_type")),
                 QStringLiteral("refresh_token"));
        QCOMPARE(provider.requests.at(1).queryItemValue(QStringLiteral("refresh_token")).toLatin1(),
                 RefreshPrefix + "2");
        // The provider rotated it: the new one replaces the old.
        QTRY_COMPARE_WITH_TIMEOUT(Kept(account), RefreshPrefix + "3", WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 2,
                                  WaitMs);

        // No token in a file: not in the data folder, and only encrypted in the keyring's.
        QCOMPARE(minted.size(), 2);
        QList<QByteArray> secrets = minted;
        secrets << RefreshPrefix << "only-tarnwick-knows";
        QCOMPARE(SignInWindow::FileHolding(folder.Path(), secrets), QString());
        QCOMPARE(SignInWindow::FileHolding(m_bus->KeyringHome(), secrets), QString());
        QCOMPARE(browser.boxes, QStringList());
    }
};

QTEST_MAIN(TestSignInRestart)
#include "TestSignInRestart.moc"
