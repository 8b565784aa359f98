// The learned score against bogofilter on the SpamAssassin public corpus, headers only, online:
// each message in time order is scored with what was learned before it, then trained with its
// truth, as a user's reviews would train it. bogofilter sees the same stream in the same run
// (-T to score, then -s or -n to train, its own word list in a temporary folder).
//
// Goals on the second half of the stream: 1-AUC at most bogofilter's; at least 90 % of the spam
// ticked with at most 0.2 % of the good mail ticked; 100,000 headers scored within a second;
// the store at most 20 MB. The figures are checked for consistency before they are printed.

#include "learning/Learner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// Messages trained between two writes of the store: one review's worth.
constexpr int ReviewSize = 20;
constexpr int ScoringRunMessages = 100000;
constexpr int ScoringRuns = 3;
constexpr double MaxScoringRunSeconds = 1.0;
constexpr double MaxStoreMegabytes = 20.0;
constexpr double MinSpamTicked = 0.90;
constexpr double MaxHamTicked = 0.002;
constexpr int ProcessTimeoutMs = 30000;
// Messages at the start of the stream left out when cut-offs are tuned: nothing is learned yet.
constexpr int WarmUp = 500;

struct TMessage
{
    bool Spam = false;
    QByteArray Name;
    QByteArray Header;
};

// One filter's verdicts on one message.
struct TVerdict
{
    double Score = 0.5;  // of spam, 0 to 1
    char Category = 'U'; // S, H or U
};

struct TRun
{
    QString Name;
    std::vector<TVerdict> Verdicts;
    double ScoreSeconds = 0;
    double TrainSeconds = 0;
};

struct TFigures
{
    int Spam = 0, Ham = 0;
    int SpamTicked = 0, HamTicked = 0, SpamUnsure = 0, HamUnsure = 0, SpamPassed = 0, HamPassed = 0;
    double OneMinusAuc = 0;
};

bool Fail(const char *what)
{
    std::fprintf(stderr, "BenchLearning: self-check failed: %s\n", what);
    return false;
}

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int FailCode(const char *what)
{
    Fail(what);
    return 1;
}

QList<TMessage> ReadCorpus(const QString &path)
{
    QFile file(path);
    QList<TMessage> messages;
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    const QByteArray data = file.readAll();
    qsizetype pos = 0;
    while (pos < data.size()) {
        const qsizetype end = data.indexOf('\n', pos);
        if (end < 0)
            break;
        const QList<QByteArray> fields = data.mid(pos, end - pos).split(' ');
        if (fields.size() != 4)
            return {};
        const qsizetype length = fields[3].toLongLong();
        TMessage m;
        m.Spam = fields[0] == "S";
        m.Name = fields[2];
        m.Header = data.mid(end + 1, length);
        if (m.Header.size() != length)
            return {};
        messages.append(m);
        pos = end + 1 + length + 1;
    }
    return messages;
}

// 1 - AUC: the share of (spam, good mail) pairs the score orders wrongly, ties counting half.
double OneMinusAuc(const QList<TMessage> &messages, const std::vector<TVerdict> &verdicts, int from, int to)
{
    std::vector<std::pair<double, bool>> scored;
    for (int i = from; i < to; ++i)
        scored.emplace_back(verdicts[size_t(i)].Score, messages[i].Spam);
    std::sort(scored.begin(), scored.end());
    double spamRankSum = 0;
    double spam = 0, ham = 0;
    for (size_t i = 0; i < scored.size();) {
        size_t j = i;
        while (j < scored.size() && scored[j].first == scored[i].first)
            ++j;
        const double rank = (double(i) + double(j) + 1) / 2; // ranks from 1, ties averaged
        for (size_t k = i; k < j; ++k)
            if (scored[k].second)
                spamRankSum += rank;
        i = j;
    }
    for (const auto &s : scored)
        (s.second ? spam : ham) += 1;
    if (spam == 0 || ham == 0)
        return 0;
    const double u = spamRankSum - spam * (spam + 1) / 2;
    return 1.0 - u / (spam * ham);
}

TFigures Count(const QList<TMessage> &messages, const std::vector<TVerdict> &verdicts, int from, int to)
{
    TFigures f;
    for (int i = from; i < to; ++i) {
        const char c = verdicts[size_t(i)].Category;
        if (messages[i].Spam) {
            ++f.Spam;
            f.SpamTicked += c == 'S';
            f.SpamUnsure += c == 'U';
            f.SpamPassed += c == 'H';
        } else {
            ++f.Ham;
            f.HamTicked += c == 'S';
            f.HamUnsure += c == 'U';
            f.HamPassed += c == 'H';
        }
    }
    f.OneMinusAuc = OneMinusAuc(messages, verdicts, from, to);
    return f;
}

bool Check(const TFigures &f, int expected)
{
    if (f.Spam + f.Ham != expected)
        return Fail("messages counted twice or lost");
    if (f.SpamTicked + f.SpamUnsure + f.SpamPassed != f.Spam ||
        f.HamTicked + f.HamUnsure + f.HamPassed != f.Ham)
        return Fail("ticked, unsure and passed do not add up");
    if (f.OneMinusAuc < 0 || f.OneMinusAuc > 1)
        return Fail("1-AUC out of range");
    return true;
}

bool RunOurs(const QList<TMessage> &messages, const QString &folder, TRun &run, TLearner &learner)
{
    run.Name = QStringLiteral("Tarnwick");
    QElapsedTimer clock;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const TMessage &m = messages[i];
        clock.start();
        const TLearnedScore s = learner.Score(m.Header);
        run.ScoreSeconds += clock.nsecsElapsed() / 1e9;
        TVerdict v;
        v.Score = s.Spamminess;
        v.Category = s.Category == TLearnedCategory::Spam  ? 'S'
                     : s.Category == TLearnedCategory::Ham ? 'H'
                                                           : 'U';
        run.Verdicts.push_back(v);
        clock.start();
        if (learner.Train(m.Name, m.Header, m.Spam) != TLearningStore::TTrainResult::Trained)
            return Fail("a message did not train");
        if ((i + 1) % ReviewSize == 0 && !learner.Flush())
            return Fail("the store could not be written");
        run.TrainSeconds += clock.nsecsElapsed() / 1e9;
    }
    if (!learner.Flush())
        return Fail("the store could not be written");
    Q_UNUSED(folder);
    return true;
}

bool Bogofilter(const QString &folder, const QStringList &arguments, const QByteArray &input,
                QByteArray *output, int *exitCode)
{
    QProcess p;
    p.start(QStringLiteral("bogofilter"), QStringList{QStringLiteral("-d"), folder} + arguments);
    if (!p.waitForStarted(ProcessTimeoutMs))
        return false;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(ProcessTimeoutMs))
        return false;
    *output = p.readAllStandardOutput();
    *exitCode = p.exitCode();
    return p.exitStatus() == QProcess::NormalExit;
}

bool RunBogofilter(const QList<TMessage> &messages, const QString &folder, TRun &run)
{
    run.Name = QStringLiteral("bogofilter");
    QElapsedTimer clock;
    for (const TMessage &m : messages) {
        // A header block, then the empty line that ends it: a message without a body.
        const QByteArray input = m.Header + "\r\n";
        QByteArray output;
        int exitCode = 0;
        clock.start();
        if (!Bogofilter(folder, {QStringLiteral("-T")}, input, &output, &exitCode))
            return Fail("bogofilter did not score");
        run.ScoreSeconds += clock.nsecsElapsed() / 1e9;
        TVerdict v;
        // Exit code 3 before its word list exists: nothing learned yet, unsure.
        const QList<QByteArray> words = output.trimmed().split(' ');
        if (exitCode != 3) {
            if (words.size() != 2 || words[0].size() != 1 || !QByteArray("SHU").contains(words[0][0]))
                return Fail("bogofilter's answer is not \"X score\"");
            v.Category = words[0][0];
            bool ok = false;
            v.Score = words[1].toDouble(&ok);
            if (!ok)
                return Fail("bogofilter's score is no number");
        }
        run.Verdicts.push_back(v);
        clock.start();
        if (!Bogofilter(folder, {QString::fromLatin1(m.Spam ? "-s" : "-n")}, input, &output, &exitCode) ||
            exitCode != 0)
            return Fail("bogofilter did not train");
        run.TrainSeconds += clock.nsecsElapsed() / 1e9;
    }
    return true;
}

void PrintTable(const char *title, const QList<TMessage> &messages, const QList<TRun> &runs, int from, int to)
{
    std::printf("\n%s: messages %d to %d (%d spam, %d good)\n", title, from + 1, to,
                Count(messages, runs[0].Verdicts, from, to).Spam,
                Count(messages, runs[0].Verdicts, from, to).Ham);
    std::printf("  %-12s %14s %14s %8s %8s %8s\n", "filter", "spam ticked", "good ticked", "unsure", "1-AUC",
                "");
    for (const TRun &r : runs) {
        const TFigures f = Count(messages, r.Verdicts, from, to);
        std::printf("  %-12s %6d %6.2f %% %6d %6.3f %% %8d %7.3f %%\n", qPrintable(r.Name), f.SpamTicked,
                    100.0 * f.SpamTicked / std::max(1, f.Spam), f.HamTicked,
                    100.0 * f.HamTicked / std::max(1, f.Ham), f.SpamUnsure + f.HamUnsure,
                    100.0 * f.OneMinusAuc);
    }
}

// The lowest spam cut-off whose good mail ticked stays within the goal on these messages.
int SuggestedSpamCutoff(const QList<TMessage> &messages, const std::vector<TVerdict> &verdicts, int from,
                        int to)
{
    for (int cutoff = 1; cutoff <= 100; ++cutoff) {
        int ham = 0, ticked = 0;
        for (int i = from; i < to; ++i) {
            if (messages[i].Spam)
                continue;
            ++ham;
            ticked += std::lround(verdicts[size_t(i)].Score * 100) >= cutoff;
        }
        if (ticked <= MaxHamTicked * ham)
            return cutoff;
    }
    return 100;
}

// --tuning runs the learned score alone, for quick turns while tuning on the first half.
int Main(bool tuning)
{
    const QList<TMessage> messages = ReadCorpus(QStringLiteral(TARNWICK_SPAM_CORPUS));
    if (messages.size() < 1000) {
        std::fprintf(stderr, "BenchLearning: cannot read the corpus %s\n", TARNWICK_SPAM_CORPUS);
        return 1;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("bogofilter")).isEmpty()) {
        std::fprintf(stderr, "BenchLearning: bogofilter is not installed\n");
        return 1;
    }
    QTemporaryDir ours, theirs;
    if (!ours.isValid() || !theirs.isValid())
        return 1;

    QList<TRun> runs(tuning ? 1 : 2);
    TLearner learner(ours.path(), TLearningSettings());
    // Tuning runs may try other constants: --params strength,minDistance,maxTokens[,minProbability].
    const int params = QCoreApplication::arguments().indexOf(QStringLiteral("--params"));
    if (params > 0 && params + 1 < QCoreApplication::arguments().size()) {
        const QStringList v = QCoreApplication::arguments()[params + 1].split(QLatin1Char(','));
        learner.Params.UnknownStrength = v.value(0).toDouble();
        learner.Params.MinDistance = v.value(1).toDouble();
        learner.Params.MaxTokens = v.value(2).toInt();
        if (v.size() > 3)
            learner.Params.MinProbability = v.value(3).toDouble();
    }
    if (!learner.TakeMessages().isEmpty() || !learner.CanLearn())
        return FailCode("the store did not open");
    if (!RunOurs(messages, ours.path(), runs[0], learner) ||
        (!tuning && !RunBogofilter(messages, theirs.path(), runs[1])))
        return 1;

    const int n = int(messages.size());
    const int half = n / 2;
    for (const TRun &r : runs) {
        if (r.Verdicts.size() != size_t(n))
            return FailCode("a filter skipped messages");
        if (!Check(Count(messages, r.Verdicts, 0, half), half) ||
            !Check(Count(messages, r.Verdicts, half, n), n - half) ||
            !Check(Count(messages, r.Verdicts, 0, n), n))
            return 1;
        for (const TVerdict &v : r.Verdicts)
            if (v.Score < 0 || v.Score > 1)
                return FailCode("a score out of range");
    }
    {
        const TFigures a = Count(messages, runs[0].Verdicts, 0, half),
                       b = Count(messages, runs[0].Verdicts, half, n),
                       all = Count(messages, runs[0].Verdicts, 0, n);
        if (a.Spam + b.Spam != all.Spam || a.SpamTicked + b.SpamTicked != all.SpamTicked)
            return FailCode("the halves do not add up to the whole");
    }

    // Scoring alone, over the whole corpus again and again with everything learned.
    // The machine may be shared: the goal is judged on the processor time this process got, the
    // best of ScoringRuns runs, with the wall-clock time of that run beside it.
    double scoringRun = 0, scoringRunWall = 0;
    int spamScored = 0;
    for (int run = 0; run < ScoringRuns; ++run) {
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = CpuSeconds();
        spamScored = 0;
        for (int i = 0; i < ScoringRunMessages; ++i)
            spamScored += learner.Score(messages[i % n].Header).Category == TLearnedCategory::Spam;
        const double cpu = CpuSeconds() - cpuStart;
        if (run == 0 || cpu < scoringRun) {
            scoringRun = cpu;
            scoringRunWall = clock.nsecsElapsed() / 1e9;
        }
    }
    if (spamScored == 0)
        return FailCode("the scoring run found no spam");
    // The same as a mail check scores: each header's hashes kept under its own key for the
    // decision made later, past the bound the oldest let go.
    QList<QByteArray> keys;
    keys.reserve(ScoringRunMessages);
    for (int i = 0; i < ScoringRunMessages; ++i)
        keys.append("bench#pop.example.org\n" + QByteArray::number(i));
    double keepingRun = 0;
    for (int run = 0; run < ScoringRuns; ++run) {
        const double cpuStart = CpuSeconds();
        int spamKept = 0;
        for (int i = 0; i < ScoringRunMessages; ++i)
            spamKept +=
                learner.ScoreAndKeep(keys.at(i), messages[i % n].Header).Category == TLearnedCategory::Spam;
        const double cpu = CpuSeconds() - cpuStart;
        if (spamKept != spamScored)
            return FailCode("scoring and keeping ticked other messages than scoring alone");
        if (learner.KeptCount() == 0 || learner.KeptBytes() > TLearner::MaxKeptBytes)
            return FailCode("the kept headers are not within their bound");
        if (run == 0 || cpu < keepingRun)
            keepingRun = cpu;
    }
    const double storeMegabytes = QFileInfo(learner.LearningStore()->Path()).size() / 1e6;

    const TLearningSettings settings;
    std::printf(
        "SpamAssassin public corpus, headers only, %d messages in time order, online (score, then train)\n",
        n);
    std::printf("Tarnwick cut-offs: spam from %d, good mail up to %d; bogofilter: its defaults\n",
                settings.SpamCutoff, settings.HamCutoff);
    PrintTable("First half (tuning)", messages, runs, 0, half);
    PrintTable("Second half", messages, runs, half, n);
    PrintTable("Whole stream", messages, runs, 0, n);
    std::printf("\nTime per 1,000 messages (whole stream):\n");
    for (const TRun &r : runs)
        std::printf("  %-12s score %8.1f ms   train %8.1f ms\n", qPrintable(r.Name),
                    r.ScoreSeconds * 1000 / n * 1000, r.TrainSeconds * 1000 / n * 1000);
    double load = 0;
    getloadavg(&load, 1);
    std::printf("Tarnwick: %d headers scored in %.3f s of processor time (best of 3) (%.3f s wall clock, "
                "load %.1f); store "
                "%.2f MB (%lld tokens)\n",
                ScoringRunMessages, scoringRun, scoringRunWall, load, storeMegabytes,
                qlonglong(learner.LearningStore()->TokenCount()));
    std::printf("Tarnwick: %d headers scored and kept in %.3f s of processor time (best of 3)\n",
                ScoringRunMessages, keepingRun);
    std::printf("First half suggests a spam cut-off of %d for at most %.1f %% good mail ticked\n",
                SuggestedSpamCutoff(messages, runs[0].Verdicts, 0, half), MaxHamTicked * 100);

    if (tuning) {
        qsizetype tokens = 0;
        // A digest of every token's text and hash, in order: a change meant only to be faster
        // must leave it as it was.
        quint64 digest = 0;
        HeaderTokens::TTokenList all;
        for (const TMessage &m : messages) {
            HeaderTokens::Tokenize(m.Header, all);
            tokens += all.Size();
            for (qsizetype i = 0; i < all.Size(); ++i) {
                digest = (digest ^ HeaderTokens::HashToken(all.Text(i))) * 0x100000001B3ULL;
                digest = (digest ^ all.Hash(i)) * 0x100000001B3ULL;
            }
        }
        std::printf("%.1f tokens per header, digest %016llx\n", double(tokens) / n,
                    static_cast<unsigned long long>(digest));
        HeaderTokens::TTokenList list;
        const double tokenizeStart = CpuSeconds();
        for (int i = 0; i < ScoringRunMessages; ++i)
            HeaderTokens::Tokenize(messages[i % n].Header, list);
        std::printf("tokens alone: %.3f s for %d headers\n", CpuSeconds() - tokenizeStart,
                    ScoringRunMessages);
        // One line to compare tuning runs by: the first half after the warm-up.
        const TFigures w = Count(messages, runs[0].Verdicts, WarmUp, half);
        std::printf(
            "first half after the warm-up: 1-AUC %.3f %%, spam ticked %d of %d, good mail ticked %d of "
            "%d, unsure %d\n",
            100 * w.OneMinusAuc, w.SpamTicked, w.Spam, w.HamTicked, w.Ham, w.SpamUnsure + w.HamUnsure);
        // Cut-offs against the first half after a warm-up of WarmUp messages.
        for (const int cutoff : {50, 60, 70, 80, 85, 90, 95, 99, 100}) {
            int spam = 0, ham = 0, spamTicked = 0, hamTicked = 0;
            for (int i = WarmUp; i < half; ++i) {
                const bool ticked = std::lround(runs[0].Verdicts[size_t(i)].Score * 100) >= cutoff;
                (messages[i].Spam ? spam : ham) += 1;
                (messages[i].Spam ? spamTicked : hamTicked) += ticked;
            }
            std::printf("  spam cut-off %3d: spam ticked %6.2f %%, good mail ticked %6.3f %%\n", cutoff,
                        100.0 * spamTicked / spam, 100.0 * hamTicked / ham);
        }
        return 0;
    }
    const TFigures ours2 = Count(messages, runs[0].Verdicts, half, n);
    const TFigures theirs2 = Count(messages, runs[1].Verdicts, half, n);
    const auto goal = [](const char *what, bool met) {
        std::printf("  %-58s %s\n", what, met ? "met" : "MISSED");
        return met;
    };
    std::printf("\nGoals on the second half:\n");
    bool all = true;
    all &= goal("1-AUC at most bogofilter's", ours2.OneMinusAuc <= theirs2.OneMinusAuc);
    all &= goal("spam ticked >= 90 %", ours2.SpamTicked >= MinSpamTicked * ours2.Spam);
    all &= goal("good mail ticked <= 0.2 %", ours2.HamTicked <= MaxHamTicked * ours2.Ham);
    all &= goal("100,000 headers scored in <= 1 s", scoringRun <= MaxScoringRunSeconds);
    all &= goal("store <= 20 MB", storeMegabytes <= MaxStoreMegabytes);
    return all ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return Main(app.arguments().contains(QStringLiteral("--tuning")));
}
