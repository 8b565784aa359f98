#pragma once

// The learned token counts: one SQLite file in the data folder, read whole into memory when
// opened so that scoring never touches the disk, and written in one transaction per Flush().
// The file is private to the user (0600) and bounded: tokens and trained messages unseen for
// ExpiryDays are dropped when the store opens. A damaged file is set aside and a fresh one
// started; a file that cannot be written stops the learning, never the scoring.

#include "learning/CountTable.h"
#include "learning/HeaderTokens.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class TLearningStore
{
  public:
    static constexpr char FileName[] = "learning.sqlite";
    static constexpr int ExpiryDays = 180;
    // Longest a write waits for another program's lock, so the event loop never stalls.
    static constexpr int BusyTimeoutMs = 200;
    // SQLite's page cache for the store, in KiB.
    static constexpr int PageCacheKiB = 512;

    using TCounts = TTokenCounts;

    enum class TTrainResult
    {
        Trained,   // a message not seen before
        Moved,     // a changed decision: its counts moved from one side to the other
        Unchanged, // the same decision again
        Stopped,   // learning is stopped
        Unknown,   // a relabel of a message never trained
    };

    // Opens (or creates) the store at path; afterwards TakeMessages() says what went wrong, if
    // anything. today (a Julian day) dates what is trained and decides what has expired.
    explicit TLearningStore(const QString &path, qint32 today = CurrentDay());
    ~TLearningStore();
    TLearningStore(const TLearningStore &) = delete;
    TLearningStore &operator=(const TLearningStore &) = delete;

    const QString &Path() const { return FilePath; }
    bool IsWritable() const { return Writable; }
    // What happened to the store, one sentence each, for the user; TakeMessages() empties the list.
    QStringList TakeMessages();

    const TCounts *Find(HeaderTokens::TTokenHash hash) const { return Tokens.Find(hash); }
    // Starts loading the counts of hash into the cache, for a Find() soon after.
    void Prefetch(HeaderTokens::TTokenHash hash) const { Tokens.Prefetch(hash); }
    quint32 SpamMessages() const { return SpamTotal; }
    quint32 HamMessages() const { return HamTotal; }
    qsizetype TokenCount() const { return Tokens.Size(); }
    // The decision a message was trained with: 1 unwanted, 0 wanted, -1 never trained.
    int Label(const QByteArray &uid);
    // Whether a message of this id may have been trained (a false yes is possible, a false no not):
    // without it a decision has nothing to move.
    bool MayBeTrained(const QByteArray &uid) const
    {
        return PendingMessages.contains(uid) || TrainedIds.contains(HeaderTokens::HashToken(uid));
    }

    // Counts the message's tokens once for its decision; a message already trained the other
    // way moves its old tokens' counts instead of adding more.
    TTrainResult Train(const QByteArray &uid, const HeaderTokens::TTokenList &tokens, bool unwanted);
    // The same with the tokens' hashes alone (their texts are then not written).
    TTrainResult Train(const QByteArray &uid, const QList<HeaderTokens::TTokenHash> &hashes, bool unwanted);
    // A message trained before, with a decision that may have changed; Unknown when it never was.
    TTrainResult Relabel(const QByteArray &uid, bool unwanted);
    // Writes what changed since the last flush in one transaction; false (and learning stops,
    // with a message) when the file cannot be written.
    bool Flush();
    bool HasPending() const { return !Dirty.isEmpty() || !PendingMessages.isEmpty() || TotalsDirty; }

    static qint32 CurrentDay();

  private:
    struct TMessage
    {
        bool Unwanted = false;
        qint32 Day = 0;
        QList<HeaderTokens::TTokenHash> Hashes;
    };

    QString FilePath;
    QString Connection;
    bool Writable = false;
    QStringList Messages;
    qint32 Today;
    TCountTable Tokens;
    quint32 SpamTotal = 0;
    quint32 HamTotal = 0;
    bool TotalsDirty = false;
    QSet<HeaderTokens::TTokenHash> Dirty;
    // Texts of tokens not yet in the file, which it keeps for anyone reading it.
    QHash<HeaderTokens::TTokenHash, QByteArray> NewTexts;
    QHash<QByteArray, TMessage> PendingMessages;
    // Hashes of the ids of every message trained, in the file or pending.
    QSet<quint64> TrainedIds;

    enum class TOpen
    {
        Ok,
        Damaged,
        Failed,
    };
    TOpen OpenFile(QString *reason);
    void Close();
    bool SetAside(const QString &reason);
    bool LoadMessage(const QByteArray &uid, TMessage *message);
    void Count(const QList<HeaderTokens::TTokenHash> &hashes, bool unwanted, int delta);
    // hashes: the message's tokens; nullptr keeps those it was trained with (Unknown when it never was).
    TTrainResult TrainHashes(const QByteArray &uid, const QList<HeaderTokens::TTokenHash> *hashes,
                             bool unwanted, const std::function<QByteArrayView(qsizetype)> &textOf);
    void Stop(const QString &reason);
};
