// Claws Mail: the POP3 accounts of ~/.claws-mail/accountrc, one "[Account: N]" section each.

#include "accounts/ClientConfigFile.h"

#include "accounts/IniSections.h"

#include <QDir>

namespace ClientConfigs {
namespace {

const QByteArray AccountPrefix = "Account:";

// "[Account: 3]" gives "3", the text after the prefix, trimmed; any other section gives nullopt,
// so Accounts and Patch both skip it.
std::optional<QByteArray> AccountNumber(const TSection &section)
{
    if (!section.Name.startsWith(AccountPrefix))
        return std::nullopt;
    return section.Name.mid(AccountPrefix.size()).trimmed();
}

QStringList Candidates(const QString &home, const QString &)
{
    return {QDir(home).filePath(QStringLiteral(".claws-mail/accountrc"))};
}

QList<TClientAccount> Accounts(const QString &, const QList<QByteArray> &lines)
{
    QList<TClientAccount> accounts;
    for (const TSection &section : Sections(lines)) {
        const std::optional<QByteArray> number = AccountNumber(section);
        if (!number)
            continue;
        const QHash<QByteArray, QByteArray> values = Values(lines, section);
        // Only sections whose protocol value is exactly "0" are taken; a section without the key
        // gives an empty value and is skipped too.
        if (values.value("protocol") != "0")
            continue;
        TClientAccount account;
        account.Key = *number;
        account.Account = QString::fromUtf8(values.value("account_name"));
        account.Server = values.value("receive_server");
        account.User = values.value("user_id");
        const QByteArray ssl = values.value("ssl_pop");
        // ssl_pop "1" gives Implicit and "2" StartTls; any other value, a missing key included,
        // gives Plain. PortOr then falls back to 995 only for Implicit.
        account.Security = ssl == "1"   ? TClientSecurity::Implicit
                           : ssl == "2" ? TClientSecurity::StartTls
                                        : TClientSecurity::Plain;
        // pop_port counts only when set_popport is on.
        account.Port = PortOr(values.value("set_popport") == "1" ? values.value("pop_port") : QByteArray(),
                              account.Security);
        accounts.append(account);
    }
    return accounts;
}

bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
           QString *error)
{
    for (const TSection &section : Sections(*lines)) {
        // A section without an account number gives nullopt, which never equals the Key.
        if (AccountNumber(section) != account.Key)
            continue;
        // Sets the gateway's host and port, the "user#server:port" name, and turns client-side SSL
        // off.
        SetValues(lines, section,
                  {{"receive_server", gateway.Host},
                   {"set_popport", "1"},
                   {"pop_port", QByteArray::number(gateway.Port)},
                   {"user_id", TarnwickUser(account)},
                   {"ssl_pop", "0"},
                   // Tarnwick takes the password with USER and PASS only.
                   {"use_apop_auth", "0"}},
                  {}, "=");
        return true;
    }
    // Reached when no section carries the Key any more; reports the file and account name.
    return NoLongerHolds(account, error);
}

} // namespace

const TClientFormat ClawsMailConfig = {TClientKind::ClawsMail, Candidates, Accounts, Patch};

} // namespace ClientConfigs
