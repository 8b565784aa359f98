// The session machine before the dialogue is the client's: TLS with the server before anything of
// the login goes to it, then the login: the client's own, or the sign-in with the account's token
// (TTokenSignIn), whose steps go through the session's queue of commands in flight.

#include "screening/Pop3Command.h"
#include "screening/SessionScreening.h"

#include <algorithm>

namespace {
using Pop3Command::BeforeBlank;
using Pop3Command::CrLf;
} // namespace

// ---------------------------------------------------------------------------------------------
// The connection: TLS before anything of the login goes to the server

void TSessionScreening::SetUpstream(TTlsPlan plan, const QString &server, bool loopback)
{
    m_tlsPlan = plan;
    m_server = server;
    m_loopback = loopback;
    m_listing.SetServer(server);
}

void TSessionScreening::Greeted()
{
    if (m_tlsUp || m_tlsPlan == TTlsPlan::Plain)
        return LogIn();
    if (m_tlsPlan == TTlsPlan::Implicit)
        return Cancel(QStringLiteral("the mail server %1 greeted before TLS was up").arg(m_server));
    // The greeting never reaches the client; Tarnwick's own CAPA asks whether STLS is offered.
    m_phase = TPhase::Capabilities;
    Send({TJob::OwnCapa, true}, "CAPA" + CrLf);
}

void TSessionScreening::CapabilitiesAnswered(const TInFlight &entry)
{
    bool offered = false;
    if (entry.StatusOk && !entry.Overflow) {
        for (const QByteArrayView capability : TPop3AnswerReader::BodyLines(entry.Collected)) {
            if (HeaderUtils::UpperCase(BeforeBlank(HeaderUtils::TrimView(capability).toByteArray())) ==
                "STLS")
                offered = true;
        }
    }
    if (offered) {
        m_phase = TPhase::StartTls;
        Send({TJob::StartTls}, "STLS" + CrLf);
        return;
    }
    // On this machine the password never crosses a network.
    if (m_loopback)
        return LogIn();
    Cancel(QStringLiteral("the mail server %1 offers no STLS, so your password would cross the network in "
                          "plain text. If the server speaks POP3 over TLS on port 995, add \":995\" to the "
                          "server in the account name; to connect in plain text anyway, set Tls=off in the "
                          "[Upstream] section of settings.ini")
               .arg(m_server));
}

void TSessionScreening::StartTlsAnswered(const TInFlight &entry)
{
    if (!entry.StatusOk)
        return Cancel(QStringLiteral("the mail server %1 refused to start TLS (STLS)").arg(m_server));
    // Bytes that came with the "+OK" were sent in plain text and are dropped with the reader; the
    // next answer the session reads is the one to the user command, over TLS.
    m_phase = TPhase::Handshake;
    m_reader = TPop3AnswerReader();
    m_inFlight.clear();
    Q_EMIT StartTlsRequested();
}

void TSessionScreening::TlsEstablished()
{
    if (m_tlsUp || m_phase == TPhase::Closed)
        return;
    m_tlsUp = true;
    // What the server said it can do before TLS no longer counts (RFC 2595).
    m_listing.ForgetCapabilities();
    // After STLS the greeting is long past: the user command goes now. With implicit TLS the
    // greeting is still to come.
    if (m_phase == TPhase::Handshake)
        LogIn();
}

void TSessionScreening::TlsFailed(const QString &reason)
{
    if (m_phase == TPhase::Closed || m_phase == TPhase::WaitingForUser)
        return;
    Cancel(QStringLiteral("TLS with the mail server %1 failed: %2").arg(m_server, reason));
}

void TSessionScreening::LogIn()
{
    m_answerTimer.stop();
    m_oauth = m_signIn.Begin(m_currentAccount, m_server);
    // The answer to the replayed user command is the client's answer to its own.
    if (!m_oauth) {
        m_phase = TPhase::Relay;
        Send({TJob::Relay}, m_userLine);
    }
    Q_EMIT LoggedIn();
}

void TSessionScreening::LoginAccepted()
{
    m_loggedIn = true;
    // A client that ends at once gets no CAPA of Tarnwick's behind its QUIT.
    if (std::any_of(m_inFlight.cbegin(), m_inFlight.cend(),
                    [](const TInFlight &entry) { return entry.Job == TJob::Quit; }))
        return;
    // The listing's own CAPA goes now, while the client reads the answer to its login.
    m_listing.LoggedIn();
}

void TSessionScreening::SignInStateChanged(TTokenSignIn::TState state)
{
    if (m_phase == TPhase::Closed)
        return;
    switch (state) {
    case TTokenSignIn::TState::WaitingForPass:
        m_phase = TPhase::LocalLogin;
        return;
    case TTokenSignIn::TState::CheckingPassword:
    case TTokenSignIn::TState::Renewing:
    case TTokenSignIn::TState::Authenticating:
        m_phase = TPhase::Authenticating;
        return;
    case TTokenSignIn::TState::SignedIn:
        m_phase = TPhase::Relay;
        LoginAccepted();
        return;
    case TTokenSignIn::TState::Idle:
        return;
    }
}

void TSessionScreening::SendSignInStep(TTokenSignIn::TStep step, const QByteArray &line)
{
    if (step == TTokenSignIn::TStep::Auth)
        return Send({TJob::Auth}, line);
    TInFlight entry{step == TTokenSignIn::TStep::Token ? TJob::AuthToken : TJob::AuthError};
    // The marker and anything that shows it never hold the token.
    entry.Line = "*XOAUTH2";
    Send(entry, line);
}

void TSessionScreening::ReplayLoginLines()
{
    // Lines that came while Tarnwick signed in go on in order, until one waits again.
    while (!m_heldLines.isEmpty() && (m_phase == TPhase::Relay || m_phase == TPhase::LocalLogin))
        ClientLine(m_heldLines.takeFirst());
}
