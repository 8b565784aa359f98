#include "screening/MailboxListing.h"

#include "base/AccountKey.h"
#include "base/DataFiles.h"
#include "gateway/HeaderUtils.h"
#include "gateway/Pop3AnswerReader.h"
#include "learning/Learner.h"
#include "screening/Classification.h"
#include "screening/PipelinedServers.h"

#include <QSet>

namespace {
const QByteArray CrLf = "\r\n";

// The address in angle brackets when the text has both, else the whole text.
QByteArrayView BareAddress(QByteArrayView text)
{
    const qsizetype open = text.indexOf('<');
    const qsizetype close = text.indexOf('>');
    if (open < 0 || close < 0)
        return text;
    return close < open ? QByteArrayView() : text.sliced(open + 1, close - open - 1);
}

// A field's value decoded, a view into the block unless it held an encoded word.
QByteArrayView DecodedField(const HeaderUtils::THeaderBlock &block, QByteArrayView name, QByteArray &decoded)
{
    return HeaderUtils::DecodeEncodedWords(HeaderUtils::HeaderFieldView(block, name), decoded);
}

// The first line of a status answer, without its line end.
QByteArrayView StatusLine(QByteArrayView status)
{
    qsizetype end = 0;
    while (end < status.size() && status[end] != '\r' && status[end] != '\n')
        ++end;
    return status.first(end);
}

// The lines of a header answer's body joined by CR LF, when that is the body itself up to its
// "." line: every line ends in CR LF and none is dot-stuffed. Otherwise nullopt.
std::optional<QByteArrayView> VerbatimHeader(QByteArrayView body)
{
    qsizetype start = 0;
    while (start < body.size()) {
        const qsizetype end = body.indexOf('\n', start);
        if (end <= start || body[end - 1] != '\r')
            return std::nullopt;
        if (body[start] == '.')
            return end - start == 2 ? std::optional(body.first(start)) : std::nullopt;
        start = end + 1;
    }
    return body;
}
} // namespace

TMailboxListing::TMailboxListing(const TSessionContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    m_probeTimer.setSingleShot(true);
    connect(&m_probeTimer, &QTimer::timeout, this, &TMailboxListing::ProbeWaitPassed);
    m_rowTimer.setSingleShot(true);
    connect(&m_rowTimer, &QTimer::timeout, this, &TMailboxListing::FlushRows);
}

// ---------------------------------------------------------------------------------------------
// What the server can do, and the window of bytes out

void TMailboxListing::NoteCapabilities(const QByteArray &capaBody)
{
    m_capabilitiesKnown = true;
    m_pipelining = false;
    for (const QByteArrayView capability : TPop3AnswerReader::BodyLines(capaBody)) {
        if (HeaderUtils::UpperCase(HeaderUtils::TrimView(capability)) == "PIPELINING")
            m_pipelining = true;
    }
}

void TMailboxListing::CapabilitiesAnswered()
{
    m_capabilitiesKnown = true;
    m_capabilitiesAsked = false;
    if (m_state == TState::Capabilities && m_active)
        RequestListing();
}

void TMailboxListing::ForgetCapabilities()
{
    m_capabilitiesKnown = false;
    m_capabilitiesAsked = false;
    m_pipelining = false;
}

void TMailboxListing::LoginSent()
{
    // Offered on this connection before the login, PIPELINING lets the CAPA go right behind the
    // login command: the server answers it after the login, and no round trip is spent on it.
    if (Options().Pipelining == TPipelining::Off || m_capabilitiesAsked || !m_capabilitiesKnown ||
        !m_pipelining || m_state != TState::Idle)
        return;
    m_capabilitiesAsked = true;
    Q_EMIT CapabilitiesWanted();
}

void TMailboxListing::LoggedIn()
{
    // A CAPA still out went after the login command, so its answer tells what holds after it; a
    // listing that began behind the login goes on with what it knew.
    if (m_capabilitiesAsked || m_state != TState::Idle)
        return;
    ForgetCapabilities();
    if (Options().Pipelining == TPipelining::Off)
        return;
    m_capabilitiesAsked = true;
    Q_EMIT CapabilitiesWanted();
}

quint64 TMailboxListing::Sent(qsizetype bytes)
{
    m_sentBytes += quint64(bytes);
    return m_sentBytes;
}

void TMailboxListing::Taken(quint64 sentEnd)
{
    m_takenBytes = std::max(m_takenBytes, sentEnd);
}

void TMailboxListing::ServerBacklog(qint64 unsent)
{
    if (unsent < 0 || quint64(unsent) > m_sentBytes - m_takenBytes)
        return;
    m_takenBytes = m_sentBytes - quint64(unsent);
    if (m_active && m_state == TState::Headers && m_nextRequest < m_newCount)
        RequestHeaders();
}

void TMailboxListing::ResetWindow()
{
    m_sentBytes = 0;
    m_takenBytes = 0;
}

bool TMailboxListing::Pipelined() const
{
    return Options().Pipelining != TPipelining::Off && (m_pipelining || m_probed);
}

bool TMailboxListing::ShouldProbe() const
{
    // Two messages at least: the resync asks for another message than the probe.
    return Options().Pipelining == TPipelining::Auto && !m_pipelining && m_messages.Count() >= 2 &&
           !(m_account && m_account->OneRequestAtATime());
}

// ---------------------------------------------------------------------------------------------
// Requests and their answers

void TMailboxListing::Start(TMailAccount *account, const QByteArray &accountText)
{
    m_account = account;
    m_learnAccount = AccountKey::Of(accountText) + '\n';
    m_active = true;
    m_started = ++m_serial;
    m_messages.Clear();
    m_firstNew = 0;
    m_newCount = 0;
    m_nextNew = 0;
    m_nextRequest = 0;
    m_uidlRequested = false;
    m_pendingRows.Clear();
    m_unverifiedRows.Clear();
    m_rowsShown = 0;
    m_learnedSpam = {};
    m_fetch.clear();
    m_marks.clear();
    m_heldCategory.clear();
    m_heldTick.clear();
    m_listed = false;
    m_joins = false;
    m_probed = false;
    m_probeRemembered = false;
    m_probeTimer.stop();
    m_uidlAnswer.reset();
    m_sinceCheck = 0;
    m_verifiedNew = 0;
    // A CAPA asked while the client logged in says what holds after the login: its answer may be on
    // its way already.
    if (Options().Pipelining != TPipelining::Off && (m_capabilitiesAsked || !m_capabilitiesKnown)) {
        if (!m_capabilitiesAsked) {
            m_capabilitiesAsked = true;
            Q_EMIT CapabilitiesWanted();
        }
        // A server that passed the probe on an earlier check takes the listing right behind it.
        if (!PassedProbeBefore()) {
            m_state = TState::Capabilities;
            return;
        }
    }
    RequestListing();
}

bool TMailboxListing::PassedProbeBefore() const
{
    return Options().Pipelining == TPipelining::Auto && m_context.PipelinedServers &&
           !(m_account && m_account->OneRequestAtATime()) && m_context.PipelinedServers->Contains(m_server);
}

void TMailboxListing::RequestListing()
{
    m_state = TState::Ids;
    // A server that passed the probe on an earlier check is not tested again: its requests go
    // together at once, and the checks of their groups still vouch for every pairing.
    if (!m_pipelining && PassedProbeBefore()) {
        m_probed = true;
        m_probeRemembered = true;
    }
    m_listClock.start();
    TListingRequest list(TListingRequest::TKind::List);
    list.Listing = m_serial;
    Q_EMIT Request(list, "LIST" + CrLf);
    // A pipelining server gets both requests at once; the answers still come in order.
    if (Pipelined())
        RequestUids();
}

void TMailboxListing::RequestUids()
{
    TListingRequest uidl(TListingRequest::TKind::Uidl);
    uidl.Listing = m_serial;
    Q_EMIT Request(uidl, "UIDL" + CrLf);
    m_uidlRequested = true;
}

void TMailboxListing::SendCheck(TListingRequest::TCheck role, int position)
{
    TListingRequest check(TListingRequest::TKind::Check);
    check.Check = role;
    check.Position = position;
    check.Listing = m_serial;
    check.Verifies = m_nextRequest;
    if (role == TListingRequest::TCheck::Probe)
        check.Probe = ++m_probes;
    QByteArray line = "LIST ";
    line.append(m_messages.Number(position).View()).append(CrLf);
    Q_EMIT Request(check, line);
}

bool TMailboxListing::Abandoned(const TListingRequest &request) const
{
    return request.Kind == TListingRequest::TKind::Check && request.Check == TListingRequest::TCheck::Probe &&
           request.Probe != 0 && request.Probe == m_abandonedProbe;
}

bool TMailboxListing::Confirms(const TListingRequest &check, const QByteArray &status) const
{
    // A check of a listing before the one under way names a message of that listing.
    if (check.Kind != TListingRequest::TKind::Check || !status.startsWith("+OK") || check.Position < 0 ||
        check.Position >= m_messages.Count() || check.Listing < m_started)
        return false;
    // "+OK n size", perhaps with more after it (RFC 1939 scan listing).
    const QList<QByteArray> words = status.simplified().split(' ');
    return words.size() >= 3 && m_messages.Number(check.Position) == words.at(1) &&
           m_messages.Size(check.Position) == words.at(2);
}

bool TMailboxListing::ReadsIds(const TListingRequest &request) const
{
    return (request.Kind == TListingRequest::TKind::List || request.Kind == TListingRequest::TKind::Uidl) &&
           request.Listing == m_serial && m_active;
}

void TMailboxListing::StatusRead(TListingRequest &request, const QByteArray &status)
{
    if (request.Kind == TListingRequest::TKind::Top || request.Kind == TListingRequest::TKind::Check) {
        request.Collected = status;
        return;
    }
    // The LIST and UIDL answers are read line by line as they come: neither is kept whole.
    m_answerBytes = 0;
    if (!request.StatusOk || !ReadsIds(request))
        return;
    if (request.Kind == TListingRequest::TKind::List)
        m_messages.BeginList(status);
    else
        m_messages.BeginUids();
}

void TMailboxListing::Collect(TListingRequest &request, const QByteArray &piece)
{
    if (request.Overflow || request.Kind == TListingRequest::TKind::Check)
        return;
    if (request.Kind != TListingRequest::TKind::Top) {
        if (!ReadsIds(request))
            return;
        m_answerBytes += piece.size();
        // A listing that large is not screened.
        if (m_answerBytes > MaxListing) {
            request.Overflow = true;
            // What was read of it is no listing either.
            if (request.Kind == TListingRequest::TKind::List)
                m_messages.Clear();
            else
                m_messages.ClearUids();
            return;
        }
        if (request.Kind == TListingRequest::TKind::List)
            m_messages.AddList(piece);
        else
            m_messages.AddUids(piece);
        return;
    }
    if (request.Collected.size() + piece.size() > MaxHeaderBlock) {
        request.Overflow = true;
        // A header block is read from what was kept.
        request.Collected += piece.left(MaxHeaderBlock - request.Collected.size());
        return;
    }
    request.Collected += piece;
}

void TMailboxListing::Answered(TListingRequest &request)
{
    switch (request.Kind) {
    case TListingRequest::TKind::List:
        return ListAnswered(request);
    case TListingRequest::TKind::Uidl:
        return UidlAnswered(request);
    case TListingRequest::TKind::Top:
        return TopAnswered(request);
    case TListingRequest::TKind::Check:
        return CheckAnswered(request);
    }
}

void TMailboxListing::ListAnswered(TListingRequest &request)
{
    if (!request.StatusOk)
        return Q_EMIT Failed(QStringLiteral("the server refused its message list"));
    if (request.Overflow)
        return Q_EMIT Failed(QStringLiteral("the server's message list is too large to screen"));
    if (!m_messages.EndList())
        return Q_EMIT Failed(QStringLiteral("the server's message list could not be read"));
    Q_EMIT ListRead(m_messages.Count());
    if (m_uidlRequested)
        return;
    m_listRoundTripMs = m_listClock.elapsed();
    RequestUids();
    if (ShouldProbe()) {
        // Sent together with UIDL: a server that answers both in turn takes back-to-back requests.
        m_state = TState::Probe;
        SendCheck(TListingRequest::TCheck::Probe, m_messages.Count() - 1);
    }
}

void TMailboxListing::UidlAnswered(TListingRequest &request)
{
    if (m_state == TState::Probe) {
        // Nothing more goes to the server until the probe is settled; its answer is due at once.
        m_uidlAnswer = std::move(request);
        m_probeTimer.start(int(std::min<qint64>(MaxProbeWaitMs, ProbeWaitMs + 2 * m_listRoundTripMs)));
        return;
    }
    if (!request.StatusOk)
        return Q_EMIT Failed(QStringLiteral("the server does not give unique message ids (UIDL)"));
    if (request.Overflow)
        return Q_EMIT Failed(QStringLiteral("the server's unique-id list is too large to screen"));
    // Both answers must describe the same messages, or no row could be paired with its id.
    if (!m_messages.EndUids())
        return Q_EMIT Failed(QStringLiteral("the server's unique-id list does not match its message list"));
    ListingKnown();
}

void TMailboxListing::CheckAnswered(const TListingRequest &request)
{
    if (Abandoned(request))
        return;
    const bool confirmed = Confirms(request, request.Collected);
    if (request.Listing != m_serial) {
        // The listing was held and its answers are read and dropped, yet a group's check still
        // vouches for them: the client's commands wait behind it for answers of their own.
        if (confirmed || request.Check != TListingRequest::TCheck::Group)
            return;
    } else {
        switch (request.Check) {
        case TListingRequest::TCheck::Probe:
            // Nothing else was sent after it, so this answer is its own: confirmed, it came in turn.
            return ProbeSettled(confirmed);
        case TListingRequest::TCheck::Resync:
            if (!confirmed)
                break;
            NotInTurn();
            return ProbeSettled(false);
        case TListingRequest::TCheck::Group:
            if (!confirmed)
                break;
            // Every header answer before this one paired with its request.
            m_verifiedNew = std::max(m_verifiedNew, request.Verifies);
            m_pendingRows.Append(std::move(m_unverifiedRows));
            m_unverifiedRows.Clear();
            FlushRowsWhenDue();
            if (m_verifiedNew >= m_newCount)
                Complete();
            return;
        }
    }
    NotInTurn();
    Q_EMIT OutOfTurn();
}

void TMailboxListing::NotInTurn()
{
    if (m_account)
        m_account->SetOneRequestAtATime();
    if (m_context.PipelinedServers)
        m_context.PipelinedServers->Forget(m_server);
}

void TMailboxListing::ProbeWaitPassed()
{
    if (m_state != TState::Probe || !m_active)
        return;
    // The probe may have been dropped, or its answer may still come: the resync asks for another
    // message, whose answer cannot be taken for the probe's.
    m_abandonedProbe = m_probes;
    m_state = TState::Resync;
    SendCheck(TListingRequest::TCheck::Resync, 0);
    Q_EMIT FlushRequested();
}

void TMailboxListing::ProbeSettled(bool inTurn)
{
    m_probeTimer.stop();
    m_state = TState::Ids;
    m_probed = inTurn;
    if (m_context.PipelinedServers) {
        if (inTurn)
            m_context.PipelinedServers->Remember(m_server);
        else
            m_context.PipelinedServers->Forget(m_server);
    }
    if (!m_uidlAnswer)
        return;
    TListingRequest uidl = std::move(*m_uidlAnswer);
    m_uidlAnswer.reset();
    UidlAnswered(uidl);
}

void TMailboxListing::ListingKnown()
{
    const int m = m_messages.Count();
    Q_EMIT IdsKnown();
    PlanFetch(m > 0 && m_account ? m_messages.FindUid(m_account->Bookmark()) + 1 : m);
    m_listed = true;
    m_state = TState::Headers;
    m_newCount = int(m_fetch.size());
    Q_EMIT Planned();
}

void TMailboxListing::FetchHeaders()
{
    m_learnedSpam.assign(size_t(m_messages.Count()), false);
    m_pendingRows.Reserve(std::min(m_newCount, RowBatch));
    RequestHeaders();
}

void TMailboxListing::RequestHeaders()
{
    // A backlog report from inside this loop (a flush) only updates what the loop reads next.
    if (m_requesting)
        return;
    m_requesting = true;
    const bool pipelined = Pipelined();
    while (m_nextRequest < m_newCount && m_active) {
        // Without pipelining, one request at a time; with it, as many as the socket takes without
        // holding them back, while the answers awaited stay within their limit.
        if (pipelined ? (m_sentBytes - m_takenBytes >= quint64(PipelineWindow) ||
                         m_nextRequest - m_nextNew >= MaxAnswersAwaited)
                      : m_nextRequest > m_nextNew)
            break;
        TListingRequest top(TListingRequest::TKind::Top);
        top.Position = m_fetch[size_t(m_nextRequest++)];
        top.Listing = m_serial;
        // In one allocation: thousands of these go out back to back.
        const TListedText number = m_messages.Number(top.Position);
        QByteArray line;
        line.reserve(number.size() + qsizetype(sizeof "TOP  0\r\n"));
        line.append("TOP ").append(number.View()).append(" 0\r\n");
        Q_EMIT Request(top, line);
        if (m_probed && (++m_sinceCheck >= CheckEvery || m_nextRequest == m_newCount)) {
            m_sinceCheck = 0;
            SendCheck(TListingRequest::TCheck::Group, top.Position);
        }
        // One at a time, the server idles until the request arrives: it goes before the header
        // just answered is read.
        if (!pipelined)
            Q_EMIT FlushRequested();
    }
    m_requesting = false;
}

void TMailboxListing::TopAnswered(TListingRequest &request)
{
    if (request.Listing != m_serial)
        return;
    if (!request.StatusOk)
        return Q_EMIT Failed(QStringLiteral("the server refused to send a message header (TOP)"));

    // The block's first line is the status line, as the header utilities expect.
    const qsizetype statusEnd = request.Collected.indexOf('\n');
    const QByteArrayView body = QByteArrayView(request.Collected).sliced(statusEnd + 1);
    // Views into the answer, which stays with its request until this returns.
    HeaderUtils::THeaderBlock block = TPop3AnswerReader::BodyLines(body);
    block.prepend(StatusLine(QByteArrayView(request.Collected).first(statusEnd + 1)));
    // The next request goes before this header is read, so the server works while it is.
    ++m_nextNew;
    const bool more = m_nextNew < m_newCount;
    if (more)
        RequestHeaders();
    // A server that has gone ends the session on that request.
    if (!m_active)
        return;

    // Views into the block where nothing is decoded: no copy of each field of every header.
    QByteArray decodedSubject, decodedFrom, decodedTo, decodedDate;
    const QByteArrayView subject = DecodedField(block, "Subject", decodedSubject);
    const QByteArrayView from = BareAddress(DecodedField(block, "From", decodedFrom));
    const QByteArrayView to = BareAddress(DecodedField(block, "To", decodedTo));
    const std::optional<double> date =
        HeaderUtils::ParseMailDate(DecodedField(block, "Date", decodedDate).toByteArray());
    const QByteArray dateText = date ? TClassification::FormatDateValue(*date) : QByteArray();
    const QByteArray file = HeaderUtils::DecodeEncodedWords(HeaderUtils::GetAttachmentName(block));
    const TLearnedScore learned = ScoreHeader(block, body, request.Position);
    const QByteArray &clues = learned.ClueText;
    // The unique id shows "0" until classification, which writes it into the room left for it here.
    // Shown once the group's check confirms that this answer was this request's.
    TReviewRows &rows = m_probed ? m_unverifiedRows : m_pendingRows;
    const TListedText size = m_messages.Size(request.Position);
    const TListedText number = m_messages.Number(request.Position);
    rows.Append({from, subject, size.View(), number.View(), "0", to, dateText, file, clues},
                m_messages.Uid(request.Position).size());
    if (learned.Category != TLearnedCategory::None)
        rows.Record(rows.Count() - 1).Score = qint8(learned.Score);
    if (!m_probed) {
        m_verifiedNew = m_nextNew;
        FlushRowsWhenDue();
    }
    Q_EMIT HeaderRead(block, request.Position);
    if (more || m_probed)
        return;
    Complete();
}

void TMailboxListing::Complete()
{
    m_state = TState::Complete;
    // Every header it names is in: a large listing's plan is not kept for the whole review.
    m_fetch = {};
    Q_EMIT HeadersDone();
}

void TMailboxListing::Hold()
{
    if (m_probed && m_sinceCheck > 0 && m_nextRequest > 0 && size_t(m_nextRequest) <= m_fetch.size()) {
        SendCheck(TListingRequest::TCheck::Group, m_fetch[size_t(m_nextRequest - 1)]);
        m_sinceCheck = 0;
    }
    m_active = false;
    ++m_serial;
    // Headers whose check has not come may belong to other messages: held unclassified.
    m_unverifiedRows.Clear();
    FlushRows();
}

void TMailboxListing::Drop()
{
    m_active = false;
    ++m_serial;
    m_pendingRows.Clear();
}

void TMailboxListing::TimedOut()
{
    if (m_probeRemembered && m_state != TState::Complete && m_context.PipelinedServers)
        m_context.PipelinedServers->Forget(m_server);
}

void TMailboxListing::Stop()
{
    m_active = false;
    m_probeTimer.stop();
    m_rowTimer.stop();
    m_pendingRows.Clear();
    m_unverifiedRows.Clear();
}

// ---------------------------------------------------------------------------------------------
// Rows in batches

void TMailboxListing::FlushRowsWhenDue()
{
    // Each insert makes the view lay out every row again: a longer list takes longer batches.
    if (m_pendingRows.Count() >= std::max<qsizetype>(RowBatch, m_rowsShown / 4))
        FlushRows();
    else if (!m_pendingRows.IsEmpty() && !m_rowTimer.isActive())
        m_rowTimer.start(RowFlushMs);
}

void TMailboxListing::FlushRows()
{
    m_rowTimer.stop();
    if (!m_pendingRows.IsEmpty()) {
        m_rowsShown += m_pendingRows.Count();
        // The review may take the batch's texts rather than copy them.
        Q_EMIT RowsReady(m_pendingRows);
        m_pendingRows.Clear();
    }
}

// ---------------------------------------------------------------------------------------------
// The learned score

TLearnedScore TMailboxListing::ScoreHeader(const HeaderUtils::THeaderBlock &block, QByteArrayView body,
                                           int position)
{
    if (!m_context.Score)
        return {};
    // The header without the answer's status line. Nearly always that is the body as the server
    // sent it, read in place; otherwise it is built from the lines in one allocation.
    QByteArray built;
    std::optional<QByteArrayView> header = VerbatimHeader(body);
    if (!header) {
        qsizetype size = 0;
        for (qsizetype i = 1; i < block.size(); ++i)
            size += block.at(i).size() + CrLf.size();
        built.reserve(size);
        for (qsizetype i = 1; i < block.size(); ++i)
            built.append(block.at(i)).append(CrLf);
        header = built;
    }
    // A header with more still to come in this listing than the learner can keep would be let go
    // before the review decides: it is scored, not kept.
    const bool keep = m_newCount - m_nextNew < TLearner::MostKeptMessages;
    const TLearnedScore learned = m_context.Score(keep ? LearnKey(position) : QByteArray(), *header);
    m_learnedSpam[size_t(position)] = learned.Category == TLearnedCategory::Spam;
    return learned;
}

QByteArray TMailboxListing::LearnKey(int position) const
{
    // Built in one allocation: there is one for every header scored and every decision.
    const QByteArrayView uid = m_messages.Uid(position);
    QByteArray key;
    key.reserve(m_learnAccount.size() + uid.size());
    key.append(m_learnAccount).append(uid);
    return key;
}

void TMailboxListing::Learn(int position, bool unwanted)
{
    if (m_context.Train && position >= 0)
        m_context.Train(LearnKey(position), unwanted);
}

// ---------------------------------------------------------------------------------------------
// The bookmark plan

void TMailboxListing::PlanFetch(int firstNew)
{
    const int m = m_messages.Count();
    m_firstNew = firstNew;
    m_marks.assign(size_t(m), mkVisible);
    m_fetch = {};
    // Room for every header it can name at once: growing it would copy it as it doubles.
    m_fetch.reserve(size_t(m - std::min(firstNew, m)) +
                    (m_account ? size_t(m_account->Held().Entries().size()) : size_t(0)));
    m_heldCategory.clear();
    m_heldTick.clear();
    m_joins = m_account && m_account->HasOpenReview();
    THeldMail *held = m_account ? &m_account->Held() : nullptr;
    const QSet<QByteArray> inReview = m_account ? m_account->ReviewUids() : QSet<QByteArray>();
    if (held && (!held->IsEmpty() || !inReview.isEmpty())) {
        QHash<QByteArray, int> positions;
        positions.reserve(m);
        for (int p = 0; p < m; ++p)
            positions.insert(m_messages.Uid(p).toByteArray(), p);
        // A held id the server no longer lists was deleted or fetched elsewhere: it goes.
        bool changed =
            held->DropUnlisted([&positions](const QByteArray &uid) { return positions.contains(uid); }) > 0;
        QList<QByteArray> released;
        for (const THeldMail::TEntry &entry : held->Entries()) {
            const int p = positions.value(entry.Uid);
            switch (entry.Decision) {
            case THeldDecision::Remove:
                m_marks[size_t(p)] = mkRemove;
                Learn(p, true);
                break;
            case THeldDecision::Release:
                m_marks[size_t(p)] = mkKept;
                Learn(p, false);
                released.append(entry.Uid);
                break;
            case THeldDecision::Undecided:
                m_marks[size_t(p)] = mkHeld;
                // Reviewed again first, unless its row is on screen in the open review already.
                if (!inReview.contains(entry.Uid)) {
                    m_fetch.push_back(p);
                    if (entry.Category != ctUnclassified)
                        m_heldCategory.insert(p, entry.Category);
                    if (entry.Ticked)
                        m_heldTick.insert(p, *entry.Ticked);
                }
                break;
            }
        }
        // A released message is an ordinary one from now on.
        for (const QByteArray &uid : std::as_const(released))
            held->Drop(uid);
        changed = changed || !released.isEmpty();
        for (const QByteArray &uid : inReview) {
            const int p = positions.value(uid, -1);
            if (p >= 0 && m_marks[size_t(p)] == mkVisible)
                m_marks[size_t(p)] = mkKept;
        }
        if (changed)
            m_account->SaveHeld();
    }
    for (int p = firstNew; p < m; ++p) {
        if (m_marks[size_t(p)] == mkVisible) {
            m_marks[size_t(p)] = mkReviewed;
            m_fetch.push_back(p);
        }
    }
}

void TMailboxListing::ApplyHeldCategories(TReviewModel &rows) const
{
    bool any = false;
    for (int p = 0; p < m_messages.Count() && !any; ++p)
        any = m_marks[size_t(p)] == mkHeld;
    if (!any)
        return;
    rows.ChangeAllRows([this](TReviewRow &row) {
        const int position = m_messages.Find(row.Number());
        if (position < 0 || m_marks[size_t(position)] != mkHeld)
            return;
        row.State = TReviewRow::rsHeld;
        const auto category = m_heldCategory.constFind(position);
        if (category != m_heldCategory.cend()) {
            row.ImageIndex = *category;
            row.Checked = *category != ctUseful;
        }
        const auto tick = m_heldTick.constFind(position);
        if (tick != m_heldTick.cend())
            row.Checked = *tick;
    });
}
