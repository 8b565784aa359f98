#pragma once

#include "base/DataFiles.h"
#include "gateway/MailGateway.h"
#include "review/ReviewModel.h"
#include "screening/Classification.h"
#include "screening/MailAccount.h"
#include "screening/PipelinedServers.h"
#include "screening/SessionScreening.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>

class TDnsblResolver;
class TOAuthTokens;
class TSessionScreening;

// The two gateway hooks: one session machine per mail client, the in-memory lists they classify
// with, and the one review on screen. Knows no widget; the window follows it through signals.
class TScreening : public QObject, public TScreeningOptions
{
    Q_OBJECT
  public:
    TScreening(const QString &programFolder, const TScreeningLists &lists, QObject *parent = nullptr);
    ~TScreening() override;

    // Binds the gateway's signals to this screening.
    void Attach(TMailGateway *gateway);

    void MailGateway1ClientSend(TMailGWClient *client, QByteArray &data);
    void MailGateway1ServerSend(TWSocket *server, QByteArray &data);
    void ClientDisconnected(TMailGWClient *client);

    // "Remove Checked": ends the review on screen. Returns false when no review is waiting. On a
    // review whose client has had its answer, it records the decisions for the next check.
    bool RemoveChecked();

    // The listing being prefetched or the released session whose rows are on screen, if any.
    TSessionScreening *OnScreen() const { return m_onScreen; }
    // The account whose review is on screen, if any.
    TMailAccount *ReviewedAccount() const { return m_reviewed; }
    bool AnythingOnScreen() const { return m_onScreen || m_reviewed; }
    TReviewModel *ReviewedRows() const;
    bool ReviewPending() const { return m_reviewPending; }
    TSessionScreening *SessionOf(TMailGWClient *client) const;

    // The lists were (re)loaded: classification indexes them anew before its next use.
    void ListsChanged() { m_classifier.reset(); }
    const TClassifier &Classifier();
    const TScreeningLists &Lists() const { return m_lists; }
    const QString &ProgramFolder() const { return m_programFolder; }
    TDnsblResolver *Resolver() const { return m_resolver; }
    // The access tokens of the accounts that sign in with OAuth2.
    TOAuthTokens *Tokens() const { return m_tokens; }
    // What a new session machine is given: the options, the lists and the account objects.
    TSessionContext Context();
    // The account object of an account text, made on first use.
    TMailAccount *Account(const QByteArray &accountText);
    // Opens the learned score's store in the program folder (when settings enable it): from now
    // on every new session scores its headers and its decisions train the score.
    void StartLearning(const TLearningSettings &settings);
    // The learned score, or nullptr before StartLearning.
    TLearner *Learner() const { return m_learner; }
    // Removes the account's local password; the next non-empty password a client logs in to it
    // with becomes the new one. False when the file cannot be removed.
    bool ResetLocalPassword(const QByteArray &accountText);

  Q_SIGNALS:
    // What happened to a session; the window decides what the user is shown.
    void SessionEvent(TScreeningEvent event, const QString &reason);
    // The session on screen changed, or its account or progress did.
    void OnScreenChanged();
    void AccountShown(const QString &text);
    void ProgressChanged(int minimum, int maximum, int position);
    // A finished listing is now on display and waits for "Remove Checked".
    void ReviewReady(TReviewModel *rows);
    // No review waits any more (released, or its session ended).
    void ReviewClosed();
    // Text for the status bar.
    void StatusMessage(const QString &text);

  private:
    TSessionScreening *NewSession(TMailGWClient *client);
    TSessionScreening *SessionOfServer(TWSocket *server) const;
    // Tells the session how its connection to the mail server was made.
    static void Describe(TSessionScreening *session, TWSocket *server);
    void SessionEventFrom(TSessionScreening *session, TScreeningEvent event, const QString &reason);
    void SetOnScreen(TSessionScreening *session);
    void PresentNextReview();
    void EndReview();
    // A session's review was held: it stays on screen, or waits for the screen, as its account's.
    void ReviewHeld(TSessionScreening *session);

    // An OAuth2 login: the local password checked, kept, or refused after a wait.
    void LocalLogin(const QByteArray &accountText, const QByteArray &password, QObject *receiver,
                    const std::function<void(const QByteArray &)> &done);

    // Accounts (by AccountKey) whose next non-empty local password is kept: signed in in this run,
    // or reset from the window, and none kept since.
    QSet<QByteArray> m_passwordOpen;
    // Wrong local passwords in a row, by AccountKey.
    QHash<QByteArray, int> m_passwordFailures;
    // Accounts by AccountKey, made on first use; they live as long as the screening.
    QHash<QByteArray, TMailAccount *> m_accounts;
    QString m_programFolder;
    const TScreeningLists &m_lists;
    QList<QPointer<TMailAccount>> m_reviewQueue; // accounts whose review waits for the screen
    QPointer<TMailAccount> m_reviewed;           // the account whose review is on screen
    QPointer<TSessionScreening> m_onScreen;
    bool m_reviewPending = false; // its withheld answer still waits
    TReviewModel *m_emptyRows;
    TDnsblResolver *m_resolver;
    TOAuthTokens *m_tokens;
    TLearner *m_learner = nullptr;
    TPipelinedServers *m_pipelinedServers;
    std::unique_ptr<TClassifier> m_classifier;
};
