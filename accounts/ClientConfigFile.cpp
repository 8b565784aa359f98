/*
 * Shared helpers for the client formats: reading a file whole, splitting it into lines that keep
 * their own line ends, parsing ports, quoting strings, and the Detect/Rewrite skeleton of
 * TClientFormat. Detect() runs a format's Candidates, ReadLines and Accounts in turn and stamps
 * each account with its kind, file and gateway flag. Rewrite() reads the account's file, lets
 * Patch edit its lines and joins them back, untouched elsewhere, before one atomic write that
 * keeps the file's mode.
 */
#include "accounts/ClientConfigFile.h"

#include "accounts/ClientBackup.h"

#include <QDir>
#include <QFile>

namespace ClientConfigs {
namespace {

bool IsLoopbackName(const QByteArray &host)
{
    const QByteArray lower = host.toLower();
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

// An account counts as on Tarnwick only with one of these three exact loopback names and a '#' in
// the user, as TarnwickUser() builds it; another loopback address does not count.
bool LooksOnTarnwick(const QByteArray &server, const QByteArray &user)
{
    return IsLoopbackName(server) && user.contains('#');
}

} // namespace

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

std::optional<quint16> PortNumber(const QByteArray &text)
{
    bool ok = false;
    // " 995 " gives 995 after trimming; "", "0" and "70000" give nullopt.
    const uint value = text.trimmed().toUInt(&ok);
    if (!ok || value == 0 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

quint16 PortOr(const QByteArray &text, TClientSecurity security)
{
    return PortNumber(text).value_or(security == TClientSecurity::Implicit ? TlsPop3Port : PlainPop3Port);
}

QList<QByteArray> SplitLines(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        // A last line without a newline is still kept: "a\nb" gives "a\n" and "b"; empty bytes
        // give no lines.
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
    // Strips any run of trailing CR and LF bytes, so "x\r\n" gives "x".
    while (body.endsWith('\n') || body.endsWith('\r'))
        body.chop(1);
    return body;
}

QByteArray EndOf(const QByteArray &line)
{
    return line.mid(Body(line).size());
}

QByteArray Quote(const QByteArray &text)
{
    QByteArray out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.append('\\');
        out.append(c);
    }
    return out + '"';
}

QByteArray Unquote(const QByteArray &quoted)
{
    QByteArray out;
    // The first and last bytes are dropped as the quotes; a backslash escapes the next byte unless
    // that byte is the last, so "\"a\\\"b\"" gives a"b.
    for (qsizetype i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 2 < quoted.size())
            ++i;
        out.append(quoted[i]);
    }
    return out;
}

QList<TClientAccount> TClientFormat::Detect(const QString &home, const QString &xdgConfigHome) const
{
    QList<TClientAccount> found;
    for (const QString &path : Candidates(home, xdgConfigHome)) {
        QList<QByteArray> lines;
        // Unreadable candidates are skipped silently, since ReadFileLines passes no error.
        if (!ReadLines(path, &lines))
            continue;
        for (TClientAccount account : Accounts(path, lines)) {
            account.Kind = Kind;
            account.File = path;
            account.OnTarnwick = LooksOnTarnwick(account.Server, account.User);
            found.append(account);
        }
    }
    return found;
}

bool TClientFormat::Rewrite(const TClientAccount &account, const TGatewayPlace &gateway, QString *error) const
{
    QByteArray bytes;
    if (!ReadWhole(account.File, &bytes, error))
        return false;
    QList<QByteArray> lines = SplitLines(bytes);
    // A failed Patch stops before the write, so the file stays as it was.
    return Patch(account, gateway, &lines, error) && WriteKeepingMode(account.File, lines.join(), error);
}

QStringList FilesMatching(const QStringList &folders, const QString &pattern)
{
    QStringList files;
    for (const QString &folder : folders) {
        const QDir dir(folder);
        for (const QString &name : dir.entryList({pattern}, QDir::Files, QDir::Name))
            files.append(dir.filePath(name));
    }
    return files;
}

bool ReadFileLines(const QString &path, QList<QByteArray> *lines)
{
    QByteArray bytes;
    if (!ReadWhole(path, &bytes, nullptr))
        return false;
    *lines = SplitLines(bytes);
    return true;
}

QStringList FileOfAccount(const TClientAccount &account)
{
    return {account.File};
}

bool NoLongerHolds(const TClientAccount &account, QString *error)
{
    *error = QStringLiteral("%1 no longer holds the account %2.").arg(account.File, account.Account);
    return false;
}

bool WriteKeepingMode(const QString &path, const QByteArray &bytes, QString *error)
{
    return ClientBackup::WriteFileAtomic(path, bytes, ClientBackup::ModeOf(path), error);
}

} // namespace ClientConfigs
