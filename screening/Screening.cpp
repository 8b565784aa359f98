/*
 * Ties the mail gateway to one screening session per client connection and runs the single review
 * the window shows at a time. Attach routes gateway signals by client: the first client data
 * creates a session, and server data, TLS results and write backlog reach it only through the
 * client's current server socket. NewSession wires the session's requests back to its client and
 * server, and its events into SessionEventFrom. ListPrepared and held events queue accounts in
 * m_reviewQueue, and PresentNextReview moves the first live one into m_reviewed. RemoveChecked and
 * EndReview free that slot and queue the next call. m_onScreen is the session whose listing and
 * progress show while no review waits.
 */
#include "screening/Screening.h"

#include "base/AccountKey.h"
#include "gateway/HeaderUtils.h"
#include "oauth/OAuthTokens.h"
#include "screening/DnsblResolver.h"
#include "screening/SessionScreening.h"

#include <QDir>
#include <QTimer>

// The classifier is not built here but on first use; the resolver, token store, pipelining list
// and empty rows model are children of this object.
TScreening::TScreening(const QString &programFolder, const TScreeningLists &lists, QObject *parent)
    : QObject(parent), m_programFolder(programFolder), m_lists(lists), m_emptyRows(new TReviewModel(this)),
      m_resolver(new TDnsblResolver(this)),
      m_tokens(new TOAuthTokens(QDir(programFolder).filePath(QStringLiteral("settings.ini")), this)),
      m_pipelinedServers(new TPipelinedServers(programFolder, this))
{
    connect(m_pipelinedServers, &TPipelinedServers::SaveFailed, this, &TScreening::StatusMessage);
    // Right after a sign-in the user's own client is the one to log in: its password is kept.
    connect(m_tokens, &TOAuthTokens::SignInFinished, this,
            [this](const QByteArray &accountText, bool ok, const QString &) {
                // Only a successful sign-in for an account with no local password opens it, so
                // that the next client login chooses the password (the Unset case of LocalLogin).
                if (ok && !LocalPassword::IsSet(m_programFolder, accountText))
                    m_passwordOpen.insert(AccountKey::Of(accountText));
            });
}

// Built once from m_lists on the first call, then the same object is returned; nothing shown here
// resets m_classifier, so the reference stays valid for this object's life.
const TClassifier &TScreening::Classifier()
{
    if (!m_classifier)
        m_classifier = std::make_unique<TClassifier>(m_lists);
    return *m_classifier;
}

TScreening::~TScreening() = default;

// Each handler drops the gateway's client state argument; the server-side handlers find the
// session through SessionOfServer and do nothing when it returns null.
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
    // Describe runs before TlsEstablished so the session knows its upstream by the time it reacts
    // to the handshake.
    connect(gateway, &TMailGateway::OnServerEncrypted, this, [this](TWSocket *server) {
        if (TSessionScreening *session = SessionOfServer(server)) {
            Describe(session, server);
            session->TlsEstablished();
        }
    });
    connect(gateway, &TMailGateway::OnServerWritten, this, [this](TWSocket *server, qint64 unsent) {
        if (TSessionScreening *session = SessionOfServer(server))
            session->ServerBacklog(unsent);
    });
    connect(gateway, &TMailGateway::OnServerTlsFailed, this, [this](TWSocket *server, const QString &reason) {
        if (TSessionScreening *session = SessionOfServer(server)) {
            Describe(session, server);
            session->TlsFailed(reason);
        }
    });
}

// A server socket whose parent is not a TMailGWClient gives null from qobject_cast and so no
// session.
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
    // Looked up by type among direct children only; when there is none, MailGateway1ClientSend
    // creates a new session.
    return client->findChild<TSessionScreening *>(QString(), Qt::FindDirectChildrenOnly);
}

TSessionScreening *TScreening::NewSession(TMailGWClient *client)
{
    // Every connection below that uses client as its context is dropped when the client object is
    // destroyed, so no lambda runs on a deleted client.
    auto *session = new TSessionScreening(Context(), client);
    connect(session, &TSessionScreening::ToClient, client, &TMailGWClient::Send);
    // SendIfConnected returning false, or no server socket at all, closes the client instead of
    // losing the bytes silently.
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
    // The server is aborted before the client closes, so no further server data reaches the
    // session.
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
                // The session is passed as the receiver of the look-up, and the answer is matched
                // to its question by token.
                m_resolver->Lookup(name, session, [session, token](Dnsbl::TListing result) {
                    session->BlocklistAnswered(token, result);
                });
            });
    connect(session, &TSessionScreening::ProgressChanged, this, [this, session] {
        // Progress of a session that is not on screen is not forwarded, so a queued listing does
        // not move the window's bar.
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
    // The first line a client sends creates its session; every later line reuses it.
    TSessionScreening *session = SessionOf(client);
    (session ? session : NewSession(client))->ClientLine(data);
}

void TScreening::MailGateway1ServerSend(TWSocket *server, QByteArray &data)
{
    TSessionScreening *session = SessionOfServer(server);
    if (!session)
        return;
    // The qobject_cast cannot give null here, since SessionOfServer returned a session only after
    // the same cast succeeded.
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
    // An unfinished review is held by the session and stays on screen as its account's.
    session->Disconnected();
    if (m_reviewed && m_reviewed->PendingSession() == session)
        m_reviewed->SetPendingSession(nullptr);
    if (m_onScreen == session)
        SetOnScreen(nullptr);
    // The review ends only when nothing is left to decide: no session waits and the account has no
    // open review.
    if (m_reviewed && !m_reviewed->PendingSession() && !m_reviewed->HasOpenReview())
        EndReview();
}

void TScreening::StartLearning(const TLearningSettings &settings)
{
    // Sessions hold the old learner through a QPointer, so after this delete their Score lambda
    // returns an empty TLearnedScore and Train does nothing.
    delete m_learner;
    m_learner = new TLearner(m_programFolder, settings, this);
    connect(m_learner, &TLearner::Problem, this, &TScreening::StatusMessage);
    // Messages gathered while the learner was being built are reported now that the Problem signal
    // is connected.
    for (const QString &message : m_learner->TakeMessages())
        Q_EMIT StatusMessage(message);
}

TSessionContext TScreening::Context()
{
    TSessionContext context;
    // With learning off, Score and Train stay empty functions in the context.
    if (m_learner && m_learner->IsEnabled()) {
        const QPointer<TLearner> learner = m_learner;
        context.Score = [learner](const QByteArray &key, QByteArrayView header) {
            if (!learner)
                return TLearnedScore();
            // An empty key scores the header without keeping it; a key also keeps the header under
            // it for later training.
            return key.isEmpty() ? learner->Score(header) : learner->ScoreAndKeep(key, header);
        };
        context.Train = [learner](const QByteArray &key, bool unwanted) {
            if (learner)
                learner->QueueTraining(key, unwanted);
        };
    }
    // The context holds raw pointers and captures this, so every session it is given must not
    // outlive this object.
    context.Options = this;
    context.PipelinedServers = m_pipelinedServers;
    context.DnsblZones = &m_lists.DnsblZones;
    context.Classifier = [this]() -> const TClassifier & { return Classifier(); };
    context.Account = [this](const QByteArray &accountText) { return Account(accountText); };
    context.AccessToken = [this](const QByteArray &accountText) {
        return m_tokens->AccessToken(accountText);
    };
    context.LocalLogin = [this](const QByteArray &accountText, const QByteArray &password, QObject *receiver,
                                std::function<void(const QByteArray &)> done) {
        LocalLogin(accountText, password, receiver, done);
    };
    context.RenewToken = [this](const QByteArray &accountText, QObject *receiver,
                                std::function<void(bool, const QString &)> done) {
        m_tokens->Renew(accountText, receiver, std::move(done));
    };
    return context;
}

void TScreening::LocalLogin(const QByteArray &accountText, const QByteArray &password, QObject *receiver,
                            const std::function<void(const QByteArray &)> &done)
{
    const QByteArray key = AccountKey::Of(accountText);
    // Every branch ends by calling done, at once or after a timer; an empty byte array passed to
    // done means the login is accepted.
    switch (LocalPassword::Check(m_programFolder, accountText, password)) {
    case LocalPassword::TCheck::Match:
        m_passwordFailures.remove(key);
        return done(QByteArray());
    case LocalPassword::TCheck::Unset: {
        // An account that was not opened by a sign-in or a reset cannot get its first password
        // from a client login.
        if (!m_passwordOpen.contains(key)) {
            Q_EMIT StatusMessage(
                QStringLiteral("A mail client logged in to %1, which has no password in Tarnwick "
                               "yet: sign in to it (Options → Sign in…), then check mail.")
                    .arg(QString::fromUtf8(HeaderUtils::Trim(accountText))));
            return done(
                "[AUTH] This account has no password in Tarnwick yet: sign in to it in Tarnwick, then "
                "log in again; that password becomes it");
        }
        if (password.isEmpty())
            return done("[AUTH] Choose a password that is not empty for this account in Tarnwick");
        QString error;
        // A failed save leaves the account open, so the next login tries again to set the
        // password.
        if (!LocalPassword::Set(m_programFolder, accountText, password, &error)) {
            Q_EMIT StatusMessage(error);
            return done("[SYS/TEMP] Tarnwick cannot keep the password for this account: " + error.toUtf8());
        }
        // The account closes once its password is set; later logins must match it.
        m_passwordOpen.remove(key);
        m_passwordFailures.remove(key);
        return done(QByteArray());
    }
    case LocalPassword::TCheck::Mismatch: {
        // Each wrong guess waits longer, and the event loop goes on meanwhile.
        const int failures = ++m_passwordFailures[key];
        // The timer uses receiver as its context, so done is not called if receiver is destroyed
        // during the wait.
        QTimer::singleShot(LocalPassword::WrongPasswordWaitMs(failures), receiver,
                           [done] { done("[AUTH] Wrong password for this account in Tarnwick"); });
        return;
    }
    }
}

bool TScreening::ResetLocalPassword(const QByteArray &accountText)
{
    if (!LocalPassword::Reset(m_programFolder, accountText))
        return false;
    // After a reset the account is open again: the next client login sets its new password.
    m_passwordOpen.insert(AccountKey::Of(accountText));
    return true;
}

TMailAccount *TScreening::Account(const QByteArray &accountText)
{
    // The reference into m_accounts inserts null for a new key, so each account key gets exactly
    // one TMailAccount, shared by account texts that give the same key.
    TMailAccount *&account = m_accounts[AccountKey::Of(accountText)];
    if (!account) {
        account = new TMailAccount(m_programFolder, accountText, this);
        connect(account, &TMailAccount::HeldSaveFailed, this, &TScreening::StatusMessage);
        if (!account->LoadError().isEmpty())
            Q_EMIT StatusMessage(account->LoadError());
    }
    return account;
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
        // An account is queued once however many of its sessions reach this point; the pending
        // session is replaced by the latest one.
        if (TMailAccount *account = session->Account()) {
            account->SetPendingSession(session);
            if (!m_reviewQueue.contains(account))
                m_reviewQueue.append(account);
        }
        // Cleared without OnScreenChanged, because PresentNextReview, or the state that blocks it,
        // decides what the window shows next.
        if (m_onScreen == session && !m_reviewPending)
            m_onScreen = nullptr;
        PresentNextReview();
        // SessionEvent is not emitted here; PresentNextReview emits ListPrepared when this
        // account's review reaches the screen.
        return; // announced when it reaches the screen
    case TScreeningEvent::Held:
    case TScreeningEvent::HeldUnreviewed:
        ReviewHeld(session);
        break;
    case TScreeningEvent::NotScreened:
    case TScreeningEvent::HeldUnproven:
    case TScreeningEvent::Cancelled:
        if (m_onScreen == session && !m_reviewPending)
            SetOnScreen(nullptr);
        break;
    case TScreeningEvent::SessionStarted:
    case TScreeningEvent::Decided:
    case TScreeningEvent::SignInNeeded:
        break;
    }
    Q_EMIT SessionEvent(event, reason);
}

void TScreening::ReviewHeld(TSessionScreening *session)
{
    TMailAccount *account = session->Account();
    if (!account)
        return;
    if (account->PendingSession() == session)
        account->SetPendingSession(nullptr);
    if (m_onScreen == session)
        m_onScreen = nullptr;
    // No open review means nothing was held with a row, so the account leaves the queue, and ends
    // the review if it was being shown.
    if (!account->HasOpenReview()) {
        // Nothing was held with a row: no review is left to decide.
        m_reviewQueue.removeAll(account);
        if (m_reviewed == account)
            EndReview();
        else if (!m_reviewed && !m_onScreen)
            SetOnScreen(nullptr); // its listing was on screen
        return;
    }
    // The account under review now owns the held rows; only the window is told to refresh them.
    if (m_reviewed == account) {
        // Same rows, now the account's: the window keeps showing them, "Remove Checked" enabled.
        Q_EMIT OnScreenChanged();
        return;
    }
    if (!m_reviewQueue.contains(account))
        m_reviewQueue.append(account);
    PresentNextReview();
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
    // Returns early while a review is shown; EndReview and RemoveChecked queue the next call once
    // the slot is free.
    if (m_reviewPending && m_reviewed)
        return; // one review at a time; the next waits for this one
    // Null entries and accounts with neither a pending session nor an open review are dropped from
    // the front, so only a decidable review is shown.
    while (!m_reviewQueue.isEmpty() && (!m_reviewQueue.first() || (!m_reviewQueue.first()->PendingSession() &&
                                                                   !m_reviewQueue.first()->HasOpenReview())))
        m_reviewQueue.removeFirst();
    if (m_reviewQueue.isEmpty())
        return;
    // m_reviewed and m_reviewPending are set together here, in EndReview and in RemoveChecked, so
    // both say the same thing about the slot.
    m_reviewed = m_reviewQueue.takeFirst();
    m_reviewPending = true;
    m_onScreen = nullptr;
    Q_EMIT OnScreenChanged();
    Q_EMIT AccountShown(m_reviewed->AccountText());
    Q_EMIT ReviewReady(ReviewedRows());
    // This is the ListPrepared announcement that SessionEventFrom held back.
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
    // Without a review on screen there is nothing to decide, and the caller gets false.
    if (!m_reviewPending || !m_reviewed)
        return false;
    TMailAccount *account = m_reviewed;
    // A session still waiting on this review holds its client's answer; releasing it lets the
    // session apply the checks in the client's own time.
    if (auto *session = qobject_cast<TSessionScreening *>(account->PendingSession())) {
        // In the client's time: its answer goes now, and the rows stay on screen with it.
        account->SetPendingSession(nullptr);
        m_reviewPending = false;
        m_reviewed = nullptr;
        // m_onScreen is set without OnScreenChanged, so ReviewedRows now returns the same rows
        // from the session and the window keeps them.
        m_onScreen = session;
        session->Release();
        QMetaObject::invokeMethod(this, &TScreening::PresentNextReview, Qt::QueuedConnection);
        return true;
    }
    // No session waits, so the decisions are recorded on the account for its next check.
    const TMailAccount::TDecisions decisions = account->Decide();
    // For example Remove 2 and Release 1 give a total of 3, and the text reads "3 messages are
    // held for …: 2 to remove, 1 to receive."
    const int total = decisions.Remove + decisions.Release;
    const QString text =
        decisions.Saved
            ? QStringLiteral("%1 held for %2 until its next check: %3 to remove, %4 to receive.")
                  .arg(total == 1 ? QStringLiteral("1 message is")
                                  : QStringLiteral("%1 messages are").arg(total),
                       account->DisplayName())
                  .arg(decisions.Remove)
                  .arg(decisions.Release)
            // Kept in memory all the same: the next check in this run applies them, while the file
            // still says what a restart finds.
            : QStringLiteral("Your decisions for %1 could not be saved (%2). Its next check applies them "
                             "while Tarnwick keeps running; after a restart its held messages come back "
                             "for review instead.")
                  .arg(account->DisplayName(), decisions.Error);
    Q_EMIT StatusMessage(text);
    Q_EMIT SessionEvent(TScreeningEvent::Decided, text);
    // The account's review is closed before EndReview, so PresentNextReview does not find it open
    // and show it again.
    account->CloseReview();
    EndReview();
    return true;
}

// Rows come from the reviewed account's review, then from its pending session, then from the
// on-screen session, and otherwise from the shared empty model.
TReviewModel *TScreening::ReviewedRows() const
{
    if (m_reviewed) {
        if (TReviewModel *review = m_reviewed->Review())
            return review;
        if (auto *session = qobject_cast<TSessionScreening *>(m_reviewed->PendingSession()))
            return session->Rows();
    }
    return m_onScreen ? m_onScreen->Rows() : m_emptyRows;
}
