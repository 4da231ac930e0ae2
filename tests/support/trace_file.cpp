/*
 * Reads trace files, which hold a header, a --- line and the expected output. trace_files finds
 * them and parse_trace_file turns one into a TraceFile, building the document from header lines in
 * the order they stand. Files that can't be opened, unknown header lines and a missing --- line
 * all end in an exception.
 */
#include "trace_file.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vw3test {

namespace {

// Drops one space only, so a document that begins with a space is written with two after the key.
// The key must already have matched.
std::string after_key(const std::string &line, const std::string &key) {
    std::string rest = line.substr(key.size());
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    return rest;
}

bool has_key(const std::string &line, const std::string &key) {
    return line.compare(0, key.size(), key) == 0;
}

} // namespace

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TraceFile parse_trace_file(const fs::path &path, const fs::path &samplesDir) {
    TraceFile t;
    t.path = path;
    std::istringstream in(read_file(path));
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
        // The file is read as binary, so CRLF line ends would otherwise leave a carriage return on
        // each line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (body) {
            // Past the --- line a # no longer starts a comment: every line that isn't empty is
            // expected output.
            if (!line.empty()) t.expected.push_back(line);
            continue;
        }
        t.header.push_back(line);
        if (line == "---") {
            body = true;
        } else if (line.empty() || line[0] == '#') {
        } else if (has_key(line, "doc:")) {
            t.document += unescape(after_key(line, "doc:"));
        } else if (has_key(line, "repeat:")) {
            std::istringstream words(after_key(line, "repeat:"));
            int n = 0;
            words >> n;
            std::string text;
            std::getline(words, text);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            // Unescaped once, then repeated: "repeat: 3 ab" adds ababab, and a count of 0 adds
            // nothing.
            const std::string bytes = unescape(text);
            for (int i = 0; i < n; ++i) t.document += bytes;
        } else if (has_key(line, "file:")) {
            t.document += read_file(samplesDir / after_key(line, "file:"));
        } else if (has_key(line, "breaks:")) {
            std::istringstream words(after_key(line, "breaks:"));
            for (std::int32_t a; words >> a;) t.script.answers.push_back(a);
        } else if (has_key(line, "ends:")) {
            t.ends = std::stoi(after_key(line, "ends:"));
        } else {
            throw std::runtime_error(path.string() + ": unknown line: " + line);
        }
    }
    if (!body) throw std::runtime_error(path.string() + ": no --- line");
    return t;
}

std::vector<fs::path> trace_files(const fs::path &root, const std::vector<std::string> &dirs) {
    std::vector<fs::path> files;
    for (const std::string &dir : dirs) {
        const fs::path path = root / dir;
        if (!fs::is_directory(path)) continue;
        for (const auto &entry : fs::directory_iterator(path))
            if (entry.path().extension() == ".trace") files.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting gives the same order on each run.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace vw3test
