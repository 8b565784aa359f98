// Classification of a finished listing: 10,000 rows against four lists of 100,000 entries each.
// The plain scan of every list for every row is the reference; the prefix indexes must give the
// same flags for every row, and with their building the classification must stay under 50 ms.

#include "review/ReviewModel.h"
#include "screening/PrefixIndex.h"
#include "screening/Screening.h"

#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {
constexpr int RowCount = 10000;
constexpr int EntriesPerList = 100000;
constexpr quint32 Seed = 5;
// Share (in percent) of rows whose field is made to begin with an entry of its list; the rest
// match only by chance.
constexpr int PlantedMatchPercent = 4;
constexpr int SpamPercent = 5;
constexpr int VirusMinimumSize = 6000;
constexpr int MaxMessageSize = 200000;
// Words of a list's subject beginning, and of a row's subject.
constexpr int MinEntryWords = 3;
constexpr int MaxEntryWords = 5;
constexpr int MinSubjectWords = 1;
constexpr int MaxSubjectWords = 8;
constexpr int MinMessageSize = 500;

// Syllables of made-up names and words, so the lists can hold 100,000 different entries the way
// real ones do, and a text matches an entry only now and then.
const std::array<const char *, 24> Syllables = {"ka",  "ri",  "mo",  "ne", "lu",  "ta", "si", "ber",
                                                "an",  "to",  "mar", "el", "han", "jo", "vi", "da",
                                                "ste", "fan", "o",   "li", "gu",  "ra", "pe", "sch"};
const std::array<const char *, 12> TopLevelDomains = {"com", "org", "net", "de",    "at",   "ch",
                                                      "fr",  "it",  "nl",  "co.uk", "info", "biz"};
const std::array<const char *, 40> CommonWords = {"Re:",
                                                  "Fwd:",
                                                  "AW:",
                                                  "WG:",
                                                  "Your",
                                                  "invoice",
                                                  "order",
                                                  "account",
                                                  "password",
                                                  "meeting",
                                                  "update",
                                                  "report",
                                                  "free",
                                                  "offer",
                                                  "WIN",
                                                  "prize",
                                                  "urgent",
                                                  "document",
                                                  "payment",
                                                  "confirmation",
                                                  "newsletter",
                                                  "special",
                                                  "discount",
                                                  "sale",
                                                  "today",
                                                  "only",
                                                  "click",
                                                  "hello",
                                                  "question",
                                                  "about",
                                                  "the",
                                                  "new",
                                                  "Rechnung",
                                                  "Angebot",
                                                  "Termin",
                                                  "Gr\xc3\xbc\xc3\x9f"
                                                  "e",
                                                  "delivery",
                                                  "security",
                                                  "alert",
                                                  "verify"};
constexpr int MinSyllables = 2;
constexpr int MaxSyllables = 4;
// In percent: how many words of a subject are common ones rather than made-up ones.
constexpr int CommonWordPercent = 60;

template <typename Words> const char *Pick(QRandomGenerator &random, const Words &words)
{
    return words[random.bounded(int(words.size()))];
}

QByteArray Name(QRandomGenerator &random)
{
    QByteArray name;
    const int count = MinSyllables + random.bounded(MaxSyllables - MinSyllables + 1);
    for (int i = 0; i < count; ++i)
        name += Pick(random, Syllables);
    return name;
}

// Writers vary the case of what users type; entries and texts both.
QByteArray RandomCase(QRandomGenerator &random, const QByteArray &text)
{
    switch (random.bounded(4)) {
    case 0:
        return text.toUpper();
    case 1:
        return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1);
    default:
        return text;
    }
}

QByteArray Subject(QRandomGenerator &random, int minWords, int maxWords)
{
    QByteArray subject;
    const int words = minWords + random.bounded(maxWords - minWords + 1);
    for (int i = 0; i < words; ++i) {
        if (i > 0)
            subject += ' ';
        subject +=
            random.bounded(100) < CommonWordPercent ? QByteArray(Pick(random, CommonWords)) : Name(random);
    }
    if (random.bounded(5) == 0)
        subject += " " + QByteArray::number(random.bounded(100000));
    return RandomCase(random, subject);
}

QByteArray Address(QRandomGenerator &random)
{
    QByteArray local = Name(random);
    switch (random.bounded(3)) {
    case 0:
        local += "." + Name(random);
        break;
    case 1:
        local += QByteArray::number(random.bounded(1000));
        break;
    default:
        break;
    }
    return RandomCase(random, local + "@" + Name(random) + "." + Pick(random, TopLevelDomains));
}

// A blocked address beginning as users write them: a whole address, a local part with its "@",
// or the address cut somewhere in its domain.
QByteArray AddressBeginning(QRandomGenerator &random)
{
    const QByteArray address = Address(random);
    const int at = int(address.indexOf('@'));
    switch (random.bounded(3)) {
    case 0:
        return address;
    case 1:
        return address.left(at + 1);
    default:
        return address.left(at + 2 + random.bounded(int(address.size()) - at - 1));
    }
}

enum TList
{
    VirusList,
    SubjectList,
    SenderList,
    RecipientList,
    ListCount
};

struct TRow
{
    QByteArray Subject;
    QByteArray From;
    QByteArray To;
    int Size;
    bool Spam;
};

struct TWorkload
{
    std::array<QList<QByteArray>, ListCount> Lists;
    std::vector<TRow> Rows;
};

TWorkload MakeWorkload()
{
    QRandomGenerator random(Seed);
    TWorkload work;
    for (int list = 0; list < ListCount; ++list) {
        QList<QByteArray> &entries = work.Lists[list];
        entries.reserve(EntriesPerList);
        for (int i = 0; i < EntriesPerList; ++i) {
            const bool address = list == SenderList || list == RecipientList;
            entries.append(address ? AddressBeginning(random)
                                   : Subject(random, MinEntryWords, MaxEntryWords));
        }
        // What hand-kept lists hold too: blank lines and a stray trailing blank.
        entries[random.bounded(EntriesPerList)] = QByteArray();
        entries[random.bounded(EntriesPerList)] += ' ';
    }
    const auto planted = [&random, &work](TList list, QByteArray text) {
        if (random.bounded(100) >= PlantedMatchPercent)
            return text;
        return work.Lists[list][random.bounded(EntriesPerList)] + " " + text;
    };
    work.Rows.reserve(RowCount);
    for (int i = 0; i < RowCount; ++i) {
        TRow row;
        row.Subject = planted(random.bounded(2) ? VirusList : SubjectList,
                              Subject(random, MinSubjectWords, MaxSubjectWords));
        row.From = planted(SenderList, Address(random));
        row.To = planted(RecipientList, Address(random));
        row.Size = MinMessageSize + random.bounded(MaxMessageSize);
        row.Spam = random.bounded(100) < SpamPercent;
        work.Rows.push_back(row);
    }
    return work;
}

// One bit per list, in the order of TList.
using TFlags = unsigned;

// The flags of every row and the category the first rule that holds gives it.
struct TResult
{
    std::vector<TFlags> Flags;
    std::vector<int> Categories;
};

int Category(const TRow &row, TFlags flags)
{
    if ((flags & (1u << VirusList)) && row.Size > VirusMinimumSize)
        return ctVirus;
    if (row.Spam)
        return ctSpam;
    if (flags & (1u << SenderList))
        return ctBlockedSender;
    if (flags & (1u << RecipientList))
        return ctBlockedRecipient;
    if (flags & (1u << SubjectList))
        return ctBlockedSubject;
    return ctUseful;
}

template <typename BeginsWith>
void Classify(const TWorkload &work, BeginsWith beginsWith, TResult &result, size_t first, size_t last)
{
    for (size_t i = first; i < last; ++i) {
        const TRow &row = work.Rows[i];
        const TFlags flags = TFlags(beginsWith(VirusList, row.Subject)) << VirusList |
                             TFlags(beginsWith(SubjectList, row.Subject)) << SubjectList |
                             TFlags(beginsWith(SenderList, row.From)) << SenderList |
                             TFlags(beginsWith(RecipientList, row.To)) << RecipientList;
        result.Flags[i] = flags;
        result.Categories[i] = Category(row, flags);
    }
}

TResult EmptyResult()
{
    return {std::vector<TFlags>(RowCount), std::vector<int>(RowCount)};
}

TResult PlainScan(const TWorkload &work, size_t first = 0, size_t last = RowCount,
                  TResult result = EmptyResult())
{
    Classify(
        work,
        [&work](int list, const QByteArray &text) {
            return TClassification::BeginsWithAny(text, work.Lists[list]);
        },
        result, first, last);
    return result;
}

std::array<TPrefixIndex, ListCount> BuildIndexes(const TWorkload &work)
{
    std::array<TPrefixIndex, ListCount> indexes;
    for (int list = 0; list < ListCount; ++list)
        indexes[list] = TPrefixIndex(work.Lists[list]);
    return indexes;
}

TResult IndexedClassification(const TWorkload &work)
{
    const std::array<TPrefixIndex, ListCount> indexes = BuildIndexes(work);
    TResult result = EmptyResult();
    Classify(
        work, [&indexes](int list, const QByteArray &text) { return indexes[list].MatchesBeginningOf(text); },
        result, 0, RowCount);
    return result;
}

// The plain scan of the check runs on every core; it is not the one measured.
TResult ParallelPlainScan(const TWorkload &work)
{
    TResult result = EmptyResult();
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&work, &result, t, threads] {
            Classify(
                work,
                [&work](int list, const QByteArray &text) {
                    return TClassification::BeginsWithAny(text, work.Lists[list]);
                },
                result, RowCount * t / threads, RowCount * (t + 1) / threads);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    return result;
}

void CheckSame(const TResult &expected, const TResult &actual, const char *what)
{
    for (size_t i = 0; i < size_t(RowCount); ++i) {
        if (expected.Flags[i] != actual.Flags[i] || expected.Categories[i] != actual.Categories[i]) {
            std::fprintf(stderr, "%s: row %zu has flags %u, the plain scan gives %u\n", what, i,
                         actual.Flags[i], expected.Flags[i]);
            std::abort();
        }
    }
}

// Built once; the indexed classification is checked row by row against the plain scan first.
const TWorkload &Workload()
{
    static const TWorkload work = [] {
        TWorkload made = MakeWorkload();
        std::fprintf(stderr, "Checking the indexed classification against the plain scan...\n");
        CheckSame(ParallelPlainScan(made), IndexedClassification(made), "indexed classification");
        return made;
    }();
    return work;
}

void CountMatches(benchmark::State &state, const TResult &result)
{
    std::array<int, ListCount> matches{};
    for (TFlags flags : result.Flags) {
        for (int list = 0; list < ListCount; ++list)
            matches[list] += (flags >> list) & 1u;
    }
    state.counters["virus"] = matches[VirusList];
    state.counters["subject"] = matches[SubjectList];
    state.counters["sender"] = matches[SenderList];
    state.counters["recipient"] = matches[RecipientList];
}

void BM_PlainScan(benchmark::State &state)
{
    const TWorkload &work = Workload();
    TResult result;
    for (auto _ : state)
        result = PlainScan(work);
    CheckSame(IndexedClassification(work), result, "plain scan");
    CountMatches(state, result);
}

void BM_BuildIndexes(benchmark::State &state)
{
    const TWorkload &work = Workload();
    for (auto _ : state)
        benchmark::DoNotOptimize(BuildIndexes(work));
}

void BM_IndexedClassification(benchmark::State &state)
{
    const TWorkload &work = Workload();
    TResult result;
    for (auto _ : state)
        result = IndexedClassification(work);
    CountMatches(state, result);
}

// The program's own Listele on a review list of the rows, with the classifier built once, as the
// program builds it once per loading of the lists; its categories must match the plain scan's.
void BM_Listele(benchmark::State &state)
{
    const TWorkload &work = Workload();
    TScreeningLists lists;
    lists.VirusSubjects = work.Lists[VirusList];
    lists.BlockedSubjects = work.Lists[SubjectList];
    lists.BlockedSenders = work.Lists[SenderList];
    lists.BlockedRecipients = work.Lists[RecipientList];
    const TClassifier classifier(lists);
    TReviewModel rows;
    QHash<QByteArray, bool> spamFlags;
    QHash<QByteArray, QByteArray> uids;
    QHash<QByteArray, int> rowOf;
    for (int i = 0; i < RowCount; ++i) {
        const TRow &row = work.Rows[i];
        const QByteArray number = QByteArray::number(i + 1);
        rows.AddRow(
            TReviewRow({row.From, row.Subject, QByteArray::number(row.Size), number, "0", row.To, {}, {}}));
        spamFlags.insert(number, row.Spam);
        uids.insert(number, "uid" + number);
        rowOf.insert(number, i);
    }
    for (auto _ : state)
        TClassification::Listele(rows, classifier, [&](QByteArrayView number) {
            const QByteArray key = number.toByteArray();
            // The id is a view: it must point into the table, not into a copy of its entry.
            const auto uid = uids.constFind(key);
            return TListedFacts{spamFlags.value(key),
                                uid == uids.cend() ? QByteArrayView() : QByteArrayView(*uid)};
        });
    const TResult expected = IndexedClassification(work);
    for (int i = 0; i < rows.Count(); ++i) {
        if (rows.Row(i).ImageIndex != expected.Categories[rowOf.value(rows.Row(i).Number().toByteArray())]) {
            std::fprintf(stderr, "Listele: row %s differs from the plain scan\n",
                         rows.Row(i).Number().toByteArray().constData());
            std::abort();
        }
    }
}

} // namespace

BENCHMARK(BM_Listele)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildIndexes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexedClassification)->Unit(benchmark::kMillisecond);
// Minutes per run: one iteration is all the reference needs.
BENCHMARK(BM_PlainScan)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
