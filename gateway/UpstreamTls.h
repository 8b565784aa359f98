#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

// How Tarnwick secures its connection to a mail server (settings.ini: Upstream/Tls).
enum class TUpstreamTls
{
    Auto,     // port 995: TLS from the first byte; any other port: STLS, or refused without it
    Implicit, // TLS from the first byte, whatever the port
    Off,      // plain text
    StartTls, // STLS before the user command, whatever the port; refused without it
};

// The security one mail server keeps whatever Upstream/Tls says (settings.ini, section
// [UpstreamServers], "server:port=implicit" or "starttls"): the setup writes it for each account
// whose mail client used TLS, so moving the account to Tarnwick never sends its password in clear.
using TServerTls = QHash<QString, TUpstreamTls>;

// The key of a server in TServerTls: the host in lower case, ":" and the port.
inline QString ServerTlsKey(const QString &host, quint16 port)
{
    return host.toLower() + QLatin1Char(':') + QString::number(port);
}

// "implicit" or "starttls" (any case, blanks around); nothing for any other text.
inline std::optional<TUpstreamTls> ParseServerTls(const QByteArray &text)
{
    const QByteArray value = text.trimmed().toLower();
    if (value == "implicit")
        return TUpstreamTls::Implicit;
    if (value == "starttls")
        return TUpstreamTls::StartTls;
    return std::nullopt;
}

// What one connection does, decided by the gateway from the setting and the port.
enum class TTlsPlan
{
    Plain,    // plain text throughout
    StartTls, // plain at first; the session upgrades with STLS before the user command
    Implicit, // the handshake comes before the greeting
};
