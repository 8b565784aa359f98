#pragma once

// How Tarnwick secures its connection to a mail server (settings.ini: Upstream/Tls).
enum class TUpstreamTls
{
    Auto,     // port 995: TLS from the first byte; any other port: STLS, or refused without it
    Implicit, // TLS from the first byte, whatever the port
    Off,      // plain text
};

// What one connection does, decided by the gateway from the setting and the port.
enum class TTlsPlan
{
    Plain,    // plain text throughout
    StartTls, // plain at first; the session upgrades with STLS before the user command
    Implicit, // the handshake comes before the greeting
};
