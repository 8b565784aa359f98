#pragma once

#include "oauth/OAuthProvider.h"
#include "oauth/TokenStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
struct TOAuthTokenResult;

// The tokens of the accounts that sign in with OAuth2. Access tokens live in memory only: a token
// is a password for an hour, and nothing of it goes to a file or a log. Refresh tokens live in the
// token store.
class TOAuthTokens : public QObject
{
    Q_OBJECT
  public:
    // An access token this close to its expiry is renewed before it is used.
    static constexpr int ExpiryMarginSecs = 60;

    // settingsFile names the accounts' providers (see OAuthProviders::ForAccount). Refresh tokens
    // go to a store in memory until SetStore gives another.
    explicit TOAuthTokens(const QString &settingsFile, QObject *parent = nullptr);
    ~TOAuthTokens() override;

    void SetStore(std::unique_ptr<TTokenStore> store) { m_store = std::move(store); }
    // Opens the provider's sign-in page; without one an account is signed in only from the window.
    void SetBrowser(std::function<bool(const QUrl &)> openUrl) { m_openUrl = std::move(openUrl); }
    // The store's key of an account's refresh token (by its AccountKey).
    static QByteArray StoreKey(const QByteArray &accountText);
    QNetworkAccessManager *Network();

    // The account's provider when the account signs in with OAuth2, else nullopt.
    std::optional<TOAuthProvider> Provider(const QByteArray &accountText) const;
    // For an OAuth2 account the token at hand, empty when there is none or it is about to expire;
    // nullopt for an account that signs in with its password.
    std::optional<QByteArray> AccessToken(const QByteArray &accountText) const;
    void SetAccessToken(const QByteArray &accountText, const QByteArray &token, const QDateTime &expiry);

    using TRenewDone = std::function<void(bool ok, const QString &why)>;
    // The account's access token is missing or was refused: a new one is fetched with the refresh
    // token, a rotated refresh token is kept, and done is called (unless receiver is gone). Requests
    // for an account whose renewal is under way wait for it: a rotated refresh token is good once.
    void Renew(const QByteArray &accountText, QObject *receiver, TRenewDone done);
    // A finished sign-in: its access token in memory, its refresh token in the store.
    void SignedIn(const QByteArray &accountText, const TOAuthTokenResult &result);
    // Opens the account's sign-in in the browser; false with the reason when it cannot. A sign-in
    // of the account under way is taken over. Renewals waiting for the account end with it.
    bool StartSignIn(const QByteArray &accountText, QString *error);

  Q_SIGNALS:
    // The provider no longer takes the account's refresh token (invalid_grant), or it has none.
    void SignInNeeded(const QByteArray &accountText, const QString &why);
    // The store could not keep a refresh token.
    void StoreFailed(const QString &why);
    // A sign-in in the browser ended.
    void SignInFinished(const QByteArray &accountText, bool ok, const QString &why);

  private:
    struct TToken
    {
        QByteArray Value;
        QDateTime Expiry;
    };
    struct TWaiter
    {
        QPointer<QObject> Receiver;
        TRenewDone Done;
    };
    void Renewed(const QByteArray &key, bool ok, const QString &why);
    void KeepRefreshToken(const QByteArray &key, const QByteArray &refreshToken);
    // The account's refresh token; one kept under the older file-name form moves to its key.
    void ReadRefreshToken(const QByteArray &accountText, TTokenStore::TReadDone done);

    QString m_settingsFile;
    std::unique_ptr<TTokenStore> m_store;
    QNetworkAccessManager *m_network = nullptr;
    QHash<QByteArray, TToken> m_tokens;           // by AccountKey
    QHash<QByteArray, QList<TWaiter>> m_renewing; // renewals under way, by AccountKey
    std::function<bool(const QUrl &)> m_openUrl;
    QHash<QByteArray, QPointer<QObject>> m_signIns; // sign-ins in the browser, by AccountKey
};
