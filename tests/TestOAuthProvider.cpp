// The OAuth2 provider of an account: built in by the server's host, every field overridable in the
// account's section of settings.ini, and no client id unless the user names one.

#include "oauth/OAuthProvider.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestOAuthProvider : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir m_dir;

    QString Settings(const QByteArray &text)
    {
        const QString path = m_dir.filePath(QStringLiteral("settings.ini"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            return {};
        return path;
    }

  private Q_SLOTS:
    // Each row gives one account text and the host and user expected from it. In the first row the
    // host comes back lower-cased, without the ":995" port and without the line end, and the user
    // is the part before the first '#'.
    void hostAndUserOfTheAccountText_data()
    {
        QTest::addColumn<QByteArray>("accountText");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("user");
        QTest::newRow("line end and port are not the host")
            << QByteArray("j.doe@outlook.com#Outlook.Office365.com:995\r\n") << "outlook.office365.com"
            << QByteArray("j.doe@outlook.com");
        // Without a '#' there is no server: HostOf gives a null QString and UserOf gives the text
        // without its line end.
        QTest::newRow("no server") << QByteArray("alice\r\n") << QString() << QByteArray("alice");
        // Only the first '#' separates user from host, and the host stops at the second one, so
        // "a#pop.gmail.com#x" gives user "a" and host "pop.gmail.com".
        QTest::newRow("split at the first separator, as the gateway does")
            << QByteArray("a#pop.gmail.com#x") << "pop.gmail.com" << QByteArray("a");
    }
    void hostAndUserOfTheAccountText()
    {
        QFETCH(QByteArray, accountText);
        QFETCH(QString, host);
        QCOMPARE(OAuthProviders::HostOf(accountText), host);
        QFETCH(QByteArray, user);
        QCOMPARE(OAuthProviders::UserOf(accountText), user);
    }

    // The rows pair each host that has a built-in entry with the token URL and scope that BuiltIn
    // must give for it.
    void builtInProvidersHaveNoClientId_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("tokenUrl");
        QTest::addColumn<QString>("scope");
        QTest::newRow("Microsoft") << "outlook.office365.com"
                                   << "https://login.microsoftonline.com/common/oauth2/v2.0/token"
                                   << "https://outlook.office.com/POP.AccessAsUser.All offline_access";
        QTest::newRow("Google") << "pop.gmail.com"
                                << "https://oauth2.googleapis.com/token"
                                << "https://mail.google.com/";
    }
    void builtInProvidersHaveNoClientId()
    {
        QFETCH(QString, host);
        const std::optional<TOAuthProvider> provider = OAuthProviders::BuiltIn(host);
        QVERIFY(provider);
        QFETCH(QString, tokenUrl);
        QCOMPARE(provider->TokenUrl, tokenUrl);
        QFETCH(QString, scope);
        QCOMPARE(provider->Scope, scope);
        // Only the scheme of the authorize URL is checked here; clientSecretOnlyWhereGiven
        // compares Google's in full.
        QVERIFY(provider->AuthorizeUrl.startsWith(QLatin1String("https://")));
        QVERIFY(provider->ClientId.isEmpty());
        QVERIFY(provider->ClientSecret.isEmpty());
        // Without a client id of the user's the account keeps signing in with its password.
        QVERIFY(!provider->Usable());
        // A host with no built-in entry gives an empty optional, not a provider with blank fields.
        QVERIFY(!OAuthProviders::BuiltIn(QStringLiteral("pop.example.org")));
    }

    void settingsOverrideEachField_data()
    {
        QTest::addColumn<QByteArray>("accountText");
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("tokenUrl");
        QTest::addColumn<QString>("clientId");
        QTest::addColumn<QString>("scope");
        // All of the first four rows use this account, so they differ only in their settings.
        const QByteArray outlook = "j.doe@outlook.com#outlook.office365.com\r\n";
        const QString microsoftToken =
            QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/token");
        const QString microsoftScope =
            QStringLiteral("https://outlook.office.com/POP.AccessAsUser.All offline_access");
        // An empty ini still finds the built-in provider, but without a client id it is not
        // usable.
        QTest::newRow("built in, no settings: not usable")
            << outlook << QByteArray() << true << false << microsoftToken << QString() << microsoftScope;
        QTest::newRow("built in with the user's client id")
            << outlook << QByteArray("[OAuth2.j_doe_outlook_com_outlook_office365_com]\nClientId=abc-123\n")
            << true << true << microsoftToken << "abc-123" << microsoftScope;
        // A TokenUrl or Scope in the section replaces the built-in value, while fields the section
        // leaves out keep theirs.
        QTest::newRow("a tenant's endpoint and a narrower scope")
            << outlook
            << QByteArray("[OAuth2.j_doe_outlook_com_outlook_office365_com]\nClientId=abc\n"
                          "TokenUrl=https://login.microsoftonline.com/contoso/oauth2/v2.0/token\n"
                          "Scope=https://outlook.office.com/POP.AccessAsUser.All\n")
            << true << true << "https://login.microsoftonline.com/contoso/oauth2/v2.0/token"
            << "abc"
            << "https://outlook.office.com/POP.AccessAsUser.All";
        // The section is named after bob, not j.doe, so it is ignored and the row gets the same
        // result as having no settings.
        QTest::newRow("another account's section does not count")
            << outlook << QByteArray("[OAuth2.bob_outlook_office365_com]\nClientId=abc\n") << true << false
            << microsoftToken << QString() << microsoftScope;
        // No built-in entry and no section gives no provider, so found is false and the remaining
        // columns are never read.
        QTest::newRow("unknown host without settings: password")
            << QByteArray("alice#pop.example.org\r\n") << QByteArray() << false << false << QString()
            << QString() << QString();
        QTest::newRow("unknown host given every field")
            << QByteArray("alice#127.0.0.1:1100\r\n")
            << QByteArray("[OAuth2.alice_127_0_0_1_1100]\nAuthorizeUrl=http://127.0.0.1:8080/authorize\n"
                          "TokenUrl=http://127.0.0.1:8080/token\nClientId=tarnwick-test\nScope=pop\n")
            << true << true << "http://127.0.0.1:8080/token"
            << "tarnwick-test"
            << "pop";
        // A client id without authorize and token URLs finds a provider but not a usable one, and
        // its TokenUrl stays empty.
        QTest::newRow("unknown host without endpoints: not usable")
            << QByteArray("alice#127.0.0.1:1100\r\n")
            << QByteArray("[OAuth2.alice_127_0_0_1_1100]\nClientId=x\n") << true << false << QString() << "x"
            << QString();
    }
    void settingsOverrideEachField()
    {
        QFETCH(QByteArray, accountText);
        QFETCH(QByteArray, ini);
        const QString path = Settings(ini);
        // An empty path means the file could not be written, so the row stops before reading
        // settings that were never saved.
        QVERIFY(!path.isEmpty());
        const std::optional<TOAuthProvider> provider = OAuthProviders::ForAccount(path, accountText);
        QFETCH(bool, found);
        QCOMPARE(bool(provider), found);
        // Rows that expect no provider end here, and their usable, tokenUrl, clientId and scope
        // columns go unchecked.
        if (!provider)
            return;
        QFETCH(bool, usable);
        QCOMPARE(provider->Usable(), usable);
        QFETCH(QString, tokenUrl);
        QCOMPARE(provider->TokenUrl, tokenUrl);
        QFETCH(QString, clientId);
        QCOMPARE(provider->ClientId, clientId);
        QFETCH(QString, scope);
        QCOMPARE(provider->Scope, scope);
    }

    // The section supplies only a client id and a secret. The secret is kept as given, and the
    // authorize URL still comes from Google's built-in entry.
    void clientSecretOnlyWhereGiven()
    {
        const QString path =
            Settings("[OAuth2.me_gmail_com_pop_gmail_com]\nClientId=id.apps\nClientSecret=s3\n");
        const std::optional<TOAuthProvider> google =
            OAuthProviders::ForAccount(path, "me@gmail.com#pop.gmail.com\r\n");
        QVERIFY(google && google->Usable());
        QCOMPARE(google->ClientSecret, QStringLiteral("s3"));
        QCOMPARE(google->AuthorizeUrl, QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestOAuthProvider)
#include "TestOAuthProvider.moc"
