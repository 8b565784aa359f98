#include "accounts/ClientConfigs.h"

#include "accounts/ClawsMailConfig.h"
#include "accounts/EvolutionConfig.h"
#include "accounts/FetchmailConfig.h"
#include "accounts/GetmailConfig.h"
#include "accounts/KMailConfig.h"
#include "accounts/MpopConfig.h"
#include "accounts/ThunderbirdConfig.h"

namespace ClientConfigs {
namespace {

// In the order Detect() lists their accounts.
const QList<const TClientConfigFile *> &Formats()
{
    static const TThunderbirdConfig thunderbird;
    static const TClawsMailConfig claws;
    static const TFetchmailConfig fetchmail;
    static const TMpopConfig mpop;
    static const TGetmailConfig getmail;
    static const TEvolutionConfig evolution;
    static const TKMailConfig kmail;
    static const QList<const TClientConfigFile *> formats = {&thunderbird, &claws,     &fetchmail, &mpop,
                                                             &getmail,     &evolution, &kmail};
    return formats;
}

const TClientConfigFile *FormatOf(TClientKind kind)
{
    for (const TClientConfigFile *format : Formats())
        if (format->Kind() == kind)
            return format;
    return nullptr;
}

} // namespace

QString KindName(TClientKind kind)
{
    switch (kind) {
    case TClientKind::Thunderbird:
        return QStringLiteral("Thunderbird");
    case TClientKind::ClawsMail:
        return QStringLiteral("Claws Mail");
    case TClientKind::Fetchmail:
        return QStringLiteral("fetchmail");
    case TClientKind::Mpop:
        return QStringLiteral("mpop");
    case TClientKind::Getmail:
        return QStringLiteral("getmail");
    case TClientKind::Evolution:
        return QStringLiteral("Evolution");
    case TClientKind::KMail:
        return QStringLiteral("KMail");
    }
    return QString();
}

QList<TClientAccount> Detect(const QString &home, const QString &xdgConfigHome)
{
    QList<TClientAccount> accounts;
    for (const TClientConfigFile *format : Formats())
        accounts += format->Detect(home, xdgConfigHome);
    return accounts;
}

QStringList ThunderbirdProfileFolders(const QString &home)
{
    return TThunderbirdConfig::ProfileFolders(home);
}

QHash<QByteArray, QByteArray> ThunderbirdPrefs(const QString &profile)
{
    return TThunderbirdConfig::Prefs(profile);
}

QStringList FilesOf(const TClientAccount &account)
{
    const TClientConfigFile *format = FormatOf(account.Kind);
    return format ? format->FilesOf(account) : QStringList{account.File};
}

QByteArray TarnwickUser(const TClientAccount &account)
{
    return account.User + '#' + account.Server + ':' + QByteArray::number(account.Port);
}

std::optional<QByteArray> ServerTlsValue(TClientSecurity security)
{
    switch (security) {
    case TClientSecurity::Plain:
        return std::nullopt;
    case TClientSecurity::StartTls:
        return QByteArray("starttls");
    case TClientSecurity::Implicit:
        return QByteArray("implicit");
    }
    return std::nullopt;
}

bool Rewrite(const TClientAccount &account, const TGatewayPlace &gateway, QString *error)
{
    QString ignored;
    const TClientConfigFile *format = FormatOf(account.Kind);
    return format && format->Rewrite(account, gateway, error ? error : &ignored);
}

} // namespace ClientConfigs
