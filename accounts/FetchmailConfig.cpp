// fetchmail: the "poll" entries of ~/.fetchmailrc, a free-form file of words that may span lines.

#include "accounts/ClientConfigFile.h"

#include <QDir>
#include <QMap>

namespace ClientConfigs {
namespace {

// One word of the file, with the byte span it covers in the joined text, quotes included. Patch
// replaces exactly that span, so a quoted value loses its quotes along with its text.
struct TToken
{
    QByteArray Text; // unquoted
    qsizetype Start = 0;
    qsizetype End = 0;
};

// Skips '#' comments up to the line end and treats blanks, ',', ';' and ':' as separators that
// never reach a token. A quoted word runs to the matching quote, and a backslash takes the next
// byte as it stands. For example, in `user "a\"b"` the second token has Text `a"b`, Start 5 and
// End 11.
QList<TToken> FetchmailTokens(const QByteArray &bytes)
{
    QList<TToken> tokens;
    qsizetype i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '#') {
            while (i < bytes.size() && bytes[i] != '\n')
                ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == ':') {
            ++i;
        } else if (c == '"' || c == '\'') {
            TToken token;
            token.Start = i++;
            while (i < bytes.size() && bytes[i] != c) {
                if (bytes[i] == '\\' && i + 1 < bytes.size())
                    ++i;
                token.Text.append(bytes[i++]);
            }
            // An unclosed quote makes the token run to the end of the text, and End is capped at
            // the size so that the loop stops there.
            token.End = qMin(i + 1, bytes.size());
            i = token.End;
            tokens.append(token);
        } else {
            TToken token;
            token.Start = i;
            // An unquoted word also stops at '#' or at a quote, so `abc"d"` gives the two tokens
            // `abc` and `d`.
            while (i < bytes.size() && !QByteArray(" \t\r\n,;:#\"'").contains(bytes[i]))
                token.Text.append(bytes[i++]);
            token.End = i;
            tokens.append(token);
        }
    }
    return tokens;
}

// Each field holds an index into the token list, and -1 means the entry does not have that part.
struct TPoll
{
    int Host = -1;     // token index of the server name
    int Via = -1;      // token index of the "via" value
    int Port = -1;     // token index of the port value
    int Protocol = -1; // token index of the protocol value
    QList<int> Users;  // token indexes of remote user names
    QList<int> Ssl;    // token indexes of TLS options, each with its value when it has one
    int Last = -1;     // token index of the entry's last token
    // Set by a bare "ssl" option only. Security and the default port depend on it.
    bool SslOn = false;
    // An "sslproto" option with an empty value asks for no TLS at all. Accounts tells that case
    // apart from a missing option by SslProtoSet.
    bool SslProtoSet = false;
    QByteArray SslProto;
};

// Reads the tokens as keywords. "poll" or "skip" opens an entry whose next token is the host, and
// "defaults" opens a block that is read but kept nowhere. An entry ends just before the next of
// these three words or at the last token. Keywords that take values step over them, so a password
// spelled "ssl" is not taken as an option.
QList<TPoll> FetchmailPolls(const QList<TToken> &tokens)
{
    static const QList<QByteArray> sslWithValue = {
        "sslproto", "sslcert", "sslkey", "sslcertfile", "sslcertpath", "sslfingerprint", "sslcommonname"};
    QList<TPoll> polls;
    bool inPoll = false;
    for (int i = 0; i < tokens.size(); ++i) {
        const QByteArray word = tokens[i].Text.toLower();
        // The word that opens the next block closes the current entry at the token before it.
        if ((word == "poll" || word == "skip" || word == "defaults") && inPoll)
            polls.last().Last = i - 1;
        if (word == "poll" || word == "skip") {
            inPoll = true;
            polls.append(TPoll());
            // The host token is consumed here so that it is never read as a keyword. A "poll" at
            // the very end leaves Host at -1.
            if (i + 1 < tokens.size())
                polls.last().Host = ++i;
            continue;
        }
        if (word == "defaults") {
            inPoll = false;
            continue;
        }
        // Options outside an entry, such as those under "defaults", are ignored.
        if (!inPoll)
            continue;
        TPoll &poll = polls.last();
        if ((word == "port" || word == "service") && i + 1 < tokens.size()) {
            poll.Port = ++i;
        } else if ((word == "protocol" || word == "proto") && i + 1 < tokens.size()) {
            poll.Protocol = ++i;
        } else if (word == "via" && i + 1 < tokens.size()) {
            poll.Via = ++i;
        } else if ((word == "user" || word == "username") && i + 1 < tokens.size()) {
            poll.Users.append(++i);
        } else if (word == "is" || word == "to" || word == "password" || word == "pass" || word == "folder" ||
                   word == "mda" || word == "smtphost" || word == "preconnect" || word == "postconnect" ||
                   word == "plugin" || word == "plugout" || word == "interface" || word == "monitor" ||
                   word == "auth" || word == "authenticate" || word == "timeout" || word == "envelope" ||
                   word == "qvirtual" || word == "aka" || word == "principal" || word == "esmtpname" ||
                   word == "esmtppassword" || word == "smtpname" || word == "smtpaddress" ||
                   word == "bsmtp" || word == "lmtp" || word == "limit" || word == "warnings" ||
                   word == "batchlimit" || word == "fetchlimit" || word == "fetchsizelimit" ||
                   word == "fastuidl" || word == "expunge" || word == "properties" ||
                   word == "localdomains" || word == "antispam" || word == "tracepolls" || word == "idle") {
            // A value follows; its text never counts as a keyword.
            if (word == "is" || word == "to" || word == "localdomains" || word == "aka") {
                // These take names up to the next keyword; the user names they hold are local.
                while (i + 1 < tokens.size() && tokens[i + 1].Text != "here" &&
                       tokens[i + 1].Text != "there" && tokens[i + 1].Text.toLower() != "user" &&
                       tokens[i + 1].Text.toLower() != "username" && tokens[i + 1].Text.toLower() != "poll" &&
                       tokens[i + 1].Text.toLower() != "skip" && tokens[i + 1].Text.toLower() != "password" &&
                       tokens[i + 1].Text.toLower() != "pass" && tokens[i + 1].Text.toLower() != "mda" &&
                       tokens[i + 1].Text.toLower() != "keep" && tokens[i + 1].Text.toLower() != "options" &&
                       tokens[i + 1].Text.toLower() != "ssl" && tokens[i + 1].Text.toLower() != "defaults")
                    ++i;
            } else if (i + 1 < tokens.size()) {
                // A single value is skipped. At the end of the tokens the keyword is left alone.
                ++i;
            }
        } else if (word == "ssl") {
            poll.SslOn = true;
            poll.Ssl.append(i);
        } else if (word == "sslcertck" || word == "nosslcertck") {
            poll.Ssl.append(i);
        } else if (sslWithValue.contains(word) && i + 1 < tokens.size()) {
            if (word == "sslproto") {
                poll.SslProtoSet = true;
                poll.SslProto = tokens[i + 1].Text.toLower();
            }
            poll.Ssl.append(i);
            poll.Ssl.append(++i);
        }
    }
    // The last open entry runs to the final token.
    if (inPoll)
        polls.last().Last = int(tokens.size()) - 1;
    return polls;
}

// Only ~/.fetchmailrc is looked at; the XDG folder is not used.
QStringList Candidates(const QString &home, const QString &)
{
    return {QDir(home).filePath(QStringLiteral(".fetchmailrc"))};
}

// The key is the entry's position among all "poll" and "skip" entries, counting those that are not
// POP3. Patch parses the file again and finds the same entry by that position as long as the
// entries before it stay the same.
QList<TClientAccount> Accounts(const QString &, const QList<QByteArray> &lines)
{
    // An entry runs across lines as it likes: the file is read as one run of words.
    const QByteArray bytes = lines.join();
    QList<TClientAccount> accounts;
    const QList<TToken> tokens = FetchmailTokens(bytes);
    const QList<TPoll> polls = FetchmailPolls(tokens);
    for (int n = 0; n < polls.size(); ++n) {
        const TPoll &poll = polls[n];
        // An entry without an explicit protocol is not taken as POP3.
        if (poll.Host < 0 || poll.Protocol < 0)
            continue;
        const QByteArray protocol = tokens[poll.Protocol].Text.toLower();
        if (protocol != "pop3")
            continue;
        TClientAccount account;
        account.Key = QByteArray::number(n);
        account.Account = QString::fromUtf8(tokens[poll.Host].Text);
        // A "via" value names the machine that is actually contacted, so it becomes the server,
        // while the entry's own name becomes the account name.
        account.Server = poll.Via >= 0 ? tokens[poll.Via].Text : tokens[poll.Host].Text;
        // Only the first remote user of an entry is reported.
        account.User = poll.Users.isEmpty() ? QByteArray() : tokens[poll.Users.first()].Text;
        // Without TLS options fetchmail takes STLS whenever the server offers it.
        account.Security = poll.SslOn                                      ? TClientSecurity::Implicit
                           : (poll.SslProtoSet && poll.SslProto.isEmpty()) ? TClientSecurity::Plain
                                                                           : TClientSecurity::StartTls;
        // A port value that is not a number falls back to PlainPop3Port. Without a port, a bare
        // "ssl" chooses TlsPop3Port.
        account.Port = poll.Port >= 0 ? PortNumber(tokens[poll.Port].Text).value_or(PlainPop3Port)
                                      : (poll.SslOn ? TlsPop3Port : PlainPop3Port);
        accounts.append(account);
    }
    return accounts;
}

// Rewrites the entry as parsed from the current text. It fails when the entry number is out of
// range or the entry has no host or no user, because the rewrite needs both.
bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
           QString *error)
{
    QByteArray bytes = lines->join();
    const QList<TToken> tokens = FetchmailTokens(bytes);
    const QList<TPoll> polls = FetchmailPolls(tokens);
    const int n = account.Key.toInt();
    if (n < 0 || n >= polls.size() || polls[n].Host < 0 || polls[n].Users.isEmpty())
        return NoLongerHolds(account, error);
    const TPoll &poll = polls[n];
    // Replacements by token, applied from the end so earlier offsets stay valid.
    QMap<qsizetype, QPair<qsizetype, QByteArray>> edits;
    const QByteArray port = QByteArray::number(gateway.Port);
    QByteArray hostText = gateway.Host;
    if (poll.Port < 0)
        hostText += " port " + port;
    else
        edits.insert(tokens[poll.Port].Start, {tokens[poll.Port].End, port});
    if (poll.Via >= 0) // "via" and its value: the gateway is reached directly
        edits.insert(tokens[poll.Via - 1].Start, {tokens[poll.Via].End, QByteArray()});
    for (int user : poll.Users)
        edits.insert(tokens[user].Start, {tokens[user].End, Quote(tokens[user].Text + '#' + account.Server +
                                                                  ':' + QByteArray::number(account.Port))});
    // Every TLS option and its value are deleted, so none of them reaches the gateway.
    for (int ssl : poll.Ssl)
        edits.insert(tokens[ssl].Start, {tokens[ssl].End, QByteArray()});
    edits.insert(tokens[poll.Host].Start, {tokens[poll.Host].End, hostText});
    // No STLS towards the gateway, which is on loopback. A user option: it goes at the entry's end.
    const TToken &last = tokens[poll.Last];
    // Looks for an edit whose span already covers the entry's last token. That can be the host, a
    // user, a TLS option or the via pair. Adding a second edit at the same start would overwrite
    // it in the map.
    auto covering = edits.end();
    for (auto it = edits.begin(); it != edits.end(); ++it)
        if (it.key() <= last.Start && last.End <= it.value().first)
            covering = it;
    // The option then rides on that edit's replacement. Otherwise the last token is rewritten as
    // itself followed by the option.
    if (covering != edits.end())
        covering.value().second += " sslproto ''";
    else
        edits.insert(last.Start, {last.End, bytes.mid(last.Start, last.End - last.Start) + " sslproto ''"});
    // Edits are applied from the highest offset down, so the offsets of the edits still to come
    // stay valid.
    for (auto it = edits.cend(); it != edits.cbegin();) {
        --it;
        bytes.replace(it.key(), it.value().first - it.key(), it.value().second);
    }
    // The skeleton writes the lines joined: the whole text as one line writes the same bytes.
    *lines = {bytes};
    return true;
}

} // namespace

// Binds the fetchmail client kind to the three functions above.
const TClientFormat FetchmailConfig = {TClientKind::Fetchmail, Candidates, Accounts, Patch};

} // namespace ClientConfigs
