#include "screening/Screening.h"

#include "gateway/HeaderUtils.h"
#include "screening/DnsblResolver.h"
#include "screening/SessionScreening.h"

#include <QDate>
#include <QDateTime>

#include <cmath>
#include <cstdio>

namespace {
// A message must be larger than this to count as a possible virus.
constexpr qint64 VirusMinimumSize = 6000;
constexpr qint64 MillisecondsPerDay = 24 * 60 * 60 * 1000;

// The characters a Windows file name cannot hold, the control characters among them.
bool IsForbiddenInFileName(char c)
{
    return static_cast<unsigned char>(c) < 32 || QByteArrayView("<>:\"/\\|?*").contains(c);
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
    connect(gateway, &TMailGateway::OnClientSend, this,
            [this](TMailGWClient *client, QByteArray &data, TClientState) {
                MailGateway1ClientSend(client, data);
            });
    connect(
        gateway, &TMailGateway::OnServerSend, this,
        [this](TWSocket *server, QByteArray &data, TClientState) { MailGateway1ServerSend(server, data); });
    connect(gateway, &TMailGateway::OnClientDisconnect, this, &TScreening::ClientDisconnected);
    connect(gateway, &TMailGateway::OnServerEncrypted, this, [this](TWSocket *server) {
        if (TSessionScreening *session = SessionOfServer(server)) {
            Describe(session, server);
            session->TlsEstablished();
        }
    });
    connect(gateway, &TMailGateway::OnServerTlsFailed, this, [this](TWSocket *server, const QString &reason) {
        if (TSessionScreening *session = SessionOfServer(server)) {
            Describe(session, server);
            session->TlsFailed(reason);
        }
    });
}

TSessionScreening *TScreening::SessionOfServer(TWSocket *server) const
{
    auto *client = qobject_cast<TMailGWClient *>(server->parent());
    // Only the session's current connection speaks for it; a replaced one is gone.
    return client && client->MailServer == server ? SessionOf(client) : nullptr;
}

void TScreening::Describe(TSessionScreening *session, TWSocket *server)
{
    session->SetUpstream(server->Plan(), server->ServerText(), server->peerAddress().isLoopback());
}

TSessionScreening *TScreening::SessionOf(TMailGWClient *client) const
{
    return client->findChild<TSessionScreening *>(QString(), Qt::FindDirectChildrenOnly);
}

TSessionScreening *TScreening::NewSession(TMailGWClient *client)
{
    auto *session = new TSessionScreening(this, client);
    connect(session, &TSessionScreening::ToClient, client, &TMailGWClient::Send);
    connect(session, &TSessionScreening::ToServer, client, [client](const QByteArray &bytes) {
        // A server that has gone ends the session; the client hears that its connection closed.
        if (!client->MailServer || !client->MailServer->SendIfConnected(bytes))
            client->Close();
    });
    connect(session, &TSessionScreening::ServerFlushRequested, client, [client] {
        if (client->MailServer)
            client->MailServer->FlushIfConnected();
    });
    connect(session, &TSessionScreening::LoggedIn, client, [client] { client->ClientState = csLoggedIn; });
    connect(session, &TSessionScreening::StartTlsRequested, client, [client] {
        if (client->MailServer)
            client->MailServer->StartTls();
    });
    connect(session, &TSessionScreening::CloseRequested, client, [client] {
        if (client->MailServer)
            client->MailServer->abort();
        client->Close();
    });
    connect(session, &TSessionScreening::Event, this,
            [this, session](TScreeningEvent event, const QString &reason) {
                SessionEventFrom(session, event, reason);
            });
    connect(session, &TSessionScreening::BlocklistQuery, this,
            [this, session](quint64 token, const QByteArray &name) {
                m_resolver->Lookup(name, session, [session, token](Dnsbl::TListing result) {
                    session->BlocklistAnswered(token, result);
                });
            });
    connect(session, &TSessionScreening::ProgressChanged, this, [this, session] {
        if (session == m_onScreen)
            Q_EMIT ProgressChanged(session->ProgressMinimum(), session->ProgressMaximum(),
                                   session->Progress());
    });
    connect(session, &TSessionScreening::AccountChanged, this, [this, session] {
        if (session == m_onScreen)
            Q_EMIT AccountShown(session->AccountText());
    });
    connect(session, &TSessionScreening::StatusMessage, this, &TScreening::StatusMessage);
    return session;
}

void TScreening::MailGateway1ClientSend(TMailGWClient *client, QByteArray &data)
{
    TSessionScreening *session = SessionOf(client);
    (session ? session : NewSession(client))->ClientLine(data);
}

void TScreening::MailGateway1ServerSend(TWSocket *server, QByteArray &data)
{
    TSessionScreening *session = SessionOfServer(server);
    if (!session)
        return;
    session->SetUserLine(qobject_cast<TMailGWClient *>(server->parent())->UserLine);
    Describe(session, server);
    // Data can only be decrypted once the handshake is done, whichever signal comes first.
    if (server->isEncrypted())
        session->TlsEstablished();
    session->ServerData(data);
}

void TScreening::ClientDisconnected(TMailGWClient *client)
{
    TSessionScreening *session = SessionOf(client);
    if (!session)
        return;
    session->Disconnected();
    m_reviewQueue.removeAll(session);
    if (m_reviewed == session)
        EndReview();
    else if (m_onScreen == session)
        SetOnScreen(nullptr);
}

void TScreening::SessionEventFrom(TSessionScreening *session, TScreeningEvent event, const QString &reason)
{
    switch (event) {
    case TScreeningEvent::ListingStarted:
        // The prefetch shows while no review waits for the user.
        if (!m_reviewPending)
            SetOnScreen(session);
        break;
    case TScreeningEvent::ListPrepared:
        m_reviewQueue.append(session);
        PresentNextReview();
        return; // announced when it reaches the screen
    case TScreeningEvent::NotScreened:
    case TScreeningEvent::Cancelled:
        m_reviewQueue.removeAll(session);
        if (m_reviewed == session)
            EndReview();
        else if (m_onScreen == session && !m_reviewPending)
            SetOnScreen(nullptr);
        break;
    case TScreeningEvent::SessionStarted:
        break;
    }
    Q_EMIT SessionEvent(event, reason);
}

void TScreening::SetOnScreen(TSessionScreening *session)
{
    m_onScreen = session;
    Q_EMIT OnScreenChanged();
    if (session) {
        Q_EMIT AccountShown(session->AccountText());
        Q_EMIT ProgressChanged(session->ProgressMinimum(), session->ProgressMaximum(), session->Progress());
    }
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
    SetOnScreen(m_reviewed);
    Q_EMIT ReviewReady(m_reviewed->Rows());
    Q_EMIT SessionEvent(TScreeningEvent::ListPrepared, QString());
}

void TScreening::EndReview()
{
    m_reviewed = nullptr;
    m_reviewPending = false;
    SetOnScreen(nullptr);
    Q_EMIT ReviewClosed();
    // Later, so the window has finished with this review before it shows the next one.
    QMetaObject::invokeMethod(this, &TScreening::PresentNextReview, Qt::QueuedConnection);
}

bool TScreening::RemoveChecked()
{
    if (!m_reviewPending || !m_reviewed)
        return false;
    m_reviewPending = false;
    m_reviewed->Release();
    QMetaObject::invokeMethod(this, &TScreening::PresentNextReview, Qt::QueuedConnection);
    return true;
}

TReviewModel *TScreening::ReviewedRows() const
{
    return m_onScreen ? m_onScreen->Rows() : m_emptyRows;
}

bool TScreening::BeginsWithAny(const QByteArray &text, const TStringList &entries)
{
    const QByteArray upper = HeaderUtils::UpperCase(text);
    return std::any_of(entries.cbegin(), entries.cend(), [&upper](const QByteArray &entry) {
        return !entry.isEmpty() && upper.startsWith(HeaderUtils::UpperCase(entry));
    });
}

void TScreening::Listele(TReviewModel &rows, const TClassifier &classifier, const TFactsOf &factsOf)
{
    rows.ChangeAllRows([&](TReviewRow &row) {
        const TListedFacts facts = factsOf ? factsOf(row.Number()) : TListedFacts{};
        const bool virus = classifier.VirusSubjects.MatchesBeginningOf(row.Subject()) &&
                           row.Size().toLongLong() > VirusMinimumSize;
        int category = ctUseful;
        if (virus)
            category = ctVirus;
        else if (facts.Spam)
            category = ctSpam;
        else if (classifier.BlockedSenders.MatchesBeginningOf(row.From()))
            category = ctBlockedSender;
        else if (classifier.BlockedRecipients.MatchesBeginningOf(row.To()))
            category = ctBlockedRecipient;
        else if (classifier.BlockedSubjects.MatchesBeginningOf(row.Subject()))
            category = ctBlockedSubject;
        row.ImageIndex = category;
        row.Checked = category != ctUseful;
        row.SetText(TReviewRow::tUID, facts.Uid);
    });
    rows.SetSortColumn(TReviewModel::colSize);
    rows.Sort();
}

QByteArray TScreening::AccountFileName(const QByteArray &currentAccount)
{
    QByteArray name = currentAccount;
    name.replace('.', '_').replace('@', '_').replace('#', '_');
    name = HeaderUtils::Trim(name);
    // What a file name cannot hold becomes "_" too, so no account text leads out of the folder.
    for (char &c : name) {
        if (IsForbiddenInFileName(c))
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
    const QDateTime moment =
        QDateTime(QDate(1899, 12, 30).addDays(qint64(days)), QTime(0, 0), Qt::UTC).addMSecs(msecs);
    if (!moment.isValid() || moment.date().year() < 1 || moment.date().year() > 9999)
        return QByteArray();
    // Formatted straight into its bytes: the text is kept for every row of a listing, and a
    // converted QString would keep its larger buffer.
    const QDate date = moment.date();
    const QTime time = moment.time();
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%04d.%02d.%02d %02d:%02d:%02d", date.year(),
                                     date.month(), date.day(), time.hour(), time.minute(), time.second());
    return QByteArray(text, length);
}
