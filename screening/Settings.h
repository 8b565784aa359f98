#pragma once

#include "gateway/UpstreamTls.h"
#include "learning/Learner.h"
#include "screening/SessionContext.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

// Settings kept in settings.ini in the program folder; a missing file or key means the default.
struct TSettings
{
    static constexpr char FileName[] = "settings.ini";
    // Longest time any setting may name: a day.
    static constexpr int MaxDelaySec = 24 * 60 * 60;

    // Loopback only by default: listening on every interface would let anyone on the network
    // make Tarnwick open connections to any host and port.
    QByteArray GatewayAddr = "127.0.0.1";
    QByteArray GatewayPort = "pop3";
    // Host of the list update server; empty means no update is fetched.
    QByteArray UpdatesServer;
    // DNS server for blocklist queries ("host" or "host:port"); empty means the system's resolver.
    QByteArray DnsblServer;
    // Time limit of one blocklist query; an unanswered query counts as not listed.
    int DnsblTimeoutMs = 3000;
    // Longest silence of the mail server while a listing is prefetched (the review has no limit).
    int AnswerTimeoutSec = 60;
    // How often a session waiting for the user's review is kept alive with NOOP; 0 turns it off.
    int KeepAliveSec = 30;
    // The client's withheld answer goes out this long after its command even when the review is
    // not finished (0: it waits for "Remove Checked"). Under every common mail client's limit.
    int AnswerDeadlineSec = 50;
    // Notices go through the desktop's notification service where one answers ("desktop"), or
    // always slide in at the screen's corner ("popup").
    bool DesktopNotifications = true;
    // What the mail client sees of ticked mail after "Remove Checked".
    TRemoveMode RemoveMode = TRemoveMode::Hide;
    // Whether header requests go back to back: "auto", "advertised" or "off".
    TPipelining Pipelining = TPipelining::Auto;
    // How the connection to the mail server is secured: "auto", "implicit" or "off".
    TUpstreamTls UpstreamTls = TUpstreamTls::Auto;
    // The value as written, when it is none of those (then auto applies).
    QByteArray UpstreamTlsUnknown;
    // Servers with a security of their own, from the [UpstreamServers] section.
    TServerTls ServerTls;
    // A PEM file of CA certificates trusted besides the system's (for a self-signed server).
    QString UpstreamCaFile;
    // The learned score: on or off, and its two cut-offs ([Learning] section).
    TLearningSettings Learning;

    static TSettings Load(const QString &programFolder);
    // Adds or replaces one server's entry in the settings file of programFolder.
    static bool SaveServerTls(const QString &programFolder, const QString &key, TUpstreamTls tls);
    // The certificates of UpstreamCaFile (a path relative to the program folder counts from
    // there). Empty, with the reason, when the file cannot be read or holds no PEM certificate.
    QList<QSslCertificate> LoadUpstreamCaFile(const QString &programFolder, QString *error) const;
};
