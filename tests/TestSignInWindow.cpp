// "Sign in…" through the real main window (offscreen). The test's browser follows the authorize
// address to a mock provider on loopback, which sends it back to Tarnwick's one-shot listener; the
// code is exchanged for tokens, and a mail check through dovecot with the local password gets in.
// The session bus is a private one where no Secret Service answers: the window says that the
// sign-in lasts until Tarnwick quits, and no file in the data folder holds a token.

#include "app/MSNPopUp.h"
#include "app/MainWindow.h"
#include "oauth/OAuthTokens.h"
#include "screening/Screening.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/Pop3TestClient.h"
#include "support/PrivateBus.h"
#include "support/ProgramFolder.h"
#include "support/SignInWindow.h"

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
} // namespace

class TestSignInWindow : public QObject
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
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->Address().toUtf8());
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }

    void cleanupTestCase() { m_bus.reset(); }

    void signInThenCheckMail()
    {
        DovecotServer dovecot;
        dovecot.setOAuth2Secret(Secret);
        QString error;
        QVERIFY2(dovecot.startWithMail("alice", {Message}, &error), qPrintable(error));
        TokenEndpoint provider;
        provider.refreshPrefix = RefreshPrefix;
        QByteArray minted;
        provider.mint = [&minted] { return minted = DovecotServer::bearerToken(Secret, "alice", 3600); };
        ProgramFolder folder;
        QVERIFY(folder.Write(QStringLiteral("dnsbl.txt"), ""));
        QVERIFY(folder.WriteSettings(SignInWindow::Settings(dovecot.port(), provider)));
        SignInWindow::Browser browser;
        TForm1 form(folder.Path(), {});
        QSignalSpy finished(form.Screening->Tokens(), &TOAuthTokens::SignInFinished);
        const QByteArray account = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());

        QVERIFY(SignInWindow::SignIn(form, account));
        QCOMPARE(
            form.StatusNotes->text(),
            QStringLiteral("Finish the sign-in to %1 in your web browser.").arg(QString::fromUtf8(account)));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WaitMs);
        QCOMPARE(finished.at(0).at(1).toBool(), true);
        QCOMPARE(browser.opened.size(), 1);
        QCOMPARE(provider.authorizations, 1);
        QCOMPARE(provider.requests.size(), 1);
        QCOMPARE(provider.requests.at(0).queryItemValue(QStringLiteral("grant_type")),
                 QStringLiteral("authorization_code"));
        QTRY_COMPARE_WITH_TIMEOUT(browser.visits, QList<QNetworkReply::NetworkError>{QNetworkReply::NoError},
                                  WaitMs);
        // No Secret Service on this bus: the window says how long the sign-in lasts.
        const QString lasts = QStringLiteral("it lasts until Tarnwick quits.");
        QTRY_VERIFY_WITH_TIMEOUT(form.StatusNotes->text().endsWith(lasts), WaitMs);
        QVERIFY2(form.StatusNotes->text().startsWith(QLatin1String("No Secret Service keeps the sign-in")),
                 qPrintable(form.StatusNotes->text()));
        QVERIFY(form.MSNPopUp1->Text.endsWith(lasts));

        // The mail client's first password becomes the account's, and the check gets in.
        Pop3TestClient client;
        QVERIFY(client.connectToServer(form.MailGateway1->ListeningPort()));
        QVERIFY(client.readLine().startsWith("+OK"));
        QVERIFY(client.command("USER " + account, WaitMs).startsWith("+OK"));
        const QByteArray answer = client.command("PASS only-tarnwick-knows", WaitMs);
        QVERIFY2(answer.startsWith("+OK"), answer.constData());
        client.send("STAT");
        QTRY_VERIFY_WITH_TIMEOUT(form.Button1->isEnabled(), WaitMs);
        form.Button1->click();
        QVERIFY(client.readLine().startsWith("+OK 1 "));
        QCOMPARE(Pop3TestClient::unstuffed(client.multiline("RETR 1")), Message);
        QVERIFY(client.command("QUIT").startsWith("+OK"));
        QVERIFY(client.waitForClosed());
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 1,
                                  WaitMs);
        // The token came from the sign-in alone: nothing was renewed.
        QCOMPARE(provider.requests.size(), 1);

        // Another password is refused before the server hears of it.
        Pop3TestClient guess;
        QVERIFY(guess.connectToServer(form.MailGateway1->ListeningPort()));
        QVERIFY(guess.readLine().startsWith("+OK"));
        QVERIFY(guess.command("USER " + account, WaitMs).startsWith("+OK"));
        QVERIFY(guess.command("PASS a-guess", WaitMs).startsWith("-ERR [AUTH] "));
        QVERIFY(guess.command("QUIT").startsWith("+OK"));
        QCOMPARE(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 1);

        // Neither token nor the password is in any file of the data folder.
        QVERIFY(!minted.isEmpty());
        QCOMPARE(SignInWindow::FileHolding(folder.Path(), {minted, RefreshPrefix, "only-tarnwick-knows"}),
                 QString());
        QCOMPARE(browser.boxes, QStringList());
    }

    void userSaysNoInTheBrowser()
    {
        TokenEndpoint provider;
        provider.denies = true;
        ProgramFolder folder;
        QVERIFY(folder.WriteSettings(SignInWindow::Settings(1, provider)));
        SignInWindow::Browser browser;
        TForm1 form(folder.Path(), {});
        QSignalSpy finished(form.Screening->Tokens(), &TOAuthTokens::SignInFinished);
        const QByteArray account = "alice#127.0.0.1:1";

        QVERIFY(SignInWindow::SignIn(form, account));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WaitMs);
        QCOMPARE(finished.at(0).at(1).toBool(), false);
        QCOMPARE(form.StatusNotes->text(),
                 QStringLiteral("Sign-in to alice#127.0.0.1:1 failed: access was not granted in the web "
                                "browser (access_denied)."));
        QCOMPARE(provider.authorizations, 1);
        // No code, so nothing is asked of the token endpoint.
        QCOMPARE(provider.requests.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(browser.visits.size(), 1, WaitMs);
        QCOMPARE(form.Screening->Tokens()->AccessToken(account), std::optional<QByteArray>(QByteArray()));
        QCOMPARE(browser.boxes, QStringList());
    }

    void accountWithoutAClientId()
    {
        ProgramFolder folder;
        SignInWindow::Browser browser;
        TForm1 form(folder.Path(), {});
        QVERIFY(SignInWindow::SignIn(form, "bob#pop.example.org"));
        QCOMPARE(browser.opened.size(), 0);
        QCOMPARE(browser.boxes.size(), 1);
        QVERIFY2(
            browser.boxes.at(0).startsWith(QLatin1String("Sign-in to bob#pop.example.org failed: no OAuth2 "
                                                         "client id is set for the account in settings.ini")),
            qPrintable(browser.boxes.at(0)));
    }
};

QTEST_MAIN(TestSignInWindow)
#include "TestSignInWindow.moc"
