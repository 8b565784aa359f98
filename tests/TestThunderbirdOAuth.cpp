// Debian's Thunderbird checks an OAuth2 account through Tarnwick with a password only Tarnwick
// knows: the account is signed in from the window through a mock provider on loopback, Thunderbird
// logs in with its saved password as for any account, and Tarnwick signs in to dovecot with the
// token (AUTH XOAUTH2). No Secret Service answers on Tarnwick's private bus here; the sign-in then
// lasts for the run, which is all this test needs.

#include "app/MainWindow.h"
#include "oauth/LocalPassword.h"
#include "oauth/OAuthTokens.h"
#include "screening/Screening.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/PrivateBus.h"
#include "support/ProgramFolder.h"
#include "support/SignInWindow.h"
#include "support/Thunderbird.h"

#include <QFileInfo>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
constexpr int CheckWaitMs = 90000;
constexpr int WaitMs = 10000;
const QByteArray Secret = "a test secret of thirty-two bytes";
const QByteArray Message =
    "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Lunch on Friday\r\n"
    "Date: Mon, 14 Dec 2026 12:30:00 +0000\r\n\r\nSee you at noon.\r\n";
} // namespace

class TestThunderbirdOAuth : public QObject
{
    Q_OBJECT

  private:
    std::unique_ptr<PrivateBus> m_bus;

  private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!DovecotServer::isAvailable(&why) || !ThunderbirdRun::isAvailable(&why) ||
            !PrivateBus::IsAvailable(&why))
            E2E_SKIP(why);
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->Start(&why), qPrintable(why));
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->Address().toUtf8());
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }
    void cleanupTestCase() { m_bus.reset(); }

    void checksWithThePasswordOnlyTarnwickKnows()
    {
        DovecotServer dovecot;
        dovecot.setOAuth2Secret(Secret);
        QString why;
        QVERIFY2(dovecot.startWithMail("alice", {Message}, &why), qPrintable(why));
        TokenEndpoint provider;
        provider.refreshPrefix = "refresh-from-the-mock-";
        QByteArray minted;
        provider.mint = [&minted] { return minted = DovecotServer::bearerToken(Secret, "alice", 3600); };
        ProgramFolder folder;
        QVERIFY(folder.Write(QStringLiteral("dnsbl.txt"), ""));
        QVERIFY(folder.WriteSettings(SignInWindow::Settings(dovecot.port(), provider)));
        SignInWindow::Browser browser;
        TForm1 form(folder.Path(), {});
        const QByteArray user = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());

        QSignalSpy finished(form.Screening->Tokens(), &TOAuthTokens::SignInFinished);
        QVERIFY(SignInWindow::SignIn(form, user));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WaitMs);
        QCOMPARE(finished.at(0).at(1).toBool(), true);

        ThunderbirdRun thunderbird;
        ThunderbirdRun::Account account;
        account.port = form.MailGateway1->ListeningPort();
        account.user = user;
        account.password = "only-tarnwick-knows";
        QVERIFY2(thunderbird.prepare(account, &why), qPrintable(why));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(thunderbird.log()), CheckWaitMs);
        form.Button1->click();
        const QByteArray status = thunderbird.waitForCheck(CheckWaitMs);
        QVERIFY2(status == "0x0", qPrintable(thunderbird.log()));
        QTRY_VERIFY_WITH_TIMEOUT(thunderbird.inbox().contains("Subject: Lunch on Friday"), WaitMs);
        thunderbird.stop();

        // Tarnwick logged in to the server with the token, and Thunderbird's password became the
        // account's local one, kept only as a hash.
        QVERIFY(dovecot.log().contains(QLatin1String("method=XOAUTH2")));
        QVERIFY(QFileInfo::exists(LocalPassword::PathOf(folder.Path(), user)));
        QCOMPARE(provider.requests.size(), 1);
        QCOMPARE(
            SignInWindow::FileHolding(folder.Path(), {minted, provider.refreshPrefix, "only-tarnwick-knows"}),
            QString());
        QVERIFY(!dovecot.log().contains(QString::fromLatin1(minted)));
        QCOMPARE(browser.boxes, QStringList());
    }
};

QTEST_MAIN(TestThunderbirdOAuth)
#include "TestThunderbirdOAuth.moc"
