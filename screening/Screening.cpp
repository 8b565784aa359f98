#include "screening/Screening.h"

#include "gateway/HeaderUtils.h"
#include "screening/DnsblResolver.h"
#include "screening/SessionScreening.h"

#include <QDate>
#include <QDateTime>

#include <cmath>

namespace
{
// A message must be larger than this to count as a possible virus.
constexpr qint64 VirusMinimumSize = 6000;
constexpr qint64 MillisecondsPerDay = 24 * 60 * 60 * 1000;

bool IsFilenameSafe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
} // namespace

TScreening::TScreening(const QString &programFolder, const TScreeningLists &lists, QObject *parent)
    : QObject(parent), m_programFolder(programFolder), m_lists(lists), m_emptyRows(new TReviewModel(this)),
      m_resolver(new TDnsblResolver(this))
{
}

TClassifier::TClassifier(const TScreeningLists &lists)
    : VirusSubjects(lists.VirusSubjects), BlockedSubjects(lists.BlockedSubjects),
      BlockedSenders(lists.BlockedSenders), BlockedRecipients(lists.BlockedRecipients)
{
}

const TClassifier &TScreening::Classifier()
{
    if (!m_classifier)
        m_classifier = std::make_unique<TClassifier>(m_lists);
    return *m_classifier;
}

TScreening::~TScreening() = default;

void TScreening::Attach(TMailGateway *gateway)
{
    gateway->OnClientSend = [this](TMailGateway *, TMailGWClient *client, QByteArray &data, TClientState) {
        MailGateway1ClientSend(client, data);
    };
    gateway->OnServerSend = [this](TMailGateway *, TWSocket *server, QByteArray &data, TClientState) {
        MailGateway1ServerSend(server, data);
    };
    gateway->OnClientDisconnect = [this](TMailGateway *, TMailGWClient *client) { ClientDisconnected(client); };
}

TSessionScreening *TScreening::StateOf(TMailGWClient *client)
{
    auto *state = client->findChild<TSessionScreening *>(QString(), Qt::FindDirectChildrenOnly);
    return state ? state : new TSessionScreening(client, this);
}

void TScreening::MailGateway1ClientSend(TMailGWClient *client, QByteArray &data)
{
    StateOf(client)->ClientLine(data);
}

void TScreening::MailGateway1ServerSend(TWSocket *server, QByteArray &data)
{
    auto *client = qobject_cast<TMailGWClient *>(server->parent());
    if (client)
        StateOf(client)->ServerData(data);
}

void TScreening::ClientDisconnected(TMailGWClient *client)
{
    auto *state = client->findChild<TSessionScreening *>(QString(), Qt::FindDirectChildrenOnly);
    if (!state)
        return;
    state->StopTimers();
    state->Rows()->Clear();
    m_reviewQueue.removeAll(state);
    if (m_reviewed == state)
        EndReview();
}

void TScreening::SetNotification(const TNotification &notification)
{
    m_notification = notification;
    Q_EMIT NotificationChanged(m_notification);
}

void TScreening::SetNotificationText(const QString &text)
{
    TNotification note = m_notification;
    note.Title = QStringLiteral("Tarnwick");
    note.Text = text;
    SetNotification(note);
}

void TScreening::ListingFinished(TSessionScreening *session)
{
    m_reviewQueue.append(session);
    PresentNextReview();
}

void TScreening::PresentNextReview()
{
    if (m_reviewPending && m_reviewed)
        return; // one review at a time; the next waits for this one
    while (!m_reviewQueue.isEmpty() && !m_reviewQueue.first())
        m_reviewQueue.removeFirst();
    if (m_reviewQueue.isEmpty())
        return;
    m_reviewed = m_reviewQueue.takeFirst();
    m_reviewPending = true;
    Q_EMIT ReviewReady(m_reviewed->Rows());
    SetNotification({0xFAF0F0, 0xFAA0A0, QStringLiteral("Tarnwick"),
                     QStringLiteral("New email list has been prepared. Please CLICK HERE to see new email "
                                    "messages summary."),
                     1000000});
    Q_EMIT ShowNotification(m_notification);
}

void TScreening::EndReview()
{
    m_reviewed = nullptr;
    m_reviewPending = false;
    Q_EMIT ReviewClosed();
    // Later, so the window has finished with this review before it shows the next one.
    QMetaObject::invokeMethod(this, &TScreening::PresentNextReview, Qt::QueuedConnection);
}

bool TScreening::RemoveChecked()
{
    if (!m_reviewPending || !m_reviewed)
        return false;
    m_reviewed->Release();
    m_reviewPending = false;
    QMetaObject::invokeMethod(this, &TScreening::PresentNextReview, Qt::QueuedConnection);
    return true;
}

TMailGWClient *TScreening::ReviewedClient() const
{
    return m_reviewed ? m_reviewed->Client() : nullptr;
}

TReviewModel *TScreening::ReviewedRows() const
{
    return m_reviewed ? m_reviewed->Rows() : m_emptyRows;
}

bool TScreening::BeginsWithAny(const QByteArray &text, const TStringList &entries)
{
    const QByteArray upper = HeaderUtils::UpperCase(text);
    return std::any_of(entries.cbegin(), entries.cend(), [&upper](const QByteArray &entry) {
        return !entry.isEmpty() && upper.startsWith(HeaderUtils::UpperCase(entry));
    });
}

void TScreening::Listele(TReviewModel &rows, const TClassifier &classifier,
                         const QHash<QByteArray, bool> &spamFlags, const QHash<QByteArray, QByteArray> &uids)
{
    for (int i = 0; i < rows.Count(); ++i) {
        const TReviewRow &row = rows.Row(i);
        const bool virus =
            classifier.VirusSubjects.MatchesBeginningOf(row.Subject) && row.Size.toLongLong() > VirusMinimumSize;
        int category = ctUseful;
        if (virus)
            category = ctVirus;
        else if (spamFlags.value(row.Number))
            category = ctSpam;
        else if (classifier.BlockedSenders.MatchesBeginningOf(row.From))
            category = ctBlockedSender;
        else if (classifier.BlockedRecipients.MatchesBeginningOf(row.To))
            category = ctBlockedRecipient;
        else if (classifier.BlockedSubjects.MatchesBeginningOf(row.Subject))
            category = ctBlockedSubject;
        rows.SetImageIndex(i, category);
        rows.SetChecked(i, category != ctUseful);
        rows.SetUID(i, uids.value(row.Number));
    }
    rows.SetSortColumn(TReviewModel::colSize);
    rows.Sort();
}

QByteArray TScreening::AccountFileName(const QByteArray &currentAccount)
{
    QByteArray name = currentAccount;
    name.replace('.', '_').replace('@', '_').replace('#', '_');
    name = HeaderUtils::Trim(name);
    // Nothing an account text holds may lead the bookmark file out of the program folder.
    for (char &c : name) {
        if (!IsFilenameSafe(c))
            c = '_';
    }
    return name;
}

QByteArray TScreening::FormatDateValue(double value)
{
    if (!std::isfinite(value) || std::abs(value) > 3e6)
        return QByteArray();
    // The whole days count from 30 December 1899 and the fraction is the time of day, also
    // for values before that date.
    const double days = std::trunc(value);
    const qint64 msecs = std::llround(std::abs(value - days) * MillisecondsPerDay);
    // UTC arithmetic: the value is local time already, and no clock change may shift it.
    const QDateTime moment = QDateTime(QDate(1899, 12, 30).addDays(qint64(days)), QTime(0, 0), Qt::UTC).addMSecs(msecs);
    if (!moment.isValid() || moment.date().year() < 1 || moment.date().year() > 9999)
        return QByteArray();
    return moment.toString(QStringLiteral("yyyy.MM.dd hh:mm:ss")).toLatin1();
}
