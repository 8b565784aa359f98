// mpop: "account" blocks in ~/.mpoprc or the XDG folder, which may build on defaults and each other.

#include "accounts/ClientConfigFile.h"

#include <QDir>
#include <QSet>

#include <algorithm>

namespace ClientConfigs {
namespace {

// Splits a line body into at most two words: the command up to the first space or tab, and the
// rest as one argument. The argument is unquoted only when it both starts and ends with a double
// quote. Blank lines and comments give no words, and a bare command gives one, e.g. "tls" alone
// yields {"tls"}.
QList<QByteArray> Words(const QByteArray &body)
{
    // mpop's own rule: a command, then its argument, which may be quoted.
    const QByteArray trimmed = body.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('#'))
        return {};
    qsizetype cut = -1;
    for (qsizetype i = 0; i < trimmed.size(); ++i)
        if (trimmed[i] == ' ' || trimmed[i] == '\t') {
            cut = i;
            break;
        }
    if (cut < 0)
        return {trimmed};
    QByteArray argument = trimmed.mid(cut + 1).trimmed();
    if (argument.size() >= 2 && argument.startsWith('"') && argument.endsWith('"'))
        argument = Unquote(argument);
    return {trimmed.left(cut), argument};
}

// One account block. First is the index of its "account" line, and End is the index of the next
// "defaults" or "account" line, or the line count for the last block. Values are its effective
// commands once defaults and parents are merged in.
struct TMpopAccount
{
    QByteArray Name;
    int First = 0;
    int End = 0;
    QHash<QByteArray, QByteArray> Values;
    QList<QByteArray> Parents;
    // The commands of the account's own block.
    QSet<QByteArray> Own;
};

// Walks the lines once, tracking whether it is inside a defaults block or an account block. Each
// account starts from the defaults read so far, then copies each parent's values in the order
// listed, with later parents overriding earlier ones, and last its own commands. Parents are
// looked up only among the accounts already closed above it.
QList<TMpopAccount> MpopAccounts(const QList<QByteArray> &lines)
{
    QList<TMpopAccount> accounts;
    QHash<QByteArray, QByteArray> defaults;
    QHash<QByteArray, QHash<QByteArray, QByteArray>> byName;
    enum
    {
        None,
        InDefaults,
        InAccount
    } where = None;
    for (int i = 0; i < lines.size(); ++i) {
        const QList<QByteArray> words = Words(Body(lines[i]));
        if (words.isEmpty())
            continue;
        if (words[0] == "defaults" || words[0] == "account") {
            // Closing an account records its End and makes its merged values available, under its
            // name, to accounts further down that list it as a parent.
            if (where == InAccount) {
                accounts.last().End = i;
                byName.insert(accounts.last().Name, accounts.last().Values);
            }
        }
        if (words[0] == "defaults") {
            where = InDefaults;
        } else if (words[0] == "account") {
            where = InAccount;
            TMpopAccount account;
            const QByteArray argument = words.value(1);
            const qsizetype colon = argument.indexOf(':');
            // For "account b : a, c" the name is "b" and the parents are "a" and "c"; a parent not
            // yet seen contributes nothing.
            account.Name = (colon < 0 ? argument : argument.left(colon)).trimmed();
            account.Values = defaults;
            if (colon >= 0)
                for (const QByteArray &parent : argument.mid(colon + 1).split(',')) {
                    account.Parents.append(parent.trimmed());
                    for (auto [key, value] : byName.value(parent.trimmed()).asKeyValueRange())
                        account.Values.insert(key, value);
                }
            account.First = i;
            account.End = int(lines.size());
            accounts.append(account);
        } else if (where == InDefaults) {
            defaults.insert(words[0], words.value(1));
        } else if (where == InAccount) {
            accounts.last().Values.insert(words[0], words.value(1));
            accounts.last().Own.insert(words[0]);
        }
    }
    return accounts;
}

// An mpop on/off command given without an argument counts as on.
bool IsOn(const QByteArray &value)
{
    return value.isEmpty() || value == "on";
}

// Sets commands inside one account's block: a command it has is replaced in place, and
// a missing one is added after the block's last command.
void SetMpopCommands(QList<QByteArray> *lines, const TMpopAccount &block, const TKeyValues &set)
{
    QSet<QByteArray> done;
    // last tracks the last command line of the block, starting at the account line itself, so new
    // commands go after it rather than after trailing blank or comment lines.
    int last = block.First;
    for (int i = block.First + 1; i < block.End; ++i) {
        const QList<QByteArray> words = Words(Body((*lines)[i]));
        if (words.isEmpty())
            continue;
        last = i;
        for (const auto &[name, value] : set)
            if (words[0] == name) {
                const QByteArray body = Body((*lines)[i]);
                // Keeps the indentation and line ending of the replaced line.
                const qsizetype indent = body.indexOf(body.trimmed());
                (*lines)[i] = body.left(indent) + name + ' ' + value + EndOf((*lines)[i]);
                done.insert(name);
            }
    }
    const QByteArray end = LineEnd(*lines);
    // The last command line may be the file's final line with no line ending; one is added so the
    // inserted commands start on lines of their own.
    if (!(*lines)[last].endsWith('\n'))
        (*lines)[last].append(end);
    int at = last + 1;
    for (const auto &[name, value] : set)
        if (!done.contains(name))
            lines->insert(at++, name + ' ' + value + end);
}

QStringList Candidates(const QString &home, const QString &xdgConfigHome)
{
    return {QDir(home).filePath(QStringLiteral(".mpoprc")),
            QDir(xdgConfigHome).filePath(QStringLiteral("mpop/config"))};
}

QList<TClientAccount> Accounts(const QString &, const QList<QByteArray> &lines)
{
    QList<TClientAccount> accounts;
    for (const TMpopAccount &found : MpopAccounts(lines)) {
        TClientAccount account;
        account.Key = found.Name;
        account.Account = QString::fromUtf8(found.Name);
        account.Server = found.Values.value("host");
        account.User = found.Values.value("user");
        // TLS is on only when the tls command is present and on. STARTTLS counts as on when
        // tls_starttls is absent, so "tls on" alone means StartTls, and "tls on" with
        // "tls_starttls off" means Implicit.
        const bool tls = found.Values.contains("tls") && IsOn(found.Values.value("tls"));
        const bool startTls =
            !found.Values.contains("tls_starttls") || IsOn(found.Values.value("tls_starttls"));
        account.Security = !tls       ? TClientSecurity::Plain
                           : startTls ? TClientSecurity::StartTls
                                      : TClientSecurity::Implicit;
        account.Port = PortOr(found.Values.value("port"), account.Security);
        // Accounts without a host are not offered.
        if (!account.Server.isEmpty())
            accounts.append(account);
    }
    return accounts;
}

bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
           QString *error)
{
    const QList<TMpopAccount> accounts = MpopAccounts(*lines);
    const auto target = std::find_if(accounts.cbegin(), accounts.cend(),
                                     [&account](const TMpopAccount &a) { return a.Name == account.Key; });
    if (target == accounts.cend())
        return NoLongerHolds(account, error);
    // An account declared as "account b : a" copies a's commands, so the accounts built on this
    // one keep the values they had, written into their own blocks.
    QSet<QByteArray> heirs = {target->Name};
    // Each block to rewrite, paired with the commands to set in it; they are collected in file
    // order because accounts is in file order.
    QList<QPair<const TMpopAccount *, TKeyValues>> edits;
    for (const TMpopAccount &other : accounts) {
        if (&other == &*target) {
            edits.append(
                {&other,
                 {{"host", gateway.Host},
                  {"port", QByteArray::number(gateway.Port)},
                  {"user", Quote(TarnwickUser(account))},
                  {"tls", "off"},
                  // Without TLS, mpop sends a password only with an explicit method; Tarnwick takes USER.
                  {"auth", "user"}}});
            continue;
        }
        // Only accounts below the target can inherit from it. An account whose parent is the
        // target or an earlier heir joins the heirs, so grandchildren are caught as well.
        if (other.First < target->First ||
            !std::any_of(other.Parents.cbegin(), other.Parents.cend(),
                         [&heirs](const QByteArray &p) { return heirs.contains(p); }))
            continue;
        heirs.insert(other.Name);
        TKeyValues pins;
        // Each of the five commands the target will receive is pinned into the heir's block when
        // the heir has it only by inheritance, quoted.
        for (const char *name : {"host", "port", "user", "tls", "auth"})
            if (!other.Own.contains(name) && other.Values.contains(name))
                pins.append({name, Quote(other.Values.value(name))});
        // When no port is set anywhere, the heir pins the port its security implies: TlsPop3Port
        // for implicit TLS (tls on, tls_starttls off), else PlainPop3Port, read the same way as in
        // Accounts.
        if (!other.Own.contains("port") && !other.Values.contains("port")) {
            const bool implicit =
                IsOn(other.Values.value("tls", "off")) && !IsOn(other.Values.value("tls_starttls"));
            pins.append({"port", QByteArray::number(implicit ? TlsPop3Port : PlainPop3Port)});
        }
        // An heir that sets all five commands itself needs no edit.
        if (!pins.isEmpty())
            edits.append({&other, pins});
    }
    // From the bottom up, so the line numbers of the blocks above stay true.
    for (auto it = edits.crbegin(); it != edits.crend(); ++it)
        SetMpopCommands(lines, *it->first, it->second);
    return true;
}

} // namespace

// Ties the mpop kind to its candidate paths, its account reader and its patcher.
const TClientFormat MpopConfig = {TClientKind::Mpop, Candidates, Accounts, Patch};

} // namespace ClientConfigs
