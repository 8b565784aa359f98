#pragma once

// The learned score of a message's headers: what the review shows beside the lists' verdicts,
// and what the user's decisions teach. Scores come from memory; training is written to the
// token store in one transaction per turn of the event loop, however many rows a review trains.

#include "learning/ChiSquare.h"
#include "learning/HeaderTokens.h"
#include "learning/LearningStore.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <array>
#include <deque>
#include <memory>
#include <vector>

// The [Learning] section of settings.ini.
struct TLearningSettings
{
    bool Enabled = true;
    // On the 0-100 score: from SpamCutoff up a message is learned spam, up to HamCutoff it is
    // good mail, in between unsure (shown, never ticked).
    int SpamCutoff = 90;
    int HamCutoff = 15;

    static TLearningSettings Read(const QSettings &ini);
};

enum class TLearnedCategory
{
    None, // learning is off, or has not yet seen both kinds of mail
    Ham,
    Unsure,
    Spam,
};

struct TClue
{
    QByteArray Token;
    double Probability = 0.5; // of spam, as this token alone says
};

struct TLearnedScore
{
    // How many clues a score names.
    static constexpr int MaxClues = 5;

    TLearnedCategory Category = TLearnedCategory::None;
    int Score = -1;          // 0-100, -1 with no category
    double Spamminess = 0.5; // the combined probability the score rounds
    // The strongest tokens first, one per line, as a row shows them: every header scored names
    // its clues, and one allocation for each of them was a measurable share of a score.
    QByteArray ClueText;
    int ClueCount = 0;
    std::array<int, MaxClues> ClueEnds{}; // of each clue's token in ClueText
    std::array<double, MaxClues> ClueProbabilities{};

    QByteArrayView ClueToken(int i) const
    {
        const int start = i == 0 ? 0 : ClueEnds[size_t(i - 1)] + 1;
        return QByteArrayView(ClueText).sliced(start, ClueEnds[size_t(i)] - start);
    }
    // The clues one by one, for a caller that wants them apart.
    QList<TClue> Clues() const;
};

class TLearner : public QObject
{
    Q_OBJECT

  public:
    // How many clues a score names.
    static constexpr int ClueCount = TLearnedScore::MaxClues;

    // Opens the token store in dataFolder when learning is enabled.
    TLearner(const QString &dataFolder, const TLearningSettings &settings, QObject *parent = nullptr);
    ~TLearner() override;

    const TLearningSettings &Settings() const { return Config; }
    bool IsEnabled() const { return Config.Enabled; }
    // False when learning is off or stopped (the store cannot be written).
    bool CanLearn() const { return Store && Store->IsWritable(); }
    // What went wrong with the store while it opened; later problems come as Problem().
    QStringList TakeMessages();
    const TLearningStore *LearningStore() const { return Store.get(); }

    TLearnedScore Score(QByteArrayView headerBlock) const;
    // Trains the message with this unique id (make it unique across accounts) as wanted or
    // unwanted; a changed decision moves the message's counts.
    TLearningStore::TTrainResult Train(const QByteArray &uid, QByteArrayView headerBlock, bool unwanted);
    // Score() that also keeps the tokens' hashes under key, so a decision made later (at "Remove
    // Checked", or at the account's next check) trains without the header. Bounded: past
    // MaxKeptBytes the message kept longest ago goes first.
    TLearnedScore ScoreAndKeep(const QByteArray &key, QByteArrayView headerBlock);
    // Trains the message kept under key; one trained before moves to the new decision. Unknown
    // when neither (its header was never scored in this run, or went past the bound).
    TLearningStore::TTrainResult TrainKept(const QByteArray &key, bool unwanted);
    // TrainKept later, in slices on the event loop, so the decisions of a large review never hold
    // the window in one go. Flush() trains what is still queued first. A decision that would train
    // nothing (the message neither kept nor trained before) is not queued.
    void QueueTraining(const QByteArray &key, bool unwanted);
    static constexpr int TrainSlice = 256;
    qsizetype QueuedCount() const { return qsizetype(Queue.size()); }
    // 2 MiB: about 2,400 headers of 90 tokens. A review larger than that trains the messages
    // scored last; the bound is what a 100,000-row review keeps beside its rows.
    static constexpr qsizetype MaxKeptBytes = qsizetype(2) << 20;
    // What a kept message costs beyond its hashes' and key's bytes: its entry, its place in the
    // order and the key's allocation. No more than MostKeptMessages are kept at once, so a header
    // with that many kept after it would be let go before any decision about it.
    static constexpr qsizetype KeptOverhead = 96;
    static constexpr qsizetype MostKeptMessages = MaxKeptBytes / KeptOverhead;
    qsizetype KeptCount() const { return Kept.size(); }
    // What the kept messages take, their keys and order included, as MaxKeptBytes counts it.
    qsizetype KeptBytes() const;

    // Writes what was trained now instead of at the end of this turn of the event loop.
    bool Flush();

    ChiSquare::TParams Params;

  Q_SIGNALS:
    void Problem(const QString &message);

  private:
    TLearningSettings Config;
    std::unique_ptr<TLearningStore> Store;
    // Scratch of Score(), kept from call to call.
    struct TEvidence
    {
        double Distance;
        double Probability;
        qsizetype Index;
    };
    mutable HeaderTokens::TTokenList Buffer;
    mutable std::vector<TEvidence> Evidence;
    mutable std::vector<double> Probabilities;
    bool FlushScheduled = false;
    // The queued decisions, their keys end to end in QueueKeys, each without the start it shares
    // with the key before it (the account, most of the id): a review of 100,000 rows queues them
    // in a few megabytes and without an allocation each.
    struct TQueued
    {
        quint32 KeyEnd; // of the key's own part in QueueKeys
        quint16 Shared; // bytes taken from the start of the key before
        bool Unwanted;
    };
    std::vector<TQueued> Queue;
    QByteArray QueueKeys;
    QByteArray QueuedLast; // the key queued last, which the next one is told against
    QByteArray QueueKey;   // the key of the entry trained last, which the next one is built on
    size_t QueueDone = 0;  // entries of Queue trained already
    bool SliceScheduled = false;
    // A kept message, and its place in KeptOrder: a message kept again, or trained, leaves a
    // stale place behind, told apart by its serial and swept out before they outnumber the rest.
    // Its hashes sit in KeptHashes, the kept messages' end to end: keeping a header costs no
    // allocation of its own. What forgotten messages leave there is reclaimed by CompactKept().
    struct TKept
    {
        qsizetype Start = 0; // in KeptHashes
        qsizetype Count = 0;
        quint64 Serial = 0;
    };
    struct TKeptPlace
    {
        QByteArray Key;
        quint64 Serial = 0;
    };
    QHash<QByteArray, TKept> Kept;
    std::deque<TKeptPlace> KeptOrder;
    quint64 KeptSerial = 0;
    qsizetype KeptHashBytes = 0; // of the kept messages' hashes and keys
    std::vector<HeaderTokens::TTokenHash> KeptHashes;
    qsizetype KeptDeadHashes = 0; // in KeptHashes, of messages forgotten since
    static qsizetype SizeOf(const QByteArray &key, const TKept &kept);
    void Forget(QHash<QByteArray, TKept>::const_iterator kept);
    void SweepKeptOrder();
    void CompactKept();

    void ReportProblems();
    void ScheduleFlush();
    // Writes what was trained so far, and reports what went wrong.
    bool WriteTrained();
    // Trains up to count queued decisions; all of them when count is negative.
    void TrainQueued(qsizetype count);
    void ScheduleSlice();
    void Keep(const QByteArray &key);
};
