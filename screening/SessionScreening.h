#pragma once

#include "gateway/Pop3AnswerReader.h"
#include "gateway/UpstreamTls.h"
#include "screening/Classification.h"
#include "screening/Dnsbl.h"
#include "screening/MailAccount.h"
#include "screening/MessageList.h"
#include "screening/SessionContext.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <optional>
#include <vector>

class TReviewModel;
struct TReviewRow;

// Why a session's listing reached the user unscreened or not at all.
enum class TScreeningEvent
{
    SessionStarted, // the user command arrived
    ListingStarted, // the listing is being prefetched
    ListPrepared,   // a review waits for "Remove Checked"
    NotScreened,    // the client gets the listing unchanged; the reason comes with it
    Cancelled,      // the session was ended; the reason comes with it
    Held,           // the client got its answer before the review was finished; the reason says why
    Decided,        // "Remove Checked" on a held review recorded the decisions; the text says which
    SignInNeeded,   // an OAuth2 account has no token the server takes; the reason says what to do
    // The check could not tell held mail from the rest, so the client was shown none of it (hide:
    // an empty mailbox; error: every RETR fails) and nothing was deleted; the reason says why.
    HeldUnproven,
    // Held like Held, but before any header came: nothing is on screen; the new mail comes up for
    // review at the account's next check.
    HeldUnreviewed,
};

// The POP3 dialogue of one mail-client session as a state machine without sockets.
// Inputs: a client line, server bytes, the connection's TLS progress, the timers, a blocklist
// answer and "Remove Checked".
// Outputs: bytes for the server and the client, review rows and events. Every command in flight
// sits in one queue that says where its answer goes, so answers pair with commands by order.
class TSessionScreening : public QObject
{
    Q_OBJECT
  public:
    enum class TPhase
    {
        WaitingForUser, // the gateway has the client; no user command yet
        Greeting,       // connecting; the server's greeting makes way for the user command
        Capabilities,   // Tarnwick's own CAPA: does the server offer STLS?
        StartTls,       // STLS sent; its "+OK" starts the handshake
        Handshake,      // TLS is being set up; nothing the server sends counts until it is up
        LocalLogin,     // an OAuth2 account: Tarnwick answers USER and takes PASS itself
        Authenticating, // AUTH XOAUTH2 is under way; client lines wait
        Relay,          // logged in; the first STAT, LIST or UIDL starts the listing
        Listing,        // Tarnwick fetches LIST, UIDL and the new headers; client lines wait
        Review,         // classified; client lines wait for "Remove Checked"
        Screened,       // relaying, through the view of kept messages where there is one
        Closed,
    };

    // A header block is kept up to this size; the rest of it is read and dropped.
    static constexpr qsizetype MaxHeaderBlock = 1024 * 1024;
    // A LIST or UIDL answer larger than this is not screened.
    static constexpr qsizetype MaxListing = 64 * 1024 * 1024;
    // A CAPA answer is filtered only up to this size; a larger one passes unchanged.
    static constexpr qsizetype MaxCapa = 64 * 1024;
    // Client lines held while the listing is withheld; a client that sends more is not a mail client.
    static constexpr int MaxHeldLines = 1024;
    // Pipelined requests not yet taken by the connection to the server, in command bytes: more are
    // sent as the socket takes these, so the link's own buffer, not a guess, sets how many are out.
    static constexpr qsizetype PipelineWindow = 16 * 1024;
    // Header answers awaited at once when the server pipelines. Each holds a queue entry until its
    // answer is read, so this bounds that memory while hiding a round trip of half a second from a
    // server that answers 20,000 headers a second.
    static constexpr int MaxAnswersAwaited = 10000;
    // A server that does not offer PIPELINING gets its header requests back to back only after
    // it answered two commands sent together in turn; then every this many requests a LIST of the
    // last one follows, whose answer names that message and its size, so an answer that went
    // astray ends the listing before any header after the previous check is used.
    static constexpr int CheckEvery = 64;
    // How long the second answer of that test may lag behind the first, beyond twice the round
    // trip of the LIST before it. A server that drops the second command costs this once.
    static constexpr int ProbeWaitMs = 1000;
    static constexpr int MaxProbeWaitMs = 5000;
    // Rows reach the review model in batches, so a large listing costs one insert per batch.
    static constexpr int RowBatch = 2048;
    // Rows that arrive more slowly still reach the list this often, so it fills as headers come in.
    static constexpr int RowFlushMs = 250;
    // Rows classified between two turns of the event loop, so a very large list does not hold the
    // window still while it is classified.
    static constexpr int ClassifySlice = 16384;
    // Steps of the progress bar over a whole listing.
    static constexpr int ProgressSteps = 200;
    // Steps of the bar are at least this far apart in time: every repaint costs the window, and a
    // screen reader hears of it.
    static constexpr int ProgressIntervalMs = 50;

    TSessionScreening(const TSessionContext &context, QObject *parent = nullptr);
    ~TSessionScreening() override;

    void ClientLine(const QByteArray &line);
    // The user command as the server is to receive it (the gateway takes the server's name out).
    void SetUserLine(const QByteArray &userLine) { m_userLine = userLine; }
    // The connection to the mail server as the gateway made it: its TLS plan, the server as the
    // user named it ("host:port", for notifications) and whether it is on a loopback address
    // (which may stay plain when it offers no STLS). Given before the server's first bytes.
    void SetUpstream(TTlsPlan plan, const QString &server, bool loopback);
    // TLS is up on the connection to the mail server.
    void TlsEstablished();
    // The handshake failed or the server's certificate was refused: the session ends.
    void TlsFailed(const QString &reason);
    void ServerData(const QByteArray &bytes);
    // The connection to the server still holds this many bytes of what was sent, not yet taken by
    // the network: pipelined requests wait for room.
    void ServerBacklog(qint64 unsent);
    // "Remove Checked": the review's ticks are final for this session.
    void Release();
    void AnswerTimedOut();
    // The client has waited Screening/AnswerDeadline for its withheld answer: it gets it now, and
    // what the user has not decided stays on the server, held.
    void AnswerDeadlinePassed();
    void KeepAlive();
    void BlocklistDeadline();
    void BlocklistAnswered(quint64 token, Dnsbl::TListing result);
    // The client has gone: nothing more is sent, timers stop.
    void Disconnected();

    TPhase Phase() const { return m_phase; }
    TReviewModel *Rows() const { return m_rows; }
    const QByteArray &CurrentAccount() const { return m_currentAccount; }
    // The account of the user command; nullptr before it.
    TMailAccount *Account() const { return m_account; }
    // The command marker: what the server is expected to answer next ("-" for nothing of ours).
    QByteArray LastCommand() const;
    // Status lines sent to the client, so a checker can hold them against the commands it sent.
    int AnswersToClient() const { return m_answersToClient; }
    int ProgressMinimum() const { return m_progressMinimum; }
    int ProgressMaximum() const { return m_progressMaximum; }
    int Progress() const { return m_progress; }
    QString AccountText() const;

  Q_SIGNALS:
    void ToServer(const QByteArray &bytes);
    // What was sent to the server should leave now, not with the rest of this pass.
    void ServerFlushRequested();
    void ToClient(const QByteArray &bytes);
    // The greeting arrived and the user command was replayed: lines are this machine's from now on.
    void LoggedIn();
    // The server said "+OK" to STLS: the connection is to start its TLS handshake now.
    void StartTlsRequested();
    // The session cannot go on; the gateway closes it.
    void CloseRequested();
    void Event(TScreeningEvent event, const QString &reason);
    void BlocklistQuery(quint64 token, const QByteArray &queryName);
    void ProgressChanged();
    void AccountChanged();
    void StatusMessage(const QString &text);

  private:
    // What Tarnwick does with the answer to a command in flight.
    enum class TJob
    {
        Greeting,     // the server's greeting: replaced by the user command
        OwnCapa,      // Tarnwick's own CAPA, never relayed: is STLS offered, may a listing be pipelined?
        StartTls,     // Tarnwick's STLS: its "+OK" starts the handshake
        Relay,        // to the client unchanged
        Capa,         // to the client, without STLS (the client's connection is plain loopback)
        Retr,         // to the client; its "+OK" moves the bookmark
        ClientDele,   // to the client; its "+OK" deletes the message from the view
        Rset,         // to the client; its "+OK" brings the view's messages back
        Quit,         // to the client; the review list is emptied
        List,         // Tarnwick's own LIST
        Uidl,         // Tarnwick's own UIDL
        Top,          // a header block for the review
        KeepAlive,    // NOOP while the review waits: dropped
        HiddenDele,   // DELE of a ticked message: dropped
        ReplacedRetr, // DELE in place of a ticked RETR: the client hears "-ERR"
        Local,        // answered by Tarnwick from the view when its turn comes
        Auth,         // Tarnwick's AUTH XOAUTH2: "+" asks for the token
        AuthToken,    // the token: "+OK" logs the client in; "+" and an error wants an empty line
        AuthError,    // the empty line after a refused token: its "-ERR" ends the attempt
        Check,        // Tarnwick's "LIST n": its one line must name message n and its size
    };
    // Why a Check was sent.
    enum class TCheck : quint8
    {
        Probe,  // sent with UIDL: does the server answer two commands sent together in turn?
        Resync, // sent when the probe's answer did not come: which answer is whose
        Group,  // after a group of header requests to a server that passed the probe
    };
    struct TInFlight
    {
        TInFlight(TJob job, bool multiLine = false) : Job(job), MultiLine(multiLine) {}
        TJob Job;
        bool MultiLine = false;
        QByteArray Number;   // server message number (Retr, Top, ReplacedRetr)
        int Position = -1;   // Top: the message's place in the listing
        int ViewIndex = -1;  // ClientDele
        QByteArray Line;     // the command as sent; for Local, the client's line it answers
        quint64 Listing = 0; // Top: the listing it belongs to
        bool StatusOk = false;
        bool Overflow = false; // the answer outgrew what is kept
        QByteArray Collected;  // body collected for Tarnwick
        quint64 SentEnd = 0;   // bytes sent on the connection up to the end of this command
        TCheck Check = TCheck::Probe;
        bool Abandoned = false; // a Probe whose answer may never come
        int Verifies = 0;       // Group: header requests up to it that its answer confirms
    };
    // One message the client sees after "Remove Checked", numbered by position from 1.
    struct TViewEntry
    {
        int Position; // in the listing, which gives its number on the server, size and id
        bool Deleted = false;
    };

    void Send(const TInFlight &entry, const QByteArray &line);
    void SendToClient(const QByteArray &bytes);
    void Answered(); // the head of the queue has its whole answer
    void AnswerLocalsAtHead();
    void StatusOf(TInFlight &entry, const QByteArray &status);
    void BodyOf(TInFlight &entry, const QByteArray &piece, bool last);
    void Finished(TInFlight &entry);

    void Greeted();
    void CapabilitiesAnswered(const TInFlight &entry);
    void StartTlsAnswered(const TInFlight &entry);
    // The user command goes to the server: from here on the dialogue is the client's.
    void LogIn();
    void LocalLoginLine(const QByteArray &command, const QByteArray &line);
    // The local password was taken: on to the token and AUTH XOAUTH2.
    void PasswordTaken();
    void AuthAnswered(TInFlight &entry, const QByteArray &status);
    // The server took the token: the client's PASS is answered and its dialogue goes on.
    void SignedIn(const QByteArray &status);
    void SignInFailed(const QString &reason);
    void ReplayLoginLines();
    void SendAuth();
    // Asks for a new token; AUTH goes again once it is in.
    void RequestRenewal();
    // The server refused the token: renewed and tried once more, then the client hears of it.
    void TokenRefused();
    void Restart(const QByteArray &userCommand);

    void Forward(const QByteArray &line);
    bool IsListingTrigger(const QByteArray &command, const QByteArray &argument) const;
    void StartListing(const QByteArray &trigger);
    void ListAnswered(TInFlight &entry);
    void UidlAnswered(TInFlight &entry);
    void TopAnswered(TInFlight &entry);
    void RequestListing();
    void RequestHeaders();
    // Header requests go back to back: the server offers PIPELINING or passed the probe.
    bool Pipelined() const;
    bool ShouldProbe() const;
    void SendCheck(TCheck role, int position);
    // The status line is the answer this Check asks for: "+OK n size".
    bool Confirms(const TInFlight &check, const QByteArray &status) const;
    void CheckAnswered(const TInFlight &entry);
    void ProbeWaitPassed();
    // The probe is settled: the unique ids held back for it are taken now.
    void ProbeSettled(bool inTurn);
    void HeadersDone();
    // The learned score of a header, kept for the decision under the message's key.
    TLearnedScore ScoreHeader(const QList<QByteArray> &block, int position);
    // Account and unique id: a message's name to the learned score, unique across mailboxes.
    QByteArray LearnKey(int position) const;
    // The user's decision about the message at position teaches the learned score.
    void Learn(int position, bool unwanted);
    // LIST and UIDL agree and the probe is settled: which messages are new, and their headers.
    void ListingKnown();
    void NoteCapabilities(const QByteArray &body);
    void CheckReceived(const QList<QByteArray> &block, int position);
    void FinishWhenComplete();
    void FinishListing();
    void ClassifyNextSlice();
    void FlushRows();
    // Pending rows go to the list once a batch is full, or soon.
    void FlushRowsWhenDue();
    // Which messages the listing fetches headers of and which it hides, from the bookmark and the
    // account's held mail.
    void PlanFetch(int firstNew);
    // Categories the user saw when a message was held come back with it.
    void ApplyHeldCategories();
    void Classify();
    TClassification::TFactsOf FactsOf() const;
    // The review is not finished, yet the client gets its answer: what is undecided stays held.
    void HoldReview(const QString &reason, bool answerClient = true);
    // Header requests or their checks still await answers.
    bool OwnRequestsInFlight() const;
    // The client's view: every message but the held and removed ones and those ticked (deleted
    // now); then the withheld command and the lines held behind it go on.
    void Screen(const std::vector<int> &ticked);
    // The listing reaches the client unchanged; a notification says why.
    void NotScreened(const QString &reason);
    // Mail is held for the account (or its held list could not be read), so a check that cannot
    // pair messages with their ids must not show any.
    bool AnythingHeld() const;
    // The bookmark moves to the message at position, but never past a message the held list on
    // disk lacks: after a restart that message must come back as new, for review.
    void MoveBookmark(int position);
    // The withheld command goes on: from the view where there is one, else to the server.
    void AnswerTrigger();
    void ReplayHeldLines();
    void Cancel(const QString &reason);

    QByteArray LocalAnswer(const QByteArray &line) const;
    // The server number of the view's message n, or empty when n names none.
    int ViewIndexOf(const QByteArray &argument) const;
    void SaveBookmark(const QByteArray &uid);
    void SetProgress(int minimum, int maximum, int position);

    const TScreeningOptions &Options() const { return *m_context.Options; }

    // What each message of the listing is to the client.
    enum TMark : quint8
    {
        mkVisible,  // an old message: shown, not reviewed
        mkKept,     // shown without review: released by the user, or in the account's open review
        mkReviewed, // new: its header is fetched for the review
        mkHeld,     // hidden from the client and kept on the server
        mkRemove,   // hidden and deleted: the user decided so on an earlier review
    };

    TSessionContext m_context;
    QPointer<TMailAccount> m_account;
    TReviewModel *m_rows;
    TPhase m_phase = TPhase::WaitingForUser;
    TPop3AnswerReader m_reader;
    std::deque<TInFlight> m_inFlight;
    QByteArray m_currentAccount;
    QByteArray m_userLine;
    // Unknown until the gateway says: the safe plan, which sends nothing of the login in clear.
    TTlsPlan m_tlsPlan = TTlsPlan::StartTls;
    QString m_server;
    bool m_loopback = false;
    bool m_tlsUp = false;
    bool m_oauth = false;   // the account signs in with OAuth2, not with the client's password
    bool m_renewed = false; // this PASS has had its one renewal
    quint64 m_renewal = 0;  // the renewal whose answer counts
    int m_answersToClient = 0;

    QByteArray m_trigger; // the withheld STAT, LIST or UIDL
    QList<QByteArray> m_heldLines;
    bool m_replaying = false;

    // The listing under way or under review.
    quint64 m_listingSerial = 0;
    TMessageList m_messages;
    int m_firstNew = 0;               // position of the first message after the bookmark
    std::vector<int> m_fetch;         // positions whose headers the review needs, in order
    std::vector<quint8> m_marks;      // TMark by position
    QHash<int, int> m_heldCategory;   // position -> category of a held message reviewed again
    QHash<int, bool> m_heldTick;      // position -> the user's tick on it when it was held
    bool m_listed = false;            // list and unique ids are known, so marks are valid
    bool m_joins = false;             // the account's review is open: new messages join it, held
    bool m_deadlinePassed = false;    // passed before the unique ids came
    QString m_holdReason;             // why, when the listing was held before the ids came
    bool m_reviewHeld = false;        // this listing's review has been held
    bool m_screenWhenDrained = false; // held: the client goes on once our own requests are answered
    int m_newCount = 0;
    int m_nextNew = 0;     // headers answered
    int m_nextRequest = 0; // headers requested
    // Bytes sent on this connection to the server, and how many of them the network surely has:
    // the socket said so, or the server answered a command that came after them.
    quint64 m_sentBytes = 0;
    quint64 m_takenBytes = 0;
    bool m_requesting = false;
    bool m_capabilitiesKnown = false;
    bool m_pipelining = false;
    // The server passed the probe: header requests go back to back, in checked groups.
    bool m_probed = false;
    enum class TProbe : quint8
    {
        None,
        Waiting,   // its answer is awaited; the unique ids wait with it
        Resyncing, // it did not come in time; the resync's answer says where it went
    } m_probe = TProbe::None;
    std::optional<TInFlight> m_uidlAnswer; // held back while the probe is settled
    QElapsedTimer m_listClock;             // the LIST's round trip sets the probe's wait
    qint64 m_listRoundTripMs = 0;
    int m_sinceCheck = 0;               // header requests since the last Group check
    int m_verifiedNew = 0;              // headers whose pairing with their requests is sure
    QList<TReviewRow> m_unverifiedRows; // rows waiting for their group's check
    bool m_uidlRequested = false;
    QList<TReviewRow> m_pendingRows;
    std::vector<bool> m_spam;        // by position: a Received address is on a blocklist
    std::vector<bool> m_learnedSpam; // by position: the learned score is at its spam cut-off
    QByteArray m_learnAccount;       // the account's part of a message's name to the learned score
    QHash<QByteArray, Dnsbl::TListing> m_blocklistCache;
    // Queries out: token -> (position, address).
    QHash<quint64, QPair<int, QByteArray>> m_queries;
    quint64 m_nextToken = 0;
    bool m_headersDone = false;
    int m_classified = -1; // rows classified so far while the classification goes in slices
    bool m_refusalReported = false;
    QList<TViewEntry> m_view;
    QList<QByteArray> m_hidden; // server numbers of the messages deleted at "Remove Checked"
    bool m_hasView = false;
    // The check could not tell held mail from the rest: no message is shown or deleted.
    bool m_blind = false;
    // While the held list cannot be saved: the first position from m_firstNew on that it holds
    // (-1: none), found once after each change this session makes to it.
    int m_heldBound = -1;
    bool m_heldBoundKnown = false;

    int m_progressMinimum = 0;
    int m_progressMaximum = 0;
    int m_progress = 0;
    int m_progressShown = 0;
    QElapsedTimer m_progressClock; // since the bar last moved

    QTimer m_answerTimer;
    QTimer m_deadlineTimer;
    QTimer m_keepAliveTimer;
    QTimer m_blocklistTimer;
    QTimer m_rowTimer;
    QTimer m_probeTimer;
    QTimer m_classifyTimer;
};
