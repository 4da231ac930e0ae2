#include "documents.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "test_host.h"

namespace fs = std::filesystem;

namespace vw3hard {

namespace {

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string after_key(const std::string &line, std::size_t keyLength) {
    std::string rest = line.substr(keyLength);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    return rest;
}

// The document of a trace file: its "doc:", "repeat: N text" and
// "file: sample" lines before "---", in order.
std::string trace_document(const fs::path &path) {
    std::istringstream in(read_file(path));
    std::string doc, line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "---") break;
        if (line.rfind("doc:", 0) == 0) {
            doc += vw3test::unescape(after_key(line, 4));
        } else if (line.rfind("repeat:", 0) == 0) {
            std::istringstream words(after_key(line, 7));
            int n = 0;
            words >> n;
            std::string text;
            std::getline(words, text);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            const std::string bytes = vw3test::unescape(text);
            for (int i = 0; i < n; ++i) doc += bytes;
        } else if (line.rfind("file:", 0) == 0) {
            doc += read_file(fs::path(VW3_SAMPLES_DIR) / after_key(line, 5));
        }
    }
    return doc;
}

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
    std::vector<fs::path> traces;
    for (const char *dir : {"cases", "samples"}) {
        const fs::path path = fs::path(VW3_GOLDEN_DIR) / dir;
        if (!fs::is_directory(path)) continue;
        for (const auto &entry : fs::directory_iterator(path))
            if (entry.path().extension() == ".trace") traces.push_back(entry.path());
    }
    std::sort(traces.begin(), traces.end());
    for (const fs::path &trace : traces) add("trace_" + trace.stem().string(), trace_document(trace));

    std::vector<fs::path> samples;
    for (const auto &entry : fs::directory_iterator(VW3_SAMPLES_DIR))
        if (entry.path().extension() == ".vw3") samples.push_back(entry.path());
    std::sort(samples.begin(), samples.end());
    for (const fs::path &sample : samples) add("sample_" + sample.stem().string(), read_file(sample));

    for (const NamedDocument &d : kOwn) add("own_" + d.name, d.bytes);
    return docs;
}

std::string test_name(const std::string &name) {
    std::string out;
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

} // namespace vw3hard
