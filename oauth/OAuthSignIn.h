#pragma once

#include "oauth/OAuthProvider.h"

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QTcpServer;
class QTcpSocket;

// What a token endpoint answered.
struct TOAuthTokenResult
{
    bool Ok = false;
    QByteArray AccessToken;
    // Empty when the provider sent none (a refresh that keeps the old one).
    QByteArray RefreshToken;
    QDateTime Expiry;
    // Why it failed, for the user; never holds a token.
    QString Error;
    // The grant (code or refresh token) is dead: only a new sign-in helps.
    bool InvalidGrant = false;
};
Q_DECLARE_METATYPE(TOAuthTokenResult)

namespace OAuthTokenRequest {
using TDone = std::function<void(const TOAuthTokenResult &)>;
// POSTs form to the provider's token endpoint and calls done on context's thread with the answer;
// nothing is called once context is gone.
void Post(QNetworkAccessManager *network, const TOAuthProvider &provider,
          const QList<QPair<QByteArray, QByteArray>> &form, QObject *context, TDone done);
// A new access token for a refresh token.
void Refresh(QNetworkAccessManager *network, const TOAuthProvider &provider, const QByteArray &refreshToken,
             QObject *context, TDone done);
// The answer's body as a result; status is the HTTP status code.
TOAuthTokenResult Parse(int status, const QByteArray &body, const QString &networkError);
// The endpoints may only be reached over TLS, or in plain text on this machine.
bool IsSafeEndpoint(const QUrl &url);
} // namespace OAuthTokenRequest

// One sign-in with the authorization code and PKCE (RFC 7636) in the user's browser: the browser
// comes back to a one-shot listener on 127.0.0.1 on a free port (RFC 8252), and the code is
// exchanged for tokens. Written on QTcpServer and QNetworkAccessManager.
class TOAuthSignIn : public QObject
{
    Q_OBJECT
  public:
    // Opens a web address in the user's browser; the window passes the desktop's, tests their own.
    using TOpenUrl = std::function<bool(const QUrl &)>;
    // The user has this long to finish in the browser before the listener closes.
    static constexpr int SignInTimeoutMs = 10 * 60 * 1000;
    // A browser's request larger than this is no redirect.
    static constexpr qsizetype MaxRequest = 16 * 1024;

    TOAuthSignIn(const TOAuthProvider &provider, QNetworkAccessManager *network, TOpenUrl openUrl,
                 QObject *parent = nullptr);
    ~TOAuthSignIn() override;

    // Listens for the redirect and opens the browser; false with the reason when it cannot.
    bool Start(QString *error);
    QUrl AuthorizeUrl() const { return m_authorizeUrl; }
    QUrl RedirectUri() const { return m_redirectUri; }

    // The S256 code challenge of a verifier.
    static QByteArray Challenge(const QByteArray &verifier);

  Q_SIGNALS:
    // Exactly one of the two, once.
    void Finished(const TOAuthTokenResult &result);
    void Failed(const QString &reason);

  private:
    void Accept();
    void Read(QTcpSocket *socket);
    void Fail(const QString &reason);
    void Exchange(const QByteArray &code);
    void StopListening();

    TOAuthProvider m_provider;
    QNetworkAccessManager *m_network;
    TOpenUrl m_openUrl;
    QTcpServer *m_server;
    QTimer m_timeout;
    QByteArray m_verifier;
    QByteArray m_state;
    QUrl m_authorizeUrl;
    QUrl m_redirectUri;
    bool m_done = false;
};
