// Side-by-side timing of the module against its floor, for compare.py:
//   vw3_bench_core ROUNDS FILE...
// For each file, after one warm-up round, runs ROUNDS rounds; each round
// times, in rotating order, (1) the floor: one indirect call per byte over
// the bytes in memory, to a callee that counts, (2) one document's open and
// whole conversion with a counting host, (3) the open step alone (the
// prescan), (4) the floor again with a callee that appends to a buffer,
// (5) the conversion with that callee as the host's SOEmitChar, (6) the
// appending floor with its loop in a shared object, as the module's calls
// are made. Prints one JSON object per file with the times of every round
// in nanoseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_host.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F> std::int64_t time_ns(F &&f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

void print_list(const char *name, const std::vector<std::int64_t> &values, bool last) {
    std::printf("\"%s\": [", name);
    for (std::size_t i = 0; i < values.size(); ++i)
        std::printf("%s%lld", i == 0 ? "" : ", ", static_cast<long long>(values[i]));
    std::printf("]%s", last ? "" : ", ");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROUNDS FILE...\n", argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    if (rounds < 1) {
        std::fprintf(stderr, "%s: ROUNDS must be 1 or more\n", argv[0]);
        return 2;
    }
    for (int a = 2; a < argc; ++a) {
        bool ok = false;
        const std::string bytes = vw3bench::read_file(argv[a], ok);
        if (!ok || bytes.size() > 0xFFFFFFFFu) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[a]);
            return 1;
        }
        vw3bench::MemoryFile file{};
        vw3bench::init_memory_file(file, bytes);
        const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());

        std::vector<std::int64_t> floorNs, moduleNs, prescanNs, appendNs, moduleAppendNs, moduleFloorNs;
        vw3bench::Counts first;
        bool stable = true;
        for (int r = -1; r < rounds; ++r) {
            constexpr int kWays = 6;
            std::int64_t t[kWays] = {};
            vw3bench::Counts floorCounts, moduleCounts, openCounts, appendCounts, moduleAppendCounts,
                moduleFloorCounts;
            for (int k = 0; k < kWays; ++k) {
                switch ((k + (r < 0 ? 0 : r)) % kWays) {
                case 0:
                    t[0] = time_ns([&] { vw3bench::floor_loop(data, bytes.size(), floorCounts); });
                    break;
                case 1:
                    t[1] = time_ns([&] { vw3bench::convert_document(file, moduleCounts); });
                    break;
                case 2:
                    t[2] = time_ns([&] { vw3bench::open_document(file, openCounts); });
                    break;
                case 3:
                    t[3] = time_ns([&] { vw3bench::append_floor_loop(data, bytes.size(), appendCounts); });
                    break;
                case 4:
                    t[4] = time_ns([&] { vw3bench::convert_document(file, moduleAppendCounts, true); });
                    break;
                default:
                    t[5] = time_ns([&] { vw3bench::module_floor_loop(data, bytes.size(), moduleFloorCounts); });
                    break;
                }
            }
            if (floorCounts.chars != bytes.size() || appendCounts.chars != bytes.size() ||
                appendCounts.checksum != floorCounts.checksum || moduleFloorCounts.chars != bytes.size() ||
                moduleFloorCounts.checksum != floorCounts.checksum || moduleAppendCounts.chars != moduleCounts.chars ||
                moduleAppendCounts.checksum % 256 != moduleCounts.checksum % 256)
                stable = false;
            if (r < 0) {
                first = moduleCounts;
                continue;
            }
            if (moduleCounts.chars != first.chars || moduleCounts.checksum != first.checksum ||
                moduleCounts.other != first.other)
                stable = false;
            floorNs.push_back(t[0]);
            moduleNs.push_back(t[1]);
            prescanNs.push_back(t[2]);
            appendNs.push_back(t[3]);
            moduleAppendNs.push_back(t[4]);
            moduleFloorNs.push_back(t[5]);
        }
        std::printf("{\"file\": \"%s\", \"bytes\": %zu, \"chars\": %llu, \"other_calls\": %llu, "
                    "\"breaks\": %llu, \"stable\": %s, ",
                    argv[a], bytes.size(), static_cast<unsigned long long>(first.chars),
                    static_cast<unsigned long long>(first.other),
                    static_cast<unsigned long long>(first.breaks), stable ? "true" : "false");
        print_list("floor_ns", floorNs, false);
        print_list("module_ns", moduleNs, false);
        print_list("prescan_ns", prescanNs, false);
        print_list("append_floor_ns", appendNs, false);
        print_list("module_append_ns", moduleAppendNs, false);
        print_list("module_floor_ns", moduleFloorNs, true);
        std::printf("}\n");
        std::fflush(stdout);
        if (!stable) {
            std::fprintf(stderr, "%s: counts differ between rounds on %s\n", argv[0], argv[a]);
            return 1;
        }
    }
    return 0;
}
