#pragma once

#include "screening/SessionContext.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

// The sign-in of an OAuth2 account, without sockets: the client logs in to Tarnwick with USER and
// the account's local password, and Tarnwick signs in to the mail server with AUTH XOAUTH2 and the
// account's token, renewed once when the server refuses it. The session sends the steps it asks
// for and hands back the server's answers to them, in order.
class TTokenSignIn : public QObject
{
    Q_OBJECT
  public:
    enum class TState : quint8
    {
        Idle,             // no sign-in of ours: the account logs in with the client's password
        WaitingForPass,   // the client's user command is answered; its PASS is awaited
        CheckingPassword, // the local password is checked (a wrong one is answered after a wait)
        Renewing,         // a new token is fetched; the user may be signing in in the browser
        Authenticating,   // AUTH XOAUTH2 and the token are with the server
        SignedIn,
    };
    // The steps of the exchange with the server, each a command in flight.
    enum class TStep : quint8
    {
        Auth,  // AUTH XOAUTH2: "+" asks for the token
        Token, // the token: "+OK" signs in; "+" and an error wants an empty line
        Abort, // the empty line after a refused token, or "*" for none: its "-ERR" ends the attempt
    };

    explicit TTokenSignIn(const TSessionContext &context, QObject *parent = nullptr);

    // The server greeted the session of this account: true when the account signs in with a token,
    // and then the client's user command is answered here.
    bool Begin(const QByteArray &accountText, const QString &server);
    // A client line while its PASS is awaited (CAPA and QUIT go to the server instead).
    void ClientLine(const QByteArray &command, const QByteArray &line);
    // The server's status line for a step sent.
    void Answered(TStep step, const QByteArray &status);
    // The session is over: nothing more is sent and late answers count for nothing.
    void Stop();

    TState State() const { return m_state; }
    // The password is checked or the token is on its way: the client's lines wait.
    bool Busy() const
    {
        return m_state == TState::CheckingPassword || m_state == TState::Renewing ||
               m_state == TState::Authenticating;
    }

  Q_SIGNALS:
    void ToServer(TTokenSignIn::TStep step, const QByteArray &line);
    // A status line answering the client's command.
    void ToClient(const QByteArray &answer);
    void StateChanged(TTokenSignIn::TState state);
    // The sign-in settled for now (signed in, or PASS may come again): held client lines go on.
    void Settled();
    // The account has no token the server takes; the reason says what to do.
    void SignInNeeded(const QString &reason);

  private:
    void SetState(TState state);
    // The local password was taken: on to the token and AUTH XOAUTH2.
    void PasswordTaken();
    void SendAuth();
    // Asks for a new token; AUTH goes again once it is in.
    void RequestRenewal();
    // The server refused the token: renewed and tried once more, then the client hears of it.
    void TokenRefused();
    // The server took the token: the client's PASS is answered and its dialogue goes on.
    void SignedIn(const QByteArray &status);
    // The client may try again with PASS; the server's session still waits for a login.
    void Failed(const QString &reason);

    TSessionContext m_context;
    QByteArray m_account; // the account text of the user command
    QString m_server;     // as the user named it, for what the client and the user are told
    TState m_state = TState::Idle;
    bool m_renewed = false; // this PASS has had its one renewal
    quint64 m_renewal = 0;  // the renewal whose answer counts
    // The client waits for a renewal no longer than for a withheld answer.
    QTimer m_renewalTimer;
};
