#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Where and how an account signs in with OAuth2: the provider's endpoints and the client Tarnwick
// is registered as. Tarnwick ships no client id: each user registers one and names it in
// settings.ini.
struct TOAuthProvider
{
    QString AuthorizeUrl;
    QString TokenUrl;
    QString ClientId;
    // Only where the provider issues one to a desktop app (Google does; Microsoft does not).
    QString ClientSecret;
    QString Scope;

    // Sign-in needs both endpoints and a client id.
    bool Usable() const { return !AuthorizeUrl.isEmpty() && !TokenUrl.isEmpty() && !ClientId.isEmpty(); }
};

namespace OAuthProviders {
// The server's host of an account text ("account#host[:port]", CR LF allowed), lower case.
QString HostOf(const QByteArray &accountText);
// The account name of an account text: what comes before the first "#".
QByteArray UserOf(const QByteArray &accountText);
// The provider built in for a server's host, without a client id; nullopt for any other host.
std::optional<TOAuthProvider> BuiltIn(const QString &host);
// settings.ini's section of an account: "OAuth2." and the account's file-name form.
QString SectionOf(const QByteArray &accountText);
// The provider of an account: the one built in for its server's host with every field its section
// in the settings file gives over it. nullopt when neither exists. An account signs in with OAuth2
// only when the result is Usable(); until the user names a client id it keeps its password.
std::optional<TOAuthProvider> ForAccount(const QString &settingsFile, const QByteArray &accountText);
} // namespace OAuthProviders
