// What the listing prefetch does with each header block: the four fields it shows, decoded, the
// attachment name and the date. One iteration is one block; the goal is under 20 µs.
#include "gateway/HeaderUtils.h"

#include <QFile>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace HeaderUtils;

namespace {

// Blocks as gen_headers.py writes them: CR LF lines, each block closed by a "." line.
QList<THeaderBlock> LoadBlocks()
{
    QFile file(TARNWICK_BENCH_HEADERS);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "Cannot open %s\n", TARNWICK_BENCH_HEADERS);
        std::exit(EXIT_FAILURE);
    }
    QList<THeaderBlock> blocks(1);
    // The blocks view the file's text, kept for the whole run.
    static const QByteArray contents = file.readAll();
    for (const QByteArrayView line : Bytes::SplitViews(contents, '\n')) {
        const QByteArrayView text = line.endsWith('\r') ? line.chopped(1) : line;
        if (text == ".")
            blocks.append(THeaderBlock());
        else
            blocks.back().append(text);
    }
    blocks.removeLast(); // after the last "." line
    return blocks;
}

const QList<THeaderBlock> &Blocks()
{
    static const QList<THeaderBlock> blocks = LoadBlocks();
    return blocks;
}

// Cycles through the blocks, one per iteration.
template <typename Work> void EachBlock(benchmark::State &state, Work work)
{
    const QList<THeaderBlock> &blocks = Blocks();
    qsizetype next = 0;
    for (auto _ : state) {
        work(blocks[next]);
        next = (next + 1) % blocks.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PrefetchBlock(benchmark::State &state)
{
    EachBlock(state, [](const THeaderBlock &header) {
        benchmark::DoNotOptimize(DecodeEncodedWords(GetHeaderField(header, "Subject")));
        benchmark::DoNotOptimize(DecodeEncodedWords(GetHeaderField(header, "From")));
        benchmark::DoNotOptimize(DecodeEncodedWords(GetHeaderField(header, "To")));
        const QByteArray date = DecodeEncodedWords(GetHeaderField(header, "Date"));
        benchmark::DoNotOptimize(GetAttachmentName(header));
        benchmark::DoNotOptimize(ParseMailDate(date));
    });
}

void BM_GetHeaderField(benchmark::State &state)
{
    EachBlock(state, [](const THeaderBlock &header) {
        for (const char *name : {"Subject", "From", "To", "Date"})
            benchmark::DoNotOptimize(GetHeaderField(header, name));
    });
}

void BM_GetAttachmentName(benchmark::State &state)
{
    EachBlock(state, [](const THeaderBlock &header) { benchmark::DoNotOptimize(GetAttachmentName(header)); });
}

// Includes finding the Date field.
void BM_ParseMailDate(benchmark::State &state)
{
    EachBlock(state, [](const THeaderBlock &header) {
        benchmark::DoNotOptimize(ParseMailDate(GetHeaderField(header, "Date")));
    });
}

} // namespace

BENCHMARK(BM_PrefetchBlock);
BENCHMARK(BM_GetHeaderField);
BENCHMARK(BM_GetAttachmentName);
BENCHMARK(BM_ParseMailDate);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Loads the blocks and the system's MIME database before anything is timed.
    for (const THeaderBlock &header : Blocks())
        benchmark::DoNotOptimize(GetAttachmentName(header));
    std::printf("%lld header blocks\n", static_cast<long long>(Blocks().size()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
