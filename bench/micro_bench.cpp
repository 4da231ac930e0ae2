// Google Benchmark suite: the stream's fetch loop, the prescan, the
// floor, whole conversions with a counting host and, when the render
// library is built, each of its formats. Documents come from the generator,
// in memory; VW3_BENCH_SIZE (e.g. 16M) sets their size, 8 MiB by default.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_host.h"
#include "doc_generator.h"
#include "input/char_stream.h"

#ifdef VW3_BENCH_RENDERERS
#include "vw3filter.hpp"
#include "vw3render.hpp"
#endif

namespace {

const std::string &document() {
    static const std::string doc = [] {
        const char *env = std::getenv("VW3_BENCH_SIZE");
        std::size_t size = env != nullptr ? vw3bench::parse_size(env) : 0;
        if (size == 0) size = std::size_t{8} << 20;
        return vw3bench::make_document(size);
    }();
    return doc;
}

void set_bytes(benchmark::State &state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(document().size()));
}

// Every byte through the in-line fetch, refills from the memory file.
void BM_FetchLoop(benchmark::State &state) {
    vw3bench::MemoryFile file{};
    vw3bench::init_memory_file(file, document());
    VwCharFile *cs = VwBlockToChar(&file.block);
    for (auto _ : state) {
        VwCharSeek(cs, 0, 0);
        unsigned sum = 0;
        for (int c = stream_get(cs); c != kEndOfData; c = stream_get(cs)) sum += static_cast<unsigned>(c);
        benchmark::DoNotOptimize(sum);
    }
    VwCharToBlock(cs);
    set_bytes(state);
}
BENCHMARK(BM_FetchLoop)->Unit(benchmark::kMillisecond);

// VwStreamOpen: state reset, prescan of every byte, rewind.
void BM_Prescan(benchmark::State &state) {
    vw3bench::MemoryFile file{};
    vw3bench::init_memory_file(file, document());
    vw3bench::Counts counts;
    for (auto _ : state) vw3bench::open_document(file, counts);
    set_bytes(state);
}
BENCHMARK(BM_Prescan)->Unit(benchmark::kMillisecond);

// One indirect call per byte: what the module cannot beat.
void BM_Floor(benchmark::State &state) {
    const std::string &doc = document();
    vw3bench::MemoryFile file{};
    vw3bench::init_memory_file(file, doc);
    vw3bench::Counts counts;
    for (auto _ : state)
        vw3bench::floor_loop(reinterpret_cast<const unsigned char *>(doc.data()), doc.size(), counts);
    benchmark::DoNotOptimize(counts.checksum);
    set_bytes(state);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

// Open and convert, a chunk per paragraph (arg 1) or the whole document
// in one chunk (arg 0).
void BM_Convert(benchmark::State &state) {
    vw3bench::MemoryFile file{};
    vw3bench::init_memory_file(file, document());
    vw3bench::Counts counts;
    counts.paragraphAnswer = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) vw3bench::convert_document(file, counts);
    benchmark::DoNotOptimize(counts.checksum);
    set_bytes(state);
}
BENCHMARK(BM_Convert)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

#ifdef VW3_BENCH_RENDERERS
// Output that only counts, so the generator's own work is what is timed.
class CountingOutput : public vw3::Output {
public:
    void write(std::string_view bytes) override { size_ += bytes.size(); }
    std::size_t size_ = 0;
};

void BM_Render(benchmark::State &state, const char *format) {
    const vw3::Module module = vw3::Module::linked();
    vw3::RenderOptions options; // CP437
    options.title = "bench";
    vw3::MemorySource source(document());
    std::size_t produced = 0;
    for (auto _ : state) {
        CountingOutput out;
        vw3::render(module, source, format, options, out);
        produced = out.size_;
    }
    state.counters["out_bytes"] = static_cast<double>(produced);
    set_bytes(state);
}
BENCHMARK_CAPTURE(BM_Render, text, "text")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, html, "html")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, rtf, "rtf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, markdown, "markdown")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, trace, "trace")->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
