#pragma once

#include "gateway/Pop3AnswerReader.h"
#include "gateway/UpstreamTls.h"
#include "screening/Classification.h"
#include "screening/ClientView.h"
#include "screening/Dnsbl.h"
#include "screening/MailAccount.h"
#include "screening/MailboxListing.h"
#include "screening/SessionContext.h"
#include "screening/TokenSignIn.h"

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
// The listing (TMailboxListing), the token sign-in (TTokenSignIn) and the client's view after
// "Remove Checked" (TClientView) are units of their own; the machine owns the phase and the queue,
// and hands each unit the answers to its commands.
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

    // A CAPA answer is filtered only up to this size; a larger one passes unchanged.
    static constexpr qsizetype MaxCapa = 64 * 1024;
    // Client lines held while the listing is withheld; a client that sends more is not a mail client.
    static constexpr int MaxHeldLines = 1024;
    // Rows classified between two turns of the event loop, so a very large list does not hold the
    // window still while it is classified.
    static constexpr int ClassifySlice = 4096;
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
        Listing,      // a request of the listing: its answer goes back to the listing
        KeepAlive,    // NOOP while the review waits: dropped
        HiddenDele,   // DELE of a ticked message: dropped
        ReplacedRetr, // DELE in place of a ticked RETR: the client hears "-ERR"
        Local,        // answered by Tarnwick from the view when its turn comes
        Auth,         // Tarnwick's AUTH XOAUTH2: "+" asks for the token
        AuthToken,    // the token: "+OK" logs the client in; "+" and an error wants an empty line
        AuthError,    // the empty line after a refused token: its "-ERR" ends the attempt
    };
    struct TInFlight
    {
        TInFlight(TJob job, bool multiLine = false) : Job(job), MultiLine(multiLine) {}
        explicit TInFlight(const TListingRequest &request)
            : Job(TJob::Listing), MultiLine(request.Kind != TListingRequest::TKind::Check), Request(request)
        {
        }
        TJob Job;
        bool MultiLine = false;
        QByteArray Number;  // server message number (Retr, ReplacedRetr, HiddenDele)
        int ViewIndex = -1; // ClientDele
        QByteArray Line;    // the command as sent; for Local, the client's line it answers
        bool StatusOk = false;
        bool Overflow = false; // the answer outgrew what is kept
        QByteArray Collected;  // body collected for Tarnwick
        quint64 SentEnd = 0;   // bytes sent on the connection up to the end of this command
        bool LogsIn = false;   // Relay: the client's PASS, whose "+OK" is the login
        // Listing: the listing's request, which takes the answer back.
        std::optional<TListingRequest> Request;
    };

    void Send(const TInFlight &entry, const QByteArray &line);
    void SendToClient(const QByteArray &bytes);
    void Answered(); // the head of the queue has its whole answer
    void AnswerLocalsAtHead();
    void StatusOf(TInFlight &entry, const QByteArray &status);
    void BodyOf(TInFlight &entry, const QByteArray &piece, bool last);
    void Finished(TInFlight &entry);
    bool IsListingRequest(const TInFlight &entry, TListingRequest::TKind kind) const;

    void Restart(const QByteArray &userCommand);

    void Forward(const QByteArray &line);
    bool IsListingTrigger(const QByteArray &command, const QByteArray &argument) const;
    void StartListing(const QByteArray &trigger);
    // The listing's plan is made: the review waits for headers, or the client gets its answer.
    void ListingPlanned();
    void ListingFailedOutOfTurn();
    void HeadersDone();
    void CheckReceived(const HeaderUtils::THeaderBlock &block, int position);
    void FinishWhenComplete();
    void FinishListing();
    void ClassifyNextSlice();
    void Classify();
    TClassification::TFactsOf FactsOf() const;
    // Header requests or their checks still await answers.
    bool OwnRequestsInFlight() const;
    // The withheld command goes on: from the view where there is one, else to the server.
    void AnswerTrigger();
    void ReplayHeldLines();
    void Cancel(const QString &reason);

    // Before the dialogue is the client's: TLS, then the login (SessionConnection.cpp).
    void Greeted();
    void CapabilitiesAnswered(const TInFlight &entry);
    void StartTlsAnswered(const TInFlight &entry);
    // The user command goes to the server: from here on the dialogue is the client's.
    void LogIn();
    // The server took the login (the client's, or Tarnwick's token).
    void LoginAccepted();
    void SignInStateChanged(TTokenSignIn::TState state);
    void SendSignInStep(TTokenSignIn::TStep step, const QByteArray &line);
    // Lines that came while Tarnwick signed in go on.
    void ReplayLoginLines();

    // How the review ends, the client's view and the bookmark (SessionReview.cpp).
    // The review is not finished, yet the client gets its answer: what is undecided stays held.
    void HoldReview(const QString &reason, bool answerClient = true);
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
    void SaveBookmark(const QByteArray &uid);

    void SetProgress(int minimum, int maximum, int position);

    const TScreeningOptions &Options() const { return *m_context.Options; }
    const TMessageList &Messages() const { return m_listing.Messages(); }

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
    bool m_oauth = false;    // the account signs in with OAuth2, not with the client's password
    bool m_loggedIn = false; // the server took the login
    TTokenSignIn m_signIn;
    int m_answersToClient = 0;

    QByteArray m_trigger; // the withheld STAT, LIST or UIDL
    QList<QByteArray> m_heldLines;
    bool m_replaying = false;

    // The listing under way or under review.
    TMailboxListing m_listing;
    bool m_deadlinePassed = false;    // passed before the unique ids came
    QString m_holdReason;             // why, when the listing was held before the ids came
    bool m_reviewHeld = false;        // this listing's review has been held
    bool m_screenWhenDrained = false; // held: the client goes on once our own requests are answered
    std::vector<bool> m_spam;         // by position: a Received address is on a blocklist
    QHash<QByteArray, Dnsbl::TListing> m_blocklistCache;
    // Queries out: token -> (position, address).
    QHash<quint64, QPair<int, QByteArray>> m_queries;
    quint64 m_nextToken = 0;
    int m_classified = -1; // rows classified so far while the classification goes in slices
    bool m_refusalReported = false;
    TClientView m_view;
    // The check could not tell held mail from the rest: no message is shown or deleted.
    bool m_blind = false;
    // While the held list cannot be saved: the first position from the first new one on that it
    // holds (-1: none), found once after each change this session makes to it.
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
    QTimer m_classifyTimer;
};
