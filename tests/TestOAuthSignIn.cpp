// The sign-in with the authorization code and PKCE: a test "browser" follows the redirect to
// Tarnwick's one-shot listener, and a token endpoint on loopback checks the code and the verifier;
// refreshes, a rotated refresh token, invalid_grant and a reused code.

#include "oauth/OAuthSignIn.h"
#include "support/TokenEndpoint.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

namespace {
// Every wait on a loopback socket or a signal spy ends after this many milliseconds, so a stuck
// sign-in fails the test instead of hanging it.
constexpr int WaitMs = 10000;

// Follows a redirect as a browser would and returns the status line of the page it got.
QByteArray Visit(const QUrl &url)
{
    // Only the URL's port is used; the connection always goes to IPv4 loopback, where the redirect
    // listener of these tests sits.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
    // An empty result makes every contains("200"), "400" or "404" check in the callers fail.
    if (!socket.waitForConnected(WaitMs))
        return {};
    // Like a browser, it sends only the path and query in the request line, so the listener sees
    // the same redirect it would get from a real browser.
    socket.write("GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray page;
    (void)QTest::qWaitFor(
        [&] {
            page += socket.readAll();
            return page.contains("</html>") || socket.state() == QAbstractSocket::UnconnectedState;
        },
        WaitMs);
    return page.left(page.indexOf("\r\n"));
}
} // namespace

class TestOAuthSignIn : public QObject
{
    Q_OBJECT

  private:
    // One access manager serves every sign-in and refresh in the test; token requests go through
    // it to the loopback TokenEndpoint.
    QNetworkAccessManager m_network;

    // The authorize URL is never contacted, because the opener in Start only records it. Its
    // existing prompt parameter must survive the query the sign-in adds, which signInWithPkce
    // checks.
    TOAuthProvider Provider(const TokenEndpoint &endpoint) const
    {
        TOAuthProvider provider;
        provider.AuthorizeUrl =
            QStringLiteral("https://login.example.invalid/authorize?prompt=select_account");
        provider.TokenUrl = endpoint.Url();
        provider.ClientId = QStringLiteral("tarnwick-test");
        provider.Scope = QStringLiteral("pop offline_access");
        return provider;
    }

    // A sign-in whose browser comes back with the code, the state or the error the test gives.
    struct Run
    {
        QUrl opened;
        // Members are destroyed in reverse order, so both spies go before the sign-in they watch.
        std::unique_ptr<TOAuthSignIn> signIn;
        std::unique_ptr<QSignalSpy> finished;
        std::unique_ptr<QSignalSpy> failed;
    };
    // The opener captures run and endpoint by reference, so both must outlive the sign-in. It
    // copies the challenge and redirect URI into the endpoint, so the later token request can be
    // checked against them. The spies are attached before Start, so no signal is missed, and
    // Start's error text is discarded.
    bool Start(Run &run, TokenEndpoint &endpoint)
    {
        run.signIn = std::make_unique<TOAuthSignIn>(
            Provider(endpoint), &m_network, [&run, &endpoint](const QUrl &url) {
                run.opened = url;
                const QUrlQuery query(url);
                endpoint.challenge = query.queryItemValue(QStringLiteral("code_challenge"));
                endpoint.redirectUri =
                    query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
                return true;
            });
        run.finished = std::make_unique<QSignalSpy>(run.signIn.get(), &TOAuthSignIn::Finished);
        run.failed = std::make_unique<QSignalSpy>(run.signIn.get(), &TOAuthSignIn::Failed);
        QString error;
        return run.signIn->Start(&error);
    }
    // This builds the sign-in's own redirect URI with the given query in place of any existing
    // one, as the provider would send the browser back.
    static QUrl Redirect(const Run &run, const QByteArray &query)
    {
        QUrl url = run.signIn->RedirectUri();
        url.setQuery(QString::fromLatin1(query));
        return url;
    }
    // This returns the state the sign-in put into the authorize URL; echoing it back is what makes
    // a redirect genuine.
    static QByteArray State(const Run &run)
    {
        return QUrlQuery(run.opened).queryItemValue(QStringLiteral("state")).toLatin1();
    }

  private Q_SLOTS:
    void signInWithPkce()
    {
        TokenEndpoint endpoint;
        Run run;
        QVERIFY(Start(run, endpoint));
        const QUrlQuery query(run.opened);
        QCOMPARE(run.opened.host(), QStringLiteral("login.example.invalid"));
        QCOMPARE(query.queryItemValue(QStringLiteral("prompt")), QStringLiteral("select_account"));
        QCOMPARE(query.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
        QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
        QCOMPARE(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded),
                 QStringLiteral("pop offline_access"));
        // An S256 challenge is the unpadded base64url form of a 32-byte SHA-256 digest, which is
        // always 43 characters.
        QCOMPARE(endpoint.challenge.size(), 43);
        const QUrl redirect = run.signIn->RedirectUri();
        QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
        QVERIFY(redirect.port() > 0);

        // A stray request (a favicon) and a forged state do not end the sign-in.
        QVERIFY(Visit(QUrl(redirect.toString() + QStringLiteral("favicon.ico"))).contains("404"));
        QVERIFY(Visit(Redirect(run, "code=code-1&state=forged")).contains("400"));
        // Only the redirect carrying the sign-in's own state is answered with 200 and goes on to
        // the token request.
        QVERIFY(Visit(Redirect(run, "code=code-1&state=" + State(run))).contains("200"));
        QTRY_COMPARE_WITH_TIMEOUT(run.finished->count(), 1, WaitMs);
        QCOMPARE(run.failed->count(), 0);
        // The first argument of the first Finished emission arrives as a QVariant and is unpacked
        // to the token result.
        const auto result = run.finished->at(0).at(0).value<TOAuthTokenResult>();
        QCOMPARE(result.AccessToken, QByteArray("at-2"));
        QCOMPARE(result.RefreshToken, QByteArray("rt-2"));
        QVERIFY(result.Expiry > QDateTime::currentDateTimeUtc().addSecs(3500));
        // The token request carried the verifier, never the challenge, and no client secret.
        const QUrlQuery sent = endpoint.requests.value(0);
        // A 64-character verifier lies within the 43 to 128 characters that PKCE allows.
        QCOMPARE(sent.queryItemValue(QStringLiteral("code_verifier")).size(), 64);
        QVERIFY(!sent.hasQueryItem(QStringLiteral("client_secret")));
        // One-shot: the port is closed once the redirect came.
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
        // On loopback a closed port refuses the connection at once; the one-second limit only
        // matters if something is still listening.
        QVERIFY(!late.waitForConnected(1000));
    }

    // The state is left empty in each row and is appended by the slot. The first row is refused by
    // the provider in the redirect, the second by the token endpoint.
    void signInRefused_data()
    {
        QTest::addColumn<QByteArray>("redirect");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the user said no") << QByteArray("error=access_denied&state=") << "access_denied";
        QTest::newRow("a reused code") << QByteArray("code=used-before&state=") << "invalid_grant";
    }
    void signInRefused()
    {
        QFETCH(QByteArray, redirect);
        QFETCH(QString, reason);
        TokenEndpoint endpoint;
        Run run;
        QVERIFY(Start(run, endpoint));
        // Even a refused sign-in shows the browser a 200 page; the failure is reported only
        // through Failed.
        QVERIFY(Visit(Redirect(run, redirect + State(run))).contains("200"));
        QTRY_COMPARE_WITH_TIMEOUT(run.failed->count(), 1, WaitMs);
        QCOMPARE(run.finished->count(), 0);
        QVERIFY2(run.failed->at(0).at(0).toString().contains(reason),
                 qPrintable(run.failed->at(0).at(0).toString()));
    }

    // Both runs share one endpoint, which remembers that code-1 was redeemed. The second run has
    // its own listener and state, and Start points the endpoint at its challenge, but the same
    // code is now refused with invalid_grant.
    void aCodeIsGoodOnce()
    {
        TokenEndpoint endpoint;
        Run first;
        QVERIFY(Start(first, endpoint));
        QVERIFY(Visit(Redirect(first, "code=code-1&state=" + State(first))).contains("200"));
        QTRY_COMPARE_WITH_TIMEOUT(first.finished->count(), 1, WaitMs);
        Run second;
        QVERIFY(Start(second, endpoint));
        QVERIFY(Visit(Redirect(second, "code=code-1&state=" + State(second))).contains("200"));
        QTRY_COMPARE_WITH_TIMEOUT(second.failed->count(), 1, WaitMs);
        QVERIFY(second.failed->at(0).at(0).toString().contains(QLatin1String("invalid_grant")));
    }

    // The callback appends to results, so the second call is awaited by waiting for two entries.
    // The context object bounds the callback's lifetime to this slot.
    void refreshRotatesTheRefreshToken()
    {
        TokenEndpoint endpoint;
        QObject context;
        QList<TOAuthTokenResult> results;
        const auto done = [&results](const TOAuthTokenResult &r) { results.append(r); };
        OAuthTokenRequest::Refresh(&m_network, Provider(endpoint), "rt-1", &context, done);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, WaitMs);
        QVERIFY(results.at(0).Ok);
        QCOMPARE(results.at(0).AccessToken, QByteArray("at-2"));
        QCOMPARE(results.at(0).RefreshToken, QByteArray("rt-2"));
        // The old refresh token died with the rotation.
        OAuthTokenRequest::Refresh(&m_network, Provider(endpoint), "rt-1", &context, done);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, WaitMs);
        QVERIFY(!results.at(1).Ok);
        QVERIFY(results.at(1).InvalidGrant);
        // The error text must not contain the refresh token that was sent.
        QVERIFY(!results.at(1).Error.contains(QLatin1String("rt-1")));
    }

    void endpointsMustBeTlsOffThisMachine_data()
    {
        QTest::addColumn<QString>("authorize");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("starts");
        QTest::newRow("https") << "https://a.example/auth"
                               << "https://a.example/token" << true;
        QTest::newRow("plain http on loopback") << "http://127.0.0.1:9/auth"
                                                << "http://127.0.0.1:9/token" << true;
        // A single plain-http endpoint off loopback, here the token URL, is enough for Start to
        // refuse.
        QTest::newRow("plain http elsewhere") << "https://a.example/auth"
                                              << "http://a.example/token" << false;
        // The URLs here are valid; the slot leaves ClientId empty for this tag only.
        QTest::newRow("no client id") << "https://a.example/auth"
                                      << "https://a.example/token" << false;
    }
    void endpointsMustBeTlsOffThisMachine()
    {
        QFETCH(QString, authorize);
        QFETCH(QString, token);
        QFETCH(bool, starts);
        TOAuthProvider provider;
        provider.AuthorizeUrl = authorize;
        provider.TokenUrl = token;
        if (QTest::currentDataTag() != QByteArray("no client id"))
            provider.ClientId = QStringLiteral("id");
        int opened = 0;
        // The opener counts its calls and always reports success, so a refused Start shows up as
        // zero calls.
        TOAuthSignIn signIn(provider, &m_network, [&opened](const QUrl &) { return ++opened > 0; });
        QString error;
        QCOMPARE(signIn.Start(&error), starts);
        QCOMPARE(opened, starts ? 1 : 0);
        // An error text is set exactly when Start refuses.
        QCOMPARE(error.isEmpty(), starts);
    }
};

QTEST_GUILESS_MAIN(TestOAuthSignIn)
#include "TestOAuthSignIn.moc"
