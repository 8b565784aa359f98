#include "screening/TokenSignIn.h"

#include "oauth/OAuthProvider.h"
#include "screening/Pop3Command.h"

#include <QPointer>

namespace {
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

TTokenSignIn::TTokenSignIn(const TSessionContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    m_renewalTimer.setSingleShot(true);
    connect(&m_renewalTimer, &QTimer::timeout, this, [this] {
        // The sign-in goes on in the browser; the client's next check finds its token.
        Failed(QStringLiteral("the sign-in was not finished in time: finish it in your web browser, then "
                              "check mail again"));
    });
}

void TTokenSignIn::SetState(TState state)
{
    m_state = state;
    Q_EMIT StateChanged(state);
}

bool TTokenSignIn::Begin(const QByteArray &accountText, const QString &server)
{
    m_account = accountText;
    m_server = server;
    if (!m_context.AccessToken || !m_context.AccessToken(m_account).has_value())
        return false;
    // The server takes a token, never the client's password: Tarnwick answers the user command
    // and signs in when the client sends PASS.
    SetState(TState::WaitingForPass);
    Q_EMIT ToClient("+OK" + CrLf);
    return true;
}

void TTokenSignIn::ClientLine(const QByteArray &command, const QByteArray &line)
{
    if (command != "PASS") {
        Q_EMIT ToClient(command == "USER" ? "+OK" + CrLf : "-ERR log in with USER and PASS first" + CrLf);
        return;
    }
    QByteArray word;
    QByteArray password;
    Pop3Command::Split(line, word, password);
    // Lines that come while the password is checked wait, so no second guess overtakes the wait
    // that follows a wrong one.
    SetState(TState::CheckingPassword);
    if (!m_context.LocalLogin)
        return PasswordTaken();
    QPointer<TTokenSignIn> self(this);
    m_context.LocalLogin(m_account, password, this, [self](const QByteArray &refusal) {
        if (!self || self->m_state != TState::CheckingPassword)
            return;
        if (refusal.isEmpty())
            return self->PasswordTaken();
        self->SetState(TState::WaitingForPass);
        Q_EMIT self->ToClient("-ERR " + refusal + CrLf);
        Q_EMIT self->Settled();
    });
}

void TTokenSignIn::PasswordTaken()
{
    const std::optional<QByteArray> token = m_context.AccessToken(m_account);
    m_renewed = false;
    if (token && !token->isEmpty())
        return SendAuth();
    if (!m_context.RenewToken)
        return Failed(QStringLiteral("the account is not signed in; sign in to it in Tarnwick"));
    // A token fresh from the provider that the server refuses is not renewed again.
    m_renewed = true;
    RequestRenewal();
}

void TTokenSignIn::SendAuth()
{
    m_renewalTimer.stop();
    SetState(TState::Authenticating);
    Q_EMIT ToServer(TStep::Auth, "AUTH XOAUTH2" + CrLf);
}

void TTokenSignIn::RequestRenewal()
{
    const quint64 renewal = ++m_renewal;
    SetState(TState::Renewing);
    if (m_context.Options->Times.AnswerDeadlineMs > 0)
        m_renewalTimer.start(m_context.Options->Times.AnswerDeadlineMs);
    m_context.RenewToken(m_account, this, [this, renewal](bool ok, const QString &why) {
        if (renewal != m_renewal || !Busy())
            return;
        if (ok)
            SendAuth();
        else
            Failed(why);
    });
}

void TTokenSignIn::Answered(TStep step, const QByteArray &status)
{
    if (m_state == TState::Idle)
        return;
    switch (step) {
    case TStep::Auth: {
        if (!IsContinuation(status))
            return Failed(
                QStringLiteral("the mail server %1 does not take OAuth2 (AUTH XOAUTH2)").arg(m_server));
        const QByteArray token = m_context.AccessToken(m_account).value_or(QByteArray());
        // No token any more: "*" cancels the exchange (RFC 5034).
        if (token.isEmpty())
            Q_EMIT ToServer(TStep::Abort, "*" + CrLf);
        else
            Q_EMIT ToServer(TStep::Token, XOAuth2Response(OAuthProviders::UserOf(m_account), token) + CrLf);
        return;
    }
    case TStep::Token:
        if (status.startsWith("+OK"))
            return SignedIn(status);
        // The server says why in a challenge; the exchange ends with an empty line.
        if (IsContinuation(status))
            return Q_EMIT ToServer(TStep::Abort, CrLf);
        return TokenRefused();
    case TStep::Abort:
        return TokenRefused();
    }
}

void TTokenSignIn::TokenRefused()
{
    if (!m_renewed && m_context.RenewToken) {
        m_renewed = true;
        return RequestRenewal();
    }
    Failed(QStringLiteral("the mail server %1 refused the account's token").arg(m_server));
}

void TTokenSignIn::SignedIn(const QByteArray &status)
{
    SetState(TState::SignedIn);
    Q_EMIT ToClient(status);
    Q_EMIT Settled();
}

void TTokenSignIn::Failed(const QString &reason)
{
    m_renewalTimer.stop();
    SetState(TState::WaitingForPass);
    // The reason may quote the provider: nothing in it may end the line early.
    QByteArray text = reason.toUtf8();
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 32)
            c = ' ';
    }
    Q_EMIT ToClient("-ERR [AUTH] Tarnwick could not sign in: " + text + CrLf);
    Q_EMIT SignInNeeded(reason);
    Q_EMIT Settled();
}

void TTokenSignIn::Stop()
{
    m_renewalTimer.stop();
    m_state = TState::Idle;
}
