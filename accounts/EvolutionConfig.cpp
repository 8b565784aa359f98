// Evolution: one GKeyFile ".source" file per account in its sources folder.

#include "accounts/ClientConfigFile.h"

#include "accounts/IniSections.h"

#include <QDir>
#include <QFileInfo>

namespace ClientConfigs {
namespace {

// Evolution's POP3 provider is "pop"; identities, transports and IMAP accounts are other sources.
bool IsPop3(const QHash<QByteArray, QHash<QByteArray, QByteArray>> &groups)
{
    return groups.value("Mail Account").value("backendname") == "pop";
}

QStringList Candidates(const QString &home, const QString &xdgConfigHome)
{
    return FilesMatching(
        {QDir(xdgConfigHome).filePath(QStringLiteral("evolution/sources")),
         QDir(home).filePath(QStringLiteral(".var/app/org.gnome.Evolution/config/evolution/sources"))},
        QStringLiteral("*.source"));
}

QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines)
{
    const auto groups = IniGroups(lines);
    if (!IsPop3(groups))
        return {};
    const QString name = QFileInfo(path).fileName();
    const QHash<QByteArray, QByteArray> auth = groups.value("Authentication");
    TClientAccount account;
    account.Key = name.toUtf8();
    account.Account = QString::fromUtf8(groups.value("Data Source").value("displayname"));
    account.Server = auth.value("host");
    account.User = auth.value("user");
    const QByteArray method = groups.value("Security").value("method");
    account.Security = method == "ssl-on-alternate-port"       ? TClientSecurity::Implicit
                       : method == "starttls-on-standard-port" ? TClientSecurity::StartTls
                                                               : TClientSecurity::Plain;
    // Port 0 is the provider's standard port for the security method.
    account.Port = PortOr(auth.value("port"), account.Security);
    if (account.Account.isEmpty())
        account.Account = QFileInfo(name).completeBaseName();
    // Evolution's OAuth2 mechanisms: its Google and Outlook services, or XOAUTH2 itself.
    const QByteArray authMethod = auth.value("method").toLower();
    account.OAuth2 = authMethod.contains("oauth") || authMethod == "google" || authMethod == "outlook";
    if (account.Server.isEmpty())
        return {};
    return {account};
}

bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
           QString *error)
{
    const auto groups = IniGroups(*lines);
    if (!IsPop3(groups) || !groups.contains("Authentication"))
        return NoLongerHolds(account, error);
    // "none" is Evolution's word for no value: the provider then logs in with USER and PASS, all
    // that Tarnwick takes. A missing [Security] group means no TLS already.
    SetIniValues(lines, {{"Authentication",
                          {{"Host", IniEscape(gateway.Host)},
                           {"Port", QByteArray::number(gateway.Port)},
                           {"User", IniEscape(TarnwickUser(account))},
                           {"Method", "none"}}},
                         {"Security", {{"Method", "none"}}}});
    return true;
}

} // namespace

const TClientFormat EvolutionConfig = {TClientKind::Evolution, Candidates, Accounts, Patch};

} // namespace ClientConfigs
