/*
 * Splits an account text into its user and server host and works out the account's OAuth2
 * provider. ForAccount is the combining step: BuiltIn(HostOf(...)) gives the base, SectionOf names
 * the settings.ini group, and only the keys present there replace fields. A host not in the table
 * can still sign in when its section supplies every field.
 */
#include "oauth/OAuthProvider.h"

#include "base/AccountKey.h"
#include "base/Bytes.h"

#include <QSettings>

namespace {
// Rows carry endpoints and scope only; a client id or secret comes solely from settings.
struct TBuiltIn
{
    const char *Host;
    const char *AuthorizeUrl;
    const char *TokenUrl;
    const char *Scope;
};

// Microsoft's "common" endpoints serve personal and work accounts alike; offline_access brings the
// refresh token.
constexpr TBuiltIn BuiltIns[] = {
    {"outlook.office365.com", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://outlook.office.com/POP.AccessAsUser.All offline_access"},
    {"pop.gmail.com", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
     "https://mail.google.com/"},
};

// The account text without its line end.
QByteArray Bare(const QByteArray &accountText)
{
    return Bytes::Trim(accountText);
}
} // namespace

namespace OAuthProviders {

QString HostOf(const QByteArray &accountText)
{
    const QByteArray text = Bare(accountText);
    // Split as the gateway splits the user command: the server lies between the first "#" and the next.
    QByteArray server = Bytes::Token(text, '#', 1);
    const qsizetype colon = server.indexOf(':');
    if (colon >= 0)
        server.truncate(colon);
    return QString::fromLatin1(server).trimmed().toLower();
}

QByteArray UserOf(const QByteArray &accountText)
{
    const QByteArray text = Bare(accountText);
    return Bytes::Token(text, '#', 0);
}

std::optional<TOAuthProvider> BuiltIn(const QString &host)
{
    for (const TBuiltIn &entry : BuiltIns) {
        // Exact, case-sensitive match, which is why HostOf lower-cases its result.
        if (host == QLatin1String(entry.Host)) {
            TOAuthProvider provider;
            provider.AuthorizeUrl = QLatin1String(entry.AuthorizeUrl);
            provider.TokenUrl = QLatin1String(entry.TokenUrl);
            provider.Scope = QLatin1String(entry.Scope);
            return provider;
        }
    }
    return std::nullopt;
}

QString SectionOf(const QByteArray &accountText)
{
    return QStringLiteral("OAuth2.") + QString::fromUtf8(AccountKey::OldFileName(accountText));
}

std::optional<TOAuthProvider> ForAccount(const QString &settingsFile, const QByteArray &accountText)
{
    std::optional<TOAuthProvider> provider = BuiltIn(HostOf(accountText));
    QSettings ini(settingsFile, QSettings::IniFormat);
    ini.beginGroup(SectionOf(accountText));
    // A section with no keys leaves the built-in result as it is, nullopt included.
    if (ini.childKeys().isEmpty())
        return provider;
    // For a host without a built-in entry the section fills an empty provider.
    if (!provider)
        provider = TOAuthProvider();
    const auto field = [&ini](const char *key, QString &value) {
        // An absent key keeps the built-in value, while a key present but empty overwrites it with
        // an empty string; values are trimmed.
        if (ini.contains(QLatin1String(key)))
            value = ini.value(QLatin1String(key)).toString().trimmed();
    };
    field("AuthorizeUrl", provider->AuthorizeUrl);
    field("TokenUrl", provider->TokenUrl);
    field("ClientId", provider->ClientId);
    field("ClientSecret", provider->ClientSecret);
    field("Scope", provider->Scope);
    return provider;
}

} // namespace OAuthProviders
