/*
 * Passes the ClientConfigs calls on to the table of formats: Detect() joins every format's
 * accounts in table order, while FilesOf() and Rewrite() find the one format of the account's kind
 * by a linear search. It also builds the gateway user name and the upstream security value an
 * account needs.
 */
#include "accounts/ClientConfigs.h"

#include "accounts/ClientConfigFile.h"

namespace ClientConfigs {
namespace {

// In the order Detect() lists their accounts.
const TClientFormat *const Formats[] = {&ThunderbirdConfig, &ClawsMailConfig, &FetchmailConfig, &MpopConfig,
                                        &GetmailConfig,     &EvolutionConfig, &KMailConfig};

// Returns the first format of the kind, or nullptr when the table has none.
const TClientFormat *FormatOf(TClientKind kind)
{
    for (const TClientFormat *format : Formats)
        if (format->Kind == kind)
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
    for (const TClientFormat *format : Formats)
        accounts += format->Detect(home, xdgConfigHome);
    return accounts;
}

QStringList FilesOf(const TClientAccount &account)
{
    const TClientFormat *format = FormatOf(account.Kind);
    // Without a format, the account's own file is the only one.
    return format ? format->FilesOf(account) : QStringList{account.File};
}

QByteArray TarnwickUser(const TClientAccount &account)
{
    // User "ann", server "pop.example.org" and port 995 give "ann#pop.example.org:995".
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
    const TClientFormat *format = FormatOf(account.Kind);
    // An unknown kind gives false and leaves error untouched; a null error is replaced by a local
    // string, so Patch and the write can always set one.
    return format && format->Rewrite(account, gateway, error ? error : &ignored);
}

} // namespace ClientConfigs
