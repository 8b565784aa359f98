#include "accounts/ClientConfigs.h"

#include "accounts/ClientBackup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace ClientConfigs {
namespace {

constexpr quint16 PlainPop3Port = 110;
constexpr quint16 TlsPop3Port = 995;

bool ReadWhole(const QString &path, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    return true;
}

bool IsLoopbackName(const QByteArray &host)
{
    const QByteArray lower = host.toLower();
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

bool LooksOnTarnwick(const QByteArray &server, const QByteArray &user)
{
    return IsLoopbackName(server) && user.contains('#');
}

std::optional<quint16> PortNumber(const QByteArray &text)
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok);
    if (!ok || value == 0 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

// The file's lines with their own line ends, so an edit keeps every other byte.
QList<QByteArray> SplitLines(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        end = end < 0 ? bytes.size() : end + 1;
        lines.append(bytes.mid(start, end - start));
        start = end;
    }
    return lines;
}

QByteArray LineEnd(const QList<QByteArray> &lines)
{
    for (const QByteArray &line : lines)
        if (line.endsWith("\r\n"))
            return "\r\n";
    return "\n";
}

QByteArray Body(const QByteArray &line)
{
    QByteArray body = line;
    while (body.endsWith('\n') || body.endsWith('\r'))
        body.chop(1);
    return body;
}

QByteArray EndOf(const QByteArray &line)
{
    return line.mid(Body(line).size());
}

// ---- Thunderbird ------------------------------------------------------------------------------

struct TPref
{
    QByteArray Name;
    QByteArray Value; // unquoted for strings
    bool IsString = false;
};

const QRegularExpression &PrefLine()
{
    static const QRegularExpression re(QString::fromLatin1(
        R"re(^\s*user_pref\(\s*"((?:[^"\\]|\\.)*)"\s*,\s*("(?:[^"\\]|\\.)*"|[^)\s]*)\s*\)\s*;)re"));
    return re;
}

QByteArray Unescape(const QByteArray &quoted)
{
    QByteArray out;
    for (qsizetype i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 2 < quoted.size())
            ++i;
        out.append(quoted[i]);
    }
    return out;
}

QByteArray Escape(const QByteArray &text)
{
    QByteArray out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.append('\\');
        out.append(c);
    }
    return out + '"';
}

std::optional<TPref> ParsePref(const QByteArray &line)
{
    const QRegularExpressionMatch match = PrefLine().match(QString::fromUtf8(Body(line)));
    if (!match.hasMatch())
        return std::nullopt;
    TPref pref;
    pref.Name = Unescape('"' + match.captured(1).toUtf8() + '"');
    const QByteArray value = match.captured(2).toUtf8();
    pref.IsString = value.startsWith('"');
    pref.Value = pref.IsString ? Unescape(value) : value;
    return pref;
}

// prefs.js read first and user.js over it, as Thunderbird does at start.
QHash<QByteArray, QByteArray> ReadPrefs(const QString &profile)
{
    QHash<QByteArray, QByteArray> prefs;
    for (const char *name : {"prefs.js", "user.js"}) {
        QByteArray bytes;
        if (!ReadWhole(QDir(profile).filePath(QLatin1String(name)), &bytes, nullptr))
            continue;
        for (const QByteArray &line : SplitLines(bytes))
            if (const std::optional<TPref> pref = ParsePref(line))
                prefs.insert(pref->Name, pref->Value);
    }
    return prefs;
}

QStringList ThunderbirdProfiles(const QString &home)
{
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
        const auto flush = [&] {
            if (inProfile && !path.isEmpty()) {
                const QString dir =
                    relative ? root.filePath(QString::fromUtf8(path)) : QString::fromUtf8(path);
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
                path = body.mid(5);
            } else if (body.startsWith("IsRelative=")) {
                relative = body.mid(11) != "0";
            }
        }
        flush();
    }
    return profiles;
}

void DetectThunderbird(const QString &home, QList<TClientAccount> *accounts)
{
    for (const QString &profile : ThunderbirdProfiles(home)) {
        const QHash<QByteArray, QByteArray> prefs = ReadPrefs(profile);
        QList<QByteArray> servers;
        static const QByteArray prefix = "mail.server.";
        for (auto it = prefs.cbegin(); it != prefs.cend(); ++it) {
            if (!it.key().startsWith(prefix) || !it.key().endsWith(".type") || it.value() != "pop3")
                continue;
            servers.append(it.key().mid(prefix.size(), it.key().size() - prefix.size() - 5));
        }
        std::sort(servers.begin(), servers.end());
        for (const QByteArray &server : servers) {
            const auto value = [&](const char *name) { return prefs.value(prefix + server + '.' + name); };
            TClientAccount account;
            account.Kind = TClientKind::Thunderbird;
            account.File = QDir(profile).filePath(QStringLiteral("prefs.js"));
            account.Key = server;
            account.Server = value("realhostname").isEmpty() ? value("hostname") : value("realhostname");
            account.User = value("realuserName").isEmpty() ? value("userName") : value("realuserName");
            account.Account = QString::fromUtf8(value("name"));
            const QByteArray socketType = value("socketType");
            // 1 is the old "STARTTLS when offered"; taken as STARTTLS, it is never weakened.
            account.Security = socketType == "3"                        ? TClientSecurity::Implicit
                               : socketType == "2" || socketType == "1" ? TClientSecurity::StartTls
                                                                        : TClientSecurity::Plain;
            account.Port =
                PortNumber(value("port"))
                    .value_or(account.Security == TClientSecurity::Implicit ? TlsPop3Port : PlainPop3Port);
            account.OnTarnwick = LooksOnTarnwick(account.Server, account.User);
            account.OAuth2 = value("authMethod") == "10";
            if (!account.Server.isEmpty())
                accounts->append(account);
        }
    }
}

// Sets the prefs in one file: each line that names one is replaced, and the rest are appended
// when append is true. Returns the names it found.
QSet<QByteArray> SetPrefs(QByteArray *bytes, const QList<TPref> &wanted, bool append)
{
    QList<QByteArray> lines = SplitLines(*bytes);
    QSet<QByteArray> found;
    for (QByteArray &line : lines) {
        const std::optional<TPref> pref = ParsePref(line);
        if (!pref)
            continue;
        for (const TPref &want : wanted) {
            if (want.Name != pref->Name)
                continue;
            line = "user_pref(" + Escape(want.Name) + ", " +
                   (want.IsString ? Escape(want.Value) : want.Value) + ");" + EndOf(line);
            found.insert(want.Name);
        }
    }
    if (append) {
        const QByteArray end = LineEnd(lines);
        if (!lines.isEmpty() && !lines.last().endsWith('\n'))
            lines.last().append(end);
        for (const TPref &want : wanted)
            if (!found.contains(want.Name))
                lines.append("user_pref(" + Escape(want.Name) + ", " +
                             (want.IsString ? Escape(want.Value) : want.Value) + ");" + end);
    }
    *bytes = lines.join();
    return found;
}

QList<TPref> ThunderbirdWanted(const TClientAccount &account, const TGatewayPlace &gateway, bool withReal)
{
    const QByteArray prefix = "mail.server." + account.Key + '.';
    QList<TPref> wanted = {
        {prefix + "hostname", gateway.Host, true},
        {prefix + "port", QByteArray::number(gateway.Port), false},
        {prefix + "userName", TarnwickUser(account), true},
        {prefix + "socketType", "0", false},
        // Tarnwick takes the password with USER and PASS only.
        {prefix + "authMethod", "3", false},
    };
    if (withReal) {
        wanted.append({prefix + "realhostname", gateway.Host, true});
        wanted.append({prefix + "realuserName", TarnwickUser(account), true});
    }
    return wanted;
}

bool RewriteThunderbird(const TClientAccount &account, const TGatewayPlace &gateway, QString *error)
{
    const QString profile = QFileInfo(account.File).path();
    const QHash<QByteArray, QByteArray> prefs = ReadPrefs(profile);
    const QByteArray prefix = "mail.server." + account.Key + '.';
    if (prefs.value(prefix + "type") != "pop3") {
        *error = QStringLiteral("%1 no longer holds the account %2.").arg(account.File, account.Account);
        return false;
    }
    // The real names, when the user renamed the server, are what Thunderbird connects to.
    const bool withReal = prefs.contains(prefix + "realhostname") || prefs.contains(prefix + "realuserName");
    const QList<TPref> wanted = ThunderbirdWanted(account, gateway, withReal);

    const QString userJs = QDir(profile).filePath(QStringLiteral("user.js"));
    if (QFileInfo::exists(userJs)) {
        QByteArray bytes;
        if (!ReadWhole(userJs, &bytes, error))
            return false;
        const QByteArray before = bytes;
        SetPrefs(&bytes, wanted, false);
        if (bytes != before &&
            !ClientBackup::WriteFileAtomic(userJs, bytes, ClientBackup::ModeOf(userJs), error))
            return false;
    }
    QByteArray bytes;
    if (!ReadWhole(account.File, &bytes, error))
        return false;
    SetPrefs(&bytes, wanted, true);
    return ClientBackup::WriteFileAtomic(account.File, bytes, ClientBackup::ModeOf(account.File), error);
}

// ---- Key=value files: Claws Mail and getmail ----------------------------------------------------

struct TSection
{
    QByteArray Name;
    int First = 0; // the header line
    int End = 0;   // one past the last line
};

QList<TSection> Sections(const QList<QByteArray> &lines)
{
    QList<TSection> sections;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray body = Body(lines[i]).trimmed();
        if (body.startsWith('[') && body.endsWith(']')) {
            if (!sections.isEmpty())
                sections.last().End = i;
            sections.append({body.mid(1, body.size() - 2).trimmed(), i, int(lines.size())});
        }
    }
    return sections;
}

QHash<QByteArray, QByteArray> Values(const QList<QByteArray> &lines, const TSection &section)
{
    QHash<QByteArray, QByteArray> values;
    for (int i = section.First + 1; i < section.End; ++i) {
        const QByteArray body = Body(lines[i]);
        const qsizetype equals = body.indexOf('=');
        if (equals <= 0 || body.trimmed().startsWith('#') || body.trimmed().startsWith(';'))
            continue;
        values.insert(body.left(equals).trimmed().toLower(), body.mid(equals + 1).trimmed());
    }
    return values;
}

// Sets key=value pairs inside a section (replacing or adding after its last value) and removes keys.
void SetValues(QList<QByteArray> *lines, const TSection &section,
               const QList<QPair<QByteArray, QByteArray>> &set, const QList<QByteArray> &remove,
               const QByteArray &separator)
{
    const QByteArray end = LineEnd(*lines);
    QSet<QByteArray> done;
    int last = section.First;
    for (int i = section.End - 1; i > section.First; --i) {
        const QByteArray body = Body((*lines)[i]);
        const qsizetype equals = body.indexOf('=');
        if (equals <= 0 || body.trimmed().startsWith('#') || body.trimmed().startsWith(';'))
            continue;
        const QByteArray key = body.left(equals).trimmed().toLower();
        if (remove.contains(key)) {
            lines->removeAt(i);
            continue;
        }
        for (const auto &[name, value] : set)
            if (name.toLower() == key) {
                (*lines)[i] = body.left(equals).trimmed() + separator + value + EndOf((*lines)[i]);
                done.insert(name);
            }
    }
    // Added values go after the section's last non-empty line (the section has shrunk by the removals).
    for (int i = section.First + 1; i < int(lines->size()); ++i) {
        const QByteArray body = Body((*lines)[i]).trimmed();
        if (body.startsWith('[') && body.endsWith(']'))
            break;
        if (!body.isEmpty())
            last = i;
    }
    if (!(*lines)[last].endsWith('\n'))
        (*lines)[last].append(end);
    int at = last + 1;
    for (const auto &[name, value] : set)
        if (!done.contains(name))
            lines->insert(at++, name + separator + value + end);
}

void DetectClaws(const QString &home, QList<TClientAccount> *accounts)
{
    const QString path = QDir(home).filePath(QStringLiteral(".claws-mail/accountrc"));
    QByteArray bytes;
    if (!ReadWhole(path, &bytes, nullptr))
        return;
    const QList<QByteArray> lines = SplitLines(bytes);
    for (const TSection &section : Sections(lines)) {
        if (!section.Name.startsWith("Account:"))
            continue;
        const QHash<QByteArray, QByteArray> values = Values(lines, section);
        if (values.value("protocol") != "0")
            continue;
        TClientAccount account;
        account.Kind = TClientKind::ClawsMail;
        account.File = path;
        account.Key = section.Name.mid(8).trimmed();
        account.Account = QString::fromUtf8(values.value("account_name"));
        account.Server = values.value("receive_server");
        account.User = values.value("user_id");
        const QByteArray ssl = values.value("ssl_pop");
        account.Security = ssl == "1"   ? TClientSecurity::Implicit
                           : ssl == "2" ? TClientSecurity::StartTls
                                        : TClientSecurity::Plain;
        const quint16 standard = account.Security == TClientSecurity::Implicit ? TlsPop3Port : PlainPop3Port;
        account.Port = values.value("set_popport") == "1"
                           ? PortNumber(values.value("pop_port")).value_or(standard)
                           : standard;
        account.OnTarnwick = LooksOnTarnwick(account.Server, account.User);
        accounts->append(account);
    }
}

bool RewriteClaws(const TClientAccount &account, const TGatewayPlace &gateway, QString *error)
{
    QByteArray bytes;
    if (!ReadWhole(account.File, &bytes, error))
        return false;
    QList<QByteArray> lines = SplitLines(bytes);
    for (const TSection &section : Sections(lines)) {
        if (!section.Name.startsWith("Account:") || section.Name.mid(8).trimmed() != account.Key)
            continue;
        SetValues(&lines, section,
                  {{"receive_server", gateway.Host},
                   {"set_popport", "1"},
                   {"pop_port", QByteArray::number(gateway.Port)},
                   {"user_id", TarnwickUser(account)},
                   {"ssl_pop", "0"},
                   // Tarnwick takes the password with USER and PASS only.
                   {"use_apop_auth", "0"}},
                  {}, "=");
        return ClientBackup::WriteFileAtomic(account.File, lines.join(), ClientBackup::ModeOf(account.File),
                                             error);
    }
    *error = QStringLiteral("%1 no longer holds the account %2.").arg(account.File, account.Account);
    return false;
}

const QList<QByteArray> &GetmailSslOnly()
{
    static const QList<QByteArray> keys = {"keyfile",         "certfile",    "ca_certs",
                                           "ssl_version",     "ssl_ciphers", "ssl_cert_hostname",
                                           "ssl_fingerprints"};
    return keys;
}

QStringList GetmailFiles(const QString &home, const QString &xdgConfigHome)
{
    QStringList files;
    for (const QString &folder : {QDir(home).filePath(QStringLiteral(".getmail")),
                                  QDir(xdgConfigHome).filePath(QStringLiteral("getmail"))}) {
        const QDir dir(folder);
        for (const QString &name : dir.entryList({QStringLiteral("getmailrc*")}, QDir::Files, QDir::Name))
            files.append(dir.filePath(name));
    }
    return files;
}

void DetectGetmail(const QString &home, const QString &xdgConfigHome, QList<TClientAccount> *accounts)
{
    for (const QString &path : GetmailFiles(home, xdgConfigHome)) {
        QByteArray bytes;
        if (!ReadWhole(path, &bytes, nullptr))
            continue;
        const QList<QByteArray> lines = SplitLines(bytes);
        for (const TSection &section : Sections(lines)) {
            if (section.Name != "retriever")
                continue;
            const QHash<QByteArray, QByteArray> values = Values(lines, section);
            const QByteArray type = values.value("type");
            if (!type.endsWith("POP3Retriever") && !type.endsWith("POP3SSLRetriever"))
                continue;
            TClientAccount account;
            account.Kind = TClientKind::Getmail;
            account.File = path;
            account.Key = QFileInfo(path).fileName().toUtf8();
            account.Account = QFileInfo(path).fileName();
            account.Server = values.value("server");
            account.User = values.value("username");
            account.Security =
                type.endsWith("POP3SSLRetriever") ? TClientSecurity::Implicit : TClientSecurity::Plain;
            account.Port =
                PortNumber(values.value("port"))
                    .value_or(account.Security == TClientSecurity::Implicit ? TlsPop3Port : PlainPop3Port);
            account.OnTarnwick = LooksOnTarnwick(account.Server, account.User);
            accounts->append(account);
        }
    }
}

bool RewriteGetmail(const TClientAccount &account, const TGatewayPlace &gateway, QString *error)
{
    QByteArray bytes;
    if (!ReadWhole(account.File, &bytes, error))
        return false;
    QList<QByteArray> lines = SplitLines(bytes);
    for (const TSection &section : Sections(lines)) {
        if (section.Name != "retriever")
            continue;
        QByteArray type = Values(lines, section).value("type");
        type.replace("POP3SSLRetriever", "POP3Retriever");
        SetValues(&lines, section,
                  {{"type", type},
                   {"server", gateway.Host},
                   {"port", QByteArray::number(gateway.Port)},
                   {"username", TarnwickUser(account)},
                   {"use_apop", "False"}},
                  GetmailSslOnly(), " = ");
        return ClientBackup::WriteFileAtomic(account.File, lines.join(), ClientBackup::ModeOf(account.File),
                                             error);
    }
    *error = QStringLiteral("%1 no longer holds a POP3 retriever.").arg(account.File);
    return false;
}

// ---- Evolution and KMail: GKeyFile and KConfig files --------------------------------------------

// Both formats escape a value's backslash, line breaks, tab and a leading blank the same way.
QByteArray IniUnescape(const QByteArray &value)
{
    QByteArray out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.append(value[i]);
            continue;
        }
        const char next = value[++i];
        out.append(next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next);
    }
    return out;
}

QByteArray IniEscape(const QByteArray &value)
{
    QByteArray out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\')
            out.append("\\\\");
        else if (c == '\n')
            out.append("\\n");
        else if (c == '\t')
            out.append("\\t");
        else if (c == '\r')
            out.append("\\r");
        else if (c == ' ' && (i == 0 || i + 1 == value.size()))
            out.append("\\s");
        else
            out.append(c);
    }
    return out;
}

// The groups of an ini-style file by name, values unescaped, keys in lower case.
QHash<QByteArray, QHash<QByteArray, QByteArray>> IniGroups(const QList<QByteArray> &lines)
{
    QHash<QByteArray, QHash<QByteArray, QByteArray>> groups;
    for (const TSection &section : Sections(lines)) {
        QHash<QByteArray, QByteArray> &values = groups[section.Name];
        for (auto [key, value] : Values(lines, section).asKeyValueRange())
            values.insert(key, IniUnescape(value));
    }
    return groups;
}

std::optional<TSection> FindSection(const QList<QByteArray> &lines, const QByteArray &name)
{
    for (const TSection &section : Sections(lines))
        if (section.Name == name)
            return section;
    return std::nullopt;
}

// Sets values group by group, each group looked up again since the previous one may have grown.
void SetIniValues(QList<QByteArray> *lines,
                  const QList<QPair<QByteArray, QList<QPair<QByteArray, QByteArray>>>> &groups)
{
    for (const auto &[group, values] : groups)
        if (const std::optional<TSection> section = FindSection(*lines, group))
            SetValues(lines, *section, values, {}, "=");
}

QStringList EvolutionSourceFolders(const QString &home, const QString &xdgConfigHome)
{
    return {QDir(xdgConfigHome).filePath(QStringLiteral("evolution/sources")),
            QDir(home).filePath(QStringLiteral(".var/app/org.gnome.Evolution/config/evolution/sources"))};
}

void DetectEvolution(const QString &home, const QString &xdgConfigHome, QList<TClientAccount> *accounts)
{
    for (const QString &folder : EvolutionSourceFolders(home, xdgConfigHome)) {
        const QDir dir(folder);
        for (const QString &name : dir.entryList({QStringLiteral("*.source")}, QDir::Files, QDir::Name)) {
            QByteArray bytes;
            if (!ReadWhole(dir.filePath(name), &bytes, nullptr))
                continue;
            const auto groups = IniGroups(SplitLines(bytes));
            // Evolution's POP3 provider is "pop"; identities, transports and IMAP accounts are other sources.
            if (groups.value("Mail Account").value("backendname") != "pop")
                continue;
            const QHash<QByteArray, QByteArray> auth = groups.value("Authentication");
            TClientAccount account;
            account.Kind = TClientKind::Evolution;
            account.File = dir.filePath(name);
            account.Key = name.toUtf8();
            account.Account = QString::fromUtf8(groups.value("Data Source").value("displayname"));
            account.Server = auth.value("host");
            account.User = auth.value("user");
            const QByteArray method = groups.value("Security").value("method");
            account.Security = method == "ssl-on-alternate-port"       ? TClientSecurity::Implicit
                               : method == "starttls-on-standard-port" ? TClientSecurity::StartTls
                                                                       : TClientSecurity::Plain;
            // Port 0 is the provider's standard port for the security method.
            account.Port =
                PortNumber(auth.value("port"))
                    .value_or(account.Security == TClientSecurity::Implicit ? TlsPop3Port : PlainPop3Port);
            if (account.Account.isEmpty())
                account.Account = QFileInfo(name).completeBaseName();
            account.OnTarnwick = LooksOnTarnwick(account.Server, account.User);
            // Evolution's OAuth2 mechanisms: its Google and Outlook services, or XOAUTH2 itself.
            const QByteArray authMethod = auth.value("method").toLower();
            account.OAuth2 =
                authMethod.contains("oauth") || authMethod == "google" || authMethod == "outlook";
            if (!account.Server.isEmpty())
                accounts->append(account);
        }
    }
}

bool RewriteEvolution(const TClientAccount &account, const TGatewayPlace &gateway, QString *error)
{
    QByteArray bytes;
    if (!ReadWhole(account.File, &bytes, error))
        return false;
    QList<QByteArray> lines = SplitLines(bytes);
    const auto groups = IniGroups(lines);
    if (groups.value("Mail Account").value("backendname") != "pop" || !groups.contains("Authentication")) {
        *error = QStringLiteral("%1 no longer holds the account %2.").arg(account.File, account.Account);
        return false;
    }
    // "none" is Evolution's word for no value: the provider then logs in with USER and PASS, all
    // that Tarnwick takes. A missing [Security] group means no TLS already.
    SetIniValues(&lines, {{"Authentication",
                           {{"Host", IniEscape(gateway.Host)},
                            {"Port", QByteArray::number(gateway.Port)},
                            {"User", IniEscape(TarnwickUser(account))},
                            {"Method", "none"}}},
                          {"Security", {{"Method", "none"}}}});
    return ClientBackup::WriteFileAtomic(account.File, lines.join(), ClientBackup::ModeOf(account.File),
                                         error);
}

bool KConfigBool(const QByteArray &value)
{
    const QByteArray lower = value.trimmed().toLower();
    return lower == "true" || lower == "on" || lower == "yes" || lower == "1";
}

void DetectKMail(const QString &xdgConfigHome, QList<TClientAccount> *accounts)
{
    const QDir dir(xdgConfigHome);
    static const QRegularExpression resource(QStringLiteral("^akonadi_pop3_resource_\\d+rc$"));
    for (const QString &name :
         dir.entryList({QStringLiteral("akonadi_pop3_resource_*rc")}, QDir::Files, QDir::Name)) {
        if (!resource.match(name).hasMatch())
            continue;
        QByteArray bytes;
        if (!ReadWhole(dir.filePath(name), &bytes, nullptr))
            continue;
        const QHash<QByteArray, QByteArray> general = IniGroups(SplitLines(bytes)).value("General");
        TClientAccount account;
        account.Kind = TClientKind::KMail;
        account.File = dir.filePath(name);
        account.Key = name.chopped(2).toUtf8();
        account.Server = general.value("host");
        account.User = general.value("login");
        account.Security = KConfigBool(general.value("usessl"))   ? TClientSecurity::Implicit
                           : KConfigBool(general.value("usetls")) ? TClientSecurity::StartTls
                                                                  : TClientSecurity::Plain;
        // The resource's own default is 110 whatever the security.
        account.Port = PortNumber(general.value("port")).value_or(PlainPop3Port);
        // The name the user gave the account is Akonadi's, kept apart from the resource's settings.
        QByteArray agent;
        if (ReadWhole(dir.filePath(QStringLiteral("akonadi/agent_config_") + QString::fromUtf8(account.Key)),
                      &agent, nullptr))
            account.Account = QString::fromUtf8(IniGroups(SplitLines(agent)).value("Agent").value("name"));
        if (account.Account.isEmpty())
            account.Account = QString::fromUtf8(account.Key);
        account.OnTarnwick = LooksOnTarnwick(account.Server, account.User);
        // Method 8 is XOAUTH2 in the resource's settings.
        account.OAuth2 = general.value("authenticationmethod") == "8";
        if (!account.Server.isEmpty())
            accounts->append(account);
    }
}

bool RewriteKMail(const TClientAccount &account, const TGatewayPlace &gateway, QString *error)
{
    QByteArray bytes;
    if (!ReadWhole(account.File, &bytes, error))
        return false;
    QList<QByteArray> lines = SplitLines(bytes);
    if (!FindSection(lines, "General")) {
        *error = QStringLiteral("%1 no longer holds the account %2.").arg(account.File, account.Account);
        return false;
    }
    // Authentication method 7 is clear text, USER and PASS, all that Tarnwick takes.
    SetIniValues(&lines, {{"General",
                           {{"host", IniEscape(gateway.Host)},
                            {"port", QByteArray::number(gateway.Port)},
                            {"login", IniEscape(TarnwickUser(account))},
                            {"useSSL", "false"},
                            {"useTLS", "false"},
                            {"authenticationMethod", "7"}}}});
    return ClientBackup::WriteFileAtomic(account.File, lines.join(), ClientBackup::ModeOf(account.File),
                                         error);
}

// ---- mpop -------------------------------------------------------------------------------------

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
        argument = Unescape(argument);
    return {trimmed.left(cut), argument};
}

QStringList MpopFiles(const QString &home, const QString &xdgConfigHome)
{
    return {QDir(home).filePath(QStringLiteral(".mpoprc")),
            QDir(xdgConfigHome).filePath(QStringLiteral("mpop/config"))};
}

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

bool IsOn(const QByteArray &value)
{
    return value.isEmpty() || value == "on";
}

void DetectMpop(const QString &home, const QString &xdgConfigHome, QList<TClientAccount> *accounts)
{
    for (const QString &path : MpopFiles(home, xdgConfigHome)) {
        QByteArray bytes;
        if (!ReadWhole(path, &bytes, nullptr))
            continue;
        for (const TMpopAccount &found : MpopAccounts(SplitLines(bytes))) {
            TClientAccount account;
            account.Kind = TClientKind::Mpop;
            account.File = path;
            account.Key = found.Name;
            account.Account = QString::fromUtf8(found.Name);
            account.Server = found.Values.value("host");
            account.User = found.Values.value("user");
            const bool tls = found.Values.contains("tls") && IsOn(found.Values.value("tls"));
            const bool startTls =
                !found.Values.contains("tls_starttls") || IsOn(found.Values.value("tls_starttls"));
            account.Security = !tls       ? TClientSecurity::Plain
                               : startTls ? TClientSecurity::StartTls
                                          : TClientSecurity::Implicit;
            account.Port =
                PortNumber(found.Values.value("port"))
                    .value_or(account.Security == TClientSecurity::Implicit ? TlsPop3Port : PlainPop3Port);
            account.OnTarnwick = LooksOnTarnwick(account.Server, account.User);
            if (!account.Server.isEmpty())
                accounts->append(account);
        }
    }
}

QByteArray MpopQuote(const QByteArray &text)
{
    return Escape(text);
}

// Sets commands inside one account's block: a command it has is replaced in place, and
// a missing one is added after the block's last command.
void SetMpopCommands(QList<QByteArray> *lines, const TMpopAccount &block,
                     const QList<QPair<QByteArray, QByteArray>> &set)
{
    QSet<QByteArray> done;
    int last = block.First;
    for (int i = block.First + 1; i < block.End; ++i) {
        const QList<QByteArray> words = Words(Body((*lines)[i]));
        if (words.isEmpty())
            continue;
        last = i;
        for (const auto &[name, value] : set)
            if (words[0] == name) {
                const QByteArray body = Body((*lines)[i]);
                const qsizetype indent = body.indexOf(body.trimmed());
                (*lines)[i] = body.left(indent) + name + ' ' + value + EndOf((*lines)[i]);
                done.insert(name);
            }
    }
    const QByteArray end = LineEnd(*lines);
    if (!(*lines)[last].endsWith('\n'))
        (*lines)[last].append(end);
    int at = last + 1;
    for (const auto &[name, value] : set)
        if (!done.contains(name))
            lines->insert(at++, name + ' ' + value + end);
}

bool RewriteMpop(const TClientAccount &account, const TGatewayPlace &gateway, QString *error)
{
    QByteArray bytes;
    if (!ReadWhole(account.File, &bytes, error))
        return false;
    QList<QByteArray> lines = SplitLines(bytes);
    const QList<TMpopAccount> accounts = MpopAccounts(lines);
    const auto target = std::find_if(accounts.cbegin(), accounts.cend(),
                                     [&account](const TMpopAccount &a) { return a.Name == account.Key; });
    if (target == accounts.cend()) {
        *error = QStringLiteral("%1 no longer holds the account %2.").arg(account.File, account.Account);
        return false;
    }
    // An account declared as "account b : a" copies a's commands, so the accounts built on this
    // one keep the values they had, written into their own blocks.
    QSet<QByteArray> heirs = {target->Name};
    QList<QPair<const TMpopAccount *, QList<QPair<QByteArray, QByteArray>>>> edits;
    for (const TMpopAccount &other : accounts) {
        if (&other == &*target) {
            edits.append(
                {&other,
                 {{"host", gateway.Host},
                  {"port", QByteArray::number(gateway.Port)},
                  {"user", MpopQuote(TarnwickUser(account))},
                  {"tls", "off"},
                  // Without TLS, mpop sends a password only with an explicit method; Tarnwick takes USER.
                  {"auth", "user"}}});
            continue;
        }
        if (other.First < target->First ||
            !std::any_of(other.Parents.cbegin(), other.Parents.cend(),
                         [&heirs](const QByteArray &p) { return heirs.contains(p); }))
            continue;
        heirs.insert(other.Name);
        QList<QPair<QByteArray, QByteArray>> pins;
        for (const char *name : {"host", "port", "user", "tls", "auth"})
            if (!other.Own.contains(name) && other.Values.contains(name))
                pins.append({name, MpopQuote(other.Values.value(name))});
        if (!other.Own.contains("port") && !other.Values.contains("port")) {
            const bool implicit =
                IsOn(other.Values.value("tls", "off")) && !IsOn(other.Values.value("tls_starttls"));
            pins.append({"port", QByteArray::number(implicit ? TlsPop3Port : PlainPop3Port)});
        }
        if (!pins.isEmpty())
            edits.append({&other, pins});
    }
    // From the bottom up, so the line numbers of the blocks above stay true.
    for (auto it = edits.crbegin(); it != edits.crend(); ++it)
        SetMpopCommands(&lines, *it->first, it->second);
    return ClientBackup::WriteFileAtomic(account.File, lines.join(), ClientBackup::ModeOf(account.File),
                                         error);
}

// ---- fetchmail --------------------------------------------------------------------------------

struct TToken
{
    QByteArray Text; // unquoted
    qsizetype Start = 0;
    qsizetype End = 0;
};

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
            token.End = qMin(i + 1, bytes.size());
            i = token.End;
            tokens.append(token);
        } else {
            TToken token;
            token.Start = i;
            while (i < bytes.size() && !QByteArray(" \t\r\n,;:#\"'").contains(bytes[i]))
                token.Text.append(bytes[i++]);
            token.End = i;
            tokens.append(token);
        }
    }
    return tokens;
}

struct TPoll
{
    int Host = -1;     // token index of the server name
    int Via = -1;      // token index of the "via" value
    int Port = -1;     // token index of the port value
    int Protocol = -1; // token index of the protocol value
    QList<int> Users;  // token indexes of remote user names
    QList<int> Ssl;    // token indexes of TLS options, each with its value when it has one
    int Last = -1;     // token index of the entry's last token
    bool SslOn = false;
    bool SslProtoSet = false;
    QByteArray SslProto;
};

QList<TPoll> FetchmailPolls(const QList<TToken> &tokens)
{
    static const QList<QByteArray> sslWithValue = {
        "sslproto", "sslcert", "sslkey", "sslcertfile", "sslcertpath", "sslfingerprint", "sslcommonname"};
    QList<TPoll> polls;
    bool inPoll = false;
    for (int i = 0; i < tokens.size(); ++i) {
        const QByteArray word = tokens[i].Text.toLower();
        if ((word == "poll" || word == "skip" || word == "defaults") && inPoll)
            polls.last().Last = i - 1;
        if (word == "poll" || word == "skip") {
            inPoll = true;
            polls.append(TPoll());
            if (i + 1 < tokens.size())
                polls.last().Host = ++i;
            continue;
        }
        if (word == "defaults") {
            inPoll = false;
            continue;
        }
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
    if (inPoll)
        polls.last().Last = int(tokens.size()) - 1;
    return polls;
}

QString FetchmailFile(const QString &home)
{
    return QDir(home).filePath(QStringLiteral(".fetchmailrc"));
}

void DetectFetchmail(const QString &home, QList<TClientAccount> *accounts)
{
    const QString path = FetchmailFile(home);
    QByteArray bytes;
    if (!ReadWhole(path, &bytes, nullptr))
        return;
    const QList<TToken> tokens = FetchmailTokens(bytes);
    const QList<TPoll> polls = FetchmailPolls(tokens);
    for (int n = 0; n < polls.size(); ++n) {
        const TPoll &poll = polls[n];
        if (poll.Host < 0 || poll.Protocol < 0)
            continue;
        const QByteArray protocol = tokens[poll.Protocol].Text.toLower();
        if (protocol != "pop3")
            continue;
        TClientAccount account;
        account.Kind = TClientKind::Fetchmail;
        account.File = path;
        account.Key = QByteArray::number(n);
        account.Account = QString::fromUtf8(tokens[poll.Host].Text);
        account.Server = poll.Via >= 0 ? tokens[poll.Via].Text : tokens[poll.Host].Text;
        account.User = poll.Users.isEmpty() ? QByteArray() : tokens[poll.Users.first()].Text;
        // Without TLS options fetchmail takes STLS whenever the server offers it.
        account.Security = poll.SslOn                                      ? TClientSecurity::Implicit
                           : (poll.SslProtoSet && poll.SslProto.isEmpty()) ? TClientSecurity::Plain
                                                                           : TClientSecurity::StartTls;
        account.Port = poll.Port >= 0 ? PortNumber(tokens[poll.Port].Text).value_or(PlainPop3Port)
                                      : (poll.SslOn ? TlsPop3Port : PlainPop3Port);
        account.OnTarnwick = LooksOnTarnwick(account.Server, account.User);
        accounts->append(account);
    }
}

bool RewriteFetchmail(const TClientAccount &account, const TGatewayPlace &gateway, QString *error)
{
    QByteArray bytes;
    if (!ReadWhole(account.File, &bytes, error))
        return false;
    const QList<TToken> tokens = FetchmailTokens(bytes);
    const QList<TPoll> polls = FetchmailPolls(tokens);
    const int n = account.Key.toInt();
    if (n < 0 || n >= polls.size() || polls[n].Host < 0 || polls[n].Users.isEmpty()) {
        *error = QStringLiteral("%1 no longer holds the account %2.").arg(account.File, account.Account);
        return false;
    }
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
        edits.insert(tokens[user].Start, {tokens[user].End, Escape(tokens[user].Text + '#' + account.Server +
                                                                   ':' + QByteArray::number(account.Port))});
    for (int ssl : poll.Ssl)
        edits.insert(tokens[ssl].Start, {tokens[ssl].End, QByteArray()});
    edits.insert(tokens[poll.Host].Start, {tokens[poll.Host].End, hostText});
    // No STLS towards the gateway, which is on loopback. A user option: it goes at the entry's end.
    const TToken &last = tokens[poll.Last];
    auto covering = edits.end();
    for (auto it = edits.begin(); it != edits.end(); ++it)
        if (it.key() <= last.Start && last.End <= it.value().first)
            covering = it;
    if (covering != edits.end())
        covering.value().second += " sslproto ''";
    else
        edits.insert(last.Start, {last.End, bytes.mid(last.Start, last.End - last.Start) + " sslproto ''"});
    for (auto it = edits.cend(); it != edits.cbegin();) {
        --it;
        bytes.replace(it.key(), it.value().first - it.key(), it.value().second);
    }
    return ClientBackup::WriteFileAtomic(account.File, bytes, ClientBackup::ModeOf(account.File), error);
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
    DetectThunderbird(home, &accounts);
    DetectClaws(home, &accounts);
    DetectFetchmail(home, &accounts);
    DetectMpop(home, xdgConfigHome, &accounts);
    DetectGetmail(home, xdgConfigHome, &accounts);
    DetectEvolution(home, xdgConfigHome, &accounts);
    DetectKMail(xdgConfigHome, &accounts);
    return accounts;
}

QStringList ThunderbirdProfileFolders(const QString &home)
{
    return ThunderbirdProfiles(home);
}

QHash<QByteArray, QByteArray> ThunderbirdPrefs(const QString &profile)
{
    return ReadPrefs(profile);
}

QStringList FilesOf(const TClientAccount &account)
{
    if (account.Kind != TClientKind::Thunderbird)
        return {account.File};
    QStringList files = {account.File};
    const QString userJs = QDir(QFileInfo(account.File).path()).filePath(QStringLiteral("user.js"));
    if (QFileInfo::exists(userJs))
        files.append(userJs);
    return files;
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
    QString *reason = error ? error : &ignored;
    switch (account.Kind) {
    case TClientKind::Thunderbird:
        return RewriteThunderbird(account, gateway, reason);
    case TClientKind::ClawsMail:
        return RewriteClaws(account, gateway, reason);
    case TClientKind::Fetchmail:
        return RewriteFetchmail(account, gateway, reason);
    case TClientKind::Mpop:
        return RewriteMpop(account, gateway, reason);
    case TClientKind::Getmail:
        return RewriteGetmail(account, gateway, reason);
    case TClientKind::Evolution:
        return RewriteEvolution(account, gateway, reason);
    case TClientKind::KMail:
        return RewriteKMail(account, gateway, reason);
    }
    return false;
}

} // namespace ClientConfigs
