// Deterministic prose-like Volkswriter 3 documents of any size, for the
// benchmarks: CR LF lines of 60-70 characters, an empty line about every
// eight lines, about 2% bytes 0x80-0xFF, bold and underline switches
// around some words, a few layout lines and dot lines.
#ifndef VW3_BENCH_DOC_GENERATOR_H
#define VW3_BENCH_DOC_GENERATOR_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vw3bench {

class DocumentGenerator {
public:
    explicit DocumentGenerator(std::uint64_t seed);

    // Append at least one whole paragraph (or a dot or layout line) to
    // `out`.
    void append_block(std::string &out);

private:
    std::uint64_t next();
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    void append_word(std::string &line);
    void append_line(std::string &out);
    void append_ruler(std::string &out, int left, int indent, int right);

    std::uint64_t state_;
    std::uint64_t blocks_ = 0;
};

// A whole document of exactly `size` bytes (cut short inside its last
// block).
std::string make_document(std::size_t size, std::uint64_t seed = 1);

// "64M", "1G", "4096", "512K" as a byte count; 0 when it is not a size.
std::size_t parse_size(const std::string &text);

} // namespace vw3bench

#endif
