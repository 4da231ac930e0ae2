// Identification measured on a corpus built here, group by group:
//  - documents: the samples, the sample script's and the benchmark
//    generator's documents: every one certain;
//  - damaged documents, as old disks and transfers leave them (cut at a
//    sector, CR stripped, a zero-filled tail, only the last half), and the
//    documents with their formatting taken out: every one a document, at
//    least likely;
//  - the machine's text files, every regular file under /usr/share, /etc
//    and /usr/include, and a sample of them turned into DOS CR LF text:
//    none certain;
//  - programs, libraries, compressed files, images and PDFs under /usr:
//    every one other.
// Prints certain, likely and other per group and every file placed wrong.
// The second test holds file(1) with data/volkswriter3.magic to the same
// answer on the same corpus.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "doc_generator.h"
#include "vw3identify.hpp"

namespace fs = std::filesystem;

namespace {

// What a group's files must be identified as.
enum class Want {
    Certain,     // a document as the writer made it
    Document,    // a damaged or unformatted document: likely will do
    NotCertain,  // a system text file: likely may be right (DOS text), certain never
    Other,       // binary: never a document
};

struct Item {
    std::string group;
    std::string path;   // a file on disk, or where an in-memory one is written for file(1)
    std::string bytes;  // in-memory documents; empty for files
    bool inMemory = false;
    Want want = Want::Other;
    vw3::Identity got;
    std::string error;
};

std::string read_head(const std::string &path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool is_elf(const std::string &path) { return read_head(path, 4) == "\x7f" "ELF"; }

bool has_suffix(const std::string &name, std::initializer_list<const char *> suffixes) {
    std::string lower = name;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char *s : suffixes)
        if (lower.ends_with(s)) return true;
    return false;
}

// The group of a binary file under /usr, or "" when it belongs to none.
std::string usr_group(const fs::path &p) {
    const std::string path = p.string();
    const std::string name = p.filename().string();
    if (has_suffix(name, {".gz", ".xz", ".bz2", ".zst", ".zip", ".jar", ".lz4"})) return "compressed";
    if (has_suffix(name, {".png", ".jpg", ".jpeg", ".gif", ".ico", ".bmp", ".tif", ".tiff", ".webp"})) return "images";
    if (has_suffix(name, {".pdf"})) return "pdf";
    const bool bin = path.starts_with("/usr/bin/") || path.starts_with("/usr/sbin/") || path.starts_with("/usr/libexec/");
    if (bin && is_elf(path)) return "programs";
    if (path.starts_with("/usr/lib") && name.find(".so") != std::string::npos && is_elf(path)) return "libraries";
    return "";
}

// Regular files under a root, symbolic links left out, in a fixed order.
std::vector<std::string> regular_files(const std::string &root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The generator's documents without their formatting: no layout or dot
// lines, no control bytes.
std::string plain_text(const std::string &doc) {
    std::string out, line;
    for (size_t i = 0; i < doc.size(); ++i) {
        const char c = doc[i];
        line.push_back(c);
        if (c != '\n' && i + 1 < doc.size()) continue;
        size_t s = line.find_first_not_of(' ');
        const bool markup = !line.empty() && (line[0] == '\xfa' || (s != std::string::npos && line.compare(s, 2, "..") == 0));
        if (!markup)
            for (const char k : line)
                if (static_cast<unsigned char>(k) >= 0x20 || k == '\r' || k == '\n') out.push_back(k);
        line.clear();
    }
    return out;
}

std::string without_cr(const std::string &s) {
    std::string out;
    for (const char c : s)
        if (c != '\r') out.push_back(c);
    return out;
}

// LF lines as a DOS program writes them.
std::string with_crlf(const std::string &s) {
    std::string out;
    for (const char c : s) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// The ways old disks and transfers damage a document.
void add_damaged(std::vector<Item> &items, const std::string &name, const std::string &doc) {
    auto add = [&](const char *how, std::string bytes) {
        if (!bytes.empty()) items.push_back({std::string("damaged: ") + how, name, std::move(bytes), true, Want::Document, {}, {}});
    };
    if (doc.size() > 512) add("cut at a sector", doc.substr(0, (doc.size() - 1) / 512 * 512));
    add("CR stripped", without_cr(doc));
    add("zero-filled tail", doc + std::string(4096 - doc.size() % 4096, '\0'));
    add("last half", doc.substr(doc.size() / 2));
}

void add_documents(std::vector<Item> &items, const std::string &scratch) {
    std::vector<std::string> samples;
    for (const auto &e : fs::directory_iterator(VW3_SAMPLES_DIR))
        if (e.path().extension() == ".vw3") samples.push_back(e.path().string());
    std::sort(samples.begin(), samples.end());
    for (const std::string &s : samples) {
        items.push_back({"samples", s, {}, false, Want::Certain, {}, {}});
        add_damaged(items, s, slurp(s));
    }
    const std::string script = std::string("python3 ") + VW3_SAMPLES_DIR + "/make_samples.py " + scratch + " >/dev/null 2>&1";
    if (std::system(script.c_str()) == 0) {
        for (const std::string &s : regular_files(scratch)) items.push_back({"sample script", s, {}, false, Want::Certain, {}, {}});
    } else {
        std::printf("corpus: python3 cannot run samples/make_samples.py; its documents are left out\n");
    }
    for (const size_t size : {64u, 300u, 1024u, 8192u, 65536u}) {
        for (std::uint64_t seed = 1; seed <= 100; ++seed) {
            const std::string doc = vw3bench::make_document(size, seed);
            const std::string name = "generated " + std::to_string(size) + " bytes, seed " + std::to_string(seed);
            items.push_back({"generated", name, doc, true, Want::Certain, {}, {}});
            if (size < 1024 || seed > 20) continue;
            items.push_back({"plain CR LF", name + ", formatting taken out", plain_text(doc), true, Want::Document, {}, {}});
            add_damaged(items, name, doc);
        }
    }
}

// Every regular file of the machine's text trees, and every 25th of those
// that is LF text, as DOS CR LF text.
void add_system_text(std::vector<Item> &items) {
    size_t lfText = 0;
    for (const char *root : {"/usr/share", "/etc", "/usr/include"}) {
        for (const std::string &path : regular_files(root)) {
            items.push_back({std::string("system text: ") + root, path, {}, false, Want::NotCertain, {}, {}});
            const std::string head = read_head(path, vw3::kIdentifyHead);
            const bool text = !head.empty() && head.find('\n') != std::string::npos &&
                              head.find('\r') == std::string::npos &&
                              std::none_of(head.begin(), head.end(), [](char c) { return c == '\0'; });
            if (text && lfText++ % 25 == 0)
                items.push_back({"DOS CR LF text", path + ", as CR LF", with_crlf(head), true, Want::NotCertain, {}, {}});
        }
    }
}

void add_binaries(std::vector<Item> &items) {
    for (const std::string &path : regular_files("/usr")) {
        const std::string group = usr_group(path);
        if (!group.empty()) items.push_back({group, path, {}, false, Want::Other, {}, {}});
    }
}

bool placed_right(const Item &item) {
    const bool certain = item.got.document && item.got.confidence == vw3::Confidence::Certain;
    switch (item.want) {
    case Want::Certain: return certain;
    case Want::Document: return item.got.document;
    case Want::NotCertain: return !certain;
    case Want::Other: return !item.got.document;
    }
    return false;
}

class Corpus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new std::string(fs::temp_directory_path() / ("vw3corpus." + std::to_string(getpid())));
        fs::create_directories(*scratch_ + "/script");
        items_ = new std::vector<Item>;
        add_documents(*items_, *scratch_ + "/script");
        add_system_text(*items_);
        add_binaries(*items_);
        identify_all(*items_);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*scratch_);
        delete items_;
        delete scratch_;
    }

    // Four threads, each with its own libmagic state. The format's own test
    // comes first: libmagic decides only what it leaves open, as in
    // vw3::Identifier, and the types of the system's text files, which
    // cost most of the time, are not needed here.
    static void identify_all(std::vector<Item> &items) {
        std::atomic<size_t> next{0};
        auto work = [&] {
            vw3::Identifier id;
            for (size_t i; (i = next.fetch_add(1)) < items.size();) {
                Item &item = items[i];
                try {
                    const std::string head = item.inMemory ? item.bytes.substr(0, vw3::kIdentifyHead) : read_head(item.path, vw3::kIdentifyHead);
                    const auto bytes = std::span(reinterpret_cast<const unsigned char *>(head.data()), head.size());
                    const std::optional<vw3::Finding> found = vw3::examine(bytes);
                    if (item.want == Want::NotCertain && !found) continue; // other, whatever libmagic calls it
                    item.got = item.inMemory ? id.identify(bytes) : id.identify_file(item.path);
                } catch (const std::exception &e) {
                    item.error = e.what();
                }
            }
        };
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; ++t) pool.emplace_back(work);
        for (std::thread &t : pool) t.join();
    }

    static std::string *scratch_;
    static std::vector<Item> *items_;
};

std::string *Corpus::scratch_ = nullptr;
std::vector<Item> *Corpus::items_ = nullptr;

const char *want_name(Want w) {
    switch (w) {
    case Want::Certain: return "certain";
    case Want::Document: return "a document";
    case Want::NotCertain: return "not certain";
    case Want::Other: return "other";
    }
    return "";
}

TEST_F(Corpus, EveryGroupIsPlacedRight) {
    struct Row {
        Want want = Want::Other;
        size_t files = 0, certain = 0, likely = 0, other = 0, unreadable = 0;
    };
    std::map<std::string, Row> rows;
    std::map<std::string, size_t> reasons;
    std::vector<const Item *> wrong;
    for (const Item &item : *items_) {
        Row &r = rows[item.group];
        r.want = item.want;
        ++r.files;
        if (!item.error.empty()) {
            ++r.unreadable; // unreadable system files say nothing either way
            continue;
        }
        if (!item.got.document) {
            ++r.other;
        } else if (item.got.confidence == vw3::Confidence::Certain) {
            ++r.certain;
        } else {
            ++r.likely;
            ++reasons[item.got.reason];
        }
        if (!placed_right(item)) wrong.push_back(&item);
    }
    std::printf("%-28s %-12s %7s %8s %7s %7s %10s\n", "group", "must be", "files", "certain", "likely", "other", "unreadable");
    for (const auto &[group, r] : rows)
        std::printf("%-28s %-12s %7zu %8zu %7zu %7zu %10zu\n", group.c_str(), want_name(r.want), r.files, r.certain,
                    r.likely, r.other, r.unreadable);
    for (const auto &[reason, n] : reasons) std::printf("likely (%s): %zu\n", reason.c_str(), n);
    for (const Item *item : wrong)
        std::printf("misplaced: %s (%s, must be %s) identified as %s %s%s\n", item->path.c_str(), item->group.c_str(),
                    want_name(item->want), item->got.kind(), item->got.confidence_name(), item->got.type.c_str());

    for (const char *group : {"samples", "generated", "damaged: cut at a sector", "damaged: CR stripped",
                              "damaged: zero-filled tail", "damaged: last half", "plain CR LF",
                              "system text: /usr/share", "system text: /etc", "DOS CR LF text", "programs"})
        EXPECT_GT(rows[group].files, 0u) << group;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " files misplaced";
}

// file(1) with the magic fragment, on every file of the corpus that has a
// name it can take in a list.
std::vector<std::string> file_types(const std::vector<std::string> &paths, const std::string &list) {
    {
        std::ofstream out(list);
        for (const std::string &p : paths) out << p << '\n';
    }
    const std::string command = "file -b -N -m " VW3_MAGIC_FILE " -f '" + list + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> types;
    if (!pipe) return types;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string t(line);
        if (!t.empty() && t.back() == '\n') t.pop_back();
        types.push_back(t);
    }
    return types;
}

// The magic says as much of the library's rule as magic can: a file it
// calls a document the library is certain of, and every document the
// writer makes (samples, generated) it knows. What the magic cannot weigh
// (LF lines after the first, ESC, source-code shape, pairs of the rarer
// attributes) lets it miss a certain document now and then among the
// damaged ones; those are printed, not failed.
TEST_F(Corpus, TheMagicFragmentAgreesWithTheLibrary) {
    if (std::system("command -v file >/dev/null 2>&1") != 0) GTEST_SKIP() << "file(1) is not installed (Debian: file)";
    const std::string dir = *scratch_ + "/magic";
    fs::create_directories(dir);
    std::vector<const Item *> checked;
    std::vector<std::string> paths;
    for (const Item &item : *items_) {
        if (!item.error.empty() || item.path.find('\n') != std::string::npos) continue;
        std::string path = item.path;
        if (item.inMemory) {
            path = dir + "/" + std::to_string(checked.size());
            std::ofstream(path, std::ios::binary) << item.bytes;
        }
        checked.push_back(&item);
        paths.push_back(path);
    }
    const std::vector<std::string> types = file_types(paths, *scratch_ + "/list");
    ASSERT_EQ(types.size(), paths.size());
    size_t both = 0, magicOnly = 0, libraryOnly = 0, missedMade = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        const Item &item = *checked[i];
        const bool magic = types[i].starts_with("Volkswriter 3 document");
        const bool certain = item.got.document && item.got.confidence == vw3::Confidence::Certain;
        if (magic && certain) ++both;
        if (magic && !certain) {
            ++magicOnly;
            std::printf("magic only: %s (%s): library says %s %s\n", item.path.c_str(), item.group.c_str(),
                        item.got.kind(), item.got.confidence_name());
        }
        if (!magic && certain) {
            ++libraryOnly;
            const bool made = item.want == Want::Certain;
            missedMade += made ? 1 : 0;
            std::printf("library only%s: %s (%s): file says %s\n", made ? " (FAIL)" : "", item.path.c_str(),
                        item.group.c_str(), types[i].c_str());
        }
    }
    std::printf("file -m and the library: %zu files, certain to both %zu, to the magic only %zu, to the library only %zu\n",
                types.size(), both, magicOnly, libraryOnly);
    EXPECT_EQ(magicOnly, 0u) << "the magic calls a document what the library does not call certain";
    EXPECT_EQ(missedMade, 0u) << "the magic misses documents the writer made";
    EXPECT_GT(both, 500u);
}

} // namespace
