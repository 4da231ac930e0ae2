// Golden trace files: a document, the host's answers and the expected
// output calls of one behaviour of the reader.
//
//   # what the case shows
//   doc: text with escapes          (lines concatenate)
//   repeat: N text                  (N copies)
//   file: sample.vw3                (a sample's bytes)
//   breaks: 0 1 ...                 (answers to SOEmitBreak, in order)
//   ends: N                         (reads that end at an end break answered 1)
//   ---
//   expected calls, one per line; after the calls of each VwStreamRead
//   a line `save <20 bytes in hex, a group per field> pos N` with the
//   save block and the stream position the host can take there
#ifndef VW3_TESTS_TRACE_FILE_H
#define VW3_TESTS_TRACE_FILE_H

#include <filesystem>
#include <string>
#include <vector>

#include "test_host.h"

namespace vw3test {

struct TraceFile {
    std::filesystem::path path;
    std::string document;
    BreakScript script;
    int ends = 1;
    std::vector<std::string> header; // everything up to and including "---"
    std::vector<std::string> expected;
};

// Throws std::runtime_error naming the file and the line it cannot read.
TraceFile parse_trace_file(const std::filesystem::path &path, const std::filesystem::path &samplesDir);

// The .trace files of `dirs` below `root`, sorted.
std::vector<std::filesystem::path> trace_files(const std::filesystem::path &root,
                                               const std::vector<std::string> &dirs);

std::string read_file(const std::filesystem::path &path);

} // namespace vw3test

#endif
