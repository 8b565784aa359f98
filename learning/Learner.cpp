#include "learning/Learner.h"

#include <QDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

TLearningSettings TLearningSettings::Read(const QSettings &ini)
{
    TLearningSettings s;
    const QString enabled = ini.value(QStringLiteral("Learning/Enabled"), QStringLiteral("true")).toString();
    s.Enabled = !QStringList{QStringLiteral("false"), QStringLiteral("0"), QStringLiteral("no"),
                             QStringLiteral("off")}
                     .contains(enabled.trimmed().toLower());
    const auto cutoff = [&ini](const char *key, int fallback) {
        bool ok = false;
        const int value = ini.value(QLatin1String(key), fallback).toInt(&ok);
        return ok ? std::clamp(value, 0, 100) : fallback;
    };
    s.SpamCutoff = cutoff("Learning/SpamCutoff", s.SpamCutoff);
    s.HamCutoff = cutoff("Learning/HamCutoff", s.HamCutoff);
    // Crossed cut-offs leave no unsure band rather than a band that is both.
    s.HamCutoff = std::min(s.HamCutoff, s.SpamCutoff - 1);
    return s;
}

TLearner::TLearner(const QString &dataFolder, const TLearningSettings &settings, QObject *parent)
    : QObject(parent), Config(settings)
{
    if (Config.Enabled)
        Store = std::make_unique<TLearningStore>(
            QDir(dataFolder).filePath(QLatin1String(TLearningStore::FileName)));
}

TLearner::~TLearner()
{
    // Decisions still queued are not lost when the program ends.
    if (!Queue.empty())
        Flush();
}

void TLearner::QueueTraining(const QByteArray &key, bool unwanted)
{
    if (!CanLearn())
        return;
    // A message neither kept nor trained before would train nothing: a review larger than the
    // kept bound does not queue the rest of its rows.
    if (!Kept.contains(key) && !Store->MayBeTrained(key))
        return;
    // Past what the entries can count, what is queued trains now: four gigabytes of keys.
    if (QueueKeys.size() + key.size() > qsizetype(std::numeric_limits<quint32>::max()))
        TrainQueued(-1);
    const qsizetype most = std::min<qsizetype>({key.size(), QueuedLast.size(), 0xffff});
    qsizetype shared = 0;
    while (shared < most && key.at(shared) == QueuedLast.at(shared))
        ++shared;
    QueueKeys.append(key.constData() + shared, key.size() - shared);
    Queue.push_back({quint32(QueueKeys.size()), quint16(shared), unwanted});
    QueuedLast = key;
    ScheduleSlice();
}

void TLearner::ScheduleSlice()
{
    if (SliceScheduled)
        return;
    SliceScheduled = true;
    QTimer::singleShot(0, this, [this] {
        SliceScheduled = false;
        TrainQueued(TrainSlice);
        if (!Queue.empty())
            ScheduleSlice();
    });
}

void TLearner::TrainQueued(qsizetype count)
{
    const size_t end = count < 0 ? Queue.size() : std::min(Queue.size(), QueueDone + size_t(count));
    for (; QueueDone < end; ++QueueDone) {
        const qsizetype start = QueueDone == 0 ? 0 : qsizetype(Queue[QueueDone - 1].KeyEnd);
        const TQueued &queued = Queue[QueueDone];
        QueueKey.truncate(queued.Shared);
        QueueKey.append(QueueKeys.constData() + start, qsizetype(queued.KeyEnd) - start);
        TrainKept(QueueKey, queued.Unwanted);
    }
    if (QueueDone == Queue.size()) {
        // Given back, not kept for the next review: it may be the largest this run sees.
        std::vector<TQueued>().swap(Queue);
        QueueKeys = QByteArray();
        QueuedLast = QByteArray();
        QueueKey = QByteArray();
        QueueDone = 0;
        if (Store)
            ScheduleFlush();
    }
}

QStringList TLearner::TakeMessages()
{
    return Store ? Store->TakeMessages() : QStringList();
}

void TLearner::ReportProblems()
{
    if (!Store)
        return;
    for (const QString &message : Store->TakeMessages())
        Q_EMIT Problem(message);
}

TLearnedScore TLearner::Score(QByteArrayView headerBlock) const
{
    TLearnedScore result;
    if (!Store || Store->SpamMessages() == 0 || Store->HamMessages() == 0)
        return result;
    HeaderTokens::Tokenize(headerBlock, Buffer);
    const double spamMessages = Store->SpamMessages();
    const double hamMessages = Store->HamMessages();
    // Scratch kept from call to call, written by index: as many entries as tokens at most.
    if (Evidence.size() < size_t(Buffer.Size()))
        Evidence.resize(size_t(Buffer.Size()));
    TEvidence *const evidence = Evidence.data();
    const HeaderTokens::TTokenList::TEntry *const tokens = Buffer.Data();
    const qsizetype tokenCount = Buffer.Size();
    qsizetype found = 0;
    // All the lookups' memory traffic at once, before the first of them waits for it.
    for (qsizetype i = 0; i < tokenCount; ++i)
        Store->Prefetch(tokens[i].Hash);
    // Whether a token counts is a coin toss to the branch predictor: every token is written, and
    // only those that count are kept by moving on.
    static constexpr TLearningStore::TCounts Unknown;
    for (qsizetype i = 0; i < tokenCount; ++i) {
        const TLearningStore::TCounts *counts = Store->Find(tokens[i].Hash);
        const bool known = counts != nullptr;
        const TLearningStore::TCounts &c = known ? *counts : Unknown;
        const double p = ChiSquare::TokenProbability(c.Spam, c.Ham, spamMessages, hamMessages, Params);
        const double distance = std::abs(p - 0.5);
        evidence[found] = {distance, p, i};
        found += qsizetype(known & (distance >= Params.MinDistance));
    }
    const auto stronger = [](const TEvidence &a, const TEvidence &b) {
        return a.Distance != b.Distance ? a.Distance > b.Distance : a.Index < b.Index;
    };
    if (found > Params.MaxTokens) {
        std::nth_element(evidence, evidence + Params.MaxTokens, evidence + found, stronger);
        found = Params.MaxTokens;
    }
    if (Probabilities.size() < size_t(found))
        Probabilities.resize(size_t(found));
    double *const probabilities = Probabilities.data();
    for (qsizetype i = 0; i < found; ++i)
        probabilities[i] = evidence[i].Probability;
    result.Spamminess = ChiSquare::Combine(probabilities, found);
    result.Score = int(std::lround(result.Spamminess * 100));
    result.Category = result.Score >= Config.SpamCutoff  ? TLearnedCategory::Spam
                      : result.Score <= Config.HamCutoff ? TLearnedCategory::Ham
                                                         : TLearnedCategory::Unsure;
    // The strongest few in order, in one pass that keeps them sorted: most tokens are weaker than
    // the last of them and cost one comparison.
    std::array<TEvidence, ClueCount> best;
    qsizetype clues = 0;
    for (qsizetype i = 0; i < found; ++i) {
        const TEvidence &e = evidence[i];
        if (clues == ClueCount && !stronger(e, best[ClueCount - 1]))
            continue;
        qsizetype j = clues < ClueCount ? clues++ : ClueCount - 1;
        for (; j > 0 && stronger(e, best[size_t(j - 1)]); --j)
            best[size_t(j)] = best[size_t(j - 1)];
        best[size_t(j)] = e;
    }
    qsizetype clueBytes = 0;
    for (qsizetype i = 0; i < clues; ++i)
        clueBytes += Buffer.Text(best[size_t(i)].Index).size() + 1;
    result.ClueText.reserve(clueBytes);
    for (qsizetype i = 0; i < clues; ++i) {
        if (i > 0)
            result.ClueText.append('\n');
        result.ClueText.append(Buffer.Text(best[size_t(i)].Index));
        result.ClueEnds[size_t(i)] = int(result.ClueText.size());
        result.ClueProbabilities[size_t(i)] = best[size_t(i)].Probability;
    }
    result.ClueCount = int(clues);
    return result;
}

QList<TClue> TLearnedScore::Clues() const
{
    QList<TClue> clues;
    clues.reserve(ClueCount);
    for (int i = 0; i < ClueCount; ++i)
        clues.append({ClueToken(i).toByteArray(), ClueProbabilities[size_t(i)]});
    return clues;
}

TLearningStore::TTrainResult TLearner::Train(const QByteArray &uid, QByteArrayView headerBlock, bool unwanted)
{
    if (!CanLearn())
        return TLearningStore::TTrainResult::Stopped;
    HeaderTokens::TTokenList tokens;
    HeaderTokens::Tokenize(headerBlock, tokens);
    const TLearningStore::TTrainResult result = Store->Train(uid, tokens, unwanted);
    ScheduleFlush();
    return result;
}

void TLearner::ScheduleFlush()
{
    // What a slice of the queue trained is written after it, one transaction a slice: a large
    // review's decisions would otherwise wait in memory, beside the review, until the last of
    // them. This write never trains the rest of the queue in one go.
    if (Store->HasPending() && !FlushScheduled) {
        FlushScheduled = true;
        QTimer::singleShot(0, this, [this] {
            FlushScheduled = false;
            WriteTrained();
        });
    }
}

TLearnedScore TLearner::ScoreAndKeep(const QByteArray &key, QByteArrayView headerBlock)
{
    if (!CanLearn())
        return Score(headerBlock);
    TLearnedScore result = Score(headerBlock);
    // Score() tokenizes only once both kinds of mail are known; what is kept must not wait for that.
    if (result.Category == TLearnedCategory::None)
        HeaderTokens::Tokenize(headerBlock, Buffer);
    Keep(key);
    return result;
}

namespace {

// Hashes of forgotten messages are left in KeptHashes until they are a quarter of the live ones:
// reclaiming then copies each hash about four times, and the dead ones take at most a quarter more
// memory than the bound counts.
constexpr qsizetype MinDeadHashes = 4096;
// What KeptHashes can hold at most: the bound's worth of live hashes, the dead quarter and a header.
constexpr size_t MostKeptHashes =
    size_t(TLearner::MaxKeptBytes / qsizetype(sizeof(HeaderTokens::TTokenHash))) * 5 / 4 +
    size_t(HeaderTokens::MaxTokens);

} // namespace

qsizetype TLearner::SizeOf(const QByteArray &key, const TKept &kept)
{
    return kept.Count * qsizetype(sizeof(HeaderTokens::TTokenHash)) + key.size() + KeptOverhead;
}

qsizetype TLearner::KeptBytes() const
{
    return KeptHashBytes + qsizetype(KeptOrder.size() - size_t(Kept.size())) * qsizetype(sizeof(TKeptPlace));
}

void TLearner::Keep(const QByteArray &key)
{
    // One lookup finds the message kept before under key, or makes its entry.
    TKept &entry = Kept[key];
    if (entry.Serial != 0) {
        KeptHashBytes -= SizeOf(key, entry);
        KeptDeadHashes += entry.Count;
    }
    entry.Start = qsizetype(KeptHashes.size());
    entry.Count = Buffer.Size();
    entry.Serial = ++KeptSerial;
    // Grown by doubling up to the most it can hold, never past it: a copy of a large store of
    // hashes beside the old one would double what keeping takes, if only for a moment.
    const size_t needed = KeptHashes.size() + size_t(entry.Count);
    if (needed > KeptHashes.capacity())
        KeptHashes.reserve(std::max(needed, std::min(2 * KeptHashes.capacity(), MostKeptHashes)));
    KeptHashes.resize(needed);
    HeaderTokens::TTokenHash *const hashes = KeptHashes.data() + entry.Start;
    for (qsizetype i = 0; i < entry.Count; ++i)
        hashes[i] = Buffer.Hash(i);
    KeptHashBytes += SizeOf(key, entry);
    KeptOrder.push_back({key, KeptSerial});
    while (KeptHashBytes > MaxKeptBytes && !KeptOrder.empty()) {
        const TKeptPlace place = std::move(KeptOrder.front());
        KeptOrder.pop_front();
        const auto gone = Kept.constFind(place.Key);
        if (gone != Kept.cend() && gone->Serial == place.Serial)
            Forget(gone);
    }
    SweepKeptOrder();
    CompactKept();
}

void TLearner::Forget(QHash<QByteArray, TKept>::const_iterator kept)
{
    KeptHashBytes -= SizeOf(kept.key(), *kept);
    KeptDeadHashes += kept->Count;
    Kept.erase(kept);
}

void TLearner::CompactKept()
{
    if (Kept.isEmpty()) {
        // Nothing live: the space is used again from the start, or given back after a large batch.
        if (KeptHashes.capacity() * sizeof(HeaderTokens::TTokenHash) > size_t(MaxKeptBytes) / 4)
            std::vector<HeaderTokens::TTokenHash>().swap(KeptHashes);
        else
            KeptHashes.clear();
        KeptDeadHashes = 0;
        return;
    }
    const qsizetype live = qsizetype(KeptHashes.size()) - KeptDeadHashes;
    if (KeptDeadHashes < MinDeadHashes || KeptDeadHashes * 4 <= live)
        return;
    // In place, in the order the messages were kept, which is the order of their hashes: each
    // moves down, and no second buffer is needed.
    size_t to = 0;
    for (const TKeptPlace &place : KeptOrder) {
        const auto kept = Kept.find(place.Key);
        if (kept == Kept.end() || kept->Serial != place.Serial)
            continue;
        const auto from = KeptHashes.begin() + kept->Start;
        std::copy(from, from + kept->Count, KeptHashes.begin() + qsizetype(to));
        kept->Start = qsizetype(to);
        to += size_t(kept->Count);
    }
    KeptHashes.resize(to);
    KeptDeadHashes = 0;
}

void TLearner::SweepKeptOrder()
{
    // Stale places go once they are as many as the live ones: the order stays within twice the
    // kept messages, at a cost spread over the keeping and training that made them.
    if (KeptOrder.size() < 2 * size_t(Kept.size()) + 64)
        return;
    std::deque<TKeptPlace> live;
    for (TKeptPlace &place : KeptOrder) {
        const auto kept = Kept.constFind(place.Key);
        if (kept != Kept.cend() && kept->Serial == place.Serial)
            live.push_back(std::move(place));
    }
    KeptOrder.swap(live);
}

TLearningStore::TTrainResult TLearner::TrainKept(const QByteArray &key, bool unwanted)
{
    if (!CanLearn())
        return TLearningStore::TTrainResult::Stopped;
    TLearningStore::TTrainResult result;
    const auto kept = Kept.constFind(key);
    if (kept != Kept.cend()) {
        // Trained now; a later change of mind finds the hashes in the store.
        const auto from = KeptHashes.cbegin() + kept->Start;
        result = Store->Train(key, QList<HeaderTokens::TTokenHash>(from, from + kept->Count), unwanted);
        Forget(kept);
        SweepKeptOrder();
        CompactKept();
    } else {
        result = Store->Relabel(key, unwanted);
    }
    ScheduleFlush();
    return result;
}

bool TLearner::Flush()
{
    if (!Store)
        return false;
    TrainQueued(-1);
    return WriteTrained();
}

bool TLearner::WriteTrained()
{
    const bool ok = Store->Flush();
    ReportProblems();
    return ok;
}
