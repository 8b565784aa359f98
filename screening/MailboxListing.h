#pragma once

#include "gateway/HeaderUtils.h"
#include "learning/Learner.h"
#include "review/ReviewModel.h"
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

#include <optional>
#include <vector>

// What each message of the listing is to the client.
enum TListingMark : quint8
{
    mkVisible,  // an old message: shown, not reviewed
    mkKept,     // shown without review: released by the user, or in the account's open review
    mkReviewed, // new: its header is fetched for the review
    mkHeld,     // hidden from the client and kept on the server
    mkRemove,   // hidden and deleted: the user decided so on an earlier review
};

// A request of the listing on its way to the server, and what came back for it. The session keeps
// it in its queue of commands in flight and hands it back once its whole answer is in.
struct TListingRequest
{
    enum class TKind : quint8
    {
        List,  // LIST: the messages and their sizes
        Uidl,  // UIDL: their unique ids
        Top,   // a header block for the review
        Check, // "LIST n": its one line must name message n and its size
    };
    // Why a Check was sent.
    enum class TCheck : quint8
    {
        Probe,  // sent with UIDL: does the server answer two commands sent together in turn?
        Resync, // sent when the probe's answer did not come: which answer is whose
        Group,  // after a group of header requests to a server that passed the probe
    };

    explicit TListingRequest(TKind kind) : Kind(kind) {}

    TKind Kind;
    TCheck Check = TCheck::Probe;
    bool StatusOk = false;
    bool Overflow = false; // the answer outgrew what is kept
    int Position = -1;     // the message's place in the listing, which gives its number (Top, Check)
    int Verifies = 0;      // Group: header requests up to it that its answer confirms
    quint64 Listing = 0;   // the listing it belongs to
    quint64 Probe = 0;     // a Probe's own number, so that giving up on it can name it
    // Top and Check: the status line and the body kept of it. LIST and UIDL answers are read into
    // the listing as they arrive instead.
    QByteArray Collected;
};

// The listing of one session without sockets: LIST, UIDL and the headers of the new messages, as
// one request at a time or pipelined within a window of bytes, with a probe of a server that does
// not offer PIPELINING and checks of the groups of requests sent to it back to back. It decides
// from the bookmark and the account's held mail what each message is to the client, and hands the
// review its rows in batches. Requests go out as Request signals; the session sends them and hands
// back their answers, in order.
class TMailboxListing : public QObject
{
    Q_OBJECT
  public:
    enum class TState : quint8
    {
        Idle,         // no listing began on this session
        Capabilities, // Tarnwick's own CAPA is awaited: may the listing be pipelined?
        Ids,          // LIST and UIDL are awaited
        Probe,        // the probe went with UIDL; the unique ids wait for its answer
        Resync,       // the probe's answer did not come in time; the resync's says where it went
        Headers,      // which messages are new is known; their headers are requested
        Complete,     // every header is in, and vouched for
    };

    // A header block is kept up to this size; the rest of it is read and dropped.
    static constexpr qsizetype MaxHeaderBlock = 1024 * 1024;
    // A LIST or UIDL answer larger than this is not screened.
    static constexpr qsizetype MaxListing = 64 * 1024 * 1024;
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

    explicit TMailboxListing(const TSessionContext &context, QObject *parent = nullptr);

    // What the server says it can do: PIPELINING lets the listing send its requests together.
    void NoteCapabilities(const QByteArray &capaBody);
    // Tarnwick's own CAPA was answered, whatever the answer: a server without CAPA does not pipeline.
    void CapabilitiesAnswered();
    // What the server said before TLS, or before the login, no longer counts (RFC 2595, RFC 2449).
    void ForgetCapabilities();
    // The client's login command went to the server.
    void LoginSent();
    // The server took the login: what it can do now is asked at once, so that the answer is in
    // before the client's first STAT, LIST or UIDL, unless a CAPA of Tarnwick's is out already.
    void LoggedIn();
    // The server as the gateway names it ("host:port"): what an earlier probe of it found holds.
    void SetServer(const QString &server) { m_server = server; }

    // The send window: every byte the session sends to the server counts, and a command's answer
    // or the socket's report says how many of them the network took.
    quint64 Sent(qsizetype bytes);
    void Taken(quint64 sentEnd);
    void ServerBacklog(qint64 unsent);
    // A new connection to the server: nothing is out on it.
    void ResetWindow();

    // A new listing for the account (nullptr: none known), named by the user command's account text.
    void Start(TMailAccount *account, const QByteArray &accountText);
    // The status line of the answer to request; StatusOk says whether it was "+OK".
    void StatusRead(TListingRequest &request, const QByteArray &status);
    // A piece of the body of the answer to request.
    void Collect(TListingRequest &request, const QByteArray &piece);
    // The whole answer to request is in.
    void Answered(TListingRequest &request);
    // The probe was given up on: its answer may never come.
    bool Abandoned(const TListingRequest &request) const;
    // The status line is the answer this Check asks for: "+OK n size".
    bool Confirms(const TListingRequest &check, const QByteArray &status) const;
    // The new messages are known and the session wants their headers.
    void FetchHeaders();
    // The review is held while headers are still requested: the requests since the last check get
    // one of their own, the rest are not sent, answers still due are read and dropped, and the rows
    // not yet vouched for are dropped.
    void Hold();
    // The listing reaches the client unchanged: nothing more of it is asked for or shown.
    void Drop();
    // The session is over.
    void Stop();
    // The server fell silent during the listing: a probe remembered from an earlier check may be
    // what it could not take, so the next check tests it again.
    void TimedOut();
    // The rows waiting for their batch go to the review now.
    void FlushRows();

    TState State() const { return m_state; }
    // LIST and UIDL agree and the bookmark plan is made: marks are valid.
    bool Listed() const { return m_listed; }
    // Header requests go back to back: the server offers PIPELINING or passed the probe.
    bool Pipelined() const;
    // The server passed the probe, on this check or an earlier one: its header answers count once
    // a check vouches for them.
    bool Probed() const { return m_probed; }
    // The probe was skipped: the server passed it on an earlier check.
    bool ProbeRemembered() const { return m_probeRemembered; }
    const TMessageList &Messages() const { return m_messages; }
    TListingMark Mark(int position) const { return TListingMark(m_marks[size_t(position)]); }
    void SetMark(int position, TListingMark mark) { m_marks[size_t(position)] = mark; }
    // Position of the first message after the bookmark.
    int FirstNew() const { return m_firstNew; }
    // Positions whose headers the review needs, in order; the first Verified() of them are in.
    const std::vector<int> &Fetch() const { return m_fetch; }
    int NewCount() const { return m_newCount; }
    int Verified() const { return std::min(m_verifiedNew, m_newCount); }
    // The account's review is open: new messages join it, held.
    bool Joins() const { return m_joins; }
    // The learned score put the message at its spam cut-off.
    bool LearnedSpam(int position) const
    {
        return m_learnedSpam.size() > size_t(position) && m_learnedSpam[size_t(position)];
    }
    // The user's decision about the message at position teaches the learned score.
    void Learn(int position, bool unwanted);
    // Categories and ticks the user saw when a message was held come back with it.
    void ApplyHeldCategories(TReviewModel &rows) const;

  Q_SIGNALS:
    void Request(const TListingRequest &request, const QByteArray &line);
    // Tarnwick's own CAPA is to go before the listing.
    void CapabilitiesWanted();
    // What was sent to the server should leave now, not with the rest of this pass.
    void FlushRequested();
    // The LIST answer was read: count messages are listed.
    void ListRead(int count);
    // LIST and UIDL agree; the bookmark plan comes next.
    void IdsKnown();
    // The plan is made: Fetch() names the headers the review needs.
    void Planned();
    // A header came for the message at position; its row is on its way to the review.
    void HeaderRead(const HeaderUtils::THeaderBlock &block, int position);
    void HeadersDone();
    void RowsReady(TReviewRows &rows);
    // The listing cannot be screened; the reason says why.
    void Failed(const QString &reason);
    // The server answered commands sent together out of turn: the session cannot go on.
    void OutOfTurn();

  private:
    const TScreeningOptions &Options() const { return *m_context.Options; }
    bool ShouldProbe() const;
    // The server passed the probe on an earlier check, and nothing since says otherwise.
    bool PassedProbeBefore() const;
    void RequestListing();
    void RequestUids();
    // The request's answer is read into the list of messages: LIST or UIDL of the listing under way.
    bool ReadsIds(const TListingRequest &request) const;
    void RequestHeaders();
    void SendCheck(TListingRequest::TCheck role, int position);
    void ListAnswered(TListingRequest &request);
    void UidlAnswered(TListingRequest &request);
    void TopAnswered(TListingRequest &request);
    void CheckAnswered(const TListingRequest &request);
    void ProbeWaitPassed();
    // The probe is settled: the unique ids held back for it are taken now.
    void ProbeSettled(bool inTurn);
    // The server answered out of turn, or dropped a command sent behind another: it is asked one
    // thing at a time from now on, and its probe is forgotten.
    void NotInTurn();
    // LIST and UIDL agree and the probe is settled: which messages are new, and their headers.
    void ListingKnown();
    // Which messages the listing fetches headers of and which it hides, from the bookmark and the
    // account's held mail.
    void PlanFetch(int firstNew);
    void Complete();
    // Pending rows go to the list once a batch is full, or soon.
    void FlushRowsWhenDue();
    // The learned score of a header, kept for the decision under the message's key.
    // body: the answer after its status line, as the server sent it.
    TLearnedScore ScoreHeader(const HeaderUtils::THeaderBlock &block, QByteArrayView body, int position);
    // Account and unique id: a message's name to the learned score, unique across mailboxes.
    QByteArray LearnKey(int position) const;

    TSessionContext m_context;
    QPointer<TMailAccount> m_account;
    TState m_state = TState::Idle;
    // Requests may go: false once the listing was held, dropped or its session ended.
    bool m_active = false;
    quint64 m_serial = 0;  // the listing under way; answers of an earlier one are read and dropped
    quint64 m_started = 0; // the serial Start gave the listing m_messages is of; Hold moves only m_serial
    TMessageList m_messages;
    qsizetype m_answerBytes = 0; // of the LIST or UIDL answer being read
    QByteArray m_learnAccount;   // the account's part of a message's name to the learned score

    bool m_capabilitiesKnown = false;
    bool m_capabilitiesAsked = false; // Tarnwick's own CAPA is out
    bool m_pipelining = false;
    bool m_probed = false;
    bool m_probeRemembered = false;
    QString m_server;
    bool m_uidlRequested = false;
    std::optional<TListingRequest> m_uidlAnswer; // held back while the probe is settled
    quint64 m_probes = 0;                        // probes sent on this session
    quint64 m_abandonedProbe = 0;                // the probe given up on, if any
    QElapsedTimer m_listClock;                   // the LIST's round trip sets the probe's wait
    qint64 m_listRoundTripMs = 0;
    QTimer m_probeTimer;

    // Bytes sent on this connection to the server, and how many of them the network surely has:
    // the socket said so, or the server answered a command that came after them.
    quint64 m_sentBytes = 0;
    quint64 m_takenBytes = 0;
    bool m_requesting = false;

    int m_firstNew = 0;
    std::vector<int> m_fetch;
    std::vector<quint8> m_marks;    // TListingMark by position
    QHash<int, int> m_heldCategory; // position -> category of a held message reviewed again
    QHash<int, bool> m_heldTick;    // position -> the user's tick on it when it was held
    bool m_listed = false;
    bool m_joins = false;
    int m_newCount = 0;
    int m_nextNew = 0;               // headers answered
    int m_nextRequest = 0;           // headers requested
    int m_sinceCheck = 0;            // header requests since the last Group check
    int m_verifiedNew = 0;           // headers whose pairing with their requests is sure
    std::vector<bool> m_learnedSpam; // by position

    TReviewRows m_unverifiedRows; // rows waiting for their group's check
    TReviewRows m_pendingRows;
    qsizetype m_rowsShown = 0; // rows handed to the review in this listing
    QTimer m_rowTimer;
};
