/*
 * Reads the program's INI settings into a TSettings, rewrites one per-server TLS line in that
 * file, and loads a PEM CA bundle. Load reads each key with the struct's own value as the
 * fallback, so an absent key keeps the default. Numbers are clamped to a range. Unrecognised
 * choices fall back to the safer default. SaveServerTls edits the raw text rather than writing
 * through QSettings, so lines written by hand survive. IniKey encodes the key as QSettings would,
 * so Load finds it again under UpstreamServers/.
 */
#include "screening/Settings.h"

#include "base/AtomicWrite.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <algorithm>

TSettings TSettings::Load(const QString &programFolder)
{
    TSettings s;
    const QSettings ini(QDir(programFolder).filePath(FileName), QSettings::IniFormat);
    // The fallback goes through QString and back to UTF-8, so a missing key returns the default
    // bytes unchanged.
    const auto read = [&ini](const char *key, const QByteArray &fallback) {
        return ini.value(key, QString::fromUtf8(fallback)).toString().toUtf8();
    };
    s.GatewayAddr = read("Gateway/Addr", s.GatewayAddr);
    s.GatewayPort = read("Gateway/Port", s.GatewayPort);
    s.UpdatesServer = read("Updates/Server", s.UpdatesServer);
    s.DnsblServer = read("Dnsbl/Server", s.DnsblServer);
    // Out-of-range values are clamped, so no setting turned into milliseconds can overflow.
    const auto number = [&ini](const char *key, int fallback, int minimum, int maximum) {
        bool ok = false;
        const int value = ini.value(key, fallback).toInt(&ok);
        // A value that is not a number yields the fallback unclamped. Otherwise AnswerTimeoutSec=0
        // becomes 1, while KeepAliveSec and AnswerDeadline may be 0.
        return ok ? std::clamp(value, minimum, maximum) : fallback;
    };
    s.DnsblTimeoutMs = number("Dnsbl/TimeoutMs", s.DnsblTimeoutMs, 1, MaxDelaySec * 1000);
    s.AnswerTimeoutSec = number("Screening/AnswerTimeoutSec", s.AnswerTimeoutSec, 1, MaxDelaySec);
    s.KeepAliveSec = number("Screening/KeepAliveSec", s.KeepAliveSec, 0, MaxDelaySec);
    s.AnswerDeadlineSec = number("Screening/AnswerDeadline", s.AnswerDeadlineSec, 0, MaxDelaySec);
    // Any value but "popup", ignoring case and surrounding blanks, keeps desktop notifications.
    s.DesktopNotifications = read("Notifications/Style", "desktop").trimmed().toLower() != "popup";
    const QByteArray mode = read("Screening/RemoveMode", "hide").trimmed().toLower();
    // Only "error" selects Error; a misspelt mode hides.
    s.RemoveMode = mode == "error" ? TRemoveMode::Error : TRemoveMode::Hide;
    // An unknown value means auto: every choice pairs answers with their commands.
    const QByteArray pipelining = read("Screening/Pipelining", "auto").trimmed().toLower();
    s.Pipelining = pipelining == "off"          ? TPipelining::Off
                   : pipelining == "advertised" ? TPipelining::Advertised
                                                : TPipelining::Auto;
    const QByteArray tls = read("Upstream/Tls", "auto").trimmed().toLower();
    if (tls == "implicit")
        s.UpstreamTls = TUpstreamTls::Implicit;
    else if (tls == "off")
        s.UpstreamTls = TUpstreamTls::Off;
    else if (tls == "starttls")
        s.UpstreamTls = TUpstreamTls::StartTls;
    else if (tls != "auto")
        s.UpstreamTlsUnknown = tls; // never weaker than the default
    s.UpstreamCaFile = ini.value("Upstream/CaFile").toString().trimmed();
    s.Learning = TLearningSettings::Read(ini);
    // Unknown values are left out: the global setting, never weaker than auto, then applies.
    for (const QString &key : ini.allKeys()) {
        if (!key.startsWith(QLatin1String("UpstreamServers/")))
            continue;
        // mid(16) drops the 16-character "UpstreamServers/" prefix, and the server name is
        // lowercased. Values ParseServerTls rejects are skipped.
        if (const std::optional<TUpstreamTls> tls = ParseServerTls(ini.value(key).toString().toUtf8()))
            s.ServerTls.insert(key.mid(16).trimmed().toLower(), *tls);
    }
    return s;
}

namespace {
// A key as QSettings writes it into an INI file, so that it reads the key back.
QByteArray IniKey(const QString &key)
{
    QByteArray out;
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        // A slash is written as a backslash, as QSettings separates subkeys. Other characters are
        // percent-escaped: "host:995" becomes "host%3A995".
        if (u == '/')
            out += '\\';
        else if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                 u == '-' || u == '.')
            out += char(u);
        else if (u <= 0xFF)
            out += '%' + QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        else
            out += "%U" + QByteArray::number(u, 16).rightJustified(4, '0').toUpper();
    }
    return out;
}
} // namespace

bool TSettings::SaveServerTls(const QString &programFolder, const QString &key, TUpstreamTls tls)
{
    // The line is changed in the text the user may have written by hand, which otherwise stays
    // as it is, and the file goes through the one atomic write.
    const QString path = QDir(programFolder).filePath(FileName);
    QByteArray text;
    QFile file(path);
    // A file that exists but cannot be opened is left alone and the call fails. A missing file
    // starts from empty text.
    if (file.open(QIODevice::ReadOnly))
        text = file.readAll();
    else if (file.exists())
        return false;
    const QByteArray line = IniKey(key) + '=' + (tls == TUpstreamTls::Implicit ? "implicit" : "starttls");
    QList<QByteArray> lines = text.isEmpty() ? QList<QByteArray>() : text.split('\n');
    // A final newline splits off an empty last element. Dropping it keeps join from doubling the
    // newline that is added back before writing.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    qsizetype section = -1;
    qsizetype insertAt = -1;
    bool replaced = false;
    // Only the first [UpstreamServers] section is searched; the next section header ends the scan.
    // insertAt follows that section's last non-blank line, so a new entry goes before its trailing
    // blank lines.
    for (qsizetype i = 0; i < lines.size() && !replaced; ++i) {
        const QByteArray trimmed = lines.at(i).trimmed();
        if (trimmed.startsWith('[')) {
            if (section >= 0)
                break;
            if (trimmed == "[UpstreamServers]")
                section = insertAt = i;
            continue;
        }
        if (section < 0)
            continue;
        if (!trimmed.isEmpty())
            insertAt = i;
        const qsizetype equals = trimmed.indexOf('=');
        const QByteArray name = equals > 0 ? trimmed.left(equals).trimmed() : QByteArray();
        // Both the encoded and the raw key match, so a hand-written unescaped name is replaced
        // rather than duplicated.
        if (!name.isEmpty() && (name == IniKey(key) || name == key.toUtf8())) {
            // A CRLF line keeps its carriage return.
            lines[i] = line + (lines.at(i).endsWith('\r') ? "\r" : "");
            replaced = true;
        }
    }
    if (!replaced && section >= 0) {
        lines.insert(insertAt + 1, line);
    } else if (!replaced) {
        // A blank line separates the appended section from earlier text.
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QByteArray());
        lines.append("[UpstreamServers]");
        lines.append(line);
    }
    QByteArray out = lines.join('\n');
    if (!out.isEmpty() && !out.endsWith('\n'))
        out += '\n';
    return WriteFileAtomic(path, out);
}

QList<QSslCertificate> TSettings::LoadUpstreamCaFile(const QString &programFolder, QString *error) const
{
    const QString path = QDir(programFolder).filePath(UpstreamCaFile);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
        return {};
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    // A single null certificate refuses the whole file, as does a file with no PEM block.
    if (certificates.isEmpty() || std::any_of(certificates.cbegin(), certificates.cend(),
                                              [](const QSslCertificate &c) { return c.isNull(); })) {
        *error = QStringLiteral("%1 holds no PEM certificate").arg(QDir::toNativeSeparators(path));
        return {};
    }
    return certificates;
}
