#pragma once

#include "gateway/MailGateway.h"
#include "review/DataFiles.h"
#include "review/ReviewModel.h"
#include "screening/PrefixIndex.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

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

// What the notification window is to show next.
struct TNotification
{
    // Colours as 0xRRGGBB; the screening needs no GUI library.
    quint32 GradientColor1 = 0;
    quint32 GradientColor2 = 0;
    QString Title;
    QString Text;
    int TimeOut = 1000000; // seconds
};

// Time limits of the screening; the window loads them from settings.ini.
struct TScreeningTimes
{
    // Longest wait for one server answer while a listing is prefetched; the user's review is not limited.
    int AnswerTimeoutMs = 60 * 1000;
    // While a finished listing waits for the user, the server session is kept alive this often.
    int KeepAliveMs = 30 * 1000;
};

// The two gateway hooks: relay of the dialogue, the withheld LIST with its header prefetch,
// classification and the turning of a ticked message's RETR into DELE. Knows no widget; the
// window follows it through signals.
class TScreening : public QObject
{
    Q_OBJECT
public:
    TScreening(const QString &programFolder, const TScreeningLists &lists, QObject *parent = nullptr);
    ~TScreening() override;

    // Binds the gateway's hooks to this screening.
    void Attach(TMailGateway *gateway);

    void MailGateway1ClientSend(TMailGWClient *client, QByteArray &data);
    void MailGateway1ServerSend(TWSocket *server, QByteArray &data);
    void ClientDisconnected(TMailGWClient *client);

    // "Remove Checked": sends the withheld LIST answer of the session under review and ends its
    // review. Returns false when no review is waiting.
    bool RemoveChecked();

    // The session whose list is on display, and its rows (an empty model when there is none).
    TMailGWClient *ReviewedClient() const;
    TReviewModel *ReviewedRows() const;
    bool ReviewPending() const { return m_reviewPending; }

    const TNotification &Notification() const { return m_notification; }
    // Categories, ticks and unique ids of a finished listing; sorts it by size.
    // Spam flags and unique ids are paired with the rows through the message number.
    static void Listele(TReviewModel &rows, const TClassifier &classifier, const QHash<QByteArray, bool> &spamFlags,
                        const QHash<QByteArray, QByteArray> &uids);
    // The lists were (re)loaded: classification indexes them anew before its next use.
    void ListsChanged() { m_classifier.reset(); }
    TDnsblResolver *Resolver() const { return m_resolver; }
    // Whether text begins with any non-empty entry, a to z folded on both sides: the plain scan
    // that the classifier's indexes must agree with.
    static bool BeginsWithAny(const QByteArray &text, const TStringList &entries);
    static QByteArray AccountFileName(const QByteArray &currentAccount);
    // "yyyy.mm.dd hh:nn:ss" of a local date-time value (days since 30 December 1899).
    static QByteArray FormatDateValue(double value);

    TScreeningTimes Times;

Q_SIGNALS:
    // A mail client sent its user command: the list area replaces the introduction.
    void SessionStarted();
    void NotificationChanged(const TNotification &notification);
    void ShowNotification(const TNotification &notification);
    void AccountShown(const QString &text);
    void ProgressChanged(int minimum, int maximum, int position);
    // A finished listing is now on display and waits for "Remove Checked".
    void ReviewReady(TReviewModel *rows);
    // No review waits any more (released, or its session ended).
    void ReviewClosed();
    // Text for the status bar.
    void StatusMessage(const QString &text);

private:
    friend class TSessionScreening;

    TSessionScreening *StateOf(TMailGWClient *client);
    void SetNotification(const TNotification &notification);
    void SetNotificationText(const QString &text);
    void ListingFinished(TSessionScreening *session);
    void PresentNextReview();
    void EndReview();
    const TClassifier &Classifier();

    QString m_programFolder;
    const TScreeningLists &m_lists;
    TNotification m_notification;
    QList<QPointer<TSessionScreening>> m_reviewQueue; // finished listings, oldest first
    QPointer<TSessionScreening> m_reviewed; // the listing on display
    bool m_reviewPending = false; // its LIST answer is still withheld
    TReviewModel *m_emptyRows;
    TDnsblResolver *m_resolver;
    std::unique_ptr<TClassifier> m_classifier;
};
