#include "screening/SessionScreening.h"

#include "gateway/HeaderUtils.h"
#include "screening/DnsblResolver.h"

#include <QDir>

namespace
{
const QByteArray CrLf = "\r\n";
const QByteArray Terminator = "\r\n.\r\n";
// A RETR answer is known to have begun well once its first bytes say "+OK".
const QByteArray OkStatus = "+OK";

bool IsDecimal(const QByteArray &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

// A LIST without an argument asks for the whole listing; "LIST 3" gets a one-line answer.
bool IsBareList(const QByteArray &line)
{
    return line.startsWith("LIST") && HeaderUtils::Trim(line.mid(4)).isEmpty();
}

// Text before the first blank, and after it (the whole line when it has none).
QByteArray BeforeBlank(const QByteArray &line)
{
    const qsizetype blank = line.indexOf(' ');
    return blank < 0 ? line : line.left(blank);
}
QByteArray AfterBlank(const QByteArray &line)
{
    const qsizetype blank = line.indexOf(' ');
    return blank < 0 ? line : line.mid(blank + 1);
}

// The address in angle brackets when the text has both, else the whole text.
QByteArray BareAddress(const QByteArray &text)
{
    const qsizetype open = text.indexOf('<');
    const qsizetype close = text.indexOf('>');
    if (open < 0 || close < 0)
        return text;
    return close < open ? QByteArray() : text.mid(open + 1, close - open - 1);
}

// The header block of a TOP answer: its lines without the final ".", dot-stuffing undone.
QList<QByteArray> HeaderBlockOf(const QByteArray &answer)
{
    QList<QByteArray> lines = DataFiles::SplitLines(answer);
    if (!lines.isEmpty() && lines.last() == ".")
        lines.removeLast();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines.at(i).startsWith('.'))
            lines[i].remove(0, 1);
    }
    return lines;
}
} // namespace

TSessionScreening::TSessionScreening(TMailGWClient *client, TScreening *screening)
    : QObject(client), m_client(client), m_screening(screening), m_rows(new TReviewModel(this))
{
    m_answerTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, &TSessionScreening::AnswerTimedOut);
    connect(&m_keepAliveTimer, &QTimer::timeout, this, &TSessionScreening::KeepAlive);
}

void TSessionScreening::StopTimers()
{
    m_answerTimer.stop();
    m_keepAliveTimer.stop();
}

void TSessionScreening::SendToServer(const QByteArray &bytes)
{
    m_client->MailServer->Send(bytes);
}

void TSessionScreening::SendToClient(const QByteArray &bytes)
{
    m_client->Send(bytes);
}

void TSessionScreening::Progress(int minimum, int maximum, int position)
{
    m_progressMinimum = minimum;
    m_progressMaximum = maximum;
    m_progress = position;
    Q_EMIT m_screening->ProgressChanged(minimum, maximum, position);
}

// ---------------------------------------------------------------------------------------------
// Client lines

void TSessionScreening::ClientLine(QByteArray &data)
{
    // The gateway accepts the user command in any case, so the account is taken the same way.
    if (m_client->ClientState == csNotLoggedIn && HeaderUtils::UpperCase(data.left(4)) == "USER") {
        Q_EMIT m_screening->SessionStarted();
        m_screening->SetNotification({0xFFFAFA, 0xFAF0F0, QStringLiteral("Tarnwick"),
                                      QStringLiteral("Connecting to the email account..."),
                                      m_screening->Notification().TimeOut});
        CurrentAccount = data.mid(5);
    }
    if (data.startsWith("LIST"))
        m_screening->SetNotificationText(
            QStringLiteral("Checking possible viruses, spams and blocked messages from the server..."));
    if (m_client->ClientState != csLoggedIn || !m_client->MailServer)
        return;
    if (m_listingActive || m_awaitingRelease) {
        // The client should wait for its listing; whatever it sends meanwhile waits too, so the
        // server's answers cannot mix with the prefetch.
        m_heldLines.append(data);
        return;
    }

    if (data.startsWith("RETR ")) {
        const QByteArray n = HeaderUtils::Trim(data.mid(5));
        const int row = m_rows->FindNumber(n);
        // Only a tick the user could see in a finished review removes a message.
        if (m_reviewFinished && row >= 0 && m_rows->Row(row).Checked) {
            SendToServer("DELE " + n + CrLf);
            m_client->LastCommand = "*DELE " + n;
            m_swallow.append(TSwallow::Dele);
        } else {
            SendToServer("RETR " + n + CrLf);
            m_client->LastCommand = "RETR " + n;
            m_retrievalPending = true;
            m_retrievalHead.clear();
        }
        return;
    }
    if (IsBareList(data) && !m_screened && !m_listingActive) {
        m_listingActive = true;
        m_collected.clear();
        m_scanFrom = 0;
        m_answerTimer.start(m_screening->Times.AnswerTimeoutMs);
    }
    SendToServer(data);
    m_client->LastCommand = data;
}

// ---------------------------------------------------------------------------------------------
// Server data

QByteArray TSessionScreening::ConsumeSwallowed(const QByteArray &data)
{
    qsizetype at = 0;
    while (!m_swallow.isEmpty() && at < data.size()) {
        const qsizetype end = data.indexOf('\n', at);
        if (end < 0) {
            m_swallowLine += data.mid(at);
            return QByteArray();
        }
        m_swallowLine.clear();
        at = end + 1;
        if (m_swallow.takeFirst() == TSwallow::Dele) {
            // The client hears of its RETR only that it failed, whatever the server said.
            SendToClient("-ERR" + CrLf);
            m_client->LastCommand = "-";
        }
    }
    return data.mid(at);
}

void TSessionScreening::CheckRetrievalStart(const QByteArray &data)
{
    if (!m_retrievalPending || !m_client->LastCommand.startsWith("RETR"))
        return;
    m_retrievalHead += data.left(OkStatus.size() - m_retrievalHead.size());
    if (m_retrievalHead.size() < OkStatus.size() && OkStatus.startsWith(m_retrievalHead))
        return; // too little yet to tell
    m_retrievalPending = false;
    if (m_retrievalHead != OkStatus)
        return;
    const int row = m_rows->FindNumber(m_client->LastCommand.mid(5));
    if (row < 0)
        return;
    LastSeenUid = m_rows->Row(row).UID;
    SaveBookmark();
}

void TSessionScreening::ServerData(QByteArray data)
{
    data = ConsumeSwallowed(data);
    if (data.isEmpty())
        return;
    CheckRetrievalStart(data);

    const QByteArray &marker = m_client->LastCommand;
    if (m_listingActive && marker.startsWith("LIST")) {
        ListAnswerStep(data);
    } else if (m_listingActive && marker.startsWith("*UIDL")) {
        UidlAnswerStep(data);
    } else if (m_listingActive && marker.startsWith("*LIST")) {
        HeaderBlockStep(data);
    } else if (marker.startsWith("QUIT")) {
        m_rows->Clear();
        SendToClient(data);
        m_client->ClientState = csLoggedIn;
    } else if (!m_greetingDone) {
        // The greeting never reaches the client: the user command is replayed in its place,
        // once the whole greeting line is in.
        m_greeting += data;
        const qsizetype end = m_greeting.indexOf('\n');
        if (end < 0)
            return;
        m_greetingDone = true;
        const QByteArray rest = m_greeting.mid(end + 1);
        m_greeting.clear();
        SendToServer(m_client->UserLine);
        m_client->ClientState = csLoggedIn;
        if (!rest.isEmpty())
            SendToClient(rest);
    } else {
        SendToClient(data);
        m_client->ClientState = csLoggedIn;
    }
}

TSessionScreening::TCollected TSessionScreening::Collect(const QByteArray &data, QByteArray &answer,
                                                         QByteArray &rest)
{
    m_answerTimer.start(m_screening->Times.AnswerTimeoutMs);
    m_collected += data;
    if (m_collected.startsWith('-')) {
        // A one-line error where a listing was expected.
        const qsizetype end = m_collected.indexOf('\n');
        if (end < 0)
            return TCollected::Incomplete;
        answer = m_collected.left(end + 1);
        rest = m_collected.mid(end + 1);
        m_collected.clear();
        m_scanFrom = 0;
        return TCollected::Error;
    }
    // Look only at what is new, plus the few bytes a split terminator may have left behind.
    const qsizetype from = std::max<qsizetype>(0, m_scanFrom - (Terminator.size() - 1));
    // The status line's own CR LF may be the start of the terminator of an empty listing.
    const qsizetype at = m_collected.indexOf(Terminator, from);
    if (at < 0) {
        m_scanFrom = m_collected.size();
        return TCollected::Incomplete;
    }
    answer = m_collected.left(at + Terminator.size());
    rest = m_collected.mid(at + Terminator.size());
    m_collected.clear();
    m_scanFrom = 0;
    return TCollected::Complete;
}

void TSessionScreening::ListAnswerStep(const QByteArray &data)
{
    QByteArray answer;
    QByteArray rest;
    const TCollected collected = Collect(data, answer, rest);
    if (collected == TCollected::Incomplete)
        return;
    if (collected == TCollected::Error) {
        // The server refused the listing itself: that is the client's answer.
        m_answerTimer.stop();
        m_listingActive = false;
        m_client->LastCommand = "-";
        SendToClient(answer + rest);
        ReplayHeldLines();
        return;
    }
    m_client->LastCommand = "*UIDL";
    ListAnswer = DataFiles::SplitLines(answer);
    Progress(0, ListAnswer.size() - 2, 0);
    m_spamFlags.clear();
    m_messageSizes.clear();
    m_uids.clear();
    m_blocklistCache.clear();
    m_queriesOut = 0;
    m_headersDone = false;
    m_refusalReported = false;
    ++m_listingSerial;
    CurrentPosition = 1;
    m_reviewFinished = false;
    m_rows->Clear();
    for (qsizetype p = 1; p + 1 < ListAnswer.size(); ++p) {
        const QByteArray &line = ListAnswer.at(p);
        const QByteArray number = BeforeBlank(line);
        const QByteArray size = HeaderUtils::Trim(AfterBlank(line));
        if (!IsDecimal(number) || !IsDecimal(size) || line.indexOf(' ') < 0)
            return Abandon(QStringLiteral("the server's message list could not be read"));
        m_messageSizes.insert(number, size.toLongLong());
    }
    SendToServer("UIDL" + CrLf);
    if (!rest.isEmpty())
        ServerData(rest);
}

void TSessionScreening::UidlAnswerStep(const QByteArray &data)
{
    QByteArray answer;
    QByteArray rest;
    const TCollected collected = Collect(data, answer, rest);
    if (collected == TCollected::Incomplete)
        return;
    if (collected == TCollected::Error)
        return Abandon(QStringLiteral("the server does not give unique message ids (UIDL)"));
    UidlAnswer = DataFiles::SplitLines(answer);
    m_client->LastCommand = "*LIST";
    LastSeenUid = "0";

    // Both answers must describe the same messages, or no row could be paired with its id.
    if (UidlAnswer.size() != ListAnswer.size())
        return Abandon(QStringLiteral("the server's unique-id list does not match its message list"));
    for (qsizetype p = 1; p + 1 < UidlAnswer.size(); ++p) {
        if (BeforeBlank(UidlAnswer.at(p)) != BeforeBlank(ListAnswer.at(p)))
            return Abandon(QStringLiteral("the server's unique-id list does not match its message list"));
    }

    if (UidlAnswer.size() > 1) {
        const QByteArray account = TScreening::AccountFileName(CurrentAccount);
        Q_EMIT m_screening->AccountShown(QStringLiteral("Current account:") + QString::fromLatin1(account));
        try {
            const TStringList bookmark = DataFiles::LoadList(BookmarkPath());
            if (!bookmark.isEmpty())
                LastSeenUid = bookmark.first();
        } catch (const EFileError &) {
            // No bookmark yet: every message is new.
        }
    }
    CurrentPosition = 1;
    for (qsizetype k = 1; k + 1 < UidlAnswer.size(); ++k) {
        if (AfterBlank(UidlAnswer.at(k)) == LastSeenUid) {
            CurrentPosition = int(k) + 1;
            break;
        }
    }
    FirstNewPosition = CurrentPosition;
    const int m = int(ListAnswer.size()) - 2;
    Progress(FirstNewPosition, m < FirstNewPosition ? FirstNewPosition + 1 : m, FirstNewPosition);

    m_newNumbers.clear();
    m_nextNew = 0;
    for (qsizetype p = 1; p + 1 < UidlAnswer.size(); ++p) {
        const QByteArray number = BeforeBlank(UidlAnswer.at(p));
        m_uids.insert(number, AfterBlank(UidlAnswer.at(p)));
        if (p >= CurrentPosition)
            m_newNumbers.append(number);
    }
    if (m_newNumbers.isEmpty()) {
        // Nothing new: the client gets its listing at once.
        m_answerTimer.stop();
        m_listingActive = false;
        m_screened = true;
        m_client->LastCommand = "-";
        SendToClient(DataFiles::FormatList(ListAnswer));
        ReplayHeldLines();
    } else {
        RequestHeader();
    }
    if (!rest.isEmpty())
        ServerData(rest);
}

void TSessionScreening::RequestHeader()
{
    SendToServer("TOP " + m_newNumbers.at(m_nextNew) + " 0" + CrLf);
}

void TSessionScreening::HeaderBlockStep(const QByteArray &data)
{
    QByteArray answer;
    QByteArray rest;
    const TCollected collected = Collect(data, answer, rest);
    if (collected == TCollected::Incomplete)
        return;
    if (collected == TCollected::Error)
        return Abandon(QStringLiteral("the server refused to send a message header (TOP)"));

    const QList<QByteArray> block = HeaderBlockOf(answer);
    const QByteArray number = m_newNumbers.at(m_nextNew);
    const auto field = [&block](const char *name) {
        return HeaderUtils::DecodeEncodedWords(HeaderUtils::GetHeaderField(block, name));
    };
    TReviewRow row;
    row.Subject = field("Subject");
    row.From = BareAddress(field("From"));
    row.To = BareAddress(field("To"));
    const std::optional<double> date = HeaderUtils::ParseMailDate(field("Date"));
    row.Date = date ? TScreening::FormatDateValue(*date) : QByteArray();
    row.File = HeaderUtils::DecodeEncodedWords(HeaderUtils::GetAttachmentName(block));
    row.Size = QByteArray::number(m_messageSizes.value(number));
    row.Number = number;
    row.UID = "0";
    m_spamFlags.insert(number, false);
    m_rows->AddRow(row);
    CheckReceived(block, number);

    ++m_nextNew;
    ++CurrentPosition;
    if (m_nextNew < m_newNumbers.size()) {
        RequestHeader();
    } else {
        m_headersDone = true;
        m_answerTimer.stop();
        FinishWhenComplete();
    }
    Progress(m_progressMinimum, m_progressMaximum, m_progress + 1);
    if (!rest.isEmpty())
        ServerData(rest);
}

void TSessionScreening::CheckReceived(const QList<QByteArray> &block, const QByteArray &number)
{
    for (const QByteArray &address : Dnsbl::ReceivedAddresses(block)) {
        const auto known = m_blocklistCache.constFind(address);
        if (known != m_blocklistCache.cend()) {
            if (*known == Dnsbl::TListing::Listed)
                m_spamFlags[number] = true;
            continue;
        }
        const QByteArray name = Dnsbl::QueryName(address, m_screening->m_lists.DnsblZones);
        if (name.isEmpty())
            continue;
        ++m_queriesOut;
        const quint64 listing = m_listingSerial;
        m_screening->Resolver()->Lookup(name, this, [this, listing, number, address](Dnsbl::TListing result) {
            BlocklistAnswered(listing, number, address, result);
        });
    }
}

void TSessionScreening::BlocklistAnswered(quint64 listing, const QByteArray &number, const QByteArray &address,
                                          Dnsbl::TListing result)
{
    if (listing != m_listingSerial || !m_listingActive)
        return;
    --m_queriesOut;
    m_blocklistCache.insert(address, result);
    if (result == Dnsbl::TListing::Listed)
        m_spamFlags[number] = true;
    if (result == Dnsbl::TListing::Refused && !m_refusalReported) {
        m_refusalReported = true;
        Q_EMIT m_screening->StatusMessage(
            QStringLiteral("The DNS blocklist refused the queries (it answered with an error code); no message "
                           "was marked as spam by it. Set Dnsbl/Server in settings.ini to a resolver the list "
                           "accepts."));
    }
    FinishWhenComplete();
}

void TSessionScreening::FinishWhenComplete()
{
    if (m_headersDone && m_queriesOut == 0 && m_listingActive)
        FinishListing();
}

void TSessionScreening::FinishListing()
{
    m_answerTimer.stop();
    m_listingActive = false;
    m_client->LastCommand = "-";
    TScreening::Listele(*m_rows, m_screening->Classifier(), m_spamFlags, m_uids);
    m_reviewFinished = true;
    m_awaitingRelease = true;
    if (m_screening->Times.KeepAliveMs > 0)
        m_keepAliveTimer.start(m_screening->Times.KeepAliveMs);
    m_screening->ListingFinished(this);
}

void TSessionScreening::Release()
{
    m_keepAliveTimer.stop();
    m_screened = true;
    m_awaitingRelease = false;
    SendToClient(DataFiles::FormatList(ListAnswer));
    m_client->LastCommand = "-";
    ReplayHeldLines();
}

void TSessionScreening::ReplayHeldLines()
{
    if (m_heldLines.isEmpty())
        return;
    // Later, from the event loop: the caller may be a button, which must not see a socket failure.
    QMetaObject::invokeMethod(
        this,
        [this] {
            try {
                while (!m_heldLines.isEmpty() && !m_listingActive && !m_awaitingRelease) {
                    QByteArray line = m_heldLines.takeFirst();
                    ClientLine(line);
                }
            } catch (const ESocketException &) {
                m_client->Close();
            }
        },
        Qt::QueuedConnection);
}

void TSessionScreening::Abandon(const QString &reason)
{
    ++m_listingSerial;
    m_answerTimer.stop();
    m_listingActive = false;
    m_screened = true;
    m_rows->Clear();
    m_client->LastCommand = "-";
    if (!ListAnswer.isEmpty())
        SendToClient(DataFiles::FormatList(ListAnswer));
    ReplayHeldLines();
    TNotification note = m_screening->Notification();
    note.Text = QStringLiteral("The new messages were not screened: %1. Your email client receives them unchanged.")
                    .arg(reason);
    m_screening->SetNotification(note);
    Q_EMIT m_screening->ShowNotification(note);
}

void TSessionScreening::AnswerTimedOut()
{
    // The server's answer may still come, and then it would confuse the dialogue: end the session.
    TNotification note = m_screening->Notification();
    note.Text = QStringLiteral("The email server did not answer in time; the mail check was cancelled.");
    m_screening->SetNotification(note);
    m_listingActive = false;
    m_rows->Clear();
    if (m_client->MailServer)
        m_client->MailServer->abort();
    m_client->Close();
}

void TSessionScreening::KeepAlive()
{
    try {
        SendToServer("NOOP" + CrLf);
        m_swallow.append(TSwallow::KeepAlive);
    } catch (const ESocketException &) {
        m_client->Close();
    }
}

QString TSessionScreening::BookmarkPath() const
{
    return QDir(m_screening->m_programFolder)
        .filePath(QString::fromLatin1(TScreening::AccountFileName(CurrentAccount)) + QStringLiteral(".UID"));
}

void TSessionScreening::SaveBookmark()
{
    try {
        DataFiles::SaveList(BookmarkPath(), {LastSeenUid});
    } catch (const EFileError &e) {
        // The message still reaches the client; the next check may only list it again.
        Q_EMIT m_screening->StatusMessage(QString::fromUtf8(e.what()));
    }
}
