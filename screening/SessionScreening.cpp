#include "screening/SessionScreening.h"

#include "base/DataFiles.h"
#include "gateway/HeaderUtils.h"
#include "review/ReviewModel.h"
#include "screening/Classification.h"
#include "screening/MailAccount.h"
#include "screening/Pop3Command.h"

#include <QSet>

namespace {
using Pop3Command::BeforeBlank;
using Pop3Command::CrLf;

// Whether a "+OK" answer to the command carries a body (RFC 1939 and 2449).
bool IsMultiLine(const QByteArray &command, const QByteArray &argument)
{
    if (command == "RETR" || command == "TOP" || command == "CAPA")
        return true;
    return (command == "LIST" || command == "UIDL") && argument.isEmpty();
}

bool IsOk(const QByteArray &status)
{
    return status.startsWith("+OK");
}

// What a CAPA answer's line becomes for the client: the token mechanisms are Tarnwick's business
// with the server, and an OAuth2 account's client logs in with USER and PASS alone.
std::optional<QByteArray> ClientCapability(const QByteArray &capability, bool oauth)
{
    const QList<QByteArray> words = HeaderUtils::Trim(capability).split(' ');
    const QByteArray name = HeaderUtils::UpperCase(words.first());
    if (name == "STLS")
        return std::nullopt;
    if (name != "SASL")
        return capability;
    if (oauth)
        return std::nullopt;
    QByteArray kept = words.first();
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QByteArray mechanism = HeaderUtils::UpperCase(words.at(i));
        if (!words.at(i).isEmpty() && mechanism != "XOAUTH2" && mechanism != "OAUTHBEARER")
            kept += ' ' + words.at(i);
    }
    if (kept == words.first())
        return std::nullopt;
    return kept;
}
} // namespace

TSessionScreening::TSessionScreening(const TSessionContext &context, QObject *parent)
    : QObject(parent), m_context(context), m_rows(new TReviewModel(this)), m_signIn(context),
      m_listing(context)
{
    m_answerTimer.setSingleShot(true);
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &TSessionScreening::AnswerDeadlinePassed);
    m_blocklistTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, &TSessionScreening::AnswerTimedOut);
    connect(&m_keepAliveTimer, &QTimer::timeout, this, &TSessionScreening::KeepAlive);
    connect(&m_blocklistTimer, &QTimer::timeout, this, &TSessionScreening::BlocklistDeadline);
    connect(
        &m_listing, &TMailboxListing::Request, this,
        [this](const TListingRequest &request, const QByteArray &line) { Send(TInFlight(request), line); });
    connect(&m_listing, &TMailboxListing::CapabilitiesWanted, this, [this] {
        Send({TJob::OwnCapa, true}, "CAPA" + CrLf);
    });
    connect(&m_listing, &TMailboxListing::FlushRequested, this, &TSessionScreening::ServerFlushRequested);
    connect(&m_listing, &TMailboxListing::ListRead, this, [this](int count) { SetProgress(0, count, 0); });
    connect(&m_listing, &TMailboxListing::IdsKnown, this, [this] {
        if (Messages().Count() > 0)
            Q_EMIT AccountChanged();
    });
    connect(&m_listing, &TMailboxListing::Planned, this, &TSessionScreening::ListingPlanned);
    connect(&m_listing, &TMailboxListing::HeaderRead, this,
            [this](const HeaderUtils::THeaderBlock &block, int position) {
                CheckReceived(block, position);
                SetProgress(m_progressMinimum, m_progressMaximum, m_progress + 1);
            });
    connect(&m_listing, &TMailboxListing::HeadersDone, this, &TSessionScreening::HeadersDone);
    connect(&m_listing, &TMailboxListing::RowsReady, this,
            [this](TReviewRows &rows) { m_rows->AddRows(std::move(rows)); });
    connect(&m_listing, &TMailboxListing::Failed, this, &TSessionScreening::NotScreened);
    connect(&m_listing, &TMailboxListing::OutOfTurn, this, &TSessionScreening::ListingFailedOutOfTurn);
    connect(&m_signIn, &TTokenSignIn::StateChanged, this, &TSessionScreening::SignInStateChanged);
    connect(&m_signIn, &TTokenSignIn::ToServer, this, &TSessionScreening::SendSignInStep);
    connect(&m_signIn, &TTokenSignIn::ToClient, this, [this](const QByteArray &answer) {
        ++m_answersToClient;
        SendToClient(answer);
    });
    connect(&m_signIn, &TTokenSignIn::SignInNeeded, this,
            [this](const QString &reason) { Q_EMIT Event(TScreeningEvent::SignInNeeded, reason); });
    connect(&m_signIn, &TTokenSignIn::Settled, this, &TSessionScreening::ReplayLoginLines);
    m_classifyTimer.setSingleShot(true);
    connect(&m_classifyTimer, &QTimer::timeout, this, &TSessionScreening::ClassifyNextSlice);
}

TSessionScreening::~TSessionScreening() = default;

QByteArray TSessionScreening::LastCommand() const
{
    // Read off the command whose answer comes next, so the marker cannot disagree with the queue.
    if (m_inFlight.empty())
        return m_phase == TPhase::WaitingForUser ? QByteArray() : QByteArray("-");
    const TInFlight &next = m_inFlight.front();
    switch (next.Job) {
    case TJob::Listing:
        switch (next.Request->Kind) {
        case TListingRequest::TKind::List:
            return "LIST";
        case TListingRequest::TKind::Uidl:
            return "*UIDL";
        case TListingRequest::TKind::Top:
            return "*LIST";
        case TListingRequest::TKind::Check:
            return next.Line;
        }
        return next.Line;
    case TJob::ReplacedRetr:
        return "*DELE " + next.Number;
    case TJob::Retr:
        return "RETR " + next.Number;
    default:
        return next.Line;
    }
}

QString TSessionScreening::AccountText() const
{
    return QStringLiteral("Current account:") +
           QString::fromLatin1(TMailAccount::FileNameOf(m_currentAccount));
}

void TSessionScreening::SetProgress(int minimum, int maximum, int position)
{
    // The bar moves in steps of at least a two-hundredth of its range and a twentieth of a second,
    // so a large listing does not repaint it (and notify screen readers) once per message.
    const int step = std::max(1, (maximum - minimum) / ProgressSteps);
    const bool due = std::abs(position - m_progressShown) >= step &&
                     (!m_progressClock.isValid() || m_progressClock.elapsed() >= ProgressIntervalMs);
    const bool visible =
        minimum != m_progressMinimum || maximum != m_progressMaximum || due || position >= maximum;
    m_progressMinimum = minimum;
    m_progressMaximum = maximum;
    m_progress = position;
    if (visible) {
        m_progressShown = position;
        m_progressClock.start();
        Q_EMIT ProgressChanged();
    }
}

void TSessionScreening::Disconnected()
{
    // The review outlives the client: what it had not received stays on the server, held.
    HoldReview(QStringLiteral("the email client ended its session"), false);
    m_phase = TPhase::Closed;
    m_deadlineTimer.stop();
    m_answerTimer.stop();
    m_keepAliveTimer.stop();
    m_blocklistTimer.stop();
    m_classifyTimer.stop();
    m_classified = -1;
    m_listing.Stop();
    m_signIn.Stop();
    m_rows->Clear();
}

void TSessionScreening::Cancel(const QString &reason)
{
    HoldReview(reason, false);
    Disconnected();
    Q_EMIT Event(TScreeningEvent::Cancelled, reason);
    Q_EMIT CloseRequested();
}

// ---------------------------------------------------------------------------------------------
// Sending

void TSessionScreening::Send(const TInFlight &entry, const QByteArray &line)
{
    if (m_phase == TPhase::Closed)
        return;
    m_inFlight.push_back(entry);
    // A header request's own text is never asked for again, and thousands may be in flight.
    if (m_inFlight.back().Line.isEmpty() && !IsListingRequest(entry, TListingRequest::TKind::Top))
        m_inFlight.back().Line = line;
    if (entry.Job == TJob::Local) {
        AnswerLocalsAtHead();
        return;
    }
    m_inFlight.back().SentEnd = m_listing.Sent(line.size());
    Q_EMIT ToServer(line);
}

bool TSessionScreening::IsListingRequest(const TInFlight &entry, TListingRequest::TKind kind) const
{
    return entry.Job == TJob::Listing && entry.Request->Kind == kind;
}

void TSessionScreening::SendToClient(const QByteArray &bytes)
{
    if (m_phase != TPhase::Closed)
        Q_EMIT ToClient(bytes);
}

void TSessionScreening::AnswerLocalsAtHead()
{
    // An answer from the view waits for the answers to the commands the client sent before it.
    while (!m_inFlight.empty() && m_inFlight.front().Job == TJob::Local) {
        const QByteArray line = m_inFlight.front().Line;
        m_inFlight.pop_front();
        ++m_answersToClient;
        SendToClient(m_view.LocalAnswer(line, Messages()));
    }
}

// ---------------------------------------------------------------------------------------------
// Client lines

void TSessionScreening::ClientLine(const QByteArray &line)
{
    QByteArray command;
    QByteArray argument;
    Pop3Command::Split(line, command, argument);
    switch (m_phase) {
    case TPhase::WaitingForUser:
        // The gateway answers every other line itself until the user command.
        if (command == "USER") {
            Restart(line);
            Q_EMIT Event(TScreeningEvent::SessionStarted, QString());
        }
        return;
    case TPhase::Greeting:
    case TPhase::Capabilities:
    case TPhase::StartTls:
    case TPhase::Handshake:
        // A second user command before login replaces the first connection.
        if (command == "USER")
            Restart(line);
        return;
    case TPhase::LocalLogin:
        if (command == "CAPA" || command == "QUIT")
            return Forward(line);
        return m_signIn.ClientLine(command, line);
    case TPhase::Authenticating:
        if (m_heldLines.size() >= MaxHeldLines)
            return Cancel(QStringLiteral("the email client sent too many commands while Tarnwick signed in"));
        m_heldLines.append(line);
        return;
    case TPhase::Relay:
        if (IsListingTrigger(command, argument)) {
            StartListing(line);
            return;
        }
        Forward(line);
        return;
    case TPhase::Listing:
    case TPhase::Review:
        // The client waits for its listing; what it sends meanwhile waits too.
        if (m_heldLines.size() >= MaxHeldLines)
            return Cancel(QStringLiteral("the email client sent too many commands while its list was held"));
        m_heldLines.append(line);
        return;
    case TPhase::Screened:
        Forward(line);
        return;
    case TPhase::Closed:
        return;
    }
}

void TSessionScreening::Restart(const QByteArray &userCommand)
{
    m_currentAccount = userCommand.mid(5);
    if (m_account)
        disconnect(m_account, nullptr, this, nullptr);
    m_account = m_context.Account ? m_context.Account(m_currentAccount) : nullptr;
    if (m_account) {
        // One review per account: a second check of it holds this one's review at once.
        connect(m_account, &TMailAccount::CheckStarted, this, [this](QObject *other) {
            if (other != this)
                HoldReview(QStringLiteral("another check of this account began"));
        });
    }
    m_phase = TPhase::Greeting;
    m_reader = TPop3AnswerReader();
    m_tlsUp = false;
    m_loggedIn = false;
    m_inFlight.clear();
    m_inFlight.push_back({TJob::Greeting});
    m_listing.ResetWindow();
    m_listing.ForgetCapabilities();
    // The client waits for the answer to its user command until the connection is set up
    // (greeting, STLS, handshake); a server that goes silent on the way must not hold it forever.
    m_answerTimer.start(Options().Times.AnswerTimeoutMs);
}

bool TSessionScreening::IsListingTrigger(const QByteArray &command, const QByteArray &argument) const
{
    return command == "STAT" || ((command == "LIST" || command == "UIDL") && argument.isEmpty());
}

// A client command on its way to the server, its message number translated through the view.
void TSessionScreening::Forward(const QByteArray &line)
{
    QByteArray command;
    QByteArray argument;
    Pop3Command::Split(line, command, argument);
    const bool multiLine = IsMultiLine(command, argument);

    if (m_blind && !m_view.IsShown() && (command == "RETR" || command == "TOP" || command == "DELE")) {
        // Any message may be a held one: none is shown, none deleted.
        TInFlight local{TJob::Local};
        local.Line = line;
        return Send(local, QByteArray());
    }

    if (m_view.IsShown() &&
        (command == "STAT" || command == "LIST" || command == "UIDL" || command == "LAST")) {
        TInFlight local{TJob::Local};
        local.Line = line;
        return Send(local, QByteArray());
    }
    if (m_view.IsShown() && (command == "RETR" || command == "TOP" || command == "DELE")) {
        const QByteArray number = BeforeBlank(argument);
        const int index = m_view.IndexOf(number);
        if (index < 0) {
            TInFlight local{TJob::Local};
            local.Line = line;
            return Send(local, QByteArray());
        }
        const QByteArray serverNumber = Messages().Number(m_view.PositionAt(index)).toByteArray();
        const QByteArray rest = argument.mid(number.size());
        TInFlight entry{command == "RETR" ? TJob::Retr : command == "DELE" ? TJob::ClientDele : TJob::Relay};
        entry.MultiLine = multiLine;
        entry.Number = serverNumber;
        entry.ViewIndex = index;
        return Send(entry, command + ' ' + serverNumber + rest + CrLf);
    }
    if (command == "RETR") {
        const QByteArray n = argument;
        const int position = m_listing.Listed() && m_phase == TPhase::Screened ? Messages().Find(n) : -1;
        const TListingMark mark = position >= 0 ? m_listing.Mark(position) : mkVisible;
        if (mark == mkHeld) {
            // Held for the user's decision: neither delivered nor deleted.
            TInFlight local{TJob::Local};
            local.Line = line;
            return Send(local, QByteArray());
        }
        if (mark == mkRemove) {
            TInFlight entry{TJob::ReplacedRetr};
            entry.Number = n;
            return Send(entry, "DELE " + n + CrLf);
        }
        const int row = m_rows->FindNumber(n);
        // Only a tick the user could see in a finished review removes a message.
        if (Options().RemoveMode == TRemoveMode::Error && m_phase == TPhase::Screened && row >= 0 &&
            m_rows->Row(row).Checked) {
            // Recorded before the DELE goes: a client that hangs up commits nothing, and the next
            // check deletes the message again instead of taking it for old mail.
            const QByteArray uid = position >= 0 ? Messages().Uid(position).toByteArray() : QByteArray();
            const THeldMail::TEntry *known =
                m_account && !uid.isEmpty() ? m_account->Held().Find(uid) : nullptr;
            if (m_account && !uid.isEmpty() && (!known || known->Decision != THeldDecision::Remove)) {
                m_account->Held().Remove(uid, m_rows->Row(row).ImageIndex);
                m_heldBoundKnown = false;
                m_account->SaveHeld();
            }
            TInFlight entry{TJob::ReplacedRetr};
            entry.Number = n;
            return Send(entry, "DELE " + n + CrLf);
        }
        TInFlight entry{TJob::Retr, true};
        entry.Number = n;
        return Send(entry, "RETR " + n + CrLf);
    }
    if (command == "STLS") {
        // The client's connection is to Tarnwick on loopback; TLS belongs to the server side.
        TInFlight local{TJob::Local};
        local.Line = line;
        return Send(local, QByteArray());
    }
    TJob job = TJob::Relay;
    if (command == "CAPA")
        job = TJob::Capa;
    else if (command == "QUIT")
        job = TJob::Quit;
    else if (command == "RSET" && m_view.IsShown())
        job = TJob::Rset;
    TInFlight entry{job, multiLine};
    // The user command, which names the server, went first: the client's login ends with PASS.
    entry.LogsIn = job == TJob::Relay && !m_loggedIn && command == "PASS";
    Send(entry, line);
    if (entry.LogsIn)
        m_listing.LoginSent();
    if (job == TJob::Rset) {
        // RSET brings back the ticked messages too; they go again at once, before anything the
        // client sends after it.
        for (const QByteArray &number : m_view.Deleted()) {
            TInFlight dele{TJob::HiddenDele};
            dele.Number = number;
            Send(dele, "DELE " + number + CrLf);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Server bytes

void TSessionScreening::ServerData(const QByteArray &bytes)
{
    if (m_phase == TPhase::WaitingForUser || m_phase == TPhase::Closed)
        return;
    // Until TLS is up, whatever the server seems to say is not the server's (CVE-2011-0411):
    // after its "+OK" to STLS, and before the greeting of an implicit-TLS connection.
    if (m_phase == TPhase::Handshake ||
        (m_phase == TPhase::Greeting && m_tlsPlan == TTlsPlan::Implicit && !m_tlsUp))
        return;
    if (m_phase == TPhase::Listing)
        m_answerTimer.start(Options().Times.AnswerTimeoutMs);
    m_reader.Append(bytes);
    QByteArray piece;
    for (;;) {
        if (m_phase == TPhase::Closed || m_phase == TPhase::Handshake)
            return;
        switch (m_reader.Next(piece)) {
        case TPop3AnswerReader::TPiece::None:
            return;
        case TPop3AnswerReader::TPiece::StatusTooLong:
            return Cancel(QStringLiteral("the email server sent a line without end"));
        case TPop3AnswerReader::TPiece::Status:
            if (m_inFlight.empty()) {
                // An answer nobody asked for: dropped, so it cannot be taken for the next one.
                m_reader.ExpectBody(false);
                break;
            }
            // A probe whose answer may never come gives way once the resync's own answer is here.
            if (m_inFlight.front().Request && m_listing.Abandoned(*m_inFlight.front().Request) &&
                m_inFlight.size() > 1 && m_inFlight[1].Request &&
                m_listing.Confirms(*m_inFlight[1].Request, piece))
                m_inFlight.pop_front();
            StatusOf(m_inFlight.front(), piece);
            if (!m_reader.InBody())
                Answered();
            break;
        case TPop3AnswerReader::TPiece::Body:
            BodyOf(m_inFlight.front(), piece, false);
            break;
        case TPop3AnswerReader::TPiece::BodyEnd:
            BodyOf(m_inFlight.front(), piece, true);
            Answered();
            break;
        }
    }
}

void TSessionScreening::Answered()
{
    if (m_inFlight.empty())
        return;
    TInFlight entry = std::move(m_inFlight.front());
    m_inFlight.pop_front();
    // The server has read this command, so the network took every byte up to it.
    m_listing.Taken(entry.SentEnd);
    Finished(entry);
    AnswerLocalsAtHead();
    if (m_screenWhenDrained && m_phase == TPhase::Listing && !OwnRequestsInFlight()) {
        m_screenWhenDrained = false;
        Screen({});
    }
}

void TSessionScreening::StatusOf(TInFlight &entry, const QByteArray &status)
{
    entry.StatusOk = IsOk(status);
    m_reader.ExpectBody(entry.MultiLine && entry.StatusOk);
    switch (entry.Job) {
    case TJob::Greeting:
        return Greeted();
    case TJob::Retr:
        if (entry.StatusOk && m_listing.Listed()) {
            const int position = Messages().Find(entry.Number);
            // The client has the message now: nothing held of it counts any more.
            const QByteArray uid = position >= 0 ? Messages().Uid(position).toByteArray() : QByteArray();
            if (m_account && !uid.isEmpty() && m_account->Held().IsHeld(uid)) {
                m_account->Held().Drop(uid);
                m_account->SaveHeld();
            }
            // Only a message new since the bookmark moves it: a released one may lie before it.
            if (position >= m_listing.FirstNew() && m_listing.Mark(position) == mkReviewed)
                MoveBookmark(position);
        }
        [[fallthrough]];
    case TJob::Relay:
    case TJob::ClientDele:
    case TJob::Rset:
    case TJob::Quit:
        ++m_answersToClient;
        SendToClient(status);
        if (entry.LogsIn && entry.StatusOk && !m_loggedIn)
            LoginAccepted();
        return;
    case TJob::Capa:
        ++m_answersToClient;
        SendToClient(status);
        return;
    case TJob::ReplacedRetr:
        // The client hears of its RETR only that it failed, whatever the server said.
        ++m_answersToClient;
        SendToClient("-ERR" + CrLf);
        return;
    case TJob::Listing:
        entry.Request->StatusOk = entry.StatusOk;
        m_listing.StatusRead(*entry.Request, status);
        return;
    case TJob::Auth:
        return m_signIn.Answered(TTokenSignIn::TStep::Auth, status);
    case TJob::AuthToken:
        return m_signIn.Answered(TTokenSignIn::TStep::Token, status);
    case TJob::AuthError:
        return m_signIn.Answered(TTokenSignIn::TStep::Abort, status);
    case TJob::OwnCapa:
    case TJob::StartTls:
    case TJob::KeepAlive:
    case TJob::HiddenDele:
    case TJob::Local:
        return;
    }
}

void TSessionScreening::BodyOf(TInFlight &entry, const QByteArray &piece, bool last)
{
    switch (entry.Job) {
    case TJob::Capa:
        if (entry.Overflow) {
            SendToClient(piece);
            return;
        }
        entry.Collected += piece;
        if (entry.Collected.size() > MaxCapa) {
            entry.Overflow = true;
            SendToClient(entry.Collected);
            entry.Collected.clear();
            return;
        }
        if (last) {
            m_listing.NoteCapabilities(entry.Collected);
            QByteArray filtered;
            for (const QByteArray &capability : DataFiles::SplitLines(entry.Collected)) {
                if (const std::optional<QByteArray> kept = ClientCapability(capability, m_oauth))
                    filtered += *kept + CrLf;
            }
            SendToClient(filtered);
        }
        return;
    case TJob::OwnCapa:
        // A capability list this large is no list: STLS counts as not offered.
        if (!entry.Overflow && entry.Collected.size() + piece.size() > MaxCapa) {
            entry.Overflow = true;
            entry.Collected.clear();
        }
        if (!entry.Overflow)
            entry.Collected += piece;
        if (last && !entry.Overflow)
            m_listing.NoteCapabilities(entry.Collected);
        return;
    case TJob::Listing:
        m_listing.Collect(*entry.Request, piece);
        return;
    default:
        if (entry.Job == TJob::KeepAlive || entry.Job == TJob::HiddenDele || entry.Job == TJob::ReplacedRetr)
            return;
        SendToClient(piece);
        return;
    }
}

void TSessionScreening::Finished(TInFlight &entry)
{
    switch (entry.Job) {
    case TJob::OwnCapa:
        // Known now, whatever the answer: a server without CAPA does not pipeline, whatever it said
        // before.
        if (!entry.StatusOk || entry.Overflow)
            m_listing.NoteCapabilities(QByteArray());
        m_listing.CapabilitiesAnswered();
        if (m_phase == TPhase::Capabilities)
            return CapabilitiesAnswered(entry);
        return;
    case TJob::StartTls:
        return StartTlsAnswered(entry);
    case TJob::Listing:
        // Once the client has its answer, what the listing still had due is read and dropped.
        if (m_phase == TPhase::Listing)
            m_listing.Answered(*entry.Request);
        return;
    case TJob::ClientDele:
        if (entry.StatusOk)
            m_view.Delete(entry.ViewIndex);
        return;
    case TJob::Rset:
        if (entry.StatusOk)
            m_view.Undelete();
        return;
    case TJob::Quit:
        m_rows->Clear();
        return;
    default:
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// The listing

void TSessionScreening::StartListing(const QByteArray &trigger)
{
    m_phase = TPhase::Listing;
    m_trigger = trigger;
    m_spam = {};
    m_blocklistCache.clear();
    m_queries.clear();
    m_classifyTimer.stop();
    m_classified = -1;
    m_refusalReported = false;
    m_deadlinePassed = false;
    m_reviewHeld = false;
    m_screenWhenDrained = false;
    m_rows->Clear();
    Q_EMIT Event(TScreeningEvent::ListingStarted, QString());
    m_answerTimer.start(Options().Times.AnswerTimeoutMs);
    // The client's clock runs from its command, whatever the server's pace or the user's.
    if (Options().Times.AnswerDeadlineMs > 0)
        m_deadlineTimer.start(Options().Times.AnswerDeadlineMs);
    if (m_account)
        m_account->StartCheck(this);
    m_listing.Start(m_account, m_currentAccount);
}

void TSessionScreening::ListingPlanned()
{
    const int newCount = m_listing.NewCount();
    SetProgress(0, std::max(1, newCount), 0);
    if (m_deadlinePassed)
        return HoldReview(m_holdReason);
    if (newCount == 0) {
        // Nothing new: the client gets its answer at once.
        m_answerTimer.stop();
        Screen({});
        return;
    }
    m_spam.assign(size_t(Messages().Count()), false);
    // Room for every row at once: growing the list would hold two copies of it at its largest.
    m_rows->Reserve(newCount);
    // The review's order is worked out a batch at a time as rows arrive: sorting them all at once
    // after the last header would hold the window for one long turn of the event loop.
    TClassification::PrepareSort(*m_rows);
    m_listing.FetchHeaders();
}

void TSessionScreening::ServerBacklog(qint64 unsent)
{
    m_listing.ServerBacklog(unsent);
}

void TSessionScreening::ListingFailedOutOfTurn()
{
    Cancel(QStringLiteral("the mail server %1 answered commands sent together out of turn; its next "
                          "check asks for one thing at a time")
               .arg(m_server));
}

void TSessionScreening::HeadersDone()
{
    m_answerTimer.stop();
    if (!m_queries.isEmpty())
        m_blocklistTimer.start(Options().Times.DnsblDeadlineMs);
    FinishWhenComplete();
}

void TSessionScreening::CheckReceived(const HeaderUtils::THeaderBlock &block, int position)
{
    for (const QByteArray &address : Dnsbl::ReceivedAddresses(block)) {
        const auto known = m_blocklistCache.constFind(address);
        if (known != m_blocklistCache.cend()) {
            if (*known == Dnsbl::TListing::Listed)
                m_spam[position] = true;
            continue;
        }
        const QByteArray name = Dnsbl::QueryName(address, *m_context.DnsblZones);
        if (name.isEmpty())
            continue;
        const quint64 token = ++m_nextToken;
        m_queries.insert(token, {position, address});
        Q_EMIT BlocklistQuery(token, name);
    }
}

void TSessionScreening::BlocklistAnswered(quint64 token, Dnsbl::TListing result)
{
    const auto query = m_queries.constFind(token);
    if (query == m_queries.cend() || m_phase != TPhase::Listing)
        return;
    const auto [position, address] = *query;
    m_queries.erase(query);
    m_blocklistCache.insert(address, result);
    if (result == Dnsbl::TListing::Listed)
        m_spam[position] = true;
    if (result == Dnsbl::TListing::Refused && !m_refusalReported) {
        m_refusalReported = true;
        Q_EMIT StatusMessage(QStringLiteral(
            "The DNS blocklist refused the queries (it answered with an error code); no message "
            "was marked as spam by it. Set Dnsbl/Server in settings.ini to a resolver the list "
            "accepts."));
    }
    FinishWhenComplete();
}

void TSessionScreening::BlocklistDeadline()
{
    if (m_phase != TPhase::Listing || m_listing.State() != TMailboxListing::TState::Complete ||
        m_queries.isEmpty())
        return;
    // Unanswered queries count as not listed: the review must not wait on a silent list.
    const int unanswered = int(m_queries.size());
    m_queries.clear();
    Q_EMIT StatusMessage(QStringLiteral("%1 DNS blocklist queries went unanswered; those addresses count as "
                                        "not listed.")
                             .arg(unanswered));
    FinishWhenComplete();
}

void TSessionScreening::FinishWhenComplete()
{
    if (m_phase == TPhase::Listing && m_listing.State() == TMailboxListing::TState::Complete &&
        m_queries.isEmpty() && m_classified < 0)
        FinishListing();
}

void TSessionScreening::FinishListing()
{
    m_answerTimer.stop();
    m_blocklistTimer.stop();
    m_listing.FlushRows();
    m_classified = 0;
    ClassifyNextSlice();
}

void TSessionScreening::ClassifyNextSlice()
{
    // A held review was classified whole, and a new listing starts afresh.
    if (m_phase != TPhase::Listing || m_reviewHeld || m_classified < 0)
        return;
    const int last = std::min(m_classified + ClassifySlice, m_rows->Count());
    TClassification::ClassifyRows(*m_rows, m_context.Classifier(), FactsOf(), m_classified, last);
    m_classified = last;
    if (last < m_rows->Count())
        return m_classifyTimer.start(0);
    m_classified = -1;
    TClassification::SortClassified(*m_rows);
    m_listing.ApplyHeldCategories(*m_rows);
    if (m_listing.Joins())
        return HoldReview(QStringLiteral("the review of this account was still open"));
    m_phase = TPhase::Review;
    if (Options().Times.KeepAliveMs > 0)
        m_keepAliveTimer.start(Options().Times.KeepAliveMs);
    Q_EMIT Event(TScreeningEvent::ListPrepared, QString());
}

void TSessionScreening::Classify()
{
    m_classifyTimer.stop();
    m_classified = -1;
    TClassification::Listele(*m_rows, m_context.Classifier(), FactsOf());
    m_listing.ApplyHeldCategories(*m_rows);
}

TClassification::TFactsOf TSessionScreening::FactsOf() const
{
    return [this](QByteArrayView number) {
        const int position = Messages().Find(number);
        return position < 0 ? TListedFacts{}
                            : TListedFacts{m_spam[position], Messages().Uid(position),
                                           m_listing.LearnedSpam(position)};
    };
}

bool TSessionScreening::OwnRequestsInFlight() const
{
    return std::any_of(m_inFlight.cbegin(), m_inFlight.cend(), [this](const TInFlight &entry) {
        return IsListingRequest(entry, TListingRequest::TKind::Top) ||
               IsListingRequest(entry, TListingRequest::TKind::Check);
    });
}

void TSessionScreening::AnswerTimedOut()
{
    switch (m_phase) {
    case TPhase::Greeting:
    case TPhase::Capabilities:
    case TPhase::StartTls:
    case TPhase::Handshake:
        return Cancel(
            QStringLiteral("the mail server %1 did not answer in time while the connection was set up")
                .arg(m_server));
    default:
        break;
    }
    if (m_phase != TPhase::Listing || m_listing.State() == TMailboxListing::TState::Complete)
        return;
    m_listing.TimedOut();
    // The server's answer may still come and would then confuse the dialogue: end the session.
    Cancel(QStringLiteral("the email server did not answer in time"));
}

void TSessionScreening::KeepAlive()
{
    if (m_phase == TPhase::Review)
        Send({TJob::KeepAlive}, "NOOP" + CrLf);
}
