/*
 * Keeps each OAuth2 account's access token in memory and its refresh token in a TTokenStore, both
 * keyed by the account's AccountKey. Renew is the main path: it drops the cached token, queues the
 * caller under the key, reads the refresh token (moving one found under the old key) and then
 * refreshes it or starts a browser sign-in. StartSignIn's outcome also ends in Renewed, so callers
 * queued while the browser is open get the sign-in's result. Renewed answers and clears every
 * queue. The store starts as an in-memory one.
 */
#include "oauth/OAuthTokens.h"

#include "base/AccountKey.h"
#include "oauth/OAuthSignIn.h"

#include <QNetworkAccessManager>

QByteArray TOAuthTokens::StoreKey(const QByteArray &accountText)
{
    // The key is its own AccountKey, so the account text and its key give the same store key.
    return "refresh-token:" + AccountKey::Of(accountText);
}

void TOAuthTokens::ReadRefreshToken(const QByteArray &accountText, TTokenStore::TReadDone done)
{
    // If this object is gone when the store answers, the first answer goes straight to done,
    // without moving anything.
    QPointer<TOAuthTokens> self(this);
    const QByteArray key = StoreKey(accountText);
    m_store->Read(
        key, [self, key, accountText, done](const std::optional<QByteArray> &refresh, const QString &error) {
            // Only a successful read that finds nothing, for an account whose old file-name form
            // differs, looks under the old key; a failed read passes through unchanged.
            if (!self || !refresh || !refresh->isEmpty() || !AccountKey::OwnsOldName(accountText))
                return done(refresh, error);
            // A sign-in kept by an earlier version under the file-name form moves to the account's key.
            const QByteArray oldKey = "refresh-token:" + AccountKey::OldFileName(accountText);
            self->m_store->Read(oldKey, [self, key, oldKey, refresh, error,
                                         done](const std::optional<QByteArray> &old, const QString &) {
                // With nothing under the old key either, the caller gets the first, empty answer.
                if (!self || !old || old->isEmpty())
                    return done(refresh, error);
                // The old key is removed only after the write under the new key succeeded, so a
                // failed write leaves the token where the next read finds it again. done gets the
                // token at once, without waiting for the write.
                self->m_store->Write(key, *old, [self, oldKey](const QString &written) {
                    if (self && written.isEmpty())
                        self->m_store->Remove(oldKey);
                });
                done(old, QString());
            });
        });
}

TOAuthTokens::TOAuthTokens(const QString &settingsFile, QObject *parent)
    : QObject(parent), m_settingsFile(settingsFile), m_store(std::make_unique<TMemoryTokenStore>())
{
}

TOAuthTokens::~TOAuthTokens() = default;

// Created on first use as a child of this object.
QNetworkAccessManager *TOAuthTokens::Network()
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    return m_network;
}

std::optional<TOAuthProvider> TOAuthTokens::Provider(const QByteArray &accountText) const
{
    std::optional<TOAuthProvider> provider = OAuthProviders::ForAccount(m_settingsFile, accountText);
    // A provider that is not Usable counts as none, so every caller treats the account as one that
    // keeps its password.
    if (!provider || !provider->Usable())
        return std::nullopt;
    return provider;
}

// Three answers: nullopt for an account without OAuth2, an empty array when no token is cached or
// it expires within ExpiryMarginSecs of now, otherwise the token.
std::optional<QByteArray> TOAuthTokens::AccessToken(const QByteArray &accountText) const
{
    if (!Provider(accountText))
        return std::nullopt;
    const auto found = m_tokens.constFind(AccountKey::Of(accountText));
    if (found == m_tokens.cend() ||
        found->Expiry <= QDateTime::currentDateTimeUtc().addSecs(ExpiryMarginSecs))
        return QByteArray();
    return found->Value;
}

void TOAuthTokens::SetAccessToken(const QByteArray &accountText, const QByteArray &token,
                                  const QDateTime &expiry)
{
    m_tokens.insert(AccountKey::Of(accountText), {token, expiry});
}

void TOAuthTokens::SignedIn(const QByteArray &accountText, const TOAuthTokenResult &result)
{
    const QByteArray key = AccountKey::Of(accountText);
    m_tokens.insert(key, {result.AccessToken, result.Expiry});
    // An answer without a refresh token keeps the one already stored.
    if (!result.RefreshToken.isEmpty())
        KeepRefreshToken(key, result.RefreshToken);
}

void TOAuthTokens::KeepRefreshToken(const QByteArray &key, const QByteArray &refreshToken)
{
    QPointer<TOAuthTokens> self(this);
    // key is already an AccountKey, which StoreKey maps to the same store key as the account text.
    // Only a failed write is reported, through StoreFailed.
    m_store->Write(StoreKey(key), refreshToken, [self](const QString &error) {
        if (self && !error.isEmpty())
            Q_EMIT self->StoreFailed(error);
    });
}

void TOAuthTokens::Renew(const QByteArray &accountText, QObject *receiver, TRenewDone done)
{
    const QByteArray key = AccountKey::Of(accountText);
    // The token in hand is no good (refused, or about to expire).
    m_tokens.remove(key);
    const std::optional<TOAuthProvider> provider = Provider(accountText);
    // This failure calls done at once, before returning, rather than later from the event loop.
    if (!provider)
        return done(false, QStringLiteral("the account has no OAuth2 client id in settings.ini"));
    // Callers renewing the same account while a renewal runs join its queue: two connections give
    // one refresh, and both are answered.
    const bool underWay = m_renewing.contains(key);
    m_renewing[key].append({receiver, std::move(done)});
    if (underWay)
        return;
    QPointer<TOAuthTokens> self(this);
    const QByteArray account = accountText;
    ReadRefreshToken(account, [self, key, account, provider](const std::optional<QByteArray> &refresh,
                                                             const QString &error) {
        if (!self)
            return;
        if (!refresh)
            return self->Renewed(key, false,
                                 QStringLiteral("the refresh token cannot be read: %1").arg(error));
        if (refresh->isEmpty()) {
            // Never signed in, or the sign-in was given up: the user signs in in the browser now.
            QString why = QStringLiteral("the account is not signed in; sign in to it in Tarnwick");
            // When the sign-in starts, the queue stays open until it ends. Otherwise StartSignIn's
            // error replaces why, which then goes both to SignInNeeded and to the queue.
            if (self->m_openUrl && self->StartSignIn(account, &why))
                return;
            Q_EMIT self->SignInNeeded(account, why);
            return self->Renewed(key, false, why);
        }
        OAuthTokenRequest::Refresh(
            self->Network(), *provider, *refresh, self,
            [self, key, account](const TOAuthTokenResult &result) {
                if (result.Ok) {
                    self->m_tokens.insert(key, {result.AccessToken, result.Expiry});
                    // A provider that rotates its refresh tokens takes the old one no more.
                    if (!result.RefreshToken.isEmpty())
                        self->KeepRefreshToken(key, result.RefreshToken);
                    return self->Renewed(key, true, QString());
                }
                if (result.InvalidGrant) {
                    // Removing the dead refresh token sends the next Renew down the sign-in path.
                    self->m_store->Remove(StoreKey(key));
                    const QString why = QStringLiteral(
                        "the provider no longer accepts the account's sign-in; sign in to it again "
                        "in Tarnwick");
                    Q_EMIT self->SignInNeeded(account, why);
                    return self->Renewed(key, false, why);
                }
                self->Renewed(key, false,
                              QStringLiteral("the token could not be renewed: %1").arg(result.Error));
            });
    });
}

bool TOAuthTokens::StartSignIn(const QByteArray &accountText, QString *error)
{
    const std::optional<TOAuthProvider> provider = Provider(accountText);
    if (!provider) {
        *error = QStringLiteral("no OAuth2 client id is set for the account in settings.ini (section [%1])")
                     .arg(OAuthProviders::SectionOf(accountText));
        return false;
    }
    if (!m_openUrl) {
        *error = QStringLiteral("no web browser can be opened");
        return false;
    }
    const QByteArray key = AccountKey::Of(accountText);
    // One sign-in per account: a second start opens a fresh page instead.
    delete m_signIns.value(key).data();
    auto *signIn = new TOAuthSignIn(*provider, Network(), m_openUrl, this);
    const QByteArray account = accountText;
    connect(signIn, &TOAuthSignIn::Finished, this,
            [this, signIn, key, account](const TOAuthTokenResult &result) {
                // deleteLater, since this runs inside the sign-in's own signal.
                signIn->deleteLater();
                SignedIn(account, result);
                Renewed(key, true, QString());
                Q_EMIT SignInFinished(account, true, QString());
            });
    connect(signIn, &TOAuthSignIn::Failed, this, [this, signIn, key, account](const QString &why) {
        signIn->deleteLater();
        Renewed(key, false, why);
        Q_EMIT SignInFinished(account, false, why);
    });
    // Start has already set error; the sign-in is deleted at once and never entered in m_signIns.
    if (!signIn->Start(error)) {
        delete signIn;
        return false;
    }
    m_signIns.insert(key, signIn);
    return true;
}

void TOAuthTokens::Renewed(const QByteArray &key, bool ok, const QString &why)
{
    // take empties the queue before any callback runs, so a callback that calls Renew starts a new
    // round. Waiters whose Receiver tests false are skipped.
    const QList<TWaiter> waiters = m_renewing.take(key);
    for (const TWaiter &waiter : waiters) {
        if (waiter.Receiver)
            waiter.Done(ok, why);
    }
}
