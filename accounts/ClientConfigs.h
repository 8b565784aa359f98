#pragma once

// The POP3 accounts of the Linux mail clients that keep them in files of the user's home folder:
// finding them, and rewriting one so that it fetches through Tarnwick. Pure file logic: the setup
// dialog shows the accounts, the undo tool restores the files from TClientBackup (ClientBackup.h).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

enum class TClientKind
{
    Thunderbird,
    ClawsMail,
    Fetchmail,
    Mpop,
    Getmail,
    Evolution,
    KMail,
};

// How the client itself secured its connection to the mail server.
enum class TClientSecurity
{
    Plain,
    StartTls,
    Implicit,
};

struct TClientAccount
{
    TClientKind Kind = TClientKind::Thunderbird;
    // The file that holds the account; for Thunderbird the profile's prefs.js.
    QString File;
    // What finds the account inside its file again: Thunderbird's "serverN", Claws Mail's section
    // number, mpop's account name, getmail's file, fetchmail's poll entry number (from 0),
    // Evolution's source file, KMail's resource identifier.
    QByteArray Key;
    QString Account;
    QByteArray Server;
    quint16 Port = 110;
    QByteArray User;
    TClientSecurity Security = TClientSecurity::Plain;
    // The account fetches from Tarnwick already (a user name with "#", on the gateway's host).
    bool OnTarnwick = false;
    // The client signed in with OAuth2. Through Tarnwick it logs in with a password, so the
    // server needs Tarnwick's own sign-in for the account.
    bool OAuth2 = false;
};

// Where the gateway listens, as the rewritten accounts will name it.
struct TGatewayPlace
{
    QByteArray Host = "localhost";
    quint16 Port = 110;
};

namespace ClientConfigs {

// Settings section of the per-server security, keyed "server:port" (see UpstreamTls.h).
inline constexpr char ServerTlsGroup[] = "UpstreamServers";

QString KindName(TClientKind kind);

// Every POP3 account of every supported client under home; xdgConfigHome is the user's
// configuration folder ($XDG_CONFIG_HOME, else home/.config).
QList<TClientAccount> Detect(const QString &home, const QString &xdgConfigHome);

// The folders of the user's Thunderbird profiles, as profiles.ini names them.
QStringList ThunderbirdProfileFolders(const QString &home);
// A profile's preferences, prefs.js with user.js over it; string values unquoted.
QHash<QByteArray, QByteArray> ThunderbirdPrefs(const QString &profile);

// The files Rewrite() may change for this account (Thunderbird: prefs.js and, when it holds any of
// the account's values, user.js).
QStringList FilesOf(const TClientAccount &account);

// Rewrites the account in its files: server and port of the gateway, user "user#server:port",
// no client-side security. Each file is written whole and atomically and keeps its mode. The
// caller backs the files up first. False, with the reason, when a file cannot be read or written
// or no longer holds the account.
bool Rewrite(const TClientAccount &account, const TGatewayPlace &gateway, QString *error);

// The user name the account gets: "user#server:port".
QByteArray TarnwickUser(const TClientAccount &account);

// What the gateway must do upstream to keep the account's security; nothing for a plain account,
// which leaves the decision to the global Upstream/Tls setting.
std::optional<QByteArray> ServerTlsValue(TClientSecurity security);

} // namespace ClientConfigs
