/*
 * Reads the program's INI settings from the program folder into a TSettings value, writes
 * per-server upstream TLS choices back to it, and loads a PEM certificate file named by the
 * settings. Load starts from a default-constructed TSettings, whose members serve as fallbacks for
 * missing keys. Text values are trimmed and lowercased before matching, and numbers are clamped to
 * their ranges. Entries written by SaveServerTls under UpstreamServers/ are read back into
 * ServerTls on the next Load.
 */
#include "app/Settings.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <algorithm>

TSettings TSettings::Load(const QString &programFolder)
{
    TSettings s;
    const QSettings ini(QDir(programFolder).filePath(FileName), QSettings::IniFormat);
    // A missing key yields the fallback; every value is returned as UTF-8 bytes.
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
        // A value that is not a number falls back to the default, while an out-of-range one is
        // clamped: Dnsbl/TimeoutMs=0 becomes 1, and "abc" keeps the default.
        return ok ? std::clamp(value, minimum, maximum) : fallback;
    };
    s.DnsblTimeoutMs = number("Dnsbl/TimeoutMs", s.DnsblTimeoutMs, 1, MaxDelaySec * 1000);
    s.AnswerTimeoutSec = number("Screening/AnswerTimeoutSec", s.AnswerTimeoutSec, 1, MaxDelaySec);
    s.KeepAliveSec = number("Screening/KeepAliveSec", s.KeepAliveSec, 0, MaxDelaySec);
    s.AnswerDeadlineSec = number("Screening/AnswerDeadline", s.AnswerDeadlineSec, 0, MaxDelaySec);
    // Only "popup", in any case and with surrounding spaces, turns desktop notifications off.
    s.DesktopNotifications = read("Notifications/Style", "desktop").trimmed().toLower() != "popup";
    const QByteArray mode = read("Screening/RemoveMode", "hide").trimmed().toLower();
    // Only "error" selects Error; any other text selects Hide.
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
        if (const std::optional<TUpstreamTls> tls = ParseServerTls(ini.value(key).toString().toUtf8()))
            s.ServerTls.insert(key.mid(16).trimmed().toLower(), *tls);
    }
    return s;
}

bool TSettings::SaveServerTls(const QString &programFolder, const QString &key, TUpstreamTls tls)
{
    QSettings ini(QDir(programFolder).filePath(FileName), QSettings::IniFormat);
    // Implicit is written as "implicit"; every other value is written as "starttls".
    ini.setValue(QStringLiteral("UpstreamServers/") + key,
                 tls == TUpstreamTls::Implicit ? QStringLiteral("implicit") : QStringLiteral("starttls"));
    ini.sync();
    // sync flushes the change at once, and its status reports whether the file could be written.
    return ini.status() == QSettings::NoError;
}

QList<QSslCertificate> TSettings::LoadUpstreamCaFile(const QString &programFolder, QString *error) const
{
    // An absolute UpstreamCaFile is used as it stands; a relative one is resolved against the
    // program folder.
    const QString path = QDir(programFolder).filePath(UpstreamCaFile);
    QFile file(path);
    // error must point to a string; each failure fills it and returns an empty list.
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
        return {};
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    // The whole file is rejected if it yields no certificate or any certificate that fails to
    // parse.
    if (certificates.isEmpty() || std::any_of(certificates.cbegin(), certificates.cend(),
                                              [](const QSslCertificate &c) { return c.isNull(); })) {
        *error = QStringLiteral("%1 holds no PEM certificate").arg(QDir::toNativeSeparators(path));
        return {};
    }
    return certificates;
}
