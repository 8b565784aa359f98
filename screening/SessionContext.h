#pragma once

#include "base/DataFiles.h"
#include "learning/Learner.h"
#include "oauth/LocalPassword.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class TMailAccount;
class TPipelinedServers;
struct TClassifier;

// What a client sees after "Remove Checked".
enum class TRemoveMode
{
    // A gap-free mailbox of the kept messages, numbered 1..k; ticked mail is deleted at QUIT.
    Hide,
    // Every message keeps its number; a ticked message's RETR becomes DELE and fails with "-ERR".
    Error,
};

// Whether a listing sends its header requests back to back rather than one at a time.
enum class TPipelining
{
    // As offered; a server that does not offer PIPELINING is tested once with two commands whose
    // answers cannot be mistaken, and pipelined only when it answers both in turn.
    Auto,
    // Only to a server that offers PIPELINING (RFC 2449).
    Advertised,
    // One request at a time.
    Off,
};

// Time limits of the screening; the window loads them from settings.ini.
struct TScreeningTimes
{
    // Longest wait for one server answer while a listing is prefetched.
    int AnswerTimeoutMs = 60 * 1000;
    // While a finished listing waits for the user, the server session is kept alive this often.
    int KeepAliveMs = 30 * 1000;
    // Once the last header is in, blocklist queries still out are given up after this long.
    int DnsblDeadlineMs = 3000;
    // The withheld answer goes to the client this long after its command, whether or not the
    // review is finished; what the user has not decided stays on the server (0: no limit).
    int AnswerDeadlineMs = 50 * 1000;
};

// How the screening works; the window sets it from settings.ini, tests set it directly.
struct TScreeningOptions
{
    TScreeningTimes Times;
    TRemoveMode RemoveMode = TRemoveMode::Hide;
    TPipelining Pipelining = TPipelining::Auto;
};

// What a session machine needs from outside, handed to it when it is made, so that it never
// reaches back into its owner.
struct TSessionContext
{
    const TScreeningOptions *Options = nullptr;
    const TStringList *DnsblZones = nullptr;
    // The classifier for the lists as they are now.
    std::function<const TClassifier &()> Classifier;
    // The one object per account, by the account text of the user command.
    std::function<TMailAccount *(const QByteArray &accountText)> Account;
    // For an account that signs in to its server with OAuth2: the access token at hand, empty when
    // there is none. nullopt for an account that signs in with its password.
    std::function<std::optional<QByteArray>(const QByteArray &accountText)> AccessToken;
    // The account's token is missing or was refused: a new one is fetched, and done is called
    // later (never once receiver is gone). Without it a refused token is final.
    std::function<void(const QByteArray &accountText, QObject *receiver,
                       std::function<void(bool ok, const QString &why)> done)>
        RenewToken;
    // For an OAuth2 account, the password the client logs in to Tarnwick with (see LocalPassword),
    // checked before anything goes to the server. done gets an empty text when the login may go
    // on, else the refusal that follows "-ERR " (called later, never once receiver is gone: a
    // wrong password is answered only after a wait). Without it every password is taken.
    std::function<void(const QByteArray &accountText, const QByteArray &password, QObject *receiver,
                       std::function<void(const QByteArray &refusal)> done)>
        LocalLogin;
    // The learned score of a header, whose tokens are kept under key (account and unique id) for
    // the decision, or not kept when key is empty; and the decision, which trains the message kept
    // under key. Without them nothing is scored or learned.
    std::function<TLearnedScore(const QByteArray &key, QByteArrayView headerBlock)> Score;
    std::function<void(const QByteArray &key, bool unwanted)> Train;
    // The servers that passed the pipelining probe on an earlier check; nullptr: none are known.
    TPipelinedServers *PipelinedServers = nullptr;
};
