// Thunderbird: the POP3 servers of each profile's prefs.js, with user.js over it.

#include "accounts/ClientConfigFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace ClientConfigs {
namespace {

// Every server pref is named mail.server.<key>.<field>; Wanted builds such names and Accounts
// takes them apart.
const QByteArray ServerPrefix = "mail.server.";

// One user_pref line: the name is decoded, and the value loses its quotes only when IsString.
struct TPref
{
    QByteArray Name;
    QByteArray Value; // unquoted for strings
    bool IsString = false;
};

const QRegularExpression &PrefPattern()
{
    // Matches user_pref("name", value); with blanks allowed around the parts. The value is either
    // a quoted string with backslash escapes or a run with no blank and no ')'. Anything after the
    // semicolon is ignored.
    static const QRegularExpression re(QString::fromLatin1(
        R"re(^\s*user_pref\(\s*"((?:[^"\\]|\\.)*)"\s*,\s*("(?:[^"\\]|\\.)*"|[^)\s]*)\s*\)\s*;)re"));
    return re;
}

std::optional<TPref> ParsePref(const QByteArray &line)
{
    const QRegularExpressionMatch match = PrefPattern().match(QString::fromUtf8(Body(line)));
    if (!match.hasMatch())
        return std::nullopt;
    TPref pref;
    // The captured name is put back between quotes so that Unquote decodes its escapes the same
    // way as a string value.
    pref.Name = Unquote('"' + match.captured(1).toUtf8() + '"');
    const QByteArray value = match.captured(2).toUtf8();
    pref.IsString = value.startsWith('"');
    pref.Value = pref.IsString ? Unquote(value) : value;
    return pref;
}

QByteArray PrefText(const TPref &pref)
{
    // Builds a line that ParsePref reads back as the same pref; numbers and other bare values go
    // without quotes.
    return "user_pref(" + Quote(pref.Name) + ", " + (pref.IsString ? Quote(pref.Value) : pref.Value) + ");";
}

// A later line sets a pref over an earlier one.
QHash<QByteArray, QByteArray> PrefsOf(const QList<QByteArray> &lines)
{
    // Example: a port of 110 in prefs.js and 1110 in user.js leaves 1110, because insert replaces
    // the earlier entry.
    QHash<QByteArray, QByteArray> prefs;
    for (const QByteArray &line : lines)
        if (const std::optional<TPref> pref = ParsePref(line))
            prefs.insert(pref->Name, pref->Value);
    return prefs;
}

QString UserJsBeside(const QString &prefsJs)
{
    return QDir(QFileInfo(prefsJs).path()).filePath(QStringLiteral("user.js"));
}

// The lines of prefs.js, then those of user.js, which Thunderbird reads over it at start. Either
// file may be missing.
QList<QByteArray> ProfileLines(const QString &prefsJs)
{
    QList<QByteArray> lines;
    for (const QString &file : {prefsJs, UserJsBeside(prefsJs)}) {
        QByteArray bytes;
        // A file that cannot be read adds no lines, so a profile without user.js reads as prefs.js
        // alone.
        if (ReadWhole(file, &bytes, nullptr))
            lines += SplitLines(bytes);
    }
    return lines;
}

// Sets the prefs in one file: each line that names one is replaced, and the rest are appended
// when append is true.
void SetPrefs(QList<QByteArray> *lines, const QList<TPref> &wanted, bool append)
{
    // Names of wanted prefs already met in the file, so that only the others are appended.
    QSet<QByteArray> found;
    for (QByteArray &line : *lines) {
        const std::optional<TPref> pref = ParsePref(line);
        if (!pref)
            continue;
        for (const TPref &want : wanted) {
            if (want.Name != pref->Name)
                continue;
            // Every line naming the pref is rewritten, so a pref set twice in one file gets the
            // wanted value on both lines.
            line = PrefText(want) + EndOf(line);
            found.insert(want.Name);
        }
    }
    if (append) {
        const QByteArray end = LineEnd(*lines);
        // A last line without a newline is ended first, so the appended prefs do not run onto it.
        if (!lines->isEmpty() && !lines->last().endsWith('\n'))
            lines->last().append(end);
        for (const TPref &want : wanted)
            if (!found.contains(want.Name))
                lines->append(PrefText(want) + end);
    }
}

QList<TPref> Wanted(const TClientAccount &account, const TGatewayPlace &gateway, bool withReal)
{
    // Example: the account key server2 gives names such as mail.server.server2.hostname.
    const QByteArray prefix = ServerPrefix + account.Key + '.';
    QList<TPref> wanted = {
        {prefix + "hostname", gateway.Host, true},
        {prefix + "port", QByteArray::number(gateway.Port), false},
        {prefix + "userName", TarnwickUser(account), true},
        {prefix + "socketType", "0", false},
        // Tarnwick takes the password with USER and PASS only.
        {prefix + "authMethod", "3", false},
    };
    // realhostname and realuserName are written only when the profile already has one of them;
    // Accounts reads those names in place of hostname and userName.
    if (withReal) {
        wanted.append({prefix + "realhostname", gateway.Host, true});
        wanted.append({prefix + "realuserName", TarnwickUser(account), true});
    }
    return wanted;
}

} // namespace

// The profiles profiles.ini names, in each place Thunderbird may be installed.
QStringList ThunderbirdProfileFolders(const QString &home)
{
    // Profiles come in the order of the three roots and of each profiles.ini. A folder reached
    // twice, through a link or a second root, is listed once.
    QStringList profiles;
    QSet<QString> seen;
    for (const char *rootName : {".thunderbird", ".var/app/org.mozilla.Thunderbird/.thunderbird",
                                 "snap/thunderbird/common/.thunderbird"}) {
        const QDir root(QDir(home).filePath(QLatin1String(rootName)));
        QByteArray ini;
        if (!ReadWhole(root.filePath(QStringLiteral("profiles.ini")), &ini, nullptr))
            continue;
        bool inProfile = false;
        QByteArray path;
        bool relative = true;
        // Ends the section read so far and records its path if it was a [Profile...] section. path
        // and relative are then reset, so a section without them does not inherit the previous
        // one's values.
        const auto flush = [&] {
            if (inProfile && !path.isEmpty()) {
                const QString dir =
                    relative ? root.filePath(QString::fromUtf8(path)) : QString::fromUtf8(path);
                // canonicalFilePath is empty for a folder that does not exist, so profiles whose
                // folder is gone are dropped; the path as written, not its canonical form, is
                // listed.
                const QString canonical = QFileInfo(dir).canonicalFilePath();
                if (!canonical.isEmpty() && !seen.contains(canonical)) {
                    seen.insert(canonical);
                    profiles.append(dir);
                }
            }
            path.clear();
            relative = true;
        };
        for (const QByteArray &line : SplitLines(ini)) {
            const QByteArray body = Body(line).trimmed();
            if (body.startsWith('[')) {
                flush();
                inProfile = body.startsWith("[Profile");
            } else if (body.startsWith("Path=")) {
                // 5 and 11 are the lengths of "Path=" and "IsRelative="; any IsRelative value
                // other than 0 keeps the path relative to the root.
                path = body.mid(5);
            } else if (body.startsWith("IsRelative=")) {
                relative = body.mid(11) != "0";
            }
        }
        flush();
    }
    return profiles;
}

QHash<QByteArray, QByteArray> ThunderbirdPrefs(const QString &profile)
{
    return PrefsOf(ProfileLines(QDir(profile).filePath(QStringLiteral("prefs.js"))));
}

namespace {

// prefs.js and, when there is one, user.js: a value user.js sets wins over prefs.js.
QStringList ProfileFiles(const TClientAccount &account)
{
    QStringList files = {account.File};
    const QString userJs = UserJsBeside(account.File);
    if (QFileInfo::exists(userJs))
        files.append(userJs);
    return files;
}

// Names the prefs.js of every profile folder, whether or not that file exists yet.
QStringList Candidates(const QString &home, const QString &)
{
    QStringList files;
    for (const QString &profile : ThunderbirdProfileFolders(home))
        files.append(QDir(profile).filePath(QStringLiteral("prefs.js")));
    return files;
}

bool ReadLines(const QString &path, QList<QByteArray> *lines)
{
    *lines = ProfileLines(path);
    // Never fails: missing files just give fewer lines.
    return true;
}

QList<TClientAccount> Accounts(const QString &, const QList<QByteArray> &lines)
{
    const QHash<QByteArray, QByteArray> prefs = PrefsOf(lines);
    QList<QByteArray> servers;
    // A POP3 server is a mail.server.<key>.type pref with the value pop3. Cutting the prefix and
    // the five bytes of ".type" turns mail.server.server3.type into server3.
    for (auto it = prefs.cbegin(); it != prefs.cend(); ++it) {
        if (!it.key().startsWith(ServerPrefix) || !it.key().endsWith(".type") || it.value() != "pop3")
            continue;
        servers.append(it.key().mid(ServerPrefix.size(), it.key().size() - ServerPrefix.size() - 5));
    }
    // Sorted so that accounts come out in the same order, whatever the hash order is.
    std::sort(servers.begin(), servers.end());
    QList<TClientAccount> accounts;
    for (const QByteArray &server : servers) {
        const auto value = [&](const char *name) { return prefs.value(ServerPrefix + server + '.' + name); };
        TClientAccount account;
        account.Key = server;
        // A nonempty real name wins over the plain one.
        account.Server = value("realhostname").isEmpty() ? value("hostname") : value("realhostname");
        account.User = value("realuserName").isEmpty() ? value("userName") : value("realuserName");
        account.Account = QString::fromUtf8(value("name"));
        const QByteArray socketType = value("socketType");
        // 1 is the old "STARTTLS when offered"; taken as STARTTLS, it is never weakened.
        account.Security = socketType == "3"                        ? TClientSecurity::Implicit
                           : socketType == "2" || socketType == "1" ? TClientSecurity::StartTls
                                                                    : TClientSecurity::Plain;
        // Security is settled first because PortOr takes it along with the port text.
        account.Port = PortOr(value("port"), account.Security);
        account.OAuth2 = value("authMethod") == "10";
        // A server with no host name is not listed.
        if (!account.Server.isEmpty())
            accounts.append(account);
    }
    return accounts;
}

bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
           QString *error)
{
    // The prefs are read again from disk, prefs.js with user.js rather than lines, to check that
    // the server is still POP3 before anything changes.
    const QHash<QByteArray, QByteArray> prefs = ThunderbirdPrefs(QFileInfo(account.File).path());
    const QByteArray prefix = ServerPrefix + account.Key + '.';
    if (prefs.value(prefix + "type") != "pop3")
        return NoLongerHolds(account, error);
    // The real names, when the user renamed the server, are what Thunderbird connects to.
    const bool withReal = prefs.contains(prefix + "realhostname") || prefs.contains(prefix + "realuserName");
    const QList<TPref> wanted = Wanted(account, gateway, withReal);

    // user.js keeps only the lines it has: what it sets would otherwise win over prefs.js.
    const QString userJs = UserJsBeside(account.File);
    // user.js is changed first and written at once; if that fails, false is returned and lines are
    // left untouched.
    if (QFileInfo::exists(userJs)) {
        QByteArray bytes;
        if (!ReadWhole(userJs, &bytes, error))
            return false;
        QList<QByteArray> userLines = SplitLines(bytes);
        SetPrefs(&userLines, wanted, false);
        // The file is written back only when the joined lines differ from the bytes that were
        // read.
        if (userLines.join() != bytes && !WriteKeepingMode(userJs, userLines.join(), error))
            return false;
    }
    // prefs.js gets every wanted pref, with the ones it lacked appended; these lines belong to the
    // caller.
    SetPrefs(lines, wanted, true);
    return true;
}

} // namespace

// The initializer is positional, so the functions must follow the order of TClientFormat's fields.
const TClientFormat ThunderbirdConfig = {
    TClientKind::Thunderbird, Candidates, Accounts, Patch, ReadLines, ProfileFiles};

} // namespace ClientConfigs
