// The sign-in of an OAuth2 account alone, fed the server's answers directly: which steps go to the
// server, what the client hears and where the sign-in stands after each answer.

#include "screening/SessionContext.h"
#include "screening/TokenSignIn.h"

#include <QSignalSpy>
#include <QTest>

namespace {
// The ToServer handler indexes this by int(step), so its order has to follow the values of
// TTokenSignIn::TStep; the test loop maps the names back to steps.
const char *const StepNames[] = {"AUTH", "TOKEN", "ABORT"};

// One sign-in with a token that the provider renews at once when asked.
class SignInRig
{
  public:
    // Context() takes the addresses of options and token, which are declared before signIn and so
    // already built; moving signIn above them would hand it members not yet constructed.
    SignInRig() : signIn(Context())
    {
        // Steps are recorded in the order sent, and the test answers them in that same order, so
        // steps doubles as the queue of steps awaiting an answer.
        QObject::connect(&signIn, &TTokenSignIn::ToServer,
                         [this](TTokenSignIn::TStep step, const QByteArray &line) {
                             steps.append(StepNames[int(step)]);
                             lines.append(line);
                         });
        QObject::connect(&signIn, &TTokenSignIn::ToClient,
                         [this](const QByteArray &a) { toClient.append(a); });
        // Each SignInNeeded reason is kept, so the test can count how many times the client had to
        // be asked again.
        QObject::connect(&signIn, &TTokenSignIn::SignInNeeded, [this](const QString &r) { reasons << r; });
    }

    TSessionContext Context()
    {
        TSessionContext context;
        context.Options = &options;
        // The account name is ignored and the current token is returned, so any read after a
        // renewal gets "renewed".
        context.AccessToken = [this](const QByteArray &) { return std::optional<QByteArray>(token); };
        // The renewal succeeds and calls done before returning, so the retry it leads to happens
        // inside the same Answered call.
        context.RenewToken = [this](const QByteArray &, QObject *,
                                    std::function<void(bool, const QString &)> done) {
            ++renewals;
            token = "renewed";
            done(true, QString());
        };
        return context;
    }

    TScreeningOptions options;
    QByteArray token = "first";
    int renewals = 0;
    TTokenSignIn signIn;
    QByteArrayList steps;
    QByteArrayList lines;
    QByteArrayList toClient;
    QStringList reasons;
};
} // namespace

class TestTokenSignIn : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void answersLeadTheSignIn_data()
    {
        QTest::addColumn<QByteArrayList>("answers"); // each answers the oldest step not yet answered
        QTest::addColumn<QByteArray>("steps");
        QTest::addColumn<int>("renewals");
        QTest::addColumn<int>("state");
        QTest::addColumn<QByteArray>("lastToClient");
        const int signedIn = int(TTokenSignIn::TState::SignedIn);
        const int waiting = int(TTokenSignIn::TState::WaitingForPass);
        // "+ " invites the token; "+OK welcome" answers TOKEN and reaches the client as its last
        // line.
        QTest::newRow("token taken") << QByteArrayList{"+ \r\n", "+OK welcome\r\n"}
                                     << QByteArray("AUTH TOKEN") << 0 << signedIn
                                     << QByteArray("+OK welcome\r\n");
        // The first -ERR after TOKEN leads to one renewal, then AUTH and TOKEN go again.
        QTest::newRow("refused once: renewed and taken")
            << QByteArrayList{"+ \r\n", "-ERR expired\r\n", "+ \r\n", "+OK\r\n"}
            << QByteArray("AUTH TOKEN AUTH TOKEN") << 1 << signedIn << QByteArray("+OK\r\n");
        // An answer to TOKEN that carries data is met with ABORT; the -ERR that answers the ABORT
        // then leads to a renewal as a refusal would.
        QTest::newRow("a challenge ends with an empty line, then a renewal")
            << QByteArrayList{"+ \r\n", "+ eyJzdGF0dXMiOiI0MDAifQ==\r\n", "-ERR no\r\n", "+ \r\n", "+OK\r\n"}
            << QByteArray("AUTH TOKEN ABORT AUTH TOKEN") << 1 << signedIn << QByteArray("+OK\r\n");
        // A refusal after the renewal is not retried: renewals stays at 1, the sign-in waits for
        // PASS again and the client gets the reason.
        QTest::newRow("refused twice: the client hears why")
            << QByteArrayList{"+ \r\n", "-ERR expired\r\n", "+ \r\n", "-ERR expired\r\n"}
            << QByteArray("AUTH TOKEN AUTH TOKEN") << 1 << waiting
            << QByteArray(
                   "-ERR [AUTH] Tarnwick could not sign in: the mail server pop.example.org:995 refused "
                   "the account's token\r\n");
        // A refusal of AUTH itself sends no token and asks for no renewal.
        QTest::newRow("no XOAUTH2 on the server")
            << QByteArrayList{"-ERR unknown mechanism\r\n"} << QByteArray("AUTH") << 0 << waiting
            << QByteArray(
                   "-ERR [AUTH] Tarnwick could not sign in: the mail server pop.example.org:995 does not "
                   "take OAuth2 (AUTH XOAUTH2)\r\n");
    }
    void answersLeadTheSignIn()
    {
        QFETCH(QByteArrayList, answers);
        SignInRig rig;
        QVERIFY(
            rig.signIn.Begin("alice@example.org#pop.example.org:995", QStringLiteral("pop.example.org:995")));
        // Begin sends nothing to the server until the client's PASS.
        QCOMPARE(rig.signIn.State(), TTokenSignIn::TState::WaitingForPass);
        rig.signIn.ClientLine("PASS", "PASS local\r\n");
        // Answer i goes to step i; the guard fails when the rows supply more answers than steps
        // have been sent by then.
        for (qsizetype i = 0; i < answers.size(); ++i) {
            QVERIFY2(i < rig.steps.size(), "an answer with no step sent for it");
            const QByteArray step = rig.steps.at(i);
            rig.signIn.Answered(step == "AUTH"    ? TTokenSignIn::TStep::Auth
                                : step == "TOKEN" ? TTokenSignIn::TStep::Token
                                                  : TTokenSignIn::TStep::Abort,
                                answers.at(i));
        }
        QTEST(rig.steps.join(' '), "steps");
        QTEST(rig.renewals, "renewals");
        QTEST(int(rig.signIn.State()), "state");
        QTEST(rig.toClient.last(), "lastToClient");
        // The user command and PASS are answered once each, whatever happened between.
        QCOMPARE(rig.toClient.size(), 2);
        // The token crosses only on its own line, never the first.
        QCOMPARE(rig.lines.first(), QByteArray("AUTH XOAUTH2\r\n"));
        // The sign-in reports that it is needed only when it ends back at WaitingForPass.
        QCOMPARE(rig.reasons.size(), rig.signIn.State() == TTokenSignIn::TState::WaitingForPass ? 1 : 0);
    }

    // With no access token for the user, Begin returns false, stays Idle and leaves the client
    // unanswered, so the connection is left to other handling.
    void accountWithoutTokenIsNotOurs()
    {
        SignInRig rig;
        TSessionContext context = rig.Context();
        context.AccessToken = [](const QByteArray &) { return std::optional<QByteArray>(); };
        TTokenSignIn signIn(context);
        QSignalSpy answers(&signIn, &TTokenSignIn::ToClient);
        QVERIFY(!signIn.Begin("alice#pop.example.org", QStringLiteral("pop.example.org")));
        QCOMPARE(signIn.State(), TTokenSignIn::TState::Idle);
        QCOMPARE(answers.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTokenSignIn)
#include "TestTokenSignIn.moc"
