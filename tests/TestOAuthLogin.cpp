// Accounts that sign in to their server with OAuth2: the client logs in to Tarnwick with USER and
// PASS as before, and Tarnwick sends AUTH XOAUTH2 with the account's token in two steps. On the
// wire against a scripted server, and end to end against dovecot checking the tokens itself.

#include "base/AccountKey.h"
#include "gateway/MailGateway.h"
#include "oauth/LocalPassword.h"
#include "oauth/OAuthTokens.h"
#include "screening/Classification.h"
#include "screening/Screening.h"
#include "screening/SessionScreening.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/MailClients.h"
#include "support/Pop3TestClient.h"
#include "support/TokenEndpoint.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

namespace {
// Upper bound for each wait on the gateway, the token store or dovecot. qWaitFor and the QTRY
// macros return as soon as their condition holds, so a passing test rarely waits this long.
constexpr int WaitMs = 10000;
// The same bytes go to dovecot through setOAuth2Secret and into every DovecotServer::bearerToken
// call. Only tokens made with this value can pass dovecot's own check.
const QByteArray Secret = "a test secret of thirty-two bytes";
// Two CRLF-ended messages. They are compared byte for byte after RETR and unstuffing, and they are
// fed through MailClientRun::expectedDelivery for the mail-client runs.
const QByteArray Message1 = "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Lunch\r\n"
                            "Date: Mon, 14 Dec 2026 12:30:00 +0000\r\n\r\nSee you at noon.\r\n";
const QByteArray Message2 = "From: Carol <carol@example.org>\r\nTo: alice@example.org\r\nSubject: Notes\r\n"
                            "Date: Mon, 14 Dec 2026 13:30:00 +0000\r\n\r\nAttached.\r\n";

QByteArray XOAuth2(const QByteArray &user, const QByteArray &token)
{
    return ("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01").toBase64() + "\r\n";
}

// One session machine on its own, its token handed in as the screening would.
struct Wire
{
    // Options, zones, lists and the classifier are owned here and only pointed to by the context.
    // They must outlive the session, which the destructor deletes first.
    TScreeningOptions options;
    TStringList zones;
    TScreeningLists lists;
    // Members are built in declaration order, so lists already exists when the classifier is built
    // from it.
    TClassifier classifier{lists};
    // What the AccessToken callback answers. std::nullopt makes a password account with plain
    // USER/PASS, an empty value makes an OAuth2 account with no token at hand, and any other value
    // is the token sent upstream.
    std::optional<QByteArray> token = QByteArray("tok-1");
    // Owned through a raw pointer, created in the constructor and deleted in the destructor.
    TSessionScreening *session = nullptr;
    // Filled by the ToServer and ToClient signal handlers. They are read and emptied only through
    // Server() and Client().
    QByteArray toServer;
    QByteArray toClient;
    QList<TScreeningEvent> events;
    // Renewals asked for, and the answer to the last one.
    int renewals = 0;
    // The completion handed to RenewToken. A test calls it later with its own result, which makes
    // the renewal finish exactly when the test chooses.
    std::function<void(bool, const QString &)> renewed;

    // RenewToken is set only when renewable is true. Without it, a refused or missing token ends
    // in -ERR at once, as refusedTokenEndsInAuthError and noTokenAtHandNeverReachesTheServer show.
    explicit Wire(bool renewable = false)
    {
        TSessionContext context;
        context.Options = &options;
        context.DnsblZones = &zones;
        // The lambdas capture this, so they read the Wire's members at call time and not at
        // construction.
        context.Classifier = [this]() -> const TClassifier & { return classifier; };
        // No account object is known to this session for any name.
        context.Account = [](const QByteArray &) { return nullptr; };
        // Because token is read on each call, a test that changes wire.token between steps changes
        // what the next AUTH sends. That is how tok-2 reaches the retry.
        context.AccessToken = [this](const QByteArray &) { return token; };
        if (renewable) {
            // Never answers on its own. It counts the request and keeps done, so the session stays
            // waiting until the test calls renewed.
            context.RenewToken = [this](const QByteArray &, QObject *,
                                        std::function<void(bool, const QString &)> done) {
                ++renewals;
                renewed = std::move(done);
            };
        }
        session = new TSessionScreening(context);
        // Connected before the opening lines below, so nothing the session emits during setup is
        // lost. Tests drain that output with Server() and Client().
        QObject::connect(session, &TSessionScreening::ToServer,
                         [this](const QByteArray &b) { toServer += b; });
        QObject::connect(session, &TSessionScreening::ToClient,
                         [this](const QByteArray &b) { toClient += b; });
        QObject::connect(session, &TSessionScreening::Event,
                         [this](TScreeningEvent e, const QString &) { events.append(e); });
        // The client's USER line carries the upstream host after '#'. SetUserLine gives the line
        // without it, which the session sends to the server only for a password account (see
        // passwordAccountIsUnchanged).
        session->ClientLine("USER alice@example.org#pop.example.org\r\n");
        session->SetUserLine("USER alice@example.org\r\n");
        // Plain, with no TLS upstream. It is set before any ServerData, so the greeting each test
        // feeds finds the session ready.
        session->SetUpstream(TTlsPlan::Plain, QStringLiteral("pop.example.org:110"), false);
    }
    // Deletes the session before the members its context points to are destroyed.
    ~Wire() { delete session; }
    // What each side received since the last call.
    QByteArray Server() { return std::exchange(toServer, QByteArray()); }
    // std::exchange hands back what has gathered and leaves the buffer empty. Tests therefore also
    // call these just to discard earlier output.
    QByteArray Client() { return std::exchange(toClient, QByteArray()); }
};
} // namespace

class TestOAuthLogin : public QObject
{
    Q_OBJECT

  private:
    // The gateway and the screening as the window sets them up, on a free loopback port.
    struct Tarnwick
    {
        // The folder comes first because screening is built from folder.path(). Members are
        // constructed in declaration order.
        QTemporaryDir folder;
        TScreeningLists lists;
        TScreening screening{folder.path(), lists};
        TMailGateway gateway;
        QList<TScreeningEvent> events;

        // Writes settings.ini into the folder before the screening is attached and the gateway
        // opened. A failed open or a short write returns false. The gateway's error text is
        // dropped, so callers see only the bool.
        bool Open(const QByteArray &account, const QByteArray &settings)
        {
            QFile ini(folder.filePath(QStringLiteral("settings.ini")));
            if (!ini.open(QIODevice::WriteOnly) || ini.write(settings) != settings.size())
                return false;
            ini.close();
            Q_UNUSED(account);
            screening.Times.KeepAliveMs = 0;
            gateway.Addr = "127.0.0.1";
            // Port 0 lets the system pick a free loopback port, which tests read back through
            // ListeningPort().
            gateway.Port = "0";
            // No TLS upstream, matching dovecot's plain logins that loginCount(…,
            // LoginSecurity::Plain) counts.
            gateway.UpstreamTls = TUpstreamTls::Off;
            screening.Attach(&gateway);
            QObject::connect(&screening, &TScreening::SessionEvent,
                             [this](TScreeningEvent e, const QString &) { events.append(e); });
            QString error;
            return gateway.Open(error);
        }
    };

    static QByteArray Section(quint16 port)
    {
        // The endpoints are never asked here: a token is at hand or it is not.
        return "[OAuth2.alice_127_0_0_1_" + QByteArray::number(port) +
               "]\nAuthorizeUrl=http://127.0.0.1:9/authorize\nTokenUrl=http://127.0.0.1:9/token\n"
               "ClientId=tarnwick-test\nScope=pop\n";
    }

    // The answer the screening gives a client's PASS for an OAuth2 account, and how long it took.
    struct LocalLoginAnswer
    {
        // Stays std::nullopt until the callback runs. An empty value means the password was
        // accepted, and anything else is the refusal line.
        std::optional<QByteArray> refusal;
        qint64 elapsedMs = 0;
        // True only if a zero-delay timer queued before the login fired before the answer came,
        // that is, the event loop turned while the answer was pending.
        bool loopTurnedMeanwhile = false;
    };
    // Starts the screening's local-password check and then spins the event loop. The wait allows
    // twice the longest wrong-password delay, so even a delayed refusal arrives before this
    // returns.
    static LocalLoginAnswer LocalLogin(TScreening &screening, const QByteArray &account,
                                       const QByteArray &password)
    {
        LocalLoginAnswer answer;
        QObject receiver;
        QElapsedTimer clock;
        clock.start();
        bool turned = false;
        // Queued before LocalLogin is called, so it fires on the loop's first turn unless the
        // answer comes synchronously first.
        QTimer::singleShot(0, &receiver, [&turned] { turned = true; });
        screening.Context().LocalLogin(account, password, &receiver, [&](const QByteArray &refusal) {
            answer.refusal = refusal;
            answer.elapsedMs = clock.elapsed();
            answer.loopTurnedMeanwhile = turned;
        });
        // A timeout is not reported here. It leaves refusal empty, which the callers' QVERIFY on
        // refusal catches.
        [[maybe_unused]] const bool answered = QTest::qWaitFor(
            [&answer] { return answer.refusal.has_value(); }, 2 * LocalPassword::MaxWrongPasswordDelayMs);
        return answer;
    }

  private Q_SLOTS:
    void noLoginBeforeTheLocalPasswordIsSet_data()
    {
        QTest::addColumn<QByteArray>("opening");
        // Three ways an account can lack a local password: no sign-in at all, a finished sign-in
        // (emitted by hand), or a reset.
        QTest::newRow("never signed in") << QByteArray();
        QTest::newRow("signed in, then an empty password") << QByteArray("sign-in");
        QTest::newRow("reset, then an empty password") << QByteArray("reset");
    }
    void noLoginBeforeTheLocalPasswordIsSet()
    {
        QFETCH(QByteArray, opening);
        QTemporaryDir folder;
        TScreeningLists lists;
        TScreening screening(folder.path(), lists);
        const QByteArray account = "alice#pop.example.org\r\n";
        // Emitting the token holder's signal by hand stands in for a provider sign-in that
        // succeeded.
        if (opening == "sign-in")
            Q_EMIT screening.Tokens()->SignInFinished(account, true, QString());
        else if (opening == "reset")
            QVERIFY(screening.ResetLocalPassword(account));
        // The empty password is refused and never kept.
        const LocalLoginAnswer empty = LocalLogin(screening, account, QByteArray());
        QVERIFY(empty.refusal);
        QVERIFY2(empty.refusal->startsWith("[AUTH] "), empty.refusal->constData());
        // The empty password was refused in every row and nothing was stored.
        QVERIFY(!LocalPassword::IsSet(folder.path(), account));
        // Without a sign-in or reset, any password is refused with the "no password yet" text and
        // none is kept.
        if (opening.isEmpty()) {
            const LocalLoginAnswer any = LocalLogin(screening, account, "anything");
            QVERIFY(any.refusal &&
                    any.refusal->startsWith("[AUTH] This account has no password in Tarnwick yet"));
            QVERIFY(!LocalPassword::IsSet(folder.path(), account));
            return;
        }
        // The first password that is not empty becomes the account's, and only it gets in.
        QCOMPARE(LocalLogin(screening, account, "chosen").refusal, std::optional<QByteArray>(QByteArray()));
        QVERIFY(LocalPassword::IsSet(folder.path(), account));
        QCOMPARE(LocalLogin(screening, account, "chosen").refusal, std::optional<QByteArray>(QByteArray()));
    }

    void wrongPasswordIsAnsweredLaterEachTime()
    {
        QTemporaryDir folder;
        TScreeningLists lists;
        TScreening screening(folder.path(), lists);
        const QByteArray account = "alice#pop.example.org\r\n";
        QString error;
        QVERIFY(LocalPassword::Set(folder.path(), account, "right", &error));
        // Two failures in a row. Each refusal must take at least nine tenths of
        // WrongPasswordWaitMs for that count, so a 1000 ms wait gives a bar of 900 ms.
        for (int failures = 1; failures <= 2; ++failures) {
            const LocalLoginAnswer answer = LocalLogin(screening, account, "a-guess");
            QCOMPARE(answer.refusal,
                     std::optional<QByteArray>("[AUTH] Wrong password for this account in Tarnwick"));
            // Timers measure from their start; allow for the coarse timer's slack.
            QVERIFY2(answer.elapsedMs >= LocalPassword::WrongPasswordWaitMs(failures) * 9 / 10,
                     qPrintable(QString::number(answer.elapsedMs)));
            // The wait never held up the event loop.
            QVERIFY(answer.loopTurnedMeanwhile);
        }
        // The right password gets in at once, and the count starts again.
        const LocalLoginAnswer right = LocalLogin(screening, account, "right");
        QCOMPARE(right.refusal, std::optional<QByteArray>(QByteArray()));
        const LocalLoginAnswer again = LocalLogin(screening, account, "a-guess");
        // The right password reset the count, so a new wrong guess is answered sooner than the
        // delay for a second failure.
        QVERIFY(again.elapsedMs < LocalPassword::WrongPasswordWaitMs(2));
    }

    void tokenGoesUpstreamInTwoSteps()
    {
        Wire wire;
        // Drops anything emitted during construction, so the comparisons below see only what the
        // greeting and later lines cause.
        wire.Server();
        wire.session->ServerData("+OK ready\r\n");
        // The server has heard nothing of the login yet; the client's user command is answered.
        QCOMPARE(wire.Server(), QByteArray());
        QCOMPARE(wire.Client(), QByteArray("+OK\r\n"));
        // The local password is never forwarded. It only starts the two-step AUTH XOAUTH2.
        wire.session->ClientLine("PASS the-local-password\r\n");
        QCOMPARE(wire.Server(), QByteArray("AUTH XOAUTH2\r\n"));
        // The empty "+ " continuation is what releases the encoded token.
        wire.session->ServerData("+ \r\n");
        QCOMPARE(wire.Server(), XOAuth2("alice@example.org", "tok-1"));
        // The token is sent upstream but must not be what LastCommand() reports.
        QVERIFY(!wire.session->LastCommand().contains("tok-1"));
        wire.session->ServerData("+OK Logged in.\r\n");
        QCOMPARE(wire.Client(), QByteArray("+OK Logged in.\r\n"));
        QCOMPARE(wire.session->Phase(), TSessionScreening::TPhase::Relay);
        // Signed in: Tarnwick's own CAPA goes at once, so its answer is in before the first STAT.
        QCOMPARE(wire.Server(), QByteArray("CAPA\r\n"));
        wire.session->ClientLine("NOOP\r\n");
        QCOMPARE(wire.Server(), QByteArray("NOOP\r\n"));
        // One chunk answers both CAPA and NOOP. The session consumes the CAPA answer up to its "."
        // line and passes on only NOOP's +OK.
        wire.session->ServerData("+OK\r\nPIPELINING\r\n.\r\n+OK\r\n");
        QCOMPARE(wire.Client(), QByteArray("+OK\r\n"));
    }

    void refusedTokenEndsInAuthError_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("upstreamAfter");
        // Row one: the server answers the token with a challenge, the session ends the exchange
        // with an empty line, and the -ERR comes after. Row two: -ERR comes at once and nothing
        // more goes upstream.
        QTest::newRow("a challenge with the reason, then -ERR")
            << QByteArray("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n") << QByteArray("\r\n");
        QTest::newRow("-ERR at once") << QByteArray("-ERR [AUTH] Authentication failed.\r\n") << QByteArray();
    }
    void refusedTokenEndsInAuthError()
    {
        QFETCH(QByteArray, answer);
        // Without renewal, the refusal goes straight to the client as -ERR [AUTH] and raises
        // exactly one SignInNeeded.
        Wire wire;
        wire.session->ServerData("+OK ready\r\n");
        wire.Client();
        wire.Server();
        wire.session->ClientLine("PASS x\r\n");
        wire.session->ServerData("+ \r\n");
        wire.Server();
        wire.session->ServerData(answer);
        QFETCH(QByteArray, upstreamAfter);
        QCOMPARE(wire.Server(), upstreamAfter);
        // Only in the challenge row does the server's -ERR still have to be fed.
        if (answer.startsWith("+"))
            wire.session->ServerData("-ERR [AUTH] Authentication failed.\r\n");
        QVERIFY(wire.Client().startsWith("-ERR [AUTH] "));
        QCOMPARE(wire.events.count(TScreeningEvent::SignInNeeded), 1);
        // The client may try again; with a good token it gets in.
        wire.token = QByteArray("tok-2");
        // A second PASS starts AUTH XOAUTH2 anew and reads the token again, which now gives tok-2.
        wire.session->ClientLine("PASS x\r\n");
        QCOMPARE(wire.Server(), QByteArray("AUTH XOAUTH2\r\n"));
        wire.session->ServerData("+ \r\n");
        QCOMPARE(wire.Server(), XOAuth2("alice@example.org", "tok-2"));
        wire.session->ServerData("+OK Logged in.\r\n");
        QCOMPARE(wire.Client(), QByteArray("+OK Logged in.\r\n"));
    }

    void noTokenAtHandNeverReachesTheServer()
    {
        Wire wire;
        // An empty token on an OAuth2 account: PASS is refused locally and the server hears
        // nothing.
        wire.token = QByteArray();
        wire.session->ServerData("+OK ready\r\n");
        wire.Server();
        QCOMPARE(wire.Client(), QByteArray("+OK\r\n"));
        wire.session->ClientLine("PASS x\r\n");
        QCOMPARE(wire.Server(), QByteArray());
        QVERIFY(wire.Client().startsWith("-ERR [AUTH] "));
        QCOMPARE(wire.events.count(TScreeningEvent::SignInNeeded), 1);
    }

    void passwordAccountIsUnchanged()
    {
        Wire wire;
        // std::nullopt marks a password account. USER follows the greeting upstream, and PASS is
        // relayed verbatim.
        wire.token = std::nullopt;
        wire.session->ServerData("+OK ready\r\n");
        QCOMPARE(wire.Server(), QByteArray("USER alice@example.org\r\n"));
        wire.session->ServerData("+OK\r\n");
        wire.session->ClientLine("PASS secret\r\n");
        QCOMPARE(wire.Server(), QByteArray("PASS secret\r\n"));
    }

    void capabilitiesHideTheTokenMechanisms_data()
    {
        QTest::addColumn<bool>("oauth");
        QTest::addColumn<QByteArray>("expected");
        // STLS is dropped in both rows. For an OAuth2 account the whole SASL line goes, and for a
        // password account only XOAUTH2 and OAUTHBEARER are removed from it.
        QTest::newRow("OAuth2 account: no SASL at all") << true << QByteArray("+OK\r\nUSER\r\nUIDL\r\n.\r\n");
        QTest::newRow("password account: the other mechanisms stay")
            << false << QByteArray("+OK\r\nUSER\r\nSASL PLAIN\r\nUIDL\r\n.\r\n");
    }
    void capabilitiesHideTheTokenMechanisms()
    {
        QFETCH(bool, oauth);
        Wire wire;
        if (!oauth)
            wire.token = std::nullopt;
        wire.session->ServerData("+OK ready\r\n");
        // A password account logs in first. Its first capability answer is consumed as Tarnwick's
        // own, so the client's CAPA gets the next one.
        if (!oauth) {
            wire.session->ServerData("+OK\r\n");
            wire.session->ClientLine("PASS secret\r\n");
            wire.session->ServerData("+OK\r\n");
            // The answer to Tarnwick's own CAPA after the login is not the client's.
            wire.session->ServerData("+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n");
        }
        // Discards earlier client output, so only the answer to this CAPA is compared.
        wire.Client();
        wire.session->ClientLine("CAPA\r\n");
        wire.session->ServerData("+OK\r\nUSER\r\nSASL PLAIN XOAUTH2 OAUTHBEARER\r\nSTLS\r\nUIDL\r\n.\r\n");
        QFETCH(QByteArray, expected);
        QCOMPARE(wire.Client(), expected);
    }

    void refusedTokenIsRenewedOnce_data()
    {
        QTest::addColumn<bool>("renewalOk");
        QTest::addColumn<bool>("renewedTokenTaken");
        // A renewal that succeeds with the new token accepted, one that succeeds but whose token
        // is refused too, and one that fails.
        QTest::newRow("the renewed token is taken") << true << true;
        QTest::newRow("the renewed token is refused too") << true << false;
        QTest::newRow("the renewal fails") << false << false;
    }
    void refusedTokenIsRenewedOnce()
    {
        QFETCH(bool, renewalOk);
        QFETCH(bool, renewedTokenTaken);
        Wire wire(true);
        wire.session->ServerData("+OK ready\r\n");
        wire.Client();
        wire.Server();
        wire.session->ClientLine("PASS x\r\n");
        wire.session->ServerData("+ \r\n");
        // Server() was not drained after PASS, so both steps of the first AUTH show up together.
        QCOMPARE(wire.Server(), QByteArray("AUTH XOAUTH2\r\n") + XOAuth2("alice@example.org", "tok-1"));
        // Challenge and -ERR arrive in one chunk. The session answers the challenge with an empty
        // line and then asks for one renewal instead of answering the client.
        wire.session->ServerData("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n-ERR [AUTH] Authentication failed.\r\n");
        QCOMPARE(wire.Server(), QByteArray("\r\n"));
        // The client waits while the token is renewed.
        QCOMPARE(wire.renewals, 1);
        QCOMPARE(wire.Client(), QByteArray());
        // Set before renewed runs, so the retried AUTH reads tok-2.
        wire.token = QByteArray("tok-2");
        // The failure reason holds CRLF. The client gets "the provider  +OK is down", each of CR
        // and LF turned into a space, so the reason stays on one response line.
        wire.renewed(renewalOk, renewalOk ? QString() : QStringLiteral("the provider\r\n+OK is down"));
        if (!renewalOk) {
            QCOMPARE(wire.Client(),
                     QByteArray("-ERR [AUTH] Tarnwick could not sign in: the provider  +OK is down\r\n"));
            QCOMPARE(wire.Server(), QByteArray());
            return;
        }
        QCOMPARE(wire.Server(), QByteArray("AUTH XOAUTH2\r\n"));
        wire.session->ServerData("+ \r\n");
        QCOMPARE(wire.Server(), XOAuth2("alice@example.org", "tok-2"));
        wire.session->ServerData(renewedTokenTaken ? "+OK Logged in.\r\n"
                                                   : "-ERR [AUTH] Authentication failed.\r\n");
        // Still one: a renewed token that is refused is not renewed again.
        QCOMPARE(wire.renewals, 1);
        const QByteArray answer = wire.Client();
        QVERIFY2(answer.startsWith(renewedTokenTaken ? "+OK Logged in." : "-ERR [AUTH] "),
                 answer.constData());
    }

    void missingTokenIsFetchedBeforeAuth()
    {
        // A renewable account with an empty token. PASS asks for a token first, and no AUTH goes
        // out until renewed runs.
        Wire wire(true);
        wire.token = QByteArray();
        wire.session->ServerData("+OK ready\r\n");
        wire.Client();
        wire.session->ClientLine("PASS x\r\n");
        QCOMPARE(wire.renewals, 1);
        QCOMPARE(wire.Server(), QByteArray());
        // A line the client sends meanwhile waits for the login.
        wire.session->ClientLine("STAT\r\n");
        wire.token = QByteArray("tok-3");
        wire.renewed(true, QString());
        QCOMPARE(wire.Server(), QByteArray("AUTH XOAUTH2\r\n"));
        wire.session->ServerData("+ \r\n");
        QCOMPARE(wire.Server(), XOAuth2("alice@example.org", "tok-3"));
        // A token fresh from the provider that the server refuses is not renewed again.
        wire.session->ServerData("-ERR [AUTH] Authentication failed.\r\n");
        QCOMPARE(wire.renewals, 1);
        QVERIFY(wire.Client().startsWith("-ERR [AUTH] "));
        // After the -ERR, nothing more reaches the client, including no answer to the held STAT.
        QVERIFY(wire.Client().isEmpty());
    }

    void expiredTokenIsRenewedThroughTheProvider_data()
    {
        QTest::addColumn<QByteArray>("refreshToken");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("underTheOlderName");
        // rt-1 is refreshed and the endpoint rotates it. rt-revoked gets invalid_grant and needs a
        // new sign-in. The third row stores rt-1 under the older key.
        QTest::newRow("refreshed, and the rotated refresh token kept") << QByteArray("rt-1") << true << false;
        QTest::newRow("invalid_grant: sign in again") << QByteArray("rt-revoked") << false << false;
        // An earlier version kept it under the file-name form, which other accounts may share.
        QTest::newRow("kept by an earlier version: moves to the account's key")
            << QByteArray("rt-1") << true << true;
    }
    void expiredTokenIsRenewedThroughTheProvider()
    {
        // End to end: Tarnwick's gateway, an in-test token endpoint and dovecot checking tokens
        // with Secret.
        QFETCH(QByteArray, refreshToken);
        QFETCH(bool, accepted);
        QFETCH(bool, underTheOlderName);
        QString error;
        if (!DovecotServer::isAvailable(&error))
            E2E_SKIP(error);
        DovecotServer dovecot;
        dovecot.setOAuth2Secret(Secret);
        QVERIFY2(dovecot.startWithMail("alice", {Message1}, &error), qPrintable(error));
        TokenEndpoint endpoint;
        QByteArray minted;
        // Remembers each token the endpoint hands out, so the test can compare it with what
        // Tarnwick holds afterwards.
        endpoint.mint = [&minted] { return minted = DovecotServer::bearerToken(Secret, "alice", 3600); };
        const QByteArray account = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());
        Tarnwick tarnwick;
        QVERIFY(tarnwick.Open(
            account, Section(dovecot.port()).replace("http://127.0.0.1:9/token", endpoint.Url().toUtf8())));
        // The raw pointer stays usable for reads while the token holder owns the store through
        // unique_ptr.
        auto *store = new TMemoryTokenStore;
        tarnwick.screening.Tokens()->SetStore(std::unique_ptr<TTokenStore>(store));
        const QByteArray key = TOAuthTokens::StoreKey(account);
        const QByteArray olderKey = "refresh-token:" + AccountKey::OldFileName(account);
        // The keys must differ, or the third row could not show a move.
        QVERIFY(key != olderKey);
        store->Write(underTheOlderName ? olderKey : key, refreshToken, [](const QString &) {});
        // A local password is already set, so PASS is checked locally and only the upstream token
        // is in question.
        QVERIFY(LocalPassword::Set(tarnwick.folder.path(), account, "only-tarnwick-knows", &error));
        QSignalSpy signInNeeded(tarnwick.screening.Tokens(), &TOAuthTokens::SignInNeeded);
        // Tarnwick believes the token good; the server knows it has expired.
        const QByteArray expired = DovecotServer::bearerToken(Secret, "alice", -60);
        // Tarnwick thinks the token is good for an hour, so it sends it. Dovecot refuses it, which
        // starts the refresh.
        tarnwick.screening.Tokens()->SetAccessToken(account, expired,
                                                    QDateTime::currentDateTimeUtc().addSecs(3600));

        Pop3TestClient client;
        QVERIFY(client.connectToServer(tarnwick.gateway.ListeningPort()));
        QVERIFY(client.readLine().startsWith("+OK"));
        QVERIFY(client.command("USER " + account, WaitMs).startsWith("+OK"));
        const QByteArray answer = client.command("PASS only-tarnwick-knows", WaitMs);
        QByteArray kept;
        // The value is checked right after Read returns, which relies on this store answering
        // within the call. "?" marks a std::nullopt answer, telling it apart from an empty value.
        store->Read(key, [&kept](const std::optional<QByteArray> &value, const QString &) {
            kept = value.value_or("?");
        });
        // Exactly one refresh request, carrying the refresh token stored at the start.
        QCOMPARE(endpoint.requests.size(), 1);
        QCOMPARE(endpoint.requests.at(0).queryItemValue(QStringLiteral("refresh_token")).toLatin1(),
                 refreshToken);
        if (!accepted) {
            QVERIFY2(answer.startsWith("-ERR [AUTH] "), answer.constData());
            QCOMPARE(signInNeeded.count(), 1);
            // After invalid_grant, reading under the account's key gives an empty value and no
            // refresh token.
            QCOMPARE(kept, QByteArray());
            QVERIFY(client.command("QUIT").startsWith("+OK"));
            return;
        }
        QVERIFY2(answer.startsWith("+OK"), answer.constData());
        // The rotated refresh token from the endpoint replaced rt-1 under the account's key.
        QCOMPARE(kept, QByteArray("rt-2"));
        QByteArray left;
        store->Read(olderKey, [&left](const std::optional<QByteArray> &value, const QString &) {
            left = value.value_or("?");
        });
        // Nothing is left under the older key, even in the row that started there.
        QCOMPARE(left, QByteArray());
        // The freshly minted access token now serves the account.
        QCOMPARE(tarnwick.screening.Tokens()->AccessToken(account).value_or(QByteArray()), minted);
        QCOMPARE(signInNeeded.count(), 0);
        QVERIFY(client.command("QUIT").startsWith("+OK"));
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 1,
                                  WaitMs);
        // Neither access token shows up in dovecot's log.
        QVERIFY(!dovecot.log().contains(minted) && !dovecot.log().contains(expired));
    }

    void signInNotFinishedByTheDeadline()
    {
        Wire wire(true);
        // A 50 ms deadline lets the pending sign-in time out quickly. toClient is polled directly
        // so nothing is drained before the comparison.
        wire.options.Times.AnswerDeadlineMs = 50;
        wire.token = QByteArray();
        wire.session->ServerData("+OK ready\r\n");
        wire.Client();
        wire.Server();
        wire.session->ClientLine("PASS x\r\n");
        QCOMPARE(wire.renewals, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!wire.toClient.isEmpty(), WaitMs);
        QCOMPARE(wire.Client(),
                 QByteArray("-ERR [AUTH] Tarnwick could not sign in: the sign-in was not finished in "
                            "time: finish it in your web browser, then check mail again\r\n"));
        QCOMPARE(wire.events.count(TScreeningEvent::SignInNeeded), 1);
        // The sign-in that ends later serves the next check, not this login.
        wire.token = QByteArray("tok-4");
        // A renewal finishing after the deadline sends nothing to either side. The held login was
        // already answered.
        wire.renewed(true, QString());
        QCOMPARE(wire.Server(), QByteArray());
        QCOMPARE(wire.Client(), QByteArray());
    }

    void firstPasswordAfterTheSignInIsKept()
    {
        QString error;
        if (!DovecotServer::isAvailable(&error))
            E2E_SKIP(error);
        DovecotServer dovecot;
        dovecot.setOAuth2Secret(Secret);
        QVERIFY2(dovecot.startWithMail("alice", {Message1}, &error), qPrintable(error));
        TokenEndpoint endpoint;
        endpoint.mint = [] { return DovecotServer::bearerToken(Secret, "alice", 3600); };
        const QByteArray account = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());
        Tarnwick tarnwick;
        QVERIFY(tarnwick.Open(
            account, Section(dovecot.port()).replace("http://127.0.0.1:9/token", endpoint.Url().toUtf8())));
        auto *store = new TMemoryTokenStore;
        tarnwick.screening.Tokens()->SetStore(std::unique_ptr<TTokenStore>(store));
        // The test's browser: the user agrees at once, and the provider sends it back to Tarnwick.
        QNetworkAccessManager browser;
        QList<QUrl> opened;
        tarnwick.screening.Tokens()->SetBrowser([&](const QUrl &url) {
            opened.append(url);
            const QUrlQuery query(url);
            endpoint.challenge = query.queryItemValue(QStringLiteral("code_challenge"));
            endpoint.redirectUri = query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
            QUrl back(endpoint.redirectUri);
            back.setQuery(QStringLiteral("code=code-1&state=") +
                          query.queryItemValue(QStringLiteral("state")));
            // Parented to browser, so the reply objects live no longer than the manager.
            connect(browser.get(QNetworkRequest(back)), &QNetworkReply::finished, &browser,
                    [] {}); // the page is read and dropped
            return true;
        });

        // A client that logs in before any sign-in gets nowhere: the account has no password yet.
        Pop3TestClient early;
        QVERIFY(early.connectToServer(tarnwick.gateway.ListeningPort()));
        QVERIFY(early.readLine().startsWith("+OK"));
        QVERIFY(early.command("USER " + account, WaitMs).startsWith("+OK"));
        const QByteArray refused = early.command("PASS someone-elses-guess", WaitMs);
        QVERIFY2(refused.startsWith("-ERR [AUTH] This account has no password in Tarnwick yet"),
                 refused.constData());
        QVERIFY(opened.isEmpty());
        QVERIFY(early.command("QUIT").startsWith("+OK"));

        // The user signs in from the window; the next client's password becomes the account's.
        QSignalSpy finished(tarnwick.screening.Tokens(), &TOAuthTokens::SignInFinished);
        QVERIFY2(tarnwick.screening.Tokens()->StartSignIn(account, &error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WaitMs);
        Pop3TestClient client;
        QVERIFY(client.connectToServer(tarnwick.gateway.ListeningPort()));
        QVERIFY(client.readLine().startsWith("+OK"));
        QVERIFY(client.command("USER " + account, WaitMs).startsWith("+OK"));
        const QByteArray answer = client.command("PASS only-tarnwick-knows", WaitMs);
        QVERIFY2(answer.startsWith("+OK"), answer.constData());
        // The first password after the sign-in was accepted and stored.
        QVERIFY(LocalPassword::IsSet(tarnwick.folder.path(), account));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.at(0).host(), QStringLiteral("127.0.0.1"));
        // A single token request with the authorization_code grant, sent after the browser
        // returned the code.
        QCOMPARE(endpoint.requests.size(), 1);
        QCOMPARE(endpoint.requests.at(0).queryItemValue(QStringLiteral("grant_type")),
                 QStringLiteral("authorization_code"));
        QByteArray kept;
        store->Read(
            TOAuthTokens::StoreKey(account),
            [&kept](const std::optional<QByteArray> &value, const QString &) { kept = value.value_or("?"); });
        // The refresh token from that exchange is kept under the account's store key.
        QCOMPARE(kept, QByteArray("rt-2"));
        QVERIFY(client.command("QUIT").startsWith("+OK"));
    }

    void mailClientChecksWithTheLocalPassword_data()
    {
        QTest::addColumn<MailClient>("program");
        QTest::newRow("fetchmail") << MailClient::Fetchmail;
        QTest::newRow("mpop") << MailClient::Mpop;
    }
    void mailClientChecksWithTheLocalPassword()
    {
        QFETCH(MailClient, program);
        QString error;
        if (!DovecotServer::isAvailable(&error) || !MailClientRun::isAvailable(program, &error))
            E2E_SKIP(error);
        DovecotServer dovecot;
        dovecot.setOAuth2Secret(Secret);
        QVERIFY2(dovecot.startWithMail("alice", {Message1, Message2}, &error), qPrintable(error));
        const QByteArray account = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());
        Tarnwick tarnwick;
        QVERIFY(tarnwick.Open(account, Section(dovecot.port())));
        // The access token is set directly with an hour to run. The section's port-9 endpoints are
        // never asked.
        tarnwick.screening.Tokens()->SetAccessToken(account,
                                                    DovecotServer::bearerToken(Secret, "alice", 3600),
                                                    QDateTime::currentDateTimeUtc().addSecs(3600));
        QVERIFY(LocalPassword::Set(tarnwick.folder.path(), account, "local-secret", &error));

        MailAccount login;
        login.port = tarnwick.gateway.ListeningPort();
        login.user = account;
        login.password = "local-secret";
        login.keep = true;
        MailClientRun run(program);
        QVERIFY2(run.start(login, &error), qPrintable(error));
        // The wait also ends if the client quits early. In that case RemoveChecked fails, and the
        // client's own output is shown.
        QTRY_VERIFY_WITH_TIMEOUT(tarnwick.screening.ReviewPending() || !run.isRunning(), WaitMs);
        // Settles the review the screening holds, which lets the held check go on to deliver both
        // messages.
        QVERIFY2(tarnwick.screening.RemoveChecked(), qPrintable(run.describe()));
        QVERIFY2(run.waitForFinished(), qPrintable(run.describe()));
        QVERIFY2(run.exitedNormally() && run.exitCode() == 0, qPrintable(run.describe() + dovecot.log()));
        QCOMPARE(run.messages(), QList<QByteArray>({MailClientRun::expectedDelivery(program, Message1),
                                                    MailClientRun::expectedDelivery(program, Message2)}));

        // Another password gets the client nowhere, and the server never hears of it.
        login.password = "a-guess";
        MailClientRun refused(program);
        QVERIFY2(refused.start(login, &error), qPrintable(error));
        QVERIFY2(refused.waitForFinished(), qPrintable(refused.describe()));
        QVERIFY(refused.exitCode() != 0);
        QVERIFY(refused.messages().isEmpty());
        // Still one login: the wrong password never reached dovecot.
        QCOMPARE(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 1);
    }

    void checkThroughDovecotWithAToken_data()
    {
        QTest::addColumn<qint64>("lifetime");
        QTest::addColumn<QByteArray>("subject");
        QTest::addColumn<bool>("accepted");
        // Dovecot alone decides here. A token for alice is accepted, and one that has expired or
        // belongs to bob is refused.
        QTest::newRow("a valid token") << qint64(3600) << QByteArray("alice") << true;
        QTest::newRow("an expired token") << qint64(-60) << QByteArray("alice") << false;
        QTest::newRow("another user's token") << qint64(3600) << QByteArray("bob") << false;
    }
    void checkThroughDovecotWithAToken()
    {
        QFETCH(qint64, lifetime);
        QFETCH(QByteArray, subject);
        QFETCH(bool, accepted);
        QString error;
        if (!DovecotServer::isAvailable(&error))
            E2E_SKIP(error);
        DovecotServer dovecot;
        dovecot.setOAuth2Secret(Secret);
        QVERIFY2(dovecot.startWithMail("alice", {Message1, Message2}, &error), qPrintable(error));
        const QByteArray account = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());
        Tarnwick tarnwick;
        QVERIFY(tarnwick.Open(account, Section(dovecot.port())));
        // Signed with Secret, so the only thing that can make dovecot refuse it is its lifetime or
        // subject.
        const QByteArray token = DovecotServer::bearerToken(Secret, subject, lifetime);
        // dovecot checks expiry itself; Tarnwick's own clock is not what is tested here.
        tarnwick.screening.Tokens()->SetAccessToken(account + "\r\n", token,
                                                    QDateTime::currentDateTimeUtc().addSecs(3600));
        // As after "Reset local password…": the next password becomes the account's.
        QVERIFY(tarnwick.screening.ResetLocalPassword(account));

        Pop3TestClient client;
        QVERIFY(client.connectToServer(tarnwick.gateway.ListeningPort()));
        QVERIFY(client.readLine().startsWith("+OK"));
        QVERIFY(client.command("USER " + account, WaitMs).startsWith("+OK"));
        const QByteArray answer = client.command("PASS only-tarnwick-knows", WaitMs);
        if (!accepted) {
            QVERIFY2(answer.startsWith("-ERR [AUTH] "), answer.constData());
            // A refused token raises exactly one SignInNeeded. Both messages stay on the server
            // and the token is not in dovecot's log.
            QCOMPARE(tarnwick.events.count(TScreeningEvent::SignInNeeded), 1);
            QVERIFY(client.command("QUIT").startsWith("+OK"));
            QCOMPARE(dovecot.messages("alice").size(), 2);
            QVERIFY(!dovecot.log().contains(token));
            return;
        }
        QVERIFY2(answer.startsWith("+OK"), answer.constData());
        // Sent without reading, so the review the screening opens can be settled before the +OK 2
        // answer is read.
        client.send("STAT");
        QTRY_VERIFY_WITH_TIMEOUT(tarnwick.screening.ReviewPending(), WaitMs);
        QCOMPARE(tarnwick.screening.ReviewedRows()->Count(), 2);
        QVERIFY(tarnwick.screening.RemoveChecked());
        QVERIFY(client.readLine().startsWith("+OK 2 "));
        QCOMPARE(Pop3TestClient::unstuffed(client.multiline("RETR 1")), Message1);
        QCOMPARE(Pop3TestClient::unstuffed(client.multiline("RETR 2")), Message2);
        QVERIFY(client.command("QUIT").startsWith("+OK"));
        QVERIFY(client.waitForClosed());
        // One plain XOAUTH2 login for the whole check, confirmed by method=XOAUTH2 in the log.
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 1,
                                  WaitMs);
        QVERIFY(dovecot.log().contains("method=XOAUTH2"));
        // The first password became the account's: another one is refused before the server hears
        // of it, and the first one gets in again.
        for (const QByteArray &password : {QByteArray("a-guess"), QByteArray("only-tarnwick-knows")}) {
            Pop3TestClient again;
            QVERIFY(again.connectToServer(tarnwick.gateway.ListeningPort()));
            QVERIFY(again.readLine().startsWith("+OK"));
            QVERIFY(again.command("USER " + account, WaitMs).startsWith("+OK"));
            const QByteArray status = again.command("PASS " + password, WaitMs);
            const bool right = password == "only-tarnwick-knows";
            QVERIFY2(status.startsWith(right ? "+OK" : "-ERR [AUTH] Wrong password"), status.constData());
            QVERIFY(again.command("QUIT").startsWith("+OK"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.loginCount("alice", DovecotServer::LoginSecurity::Plain), 2,
                                  WaitMs);
        const QFileInfo login(LocalPassword::PathOf(tarnwick.folder.path(), account));
        QVERIFY(login.exists());
        // The stored password file must not be readable by group or others.
        QCOMPARE(login.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        // Neither the token nor the client's password is in any file Tarnwick keeps.
        for (const QString &name : QDir(tarnwick.folder.path()).entryList(QDir::Files)) {
            QFile file(tarnwick.folder.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY2(!bytes.contains(token) && !bytes.contains("only-tarnwick-knows"), qPrintable(name));
        }
    }
};

// Runs the slots on a QCoreApplication event loop, with no GUI.
QTEST_GUILESS_MAIN(TestOAuthLogin)
#include "TestOAuthLogin.moc"
