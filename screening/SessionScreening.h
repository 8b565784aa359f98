#pragma once

#include "screening/Dnsbl.h"
#include "screening/Screening.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>

// The screening state of one client session: its account and bookmark, the listing being
// prefetched, the withheld answers and its review rows. Lives as a child of its session.
class TSessionScreening : public QObject
{
    Q_OBJECT
public:
    TSessionScreening(TMailGWClient *client, TScreening *screening);

    void ClientLine(QByteArray &data);
    void ServerData(QByteArray data);
    // "Remove Checked" for this session: release the withheld LIST answer.
    void Release();
    void StopTimers();

    TMailGWClient *Client() const { return m_client; }
    TReviewModel *Rows() const { return m_rows; }
    bool ReviewFinished() const { return m_reviewFinished; }

    QByteArray CurrentAccount;
    QByteArray LastSeenUid = "0";
    QList<QByteArray> ListAnswer;
    QList<QByteArray> UidlAnswer;
    int FirstNewPosition = 0;
    int CurrentPosition = 1;

private:
    // A single-line answer that must not reach the client.
    enum class TSwallow { KeepAlive, Dele };
    // Result of collecting a multi-line answer.
    enum class TCollected { Incomplete, Complete, Error };

    TCollected Collect(const QByteArray &data, QByteArray &answer, QByteArray &rest);
    // Removes the answers of commands the client did not send from the front of data.
    QByteArray ConsumeSwallowed(const QByteArray &data);
    void CheckRetrievalStart(const QByteArray &data);
    void ListAnswerStep(const QByteArray &data);
    void UidlAnswerStep(const QByteArray &data);
    void HeaderBlockStep(const QByteArray &data);
    void RequestHeader();
    // Asks the blocklist about the block's Received addresses; the row's flag waits for the answers.
    void CheckReceived(const QList<QByteArray> &block, const QByteArray &number);
    void BlocklistAnswered(quint64 listing, const QByteArray &number, const QByteArray &address,
                           Dnsbl::TListing result);
    // Finishes once the last header is in and every blocklist query has answered.
    void FinishWhenComplete();
    void FinishListing();
    // Gives up screening: the client gets the LIST answer unchanged and a notification says why.
    void Abandon(const QString &reason);
    void AnswerTimedOut();
    void ReplayHeldLines();
    void KeepAlive();
    void SendToServer(const QByteArray &bytes);
    void SendToClient(const QByteArray &bytes);
    void SaveBookmark();
    QString BookmarkPath() const;
    void Progress(int minimum, int maximum, int position);

    TMailGWClient *m_client;
    TScreening *m_screening;
    TReviewModel *m_rows;
    QTimer m_answerTimer;
    QTimer m_keepAliveTimer;

    bool m_greetingDone = false;
    QByteArray m_greeting; // the server's greeting line, until it is complete
    bool m_listingActive = false; // a bare LIST is being screened
    bool m_reviewFinished = false; // classification has run; ticks are the user's
    bool m_screened = false; // this session's listing was screened or released already
    bool m_awaitingRelease = false; // classified, the LIST answer still withheld
    QList<QByteArray> m_heldLines; // client lines that arrived while the listing was withheld
    QByteArray m_collected;
    qsizetype m_scanFrom = 0;
    QByteArray m_retrievalHead; // first bytes of a RETR answer, for the bookmark
    bool m_retrievalPending = false;
    QList<TSwallow> m_swallow;
    QByteArray m_swallowLine;

    // Messages to prefetch, by POP3 message number, in listing order.
    QList<QByteArray> m_newNumbers;
    int m_nextNew = 0;
    QHash<QByteArray, qint64> m_messageSizes;
    QHash<QByteArray, QByteArray> m_uids;
    QHash<QByteArray, bool> m_spamFlags;
    // Blocklist answers of this listing by address, and the queries still out.
    QHash<QByteArray, Dnsbl::TListing> m_blocklistCache;
    int m_queriesOut = 0;
    bool m_headersDone = false;
    bool m_refusalReported = false;
    // Tells answers of an earlier, abandoned listing from those of the current one.
    quint64 m_listingSerial = 0;
    int m_progressMinimum = 0;
    int m_progressMaximum = 0;
    int m_progress = 0;
};
