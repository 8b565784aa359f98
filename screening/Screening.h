#pragma once

#include "gateway/MailGateway.h"
#include "review/DataFiles.h"
#include "review/ReviewModel.h"
#include "screening/PrefixIndex.h"
#include "screening/SessionScreening.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class TDnsblResolver;
class TSessionScreening;

// The in-memory lists that classification reads; the main window owns and loads them.
struct TScreeningLists
{
    TStringList VirusSubjects;
    TStringList BlockedSubjects;
    TStringList BlockedSenders;
    TStringList BlockedRecipients;
    TStringList DnsblZones;
};

// The four lists that classification matches beginnings against, indexed for large lists.
struct TClassifier
{
    explicit TClassifier(const TScreeningLists &lists);
    TPrefixIndex VirusSubjects;
    TPrefixIndex BlockedSubjects;
    TPrefixIndex BlockedSenders;
    TPrefixIndex BlockedRecipients;
};

// What a listing tells of one message beyond its header.
struct TListedFacts
{
    bool Spam = false;  // a Received address is on a DNS blocklist
    QByteArrayView Uid; // valid while the listing that gave it is
};

// Time limits of the screening; the window loads them from settings.ini.
struct TScreeningTimes
{
    // Longest wait for one server answer while a listing is prefetched; the user's review is not limited.
    int AnswerTimeoutMs = 60 * 1000;
    // While a finished listing waits for the user, the server session is kept alive this often.
    int KeepAliveMs = 30 * 1000;
    // Once the last header is in, blocklist queries still out are given up after this long.
    int DnsblDeadlineMs = 3000;
};

// The two gateway hooks: one session machine per mail client, the in-memory lists they classify
// with, and the one review on screen. Knows no widget; the window follows it through signals.
class TScreening : public QObject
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

    // "Remove Checked": ends the review on screen. Returns false when no review is waiting.
    bool RemoveChecked();

    // The session on screen: the review waiting for the user, else the listing being prefetched.
    TSessionScreening *OnScreen() const { return m_onScreen; }
    TReviewModel *ReviewedRows() const;
    bool ReviewPending() const { return m_reviewPending; }
    TSessionScreening *SessionOf(TMailGWClient *client) const;

    // What the listing tells of a message, by its number.
    using TFactsOf = std::function<TListedFacts(QByteArrayView number)>;
    // Categories, ticks and unique ids of a finished listing; sorts it by size.
    // Spam flags and unique ids are paired with the rows through the message number; without
    // factsOf no message is spam and none has an id.
    static void Listele(TReviewModel &rows, const TClassifier &classifier, const TFactsOf &factsOf);
    // The lists were (re)loaded: classification indexes them anew before its next use.
    void ListsChanged() { m_classifier.reset(); }
    const TClassifier &Classifier();
    const TScreeningLists &Lists() const { return m_lists; }
    const QString &ProgramFolder() const { return m_programFolder; }
    TDnsblResolver *Resolver() const { return m_resolver; }
    // Whether text begins with any non-empty entry, a to z folded on both sides: the plain scan
    // that the classifier's indexes must agree with.
    static bool BeginsWithAny(const QByteArray &text, const TStringList &entries);
    static QByteArray AccountFileName(const QByteArray &currentAccount);
    // "yyyy.mm.dd hh:nn:ss" of a local date-time value (days since 30 December 1899).
    static QByteArray FormatDateValue(double value);

    TScreeningTimes Times;
    TRemoveMode RemoveMode = TRemoveMode::Hide;
    // Whether a listing may send its requests back to back to a server that offers PIPELINING.
    bool Pipelining = true;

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

    QString m_programFolder;
    const TScreeningLists &m_lists;
    QList<QPointer<TSessionScreening>> m_reviewQueue; // finished listings, oldest first
    QPointer<TSessionScreening> m_reviewed;           // the listing under review
    QPointer<TSessionScreening> m_onScreen;
    bool m_reviewPending = false; // its withheld answer still waits
    TReviewModel *m_emptyRows;
    TDnsblResolver *m_resolver;
    std::unique_ptr<TClassifier> m_classifier;
};
