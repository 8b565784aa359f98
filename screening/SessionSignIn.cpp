// The session machine before the dialogue is the client's: TLS with the server before anything of
// the login goes to it, and the sign-in of an OAuth2 account, whose client logs in to Tarnwick
// with its local password while Tarnwick signs in to the server with the account's token.

#include "screening/OAuthProvider.h"
#include "screening/Pop3Command.h"
#include "screening/SessionScreening.h"

namespace {
using Pop3Command::BeforeBlank;
using Pop3Command::CrLf;

// A SASL continuation: "+", a blank and its data (RFC 5034).
bool IsContinuation(const QByteArray &status)
{
    return status.startsWith("+ ") || status.startsWith("+\r") || status.startsWith("+\n");
}

// The initial response of XOAUTH2, as Google and Microsoft define it, sent on a line of its own:
// Exchange Online refuses it on the AUTH line, and RFC 5034 limits that line to 255 octets.
QByteArray XOAuth2Response(const QByteArray &user, const QByteArray &token)
{
    return ("user=" + user +
            "\x01"
            "auth=Bearer " +
            token + "\x01\x01")
        .toBase64();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The connection: TLS before anything of the login goes to the server

void TSessionScreening::SetUpstream(TTlsPlan plan, const QString &server, bool loopback)
{
    m_tlsPlan = plan;
    m_server = server;
    m_loopback = loopback;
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
        for (const QByteArray &capability : TPop3AnswerReader::BodyLines(entry.Collected)) {
            if (HeaderUtils::UpperCase(BeforeBlank(HeaderUtils::Trim(capability))) == "STLS")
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
    m_oauth = m_context.AccessToken && m_context.AccessToken(m_currentAccount).has_value();
    if (m_oauth) {
        // The server takes a token, never the client's password: Tarnwick answers the user command
        // and signs in when the client sends PASS.
        m_phase = TPhase::LocalLogin;
        ++m_answersToClient;
        SendToClient("+OK" + CrLf);
        Q_EMIT LoggedIn();
        return;
    }
    // The answer to the replayed user command is the client's answer to its own.
    m_phase = TPhase::Relay;
    Send({TJob::Relay}, m_userLine);
    Q_EMIT LoggedIn();
}

// ---------------------------------------------------------------------------------------------
// Sign-in with OAuth2

void TSessionScreening::LocalLoginLine(const QByteArray &command, const QByteArray &line)
{
    if (command == "PASS") {
        QByteArray word;
        QByteArray password;
        Pop3Command::Split(line, word, password);
        // Lines that come while the password is checked wait, so no second guess overtakes the
        // wait that follows a wrong one.
        m_phase = TPhase::Authenticating;
        if (!m_context.LocalLogin)
            return PasswordTaken();
        QPointer<TSessionScreening> self(this);
        m_context.LocalLogin(m_currentAccount, password, this, [self](const QByteArray &refusal) {
            if (!self || self->m_phase != TPhase::Authenticating)
                return;
            if (refusal.isEmpty())
                return self->PasswordTaken();
            self->m_phase = TPhase::LocalLogin;
            ++self->m_answersToClient;
            self->SendToClient("-ERR " + refusal + CrLf);
            self->ReplayLoginLines();
        });
        return;
    }
    if (command == "CAPA" || command == "QUIT")
        return Forward(line);
    ++m_answersToClient;
    if (command == "USER")
        SendToClient("+OK" + CrLf);
    else
        SendToClient("-ERR log in with USER and PASS first" + CrLf);
}

void TSessionScreening::PasswordTaken()
{
    const std::optional<QByteArray> token = m_context.AccessToken(m_currentAccount);
    m_renewed = false;
    if (token && !token->isEmpty())
        return SendAuth();
    if (!m_context.RenewToken)
        return SignInFailed(QStringLiteral("the account is not signed in; sign in to it in Tarnwick"));
    // A token fresh from the provider that the server refuses is not renewed again.
    m_renewed = true;
    return RequestRenewal();
}

void TSessionScreening::AuthAnswered(TInFlight &entry, const QByteArray &status)
{
    switch (entry.Job) {
    case TJob::Auth: {
        if (!IsContinuation(status))
            return SignInFailed(
                QStringLiteral("the mail server %1 does not take OAuth2 (AUTH XOAUTH2)").arg(m_server));
        const QByteArray token = m_context.AccessToken(m_currentAccount).value_or(QByteArray());
        TInFlight next{token.isEmpty() ? TJob::AuthError : TJob::AuthToken};
        // The marker and anything that shows it never hold the token.
        next.Line = "*XOAUTH2";
        // No token any more: "*" cancels the exchange (RFC 5034).
        Send(next, token.isEmpty() ? "*" + CrLf
                                   : XOAuth2Response(OAuthProviders::UserOf(m_currentAccount), token) + CrLf);
        return;
    }
    case TJob::AuthToken:
        if (entry.StatusOk)
            return SignedIn(status);
        if (IsContinuation(status)) {
            // The server says why in a challenge; the exchange ends with an empty line.
            TInFlight next{TJob::AuthError};
            next.Line = "*XOAUTH2";
            Send(next, CrLf);
            return;
        }
        return TokenRefused();
    case TJob::AuthError:
        return TokenRefused();
    default:
        return;
    }
}

void TSessionScreening::SendAuth()
{
    m_answerTimer.stop();
    Send({TJob::Auth}, "AUTH XOAUTH2" + CrLf);
}

void TSessionScreening::RequestRenewal()
{
    const quint64 renewal = ++m_renewal;
    // The user may be signing in in the browser: the client waits no longer than for a withheld
    // answer.
    if (Options().Times.AnswerDeadlineMs > 0)
        m_answerTimer.start(Options().Times.AnswerDeadlineMs);
    m_context.RenewToken(m_currentAccount, this, [this, renewal](bool ok, const QString &why) {
        if (renewal != m_renewal || m_phase != TPhase::Authenticating)
            return;
        if (ok)
            SendAuth();
        else
            SignInFailed(why);
    });
}

void TSessionScreening::TokenRefused()
{
    if (!m_renewed && m_context.RenewToken) {
        m_renewed = true;
        return RequestRenewal();
    }
    SignInFailed(QStringLiteral("the mail server %1 refused the account's token").arg(m_server));
}

void TSessionScreening::SignedIn(const QByteArray &status)
{
    m_phase = TPhase::Relay;
    ++m_answersToClient;
    SendToClient(status);
    ReplayLoginLines();
}

void TSessionScreening::SignInFailed(const QString &reason)
{
    // The client may try again with PASS; the server's session is still waiting for a login.
    m_answerTimer.stop();
    m_phase = TPhase::LocalLogin;
    ++m_answersToClient;
    // The reason may quote the provider: nothing in it may end the line early.
    QByteArray text = reason.toUtf8();
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 32)
            c = ' ';
    }
    SendToClient("-ERR [AUTH] Tarnwick could not sign in: " + text + CrLf);
    Q_EMIT Event(TScreeningEvent::SignInNeeded, reason);
    ReplayLoginLines();
}

void TSessionScreening::ReplayLoginLines()
{
    // Lines that came while Tarnwick signed in go on in order, until one waits again.
    while (!m_heldLines.isEmpty() && (m_phase == TPhase::Relay || m_phase == TPhase::LocalLogin))
        ClientLine(m_heldLines.takeFirst());
}
