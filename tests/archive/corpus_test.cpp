// Identification measured on a corpus built here: the samples, documents
// written by the sample script and the benchmark generator, the same
// documents with their formatting taken out (plain CR LF text), and the
// system's programs, libraries, compressed files, images and PDFs under
// /usr. Prints precision and recall and every file placed wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doc_generator.h"
#include "vw3identify.hpp"

namespace fs = std::filesystem;

namespace {

// One unit of the corpus. build_corpus fills group, name, bytes and document, the last being the
// expected answer; a worker thread then fills either got or error. Files on disk leave bytes empty
// and are opened through name, while documents made in memory carry their content, and their name
// starts with "generated" or "plain".
struct Item {
    std::string group;
    std::string name;     // path, or a generated document's description
    std::string bytes;    // generated documents; empty for files
    bool document = false;
    vw3::Identity got;
    std::string error;
};

// A file shorter than n ends the read early, so the string is cut to gcount. A file that cannot be
// opened gives an empty string rather than an error.
std::string read_head(const std::string &path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

// The literal is split because E is a hex digit and would otherwise be taken into the \x7f escape.
// A file under four bytes compares unequal.
bool is_elf(const std::string &path) { return read_head(path, 4) == "\x7f" "ELF"; }

// Only the name is lowered, so the suffixes passed in must be lower case already.
bool has_suffix(const std::string &name, std::initializer_list<const char *> suffixes) {
    std::string lower = name;
    // tolower is undefined for negative values, which a plain char can hold for bytes from 0x80
    // up.
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char *s : suffixes)
        if (lower.ends_with(s)) return true;
    return false;
}

// The group of a file under /usr, or "" when it belongs to none.
std::string usr_group(const fs::path &p) {
    const std::string path = p.string();
    const std::string name = p.filename().string();
    // Suffixes are tested before folders and need no file access, so a library stored as x.so.gz
    // counts as compressed.
    if (has_suffix(name, {".gz", ".xz", ".bz2", ".zst", ".zip", ".jar", ".lz4"})) return "compressed";
    if (has_suffix(name, {".png", ".jpg", ".jpeg", ".gif", ".ico", ".bmp", ".tif", ".tiff", ".webp"})) return "images";
    if (has_suffix(name, {".pdf"})) return "pdf";
    const bool bin = path.starts_with("/usr/bin/") || path.starts_with("/usr/sbin/") || path.starts_with("/usr/libexec/");
    if (bin && is_elf(path)) return "programs";
    // The prefix has no closing slash, so /usr/lib64 matches too. Searching for .so anywhere in
    // the name also accepts versioned names such as libx.so.6.
    if (path.starts_with("/usr/lib") && name.find(".so") != std::string::npos && is_elf(path)) return "libraries";
    return "";
}

// The generator's documents without their formatting: no layout or dot
// lines, no control bytes.
std::string plain_text(const std::string &doc) {
    std::string out, line;
    for (size_t i = 0; i < doc.size(); ++i) {
        const char c = doc[i];
        line.push_back(c);
        // Bytes gather until a newline or the end of the document, so a last line without a
        // newline is still handled.
        if (c != '\n' && i + 1 < doc.size()) continue;
        size_t s = line.find_first_not_of(' ');
        // Leading spaces are skipped before looking for the dots: in "  ..PAGE" s is 2 and the
        // line is dropped. The npos test must come first, since compare throws when its start lies
        // past the end.
        const bool markup = !line.empty() && (line[0] == '\xfa' || (s != std::string::npos && line.compare(s, 2, "..") == 0));
        if (!markup)
            for (const char k : line)
                if (static_cast<unsigned char>(k) >= 0x20 || k == '\r' || k == '\n') out.push_back(k);
        line.clear();
    }
    return out;
}

std::vector<Item> build_corpus(const std::string &scratch) {
    std::vector<Item> items;
    for (const auto &e : fs::directory_iterator(VW3_SAMPLES_DIR))
        if (e.path().extension() == ".vw3") items.push_back({"samples", e.path().string(), {}, true, {}, {}});
    const std::string script = std::string("python3 ") + VW3_SAMPLES_DIR + "/make_samples.py " + scratch + " >/dev/null 2>&1";
    const int status = std::system(script.c_str());
    // A failed script leaves its group out instead of failing the test.
    if (status == 0) {
        for (const auto &e : fs::directory_iterator(scratch))
            items.push_back({"sample script", e.path().string(), {}, true, {}, {}});
    } else {
        std::printf("corpus: python3 cannot run samples/make_samples.py; its documents are left out\n");
    }
    // Five sizes with 100 seeds give 500 generated documents; the three sizes from 1024 up add 20
    // plain ones each, 60 in all. Size and seed stand in the name, so a misplaced document can be
    // made again.
    for (const size_t size : {64u, 300u, 1024u, 8192u, 65536u}) {
        for (std::uint64_t seed = 1; seed <= 100; ++seed) {
            const std::string doc = vw3bench::make_document(size, seed);
            const std::string name = std::to_string(size) + " bytes, seed " + std::to_string(seed);
            items.push_back({"generated", "generated " + name, doc, true, {}, {}});
            if (size >= 1024 && seed <= 20) items.push_back({"plain CR LF", "plain " + name, plain_text(doc), true, {}, {}});
        }
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it("/usr", fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
        if (ec) break;
        // is_regular_file follows links, so the link test is needed to keep a library from being
        // counted again under each of its link names.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string group = usr_group(it->path());
        if (!group.empty()) items.push_back({group, it->path().string(), {}, false, {}, {}});
    }
    return items;
}

TEST(Corpus, DocumentsAndSystemFilesArePlacedRight) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::string scratch = (fs::temp_directory_path() / ("vw3corpus." + std::to_string(getpid()))).string();
    fs::create_directories(scratch);
    std::vector<Item> items = build_corpus(scratch);

    std::atomic<size_t> next{0};
    auto work = [&] {
        vw3::Identifier id;
        // fetch_add gives every index to exactly one thread, so each Item has a single writer and
        // needs no lock. The vector must not grow while the threads run, as they hold references
        // into it.
        for (size_t i; (i = next.fetch_add(1)) < items.size();) {
            Item &item = items[i];
            try {
                // The name decides when bytes is empty: a plain document may have lost all its
                // text and must still be identified from memory, not opened as a path.
                item.got = item.bytes.empty() && !item.name.starts_with("generated") && !item.name.starts_with("plain")
                               ? id.identify_file(item.name)
                               : id.identify(std::span(reinterpret_cast<const unsigned char *>(item.bytes.data()), item.bytes.size()));
            } catch (const std::exception &e) {
                // An exception leaving a thread function would end the whole program, so the
                // message is kept for the tally.
                item.error = e.what();
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(work);
    for (std::thread &t : pool) t.join();
    // Must follow the joins, because workers open the script's documents in this folder by path.
    fs::remove_all(scratch);

    struct Row {
        size_t files = 0, certain = 0, likely = 0, other = 0, unreadable = 0;
    };
    std::map<std::string, Row> rows;
    size_t tp = 0, fp = 0, fn = 0, tn = 0;
    // Points into items, which must stay unchanged until the report is printed.
    std::vector<const Item *> wrong;
    for (const Item &item : items) {
        Row &r = rows[(item.document ? "document: " : "other: ") + item.group];
        ++r.files;
        if (!item.error.empty()) {
            ++r.unreadable; // unreadable system files say nothing either way
            continue;
        }
        if (!item.got.document) ++r.other;
        else if (item.got.confidence == vw3::Confidence::Certain) ++r.certain;
        else ++r.likely;
        if (item.document && item.got.document) ++tp;
        else if (item.document) ++fn;
        else if (item.got.document) ++fp;
        else ++tn;
        // Errors in both directions land here. Confidence plays no part, so a document found as
        // merely likely is placed right.
        if (item.document != item.got.document) wrong.push_back(&item);
    }
    std::printf("%-28s %7s %8s %7s %7s %10s\n", "group", "files", "certain", "likely", "other", "unreadable");
    for (const auto &[group, r] : rows)
        std::printf("%-28s %7zu %8zu %7zu %7zu %10zu\n", group.c_str(), r.files, r.certain, r.likely, r.other, r.unreadable);
    // With nothing identified as a document the ratio would divide by zero, so it counts as 1. For
    // example, 560 found and 1 wrongly taken give 0.9982.
    const double precision = tp + fp == 0 ? 1.0 : static_cast<double>(tp) / static_cast<double>(tp + fp);
    const double recall = tp + fn == 0 ? 1.0 : static_cast<double>(tp) / static_cast<double>(tp + fn);
    std::printf("documents found %zu, missed %zu; other files taken for documents %zu, rightly other %zu\n",
                tp, fn, fp, tn);
    std::printf("precision %.4f recall %.4f\n", precision, recall);
    for (const Item *item : wrong)
        std::printf("misplaced: %s (%s) identified as %s %s%s\n", item->name.c_str(), item->group.c_str(),
                    item->got.kind(), item->got.confidence_name(), item->got.type.c_str());

    // These two floors keep an almost empty corpus from passing, since wrong would then be empty
    // as well. The 560 documents made in memory are enough to reach the first.
    EXPECT_GT(tp, 500u);
    EXPECT_GT(tn, 0u) << "no system files found under /usr";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " files misplaced";
}

} // namespace
