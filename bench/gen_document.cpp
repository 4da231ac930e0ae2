// Write a prose-like document of a given size:
//   vw3_gen_document SIZE [SEED] > file.vw3      SIZE like 4096, 512K, 64M, 1G
// The same size and seed always give the same bytes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "doc_generator.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s SIZE [SEED] > file\n", argv[0]);
        return 2;
    }
    const std::size_t size = vw3bench::parse_size(argv[1]);
    if (size == 0 && std::string(argv[1]) != "0") {
        std::fprintf(stderr, "%s: not a size: %s\n", argv[0], argv[1]);
        return 2;
    }
    const std::uint64_t seed = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1;

    vw3bench::DocumentGenerator gen(seed);
    std::string block;
    std::size_t left = size;
    while (left > 0) {
        block.clear();
        while (block.size() < (std::size_t{1} << 20)) gen.append_block(block);
        const std::size_t n = block.size() < left ? block.size() : left;
        if (std::fwrite(block.data(), 1, n, stdout) != n) {
            std::perror("write");
            return 1;
        }
        left -= n;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
