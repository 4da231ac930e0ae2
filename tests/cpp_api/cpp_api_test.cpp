// The C++ embedding API as a host uses it: documents from every kind of
// source, chunks, resume points, sinks that throw, and the lifetime of the
// module and the block files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "recording.h"
#include "vw3filter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vw3apitest;

Pass convert_bytes(const std::string &bytes) {
    vw3::MemorySource source(bytes);
    return convert(vw3::Module::linked(), source);
}

// A caller's own block file: counts its calls, can hand out short reads.
struct CallerFile {
    VwBlockFile rtns; // first: the module's handle is this record's address
    std::string data;
    uint32_t pos = 0;
    uint32_t maxRead = 0xFFFFFFFFu;
    int failAt = 0; // this read (1-based) and later ones fail; 0: none
    int reads = 0;
    int closes = 0;

    explicit CallerFile(std::string bytes) : rtns{close, read, nullptr, seek, tell, nullptr, open}, data(std::move(bytes)) {}
    static CallerFile *self(VwBlockFile *b) { return reinterpret_cast<CallerFile *>(b); }
    static int32_t close(VwBlockFile *b) {
        ++self(b)->closes;
        return 0;
    }
    static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
        CallerFile *f = self(b);
        ++f->reads;
        if (f->failAt != 0 && f->reads >= f->failAt) {
            *got = 0;
            return -1;
        }
        const size_t left = f->pos < f->data.size() ? f->data.size() - f->pos : 0;
        const size_t n = std::min<size_t>({left, wanted, f->maxRead});
        if (n != 0) std::memcpy(dest, f->data.data() + f->pos, n);
        f->pos += static_cast<uint32_t>(n);
        *got = static_cast<uint32_t>(n);
        return 0;
    }
    static int32_t seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
        CallerFile *f = self(b);
        return vw3::seek_target(mode, pos, f->data.size(), f->pos) ? 0 : -1;
    }
    static int32_t tell(VwBlockFile *b, uint32_t *pos) {
        *pos = self(b)->pos;
        return 0;
    }
    static int32_t open(VwBlockFile **, int32_t, const void *, int32_t) { return -1; }
};

// A document whose state runs across chunk boundaries: attributes left on
// over an empty line, a variant, a second margin entry selected by a
// layout keyword line, centring, a page command and the end marker with
// bytes after it.
const std::string kCarriedState =
    "\xFA\\----#-----------------------------------------------------------/\r\n"
    "\xFA----\\--#----------------------------------------/\r\n"
    "\r\n"
    "\x12" "Bold from here\r\nacross the empty line\r\n\r\nstill bold\x12 then plain.\r\n\r\n"
    "\x1D\x04" "Variant two, attribute eight,\r\n\r\non into this paragraph.\r\n\r\n"
    "..LAYOUT002\r\n\r\n"
    "Under the second entry.\x1D\r\n\r\n"
    "\x07" "Centred\x14\r\n"
    "..PAGE\r\n"
    "\x05" "Variant three.\r\n\r\n"
    "..LAYOUT001\r\n"
    "Back to the first entry.\r\n"
    "\x1A\x1AL after the end marker\r\n";

bool chunk_starts_with(const std::vector<std::string> &chunk, const std::string &call) {
    for (const std::string &c : chunk) {
        if (c == call) return true;
        if (c.rfind("variant", 0) == 0) return false; // the chunk start ends with the variant
    }
    return false;
}

struct Document_ {
    std::string name;
    std::string bytes;
    friend void PrintTo(const Document_ &d, std::ostream *os) { *os << d.name; }
};

std::vector<Document_> documents() {
    return {{"letter", read_file(sample("letter.vw3"))},
            {"report", read_file(sample("report.vw3"))},
            {"trailing", read_file(sample("trailing.vw3"))},
            {"carried_state", kCarriedState}};
}

// ---------------------------------------------------------------------------

TEST(CppApiFixture, CarriedStateDocumentCarriesStateAcrossChunks) {
    // Without this the resume test below would prove little: some chunks
    // after the first must start with state that only the save block holds.
    const Pass run = convert_bytes(kCarriedState);
    ASSERT_GT(run.chunks.size(), 6u);
    const auto later = [&](const std::string &call) {
        for (size_t k = 1; k < run.chunks.size(); ++k)
            if (chunk_starts_with(run.chunks[k], call)) return true;
        return false;
    };
    EXPECT_TRUE(later("attr 2 on"));
    EXPECT_TRUE(later("attr 8 on"));
    EXPECT_TRUE(later("variant 2"));
    EXPECT_TRUE(later("variant 3"));
    // Margin entry 1 (columns 0, 5 and 65) at first, entry 2 later on.
    ASSERT_TRUE(chunk_starts_with(run.chunks[0], "indents 0 2880 720"));
    bool otherIndents = false;
    for (size_t k = 1; k < run.chunks.size(); ++k)
        for (const std::string &c : run.chunks[k])
            if (c.rfind("indents", 0) == 0) {
                otherIndents = otherIndents || (chunk_starts_with(run.chunks[k], c) && c != "indents 0 2880 720");
                break;
            }
    EXPECT_TRUE(otherIndents);
}

// The viewer's case: one pass builds the index, later any chunk is rendered
// on its own from the point before it, in any order, by a fresh instance,
// and gives exactly the calls the full pass gave for that chunk.
class ResumeIndex : public ::testing::TestWithParam<Document_> {};

TEST_P(ResumeIndex, EveryChunkRendersAloneAsInTheFullPass) {
    const std::string &bytes = GetParam().bytes;
    const vw3::Module module = vw3::Module::linked();
    const Pass full = convert_bytes(bytes);
    const size_t n = full.chunks.size();
    ASSERT_GE(n, 2u);

    vw3::MemorySource source(bytes);
    Recording sink;
    vw3::Document viewer(module, source, sink);
    std::vector<size_t> order;
    for (size_t k = n; k-- > 0;) order.push_back(k);        // backwards
    for (size_t k = 0; k < n; ++k) order.push_back(k * 7 % n); // and jumping about
    for (size_t k : order) {
        sink.calls.clear();
        viewer.resume(full.marks[k]);
        const bool more = viewer.next_chunk();
        EXPECT_EQ(sink.calls, full.chunks[k]) << "chunk " << k << " of " << n;
        EXPECT_EQ(more, k + 1 < n) << "chunk " << k;
        EXPECT_EQ(viewer.mark(), full.marks[k + 1]) << "chunk " << k;
    }
}

TEST_P(ResumeIndex, ResumingAtAPointRendersTheRestAsInTheFullPass) {
    const std::string &bytes = GetParam().bytes;
    const Pass full = convert_bytes(bytes);
    const size_t k = full.chunks.size() / 2;

    vw3::MemorySource source(bytes);
    Recording sink;
    vw3::Document doc(vw3::Module::linked(), source, sink);
    doc.convert_all();
    ASSERT_TRUE(doc.at_end());
    doc.resume(full.marks[k]); // back from the end
    EXPECT_FALSE(doc.at_end());
    sink.calls.clear();
    const Pass rest = index_pass(doc, sink);
    ASSERT_EQ(rest.chunks.size(), full.chunks.size() - k);
    for (size_t i = 0; i < rest.chunks.size(); ++i) EXPECT_EQ(rest.chunks[i], full.chunks[k + i]) << "chunk " << k + i;
}

INSTANTIATE_TEST_SUITE_P(Documents, ResumeIndex, ::testing::ValuesIn(documents()),
                         [](const auto &p) { return p.param.name; });

// A point of one document resumes in any opening of the same bytes, and in
// no other document; a point changed anywhere is refused, never resumed.
TEST(CppApiResumePoints, ForeignAndDamagedPointsAreRefused) {
    const vw3::Module module = vw3::Module::linked();
    EXPECT_NE(module.build(), 0u);
    EXPECT_EQ(vw3::Module::load(VW3_LIBRARY_PATH).build(), module.build()); // the same library
    const std::string letter = read_file(sample("letter.vw3"));
    const Pass full = convert_bytes(letter);
    const vw3::ResumePoint point = full.marks[full.marks.size() / 2];

    // The same bytes through another kind of source: accepted, same calls.
    {
        vw3::FileSource file(sample("letter.vw3"));
        Recording sink;
        vw3::Document doc(module, file, sink);
        doc.resume(point);
        sink.calls.clear();
        doc.next_chunk();
        EXPECT_EQ(sink.calls, full.chunks[full.marks.size() / 2]);
    }

    // Other documents: another sample, the letter with one byte changed
    // near its end, or inside its first 64 KiB behind a long start.
    std::string changed = letter;
    changed[changed.size() - 3] ^= 0x20;
    std::string padded = std::string(60000, 'x') + "\r\n\r\n" + letter;
    std::string paddedChanged = padded;
    paddedChanged[50000] = 'y';
    const Pass longer = convert_bytes(padded);
    struct Foreign {
        const char *name;
        std::string bytes;
        vw3::ResumePoint point;
    };
    const Foreign foreign[] = {
        {"another document", read_file(sample("report.vw3")), point},
        {"one byte changed", changed, point},
        {"changed in the first 64 KiB", paddedChanged, longer.marks[longer.marks.size() / 2]},
    };
    for (const Foreign &f : foreign) {
        vw3::MemorySource source(f.bytes);
        Recording sink;
        vw3::Document doc(module, source, sink);
        EXPECT_THROW(doc.resume(f.point), vw3::ForeignResumePoint) << f.name;
        // The document reads on as if nothing happened.
        const vw3::ResumePoint own = doc.mark();
        EXPECT_NO_THROW(doc.resume(own)) << f.name;
    }

    // Every field changed, every byte of the stored form changed.
    vw3::MemorySource source(letter);
    Recording sink;
    vw3::Document doc(module, source, sink);
    std::vector<std::pair<std::string, vw3::ResumePoint>> damaged;
    for (size_t i = 0; i < point.save.size(); ++i) {
        vw3::ResumePoint p = point;
        p.save[i] ^= 0x01;
        damaged.emplace_back("save byte " + std::to_string(i), p);
    }
    for (uint64_t vw3::ResumePoint::*field : {&vw3::ResumePoint::fingerprint, &vw3::ResumePoint::check}) {
        vw3::ResumePoint p = point;
        p.*field ^= uint64_t{1} << 40;
        damaged.emplace_back("fingerprint or check", p);
    }
    vw3::ResumePoint moved = point;
    moved.position += 1;
    damaged.emplace_back("position", moved);
    damaged.emplace_back("made by hand", vw3::ResumePoint{});
    for (const auto &[name, p] : damaged) EXPECT_THROW(doc.resume(p), vw3::ForeignResumePoint) << name;

    const std::string stored = point.to_bytes();
    ASSERT_EQ(stored.size(), vw3::ResumePoint::kBytes);
    EXPECT_EQ(vw3::ResumePoint::from_bytes(stored), point);
    for (size_t i = 0; i < stored.size(); ++i) {
        std::string b = stored;
        b[i] = static_cast<char>(b[i] ^ 0x10);
        EXPECT_THROW(vw3::ResumePoint::from_bytes(b), vw3::ForeignResumePoint) << "byte " << i;
    }
    EXPECT_THROW(vw3::ResumePoint::from_bytes(stored.substr(1)), vw3::ForeignResumePoint);
    EXPECT_THROW(vw3::ResumePoint::from_bytes(stored + "x"), vw3::ForeignResumePoint);
}

// Stored points carry fingerprints, so their values are fixed: FNV-1a over
// the module's build, the first 64 KiB and their count, byte by byte.
uint64_t fnv1a(const void *data, size_t size, uint64_t h) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

TEST(CppApiResumePoints, FingerprintValuesStayAsStored) {
    // Published FNV-1a 64 values, and every length and alignment around
    // the blocks of eight against the byte loop.
    EXPECT_EQ(vw3::detail::hash_bytes("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(vw3::detail::hash_bytes("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(vw3::detail::hash_bytes("foobar", 6), 0x85944171f73967e8ull);
    std::string bytes(80, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    for (size_t at = 0; at < 8; ++at)
        for (size_t n = 0; at + n <= bytes.size(); ++n)
            ASSERT_EQ(vw3::detail::hash_bytes(bytes.data() + at, n, 0x46503031ull), fnv1a(bytes.data() + at, n, 0x46503031ull))
                << at << "+" << n;

    const vw3::Module module = vw3::Module::linked();
    const std::string letter = read_file(sample("letter.vw3"));
    std::string longer;
    while (longer.size() < 100 * 1024 + 5) longer += letter;
    for (const std::string *doc : std::vector<const std::string *>{&letter, &longer}) {
        vw3::MemorySource source(*doc);
        Recording sink;
        vw3::Document d(module, source, sink);
        const uint64_t build = module.build();
        const auto total = static_cast<uint32_t>(std::min<size_t>(doc->size(), 64 * 1024));
        uint64_t h = fnv1a(&build, sizeof build, 0x46503031ull);
        h = fnv1a(doc->data(), total, h);
        EXPECT_EQ(d.fingerprint(), vw3::detail::hash_finish(fnv1a(&total, sizeof total, h))) << doc->size();
    }
}

// ---------------------------------------------------------------------------

TEST(CppApiSources, PathMemoryAndCallerBlockFileConvertAlike) {
    const std::string path = sample("report.vw3");
    const std::string bytes = read_file(path);
    const vw3::Module module = vw3::Module::linked();

    vw3::FileSource file(path);
    EXPECT_EQ(file.size(), bytes.size());
    const Pass fromPath = convert(module, file);
    ASSERT_GT(fromPath.chunks.size(), 5u);

    vw3::MemorySource memory(std::as_bytes(std::span(bytes.data(), bytes.size())));
    const Pass fromSpan = convert(module, memory);

    CallerFile caller(bytes);
    vw3::BlockFileSource callerSource(&caller.rtns);
    const Pass fromCaller = convert(module, callerSource);
    EXPECT_GT(caller.reads, 0);

    CallerFile trickle(bytes);
    trickle.maxRead = 1; // one byte per host read
    vw3::BlockFileSource trickleSource(&trickle.rtns);
    const Pass fromTrickle = convert(module, trickleSource);
    EXPECT_GT(trickle.reads, static_cast<int>(bytes.size()));

    for (const Pass *run : {&fromSpan, &fromCaller, &fromTrickle}) {
        EXPECT_EQ(run->open, fromPath.open);
        EXPECT_EQ(run->chunks, fromPath.chunks);
        EXPECT_EQ(run->marks, fromPath.marks);
    }
    EXPECT_EQ(fromPath.open, std::vector<std::string>{"section 0"});
}

// A mode-2 seek counts back from the end as a signed offset; a place
// before the start fails and leaves the position where it was.
TEST(CppApiSources, SeekFromTheEndIsASignedOffset) {
    const std::string path = sample("letter.vw3");
    const std::string bytes = read_file(path);
    vw3::FileSource file(path);
    vw3::MemorySource memory(bytes);
    for (vw3::Source *source : {static_cast<vw3::Source *>(&file), static_cast<vw3::Source *>(&memory)}) {
        VwBlockFile *b = source->block();
        uint32_t pos = 0;
        ASSERT_EQ(b->seek(b, 2, static_cast<uint32_t>(-1)), 0);
        ASSERT_EQ(b->tell(b, &pos), 0);
        EXPECT_EQ(pos, bytes.size() - 1);
        char last = 0;
        uint32_t got = 0;
        ASSERT_EQ(b->read(b, &last, 1, &got), 0);
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(last, bytes.back());

        ASSERT_EQ(b->seek(b, 2, 0), 0);
        ASSERT_EQ(b->tell(b, &pos), 0);
        EXPECT_EQ(pos, bytes.size());

        ASSERT_EQ(b->seek(b, 0, 5), 0);
        EXPECT_NE(b->seek(b, 2, static_cast<uint32_t>(-static_cast<int32_t>(bytes.size()) - 1)), 0);
        ASSERT_EQ(b->tell(b, &pos), 0);
        EXPECT_EQ(pos, 5u);
        EXPECT_NE(b->seek(b, 1, 0), 0);
    }
}

TEST(CppApiSources, DocumentCanOwnItsSource) {
    Recording sink;
    vw3::Document doc(vw3::Module::linked(), vw3::FileSource(sample("letter.vw3")), sink);
    const Pass run = index_pass(doc, sink);
    vw3::FileSource file(sample("letter.vw3"));
    const Pass expected = convert(vw3::Module::linked(), file);
    EXPECT_EQ(run.chunks, expected.chunks);
}

TEST(CppApiSources, UnreadablePathsThrow) {
    EXPECT_THROW(vw3::FileSource(sample("no-such-file.vw3")), vw3::Error);
    EXPECT_THROW(vw3::FileSource(VW3_SAMPLES_DIR), vw3::Error);
    EXPECT_THROW(vw3::BlockFileSource(nullptr), vw3::Error);
}

// A caller's block file that says when a read failed.
class FaultySource : public vw3::Source {
public:
    explicit FaultySource(CallerFile &f) : file_(f) {}
    VwBlockFile *block() override { return &file_.rtns; }
    std::string read_error() const override {
        return file_.failAt != 0 && file_.reads >= file_.failAt ? "fault injected" : "";
    }

private:
    CallerFile &file_;
};

// A failed read ends the module's data; the Document turns it into an
// error once the chunk (or the opening prescan) ends, never a short
// document that looks complete.
TEST(CppApiSources, FailedReadThrowsOnceTheChunkEnds) {
    const std::string bytes = read_file(sample("report.vw3"));
    const vw3::Module module = vw3::Module::linked();
    for (const vw3::Chunking chunking : {vw3::Chunking::Paragraph, vw3::Chunking::Whole}) {
        for (const int failAt : {1, 2, 5, 40}) {
            CallerFile file(bytes);
            file.maxRead = 64; // many reads, so that later ones fall mid-document
            file.failAt = failAt;
            FaultySource source(file);
            Recording sink;
            try {
                vw3::Document doc(module, source, sink, chunking);
                doc.convert_all();
                FAIL() << "no error for a failed read " << failAt;
            } catch (const vw3::Error &e) {
                EXPECT_EQ(std::string(e.what()), "read error: fault injected") << failAt;
            }
            EXPECT_GE(file.reads, failAt);
        }
    }
}

// Reading stops at the size the file had when it was opened: bytes added
// later are not part of the document.
TEST(CppApiSources, FileGrowingWhileReadIsReadAsOpened) {
    const std::string bytes = read_file(sample("letter.vw3"));
    const std::string path = ::testing::TempDir() + "/growing.vw3";
    { std::ofstream(path, std::ios::binary) << bytes; }
    const vw3::Module module = vw3::Module::linked();
    vw3::FileSource before(path);
    const Pass expected = convert(module, before);

    vw3::FileSource file(path);
    {
        std::ofstream grow(path, std::ios::binary | std::ios::app);
        for (int i = 0; i < 2000; ++i) grow << "Another paragraph added while the file is read.\r\n";
    }
    const Pass grown = convert(module, file);
    EXPECT_EQ(grown.chunks, expected.chunks);
    EXPECT_EQ(file.size(), bytes.size());
    std::remove(path.c_str());
}

// A descriptor handed over reads like the path.
TEST(CppApiSources, FileSourceTakesADescriptor) {
    const std::string path = sample("report.vw3");
    const vw3::Module module = vw3::Module::linked();
    vw3::FileSource byPath(path);
    vw3::FileSource byFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    EXPECT_EQ(convert(module, byFd).chunks, convert(module, byPath).chunks);
    EXPECT_THROW(vw3::FileSource(-1, path), vw3::Error);
    EXPECT_EQ(byFd.read_error(), "");
}

TEST(CppApiSources, CallerBlockFileStaysTheCallers) {
    CallerFile caller(read_file(sample("letter.vw3")));
    vw3::BlockFileSource source(&caller.rtns);
    const vw3::Module module = vw3::Module::linked();
    const Pass first = convert(module, source);
    EXPECT_EQ(caller.closes, 0) << "the Document closed a handle it does not own";
    // The handle is still open and usable: a second document over it
    // converts the same way.
    const Pass second = convert(module, source);
    EXPECT_EQ(second.chunks, first.chunks);
    EXPECT_EQ(caller.closes, 0);
}

// ---------------------------------------------------------------------------

TEST(CppApiChunks, NextChunkReportsTheEndOnceAndStaysThere) {
    const std::string bytes = read_file(sample("letter.vw3"));
    vw3::MemorySource source(bytes);
    Recording sink;
    vw3::Document doc(vw3::Module::linked(), source, sink);
    size_t chunks = 0;
    sink.calls.clear();
    const auto count = [&](const char *call) { return std::count(sink.calls.begin(), sink.calls.end(), call); };
    while (doc.next_chunk()) {
        ++chunks;
        ASSERT_FALSE(doc.at_end());
        ASSERT_EQ(count("para"), 1) << "chunk " << chunks;
        ASSERT_EQ(count("end"), 0) << "chunk " << chunks;
        sink.calls.clear();
    }
    ++chunks;
    EXPECT_TRUE(doc.at_end());
    EXPECT_EQ(count("para"), 0);
    EXPECT_EQ(sink.calls.back(), "end");
    EXPECT_GT(chunks, 10u);
    const size_t calls = sink.calls.size();
    EXPECT_FALSE(doc.next_chunk());
    EXPECT_FALSE(doc.next_chunk());
    EXPECT_EQ(sink.calls.size(), calls) << "converted again after the end";
}

TEST(CppApiChunks, WholeChunkingGivesOneChunkWithTheSameText) {
    const std::string bytes = read_file(sample("report.vw3"));
    const Pass paragraphs = convert_bytes(bytes);
    vw3::MemorySource source(bytes);
    Recording sink;
    vw3::Document doc(vw3::Module::linked(), source, sink, vw3::Chunking::Whole);
    sink.calls.clear();
    EXPECT_FALSE(doc.next_chunk());
    EXPECT_TRUE(doc.at_end());

    const auto text = [](const std::vector<std::string> &calls) {
        std::vector<std::string> out;
        for (const std::string &c : calls)
            if (c.rfind("char", 0) == 0 || c.rfind("markup", 0) == 0 || c == "para" || c == "end") out.push_back(c);
        return out;
    };
    std::vector<std::string> joined;
    for (const auto &chunk : paragraphs.chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(text(sink.calls), text(joined));
    EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "bounds 0 12240"), 1);
}

TEST(CppApiChunks, InstancesSideBySideDoNotMix) {
    const std::string a = read_file(sample("letter.vw3"));
    const std::string b = read_file(sample("report.vw3"));
    const Pass soloA = convert_bytes(a), soloB = convert_bytes(b);
    vw3::MemorySource sa(a), sb(b);
    Recording ra, rb;
    const vw3::Module module = vw3::Module::linked();
    vw3::Document da(module, sa, ra), db(module, sb, rb);
    ra.calls.clear();
    rb.calls.clear();
    std::vector<std::vector<std::string>> ca, cb;
    bool moreA = true, moreB = true;
    while (moreA || moreB) {
        if (moreA) {
            moreA = da.next_chunk();
            ca.push_back(std::exchange(ra.calls, {}));
        }
        if (moreB) {
            moreB = db.next_chunk();
            cb.push_back(std::exchange(rb.calls, {}));
        }
    }
    EXPECT_EQ(ca, soloA.chunks);
    EXPECT_EQ(cb, soloB.chunks);
}

// ---------------------------------------------------------------------------

struct SinkFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws from the output call with the given number (0-based, counted
// over the whole document, opening included).
class ThrowingSink : public Recording {
public:
    explicit ThrowingSink(size_t at, bool throwInt = false) : at_(at), throwInt_(throwInt) {}
    size_t seen = 0;
    size_t after = 0; // calls that arrived after the throw in the same chunk

protected:
    void add(std::string call) override {
        if (thrown_) ++after;
        Recording::add(std::move(call));
        if (seen++ == at_) {
            thrown_ = true;
            if (throwInt_) throw 42;
            throw SinkFailure("sink failed at call " + std::to_string(at_));
        }
    }

public:
    void chunk_done() { thrown_ = false; }

private:
    size_t at_;
    bool throwInt_;
    bool thrown_ = false;
};

struct ThrowCase {
    const char *name;
    std::string call; // the first call of this text throws
    bool throwInt;
    friend void PrintTo(const ThrowCase &t, std::ostream *os) { *os << t.name; }
};

class SinkThrows : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(SinkThrows, ErrorComesBackFromTheCallAndTheDocumentStaysUsable) {
    const ThrowCase &c = GetParam();
    const std::string bytes = read_file(sample("report.vw3"));
    const Pass full = convert_bytes(bytes);

    // Where the call falls in the full run: while opening (chunk "-1"), or
    // in chunk k at index i; `global` counts over the whole run.
    std::vector<std::vector<std::string>> all{full.open};
    all.insert(all.end(), full.chunks.begin(), full.chunks.end());
    size_t global = 0, chunk = 0, index = 0;
    bool found = false;
    for (size_t k = 0; k < all.size() && !found; ++k)
        for (size_t i = 0; i < all[k].size() && !found; ++i) {
            if (all[k][i] == c.call) found = true, chunk = k, index = i;
            else ++global;
        }
    ASSERT_TRUE(found) << c.call;
    const bool inOpen = chunk == 0;
    if (!inOpen) --chunk;

    vw3::MemorySource source(bytes);
    ThrowingSink sink(global, c.throwInt);
    const auto check_thrown = [&](const std::function<void()> &f) {
        if (c.throwInt) {
            try {
                f();
                ADD_FAILURE() << "nothing thrown";
            } catch (int v) {
                EXPECT_EQ(v, 42);
            }
        } else {
            EXPECT_THROW(f(), SinkFailure);
        }
    };
    if (inOpen) {
        check_thrown([&] { vw3::Document doc(vw3::Module::linked(), source, sink); });
        EXPECT_EQ(sink.calls.size(), index + 1);
        return;
    }
    vw3::Document doc(vw3::Module::linked(), source, sink);
    sink.calls.clear();
    for (size_t k = 0; k < chunk; ++k) {
        ASSERT_TRUE(doc.next_chunk());
        ASSERT_EQ(sink.calls, full.chunks[k]);
        sink.calls.clear();
    }
    check_thrown([&] { doc.next_chunk(); });
    // The calls up to the failing one arrived, none after it, and the
    // module finished the chunk: the document stands where the full pass
    // stood after this chunk.
    const std::vector<std::string> upTo(full.chunks[chunk].begin(),
                                        full.chunks[chunk].begin() + static_cast<std::ptrdiff_t>(index) + 1);
    EXPECT_EQ(sink.calls, upTo);
    EXPECT_EQ(sink.after, 0u);
    EXPECT_EQ(doc.mark(), full.marks[chunk + 1]);
    sink.chunk_done();

    if (chunk + 1 == full.chunks.size()) {
        EXPECT_TRUE(doc.at_end());
        EXPECT_FALSE(doc.next_chunk());
        return;
    }
    sink.calls.clear();
    EXPECT_EQ(doc.next_chunk(), chunk + 2 < full.chunks.size());
    EXPECT_EQ(sink.calls, full.chunks[chunk + 1]);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SinkThrows,
    ::testing::Values(ThrowCase{"Section", "section 0", false}, ThrowCase{"SectionInt", "section 0", true},
                      ThrowCase{"ChunkStartBounds", "bounds 0 12240", false},
                      ThrowCase{"Character", "char 84", false}, ThrowCase{"CharacterInt", "char 84", true},
                      ThrowCase{"Markup", "markup 76 6", false}, ThrowCase{"Attribute", "attr 2 on", false},
                      ThrowCase{"Alignment", "align 3", false}, ThrowCase{"Special", "special 4", false},
                      ThrowCase{"ParagraphBreak", "para", false}, ThrowCase{"EndOfText", "end", false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(CppApiSinkThrows, WholeChunkStopsAtTheFirstBreakAfterTheFailure) {
    const std::string bytes = read_file(sample("letter.vw3"));
    const Pass paragraphs = convert_bytes(bytes);
    vw3::MemorySource source(bytes);
    ThrowingSink sink(3); // section, then the first chunk's start
    vw3::Document doc(vw3::Module::linked(), source, sink, vw3::Chunking::Whole);
    EXPECT_THROW(doc.next_chunk(), SinkFailure);
    EXPECT_FALSE(doc.at_end());
    EXPECT_EQ(doc.mark(), paragraphs.marks[1]) << "the conversion went on past the first break";
}

// ---------------------------------------------------------------------------

TEST(CppApiModule, LoadedAndLinkedModulesConvertAlike) {
    const vw3::Module loaded = vw3::Module::load(VW3_LIBRARY_PATH);
    EXPECT_EQ(loaded.path(), VW3_LIBRARY_PATH);
    const vw3::Identification id = loaded.identification();
    EXPECT_EQ(id.formatName, "Volkswriter");
    EXPECT_EQ(id.formatId, 1020);
    EXPECT_EQ(id.saveSize, VW3_SAVE_SIZE);

    const std::string bytes = read_file(sample("report.vw3"));
    vw3::MemorySource a(bytes), b(bytes);
    EXPECT_EQ(convert(loaded, a).chunks, convert(vw3::Module::linked(), b).chunks);
}

} // namespace

// A sink that forwards asks what its target asks, through a chain and in
// copies; a copy of a sink that asks for itself asks for itself.
TEST(CppApiSink, LineJoinWishesFollowForwardingAndCopies) {
    struct Asking : vw3::Sink {
        void want(bool on) { want_line_joins(on); }
    };
    struct Forwarding : vw3::Sink {
        explicit Forwarding(const vw3::Sink *to) { forward_line_joins(to); }
    };
    Asking target;
    Forwarding middle(&target);
    Forwarding outer(&middle);
    EXPECT_FALSE(outer.wants_line_joins());
    target.want(true);
    EXPECT_TRUE(middle.wants_line_joins());
    EXPECT_TRUE(outer.wants_line_joins());
    const Forwarding copy(outer);
    target.want(false);
    EXPECT_FALSE(copy.wants_line_joins());
    target.want(true);
    EXPECT_TRUE(copy.wants_line_joins());

    Asking own;
    own.want(true);
    Asking ownCopy(own);
    EXPECT_TRUE(ownCopy.wants_line_joins());
    own.want(false);
    EXPECT_TRUE(ownCopy.wants_line_joins()) << "a copy asks for itself, not for the original";
    ownCopy.want(false);
    EXPECT_FALSE(ownCopy.wants_line_joins());
    ownCopy = target; // assigned from a sink that asks for itself: asks for itself
    target.want(false);
    EXPECT_TRUE(ownCopy.wants_line_joins());
}
