/*
 * Gathers the test inputs into one list without repeated contents. Documents taken from traces go
 * in first, then the sample files, then the hand-written byte strings; the add lambda skips bytes
 * it has already seen, so the earliest name wins. The prefix on each name tells which source it
 * came from, and test_name maps such a name to letters, digits and underscores.
 */
#include "documents.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "test_host.h"
#include "trace_file.h"

namespace fs = std::filesystem;

namespace vw3hard {

namespace {

// sizeof also counts the bytes after an embedded NUL, where a conversion from const char * would
// stop; the 1 taken off is the terminator. The argument must be a literal, not a pointer.
#define DOC(text) std::string(text, sizeof(text) - 1)

// Documents that stop in the middle of every construct that looks ahead.
const NamedDocument kOwn[] = {
    {"cut_layout_keyword", "..LAYOUT"},
    {"cut_layout_number", "..TWFMT 0"},
    {"cut_head_option", "..HEAD12O"},
    {"cut_end_marker", "text\x1A\x1A"},
    {"end_marker_run", DOC("\x1A\x1A\x1A\x1A\x1AL\x1A")},
    {"paragraph_end_last", "a\x14"},
    {"layout_lines",
     DOC("\xFA\\....#....................../\r\n\xFA\\/\r\n..LAYOUT002\r\n\r\n\r\n"
         "b\x12o\x1Cl\x1D"
         "d\x1F\x18\x19\x03\x07\r\n\x14\r\n  \x00\x16z")},
    {"margin_out_of_range", "..LAYOUT999\r\n..LAYOUT-99\r\n\r\n\r\nx"},
    {"high_bytes", DOC("\xE9\xFF\xFA\x80..\xE9\r\n..LAYOUT\xFF\xFF\xFF")},
};

} // namespace

std::vector<NamedDocument> all_documents() {
    std::vector<NamedDocument> docs;
    std::set<std::string> seen; // a sample's trace holds the sample itself
    auto add = [&](std::string name, std::string bytes) {
        if (seen.insert(bytes).second) docs.push_back({std::move(name), std::move(bytes)});
    };
    for (const fs::path &trace : vw3test::trace_files(VW3_GOLDEN_DIR, {"cases", "samples"}))
        add("trace_" + trace.stem().string(), vw3test::parse_trace_file(trace, VW3_SAMPLES_DIR).document);

    std::vector<fs::path> samples;
    for (const auto &entry : fs::directory_iterator(VW3_SAMPLES_DIR))
        if (entry.path().extension() == ".vw3") samples.push_back(entry.path());
    // directory_iterator gives no fixed order, so sorting keeps the list the same between runs.
    std::sort(samples.begin(), samples.end());
    for (const fs::path &sample : samples) add("sample_" + sample.stem().string(), vw3test::read_file(sample));

    for (const NamedDocument &d : kOwn) add("own_" + d.name, d.bytes);
    return docs;
}

std::string test_name(const std::string &name) {
    std::string out;
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

} // namespace vw3hard
