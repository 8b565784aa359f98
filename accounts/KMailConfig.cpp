// KMail: one Akonadi POP3 resource per KConfig file; the account's name is in Akonadi's agent settings.

#include "accounts/ClientConfigFile.h"

#include "accounts/IniSections.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace ClientConfigs {
namespace {

bool KConfigBool(const QByteArray &value)
{
    const QByteArray lower = value.trimmed().toLower();
    return lower == "true" || lower == "on" || lower == "yes" || lower == "1";
}

// The name the user gave the account is Akonadi's, kept apart from the resource's settings.
QString AgentName(const QString &xdgConfigHome, const QByteArray &resource)
{
    QByteArray agent;
    if (!ReadWhole(QDir(xdgConfigHome)
                       .filePath(QStringLiteral("akonadi/agent_config_") + QString::fromUtf8(resource)),
                   &agent, nullptr))
        return QString();
    return QString::fromUtf8(IniGroups(SplitLines(agent)).value("Agent").value("name"));
}

QStringList Candidates(const QString &, const QString &xdgConfigHome)
{
    // A resource is named by its number; the wildcard alone would let other names through.
    static const QRegularExpression resource(QStringLiteral("/akonadi_pop3_resource_\\d+rc$"));
    return FilesMatching({xdgConfigHome}, QStringLiteral("akonadi_pop3_resource_*rc")).filter(resource);
}

QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines)
{
    const QHash<QByteArray, QByteArray> general = IniGroups(lines).value("General");
    TClientAccount account;
    account.Key = QFileInfo(path).fileName().chopped(2).toUtf8();
    account.Server = general.value("host");
    account.User = general.value("login");
    account.Security = KConfigBool(general.value("usessl"))   ? TClientSecurity::Implicit
                       : KConfigBool(general.value("usetls")) ? TClientSecurity::StartTls
                                                              : TClientSecurity::Plain;
    // The resource's own default is 110 whatever the security.
    account.Port = PortNumber(general.value("port")).value_or(PlainPop3Port);
    account.Account = AgentName(QFileInfo(path).path(), account.Key);
    if (account.Account.isEmpty())
        account.Account = QString::fromUtf8(account.Key);
    // Method 8 is XOAUTH2 in the resource's settings.
    account.OAuth2 = general.value("authenticationmethod") == "8";
    if (account.Server.isEmpty())
        return {};
    return {account};
}

bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
           QString *error)
{
    if (!FindSection(*lines, "General"))
        return NoLongerHolds(account, error);
    // Authentication method 7 is clear text, USER and PASS, all that Tarnwick takes.
    SetIniValues(lines, {{"General",
                          {{"host", IniEscape(gateway.Host)},
                           {"port", QByteArray::number(gateway.Port)},
                           {"login", IniEscape(TarnwickUser(account))},
                           {"useSSL", "false"},
                           {"useTLS", "false"},
                           {"authenticationMethod", "7"}}}});
    return true;
}

} // namespace

const TClientFormat KMailConfig = {TClientKind::KMail, Candidates, Accounts, Patch};

} // namespace ClientConfigs
