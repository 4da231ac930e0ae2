// The viewer's sparse index and chunk conversion: a chunk converts the same
// whether reached by converting forward or by resuming from any point.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "document.hpp"
#include "index.hpp"
#include "source.hpp"

namespace {

using vw3view::ChunkLines;
using vw3view::Converter;
using vw3view::IndexEntry;
using vw3view::Indexer;
using vw3view::SparseIndex;
using vw3view::ViewFile;
using vw3view::ViewOptions;

// The files this process wrote, removed when it ends.
struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles() {
        for (const std::string &p : paths) std::remove(p.c_str());
    }
};
TempFiles g_temp_files;

// The name carries the process id: several test processes (and several
// checkouts' suites) share the temporary directory.
std::string write_temp(const std::string &name, const std::string &bytes) {
    const std::string path = testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    g_temp_files.paths.push_back(path);
    return path;
}

std::string ruler(int left, int indent, int right) {
    std::string r = "\xFA";
    for (int c = 0; c <= right; ++c) r += c == left ? '\\' : c == indent ? '#' : c == right ? '/' : '-';
    return r + "\r\n";
}

// Paragraphs with styles, centring, page breaks, headers, footers, rulers
// and layout keyword lines: every kind of chunk the viewer shows.
std::string sample_document(int paragraphs) {
    std::string d = "..HEAD1OC Quarterly report\r\n..FOOT1OR Page #\r\n";
    d += ruler(0, 5, 65) + ruler(8, 0, 57);
    for (int i = 0; i < paragraphs; ++i) {
        if (i % 17 == 5) d += "..LAYOUT 00" + std::to_string(1 + i % 2) + "\r\n";
        if (i % 9 == 8) d += "..PAGE\r\n";
        if (i % 23 == 3) d += "..HEAD1EC Even page heading " + std::to_string(i) + "\r\n";
        if (i % 13 == 0) d += "\a";
        d += "Paragraph " + std::to_string(i) + " has \x12" "bold\x12 and \x1Funderlined\x1F words,\r\n";
        d += "a second line that joins the first one with a space and runs on\r\n";
        d += "past the margin so that the layout has to wrap it\x14\r\n";
        if (i % 5 == 0) d += "\r\n";
    }
    return d;
}

// What a test compares: every line's kind, page and text.
std::vector<std::string> texts(const ChunkLines &c) {
    std::vector<std::string> out;
    for (const auto &l : c.lines) {
        std::string s = std::to_string(static_cast<int>(l.kind)) + "|" + std::to_string(l.page) + "|";
        for (char32_t ch : l.plain()) vw3::append_utf8(s, ch);
        for (const auto &p : l.pieces) s += "|" + std::to_string(p.attrs);
        out.push_back(s);
    }
    return out;
}

using ScreenLineText = std::string;
ScreenLineText line_text(const vw3view::ScreenLine &l) {
    std::string s;
    for (char32_t ch : l.plain()) vw3::append_utf8(s, ch);
    return s;
}

constexpr std::size_t kAll = std::size_t{1} << 30;

std::vector<std::vector<std::string>> convert_forward(Converter &conv) {
    std::vector<std::vector<std::string>> chunks;
    for (uint64_t c = 0;; ++c) {
        auto got = conv.lines(c, 0, kAll);
        if (!got) break;
        EXPECT_TRUE(got->complete);
        chunks.push_back(texts(*got));
        if (got->last) break;
    }
    return chunks;
}

void wait_done(const SparseIndex &index) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!index.progress().done) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "background pass did not finish";
        index.wait(std::chrono::milliseconds(50));
    }
}

const vw3::Module &module() {
    static const vw3::Module m = vw3::Module::linked();
    return m;
}

// Bold switched on in one paragraph and off many pages later: resume
// points inside it have nothing that announces it again.
std::string bold_across_document(int paragraphs) {
    std::string d = "..HEAD1OC Bold across\r\n";
    for (int i = 0; i < paragraphs; ++i) {
        if (i == 3) d += "\x12";
        if (i == paragraphs - 3) d += "\x12";
        d += "Paragraph " + std::to_string(i) + " runs on over the second line of its own text\r\n";
        d += "and ends here.\r\n\r\n";
    }
    return d;
}

TEST(ViewerIndex, ResumeFromEveryPointEqualsConvertingForward) {
    for (const auto &[name, bytes] : {std::pair{"resume.vw3", sample_document(400)},
                                      std::pair{"bold.vw3", bold_across_document(420)}})
    for (const auto width : {0, 37}) {
        SCOPED_TRACE(name);
        const auto file = ViewFile::open(write_temp(name, bytes));
        ViewOptions options;
        options.layout.width = width;
        SparseIndex forwardIndex;
        Converter forward(module(), file, forwardIndex, options, false);
        const auto expected = convert_forward(forward);
        ASSERT_GT(expected.size(), 400u);

        // A small index, so that it thins out while the pass runs.
        SparseIndex index(16);
        { Indexer indexer(module(), file, index); wait_done(index); }
        EXPECT_EQ(index.progress().chunks, expected.size());
        EXPECT_GT(index.stride(), 8u);
        const auto points = index.chunks();
        ASSERT_GT(points.size(), 4u);

        Converter back(module(), file, index, options, false);
        for (uint64_t point : points) {
            ASSERT_LT(point, expected.size());
            const auto entry = index.at_or_before(point);
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->chunk, point);
            // Straight to the point from wherever the last one left off.
            auto got = back.lines(point, 0, kAll);
            ASSERT_TRUE(got) << "chunk " << point;
            EXPECT_EQ(texts(*got), expected[point]) << "chunk " << point << " width " << width;
            if (!got->lines.empty() && got->lines.front().kind != vw3view::ScreenLine::Kind::PageRule) {
                EXPECT_EQ(entry->state.page(), got->lines.front().page) << "chunk " << point;
            }
        }
        // Every chunk, last to first: each one a resume and a short way forward.
        for (uint64_t c = expected.size(); c-- > 0;) {
            auto got = back.lines(c, 0, kAll);
            ASSERT_TRUE(got) << "chunk " << c;
            EXPECT_EQ(texts(*got), expected[c]) << "chunk " << c << " width " << width;
        }
        EXPECT_FALSE(back.lines(expected.size(), 0, kAll));
    }
}

TEST(ViewerIndex, ThinsOutKeepingStrideAndKeptPoints) {
    SparseIndex index(8);
    EXPECT_FALSE(index.at_or_before(5)); // empty
    struct : vw3::Pagination::Sink {
        void page_open(const vw3::Pagination::Page &) override {}
        void page_close(const vw3::Pagination::Page &) override {}
    } none;
    vw3::Pagination pages;
    for (uint64_t c = 0; c <= 400; ++c) {
        IndexEntry e;
        e.chunk = c;
        if (c != 0 && c % 10 == 0) pages.page_break(none);
        e.state = pages;
        index.add(e, c == 37);
    }
    const uint64_t stride = index.stride();
    EXPECT_GE(stride, 64u);
    EXPECT_LT(index.size(), 8u);
    for (uint64_t c : index.chunks()) EXPECT_TRUE(c % stride == 0 || c == 37) << c;
    struct Case {
        uint64_t chunk;
        uint64_t expected;
    };
    for (const Case k : {Case{0, 0}, Case{36, 0}, Case{37, 37}, Case{stride - 1, 37}, Case{stride, stride},
                         Case{400, 400 - 400 % stride}}) {
        const auto e = index.at_or_before(k.chunk);
        ASSERT_TRUE(e) << k.chunk;
        EXPECT_EQ(e->chunk, k.expected) << k.chunk;
    }
    // The last point before a page starts: its page is lower.
    for (uint32_t page : {1u, 2u, 5u, 30u, 41u, 1000u}) {
        const auto e = index.before_page(page);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->chunk == 0 || e->state.page() < page) << page;
        const auto after = index.at_or_before(e->chunk + stride);
        if (page > 1 && after && after->chunk != e->chunk) {
            EXPECT_GE(after->state.page(), page) << page;
        }
    }
}

TEST(ViewerIndex, WindowsOfAParagraphWithoutEnd) {
    std::string words;
    for (int i = 0; words.size() < 300000; ++i) words += "word" + std::to_string(i % 97) + " ";
    const auto file = ViewFile::open(write_temp("endless.vw3", words + "\r\n"));
    SparseIndex index;
    Converter conv(module(), file, index, ViewOptions{}, false);
    auto whole = conv.lines(0, 0, kAll);
    ASSERT_TRUE(whole && whole->complete);
    const auto all = texts(*whole);
    ASSERT_GT(all.size(), 4000u);
    struct Case {
        std::size_t first, count;
        bool tail;
    };
    for (const Case k : {Case{0, 10, false}, Case{1500, 300, false}, Case{all.size() - 5, 50, false},
                         Case{0, 25, true}, Case{0, all.size() + 10, true}}) {
        auto got = conv.lines(0, k.first, k.count, k.tail);
        ASSERT_TRUE(got);
        const std::size_t first = k.tail ? all.size() - std::min(k.count, all.size()) : k.first;
        const std::size_t n = std::min(k.count, all.size() - first);
        EXPECT_EQ(got->first, first);
        EXPECT_EQ(texts(*got), std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                                        all.begin() + static_cast<std::ptrdiff_t>(first + n)));
        if (k.tail) {
            EXPECT_EQ(got->total, all.size());
        }
    }
}

// Inside a paragraph of many MiB a line's position is the byte its text is
// at, not the paragraph's start, and a window at a byte converts the
// paragraph up to there, not to its end. Its words are numbered, so the
// byte a line stands for can be told from its text.
TEST(ViewerIndex, LinesInsideAHugeParagraphKnowTheirByte) {
    std::string words;
    for (int i = 0; words.size() < (6u << 20); ++i) words += "w" + std::to_string(1000000 + i) + " ";
    const auto file = ViewFile::open(write_temp("huge-paragraph.vw3", words + "\r\n"));
    const uint64_t size = file->size();
    SparseIndex index;
    Converter conv(module(), file, index, ViewOptions{}, false);
    uint64_t furthest = 0;
    conv.set_progress([&](uint64_t pos) { furthest = std::max(furthest, pos); });
    for (const uint64_t target : {size / 4, size / 2, size - (2u << 20)}) {
        furthest = 0;
        auto got = conv.lines_from_byte(0, target, 100);
        ASSERT_TRUE(got) << target;
        ASSERT_EQ(got->lines.size(), 100u) << target;
        EXPECT_FALSE(got->complete) << "converted to the paragraph's end for byte " << target;
        EXPECT_LT(furthest, target + (1u << 20)) << "read far past byte " << target;
        uint64_t before = 0;
        for (const auto &l : got->lines) {
            EXPECT_GE(l.position, before);
            before = l.position;
        }
        // The words of the first line are near its position (within the
        // part laid out at once and what the module reads ahead): every
        // word is 9 bytes ("w", seven digits, a blank).
        const ScreenLineText first = line_text(got->lines.front());
        const std::size_t w = first.find('w');
        ASSERT_NE(w, std::string::npos) << first;
        const uint64_t at = (std::stoull(first.substr(w + 1, 7)) - 1000000) * 9;
        constexpr uint64_t kNear = 96u << 10;
        EXPECT_GE(got->lines.front().position, target);
        EXPECT_LE(got->lines.front().position, at + kNear) << first;
        EXPECT_LE(at, target + kNear) << first;
        EXPECT_GE(at + kNear, target) << first;
        // The same lines as converting to them by their number.
        auto same = conv.lines(0, got->first, 100);
        ASSERT_TRUE(same);
        EXPECT_EQ(texts(*same), texts(*got));
    }
    // A byte past the end: no line, the chunk complete.
    auto past = conv.lines_from_byte(0, size + 1, 10);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->complete && past->lines.empty());
    EXPECT_EQ(past->first, past->total);
}

TEST(ViewerIndex, LayoutLinesPastTheQuickOpenAskForAFullOpen) {
    std::string body;
    for (int i = 0; body.size() < vw3view::kQuickOpenBytes + 4096; ++i)
        body += "Filler paragraph " + std::to_string(i) + " of the long document.\r\n\r\n";
    struct Case {
        const char *name;
        std::string bytes;
        bool needsFullOpen;
    };
    const Case cases[] = {
        {"early.vw3", ruler(10, 12, 40) + "..LAYOUT 001\r\n" + body, false},
        {"late.vw3", body + ruler(10, 12, 40) + "..LAYOUT 001\r\nIndented text after the ruler.\r\n", true},
    };
    for (const Case &k : cases) {
        const auto file = ViewFile::open(write_temp(k.name, k.bytes));
        SparseIndex index;
        Converter quick(module(), file, index, ViewOptions{}, true);
        bool asked = false;
        {
            Indexer indexer(module(), file, index);
            wait_done(index);
            asked = indexer.viewer_needs_full_open();
            // The replacement opened on the background thread.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            std::optional<vw3view::OpenReader> full;
            while (asked && !(full = indexer.take_full_reader())) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no full opening";
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (full) quick.adopt(std::move(*full));
        }
        EXPECT_EQ(asked, k.needsFullOpen) << k.name;
        SparseIndex fullIndex;
        Converter full(module(), file, fullIndex, ViewOptions{}, false);
        // A layout line governs the text from the start of the document.
        const uint64_t last = index.progress().chunks - 1;
        for (uint64_t c : {uint64_t{0}, last / 2, last}) {
            auto a = quick.lines(c, 0, kAll);
            auto b = full.lines(c, 0, kAll);
            ASSERT_TRUE(a && b) << k.name;
            EXPECT_EQ(texts(*a), texts(*b)) << k.name << " chunk " << c;
        }
    }
}

// A mode-2 seek counts back from the end as a signed offset; a place
// before the start fails and leaves the position where it was.
// The viewer shows the header and footer each page shows in the other
// paged formats: one given for odd pages alone is on every page, two given
// before a page's text show once, the one in force; one given after the
// page's text has begun (header or footer) is the next page's; a page
// breaks when full, as printed.
std::string repeated(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ViewerPages, HeadersAsThePagedFormatsShowThem) {
    struct PagesCase {
        const char *name;
        std::string doc;
        std::vector<std::string> furniture; // page|text of each furniture line, in order
    };
    const PagesCase cases[] = {
        {"odd alone on every page", "..HEAD1O Odd side\r\nOne\r\n..PAGE\r\nTwo\r\n",
         {"1|Odd side", "2|Odd side"}},
        {"both sides before the text", "..HEAD1O Odd side\r\n..HEAD1E Even side\r\nOne\r\n..PAGE\r\nTwo\r\n",
         {"1|Odd side", "2|Even side"}},
        {"a later one before the text replaces", "..HEAD First\r\n..HEAD Second\r\nOne\r\n",
         {"1|Second"}},
        {"after the text: the next page's", "One\r\n..HEAD Late\r\nMore\r\n..PAGE\r\nTwo\r\n..FOOT P#\r\n..PAGE\r\nThree\r\n",
         {"2|Late", "3|Late", "3|P3"}},
        {"a full page breaks as printed", "..HEAD H#\r\n..FOOT F#\r\n" + repeated("Line\r\n\r\n", 30),
         {"1|H1", "1|F1", "2|H2", "2|F2"}},
        {"an empty page shows its own", "..HEAD H#\r\nOne\r\n..PAGE\r\n..PAGE\r\nThree\r\n",
         {"1|H1", "2|H2", "3|H3"}},
    };
    for (const PagesCase &c : cases) {
        const auto file = ViewFile::open(write_temp("pages.vw3", c.doc));
        SparseIndex index;
        Converter conv(module(), file, index, ViewOptions{}, false);
        std::vector<std::string> got;
        for (uint64_t chunk = 0;; ++chunk) {
            auto lines = conv.lines(chunk, 0, kAll);
            ASSERT_TRUE(lines) << c.name;
            for (const auto &l : lines->lines) {
                if (l.kind != vw3view::ScreenLine::Kind::Furniture) continue;
                std::string text;
                for (char32_t ch : l.plain()) vw3::append_utf8(text, ch);
                const std::size_t from = text.find_first_not_of(' ');
                got.push_back(std::to_string(l.page) + "|" + text.substr(from, text.find_last_not_of(' ') + 1 - from));
            }
            if (lines->last) break;
        }
        EXPECT_EQ(got, c.furniture) << c.name;
    }
}

TEST(ViewerSource, SeekFromTheEndIsASignedOffset) {
    vw3view::ViewSource source(ViewFile::open(write_temp("seek.vw3", "abcdef")));
    VwBlockFile *b = source.block();
    uint32_t pos = 0;
    ASSERT_EQ(b->seek(b, 2, static_cast<uint32_t>(-1)), 0);
    ASSERT_EQ(b->tell(b, &pos), 0);
    EXPECT_EQ(pos, 5u);
    char last = 0;
    uint32_t got = 0;
    ASSERT_EQ(b->read(b, &last, 1, &got), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(last, 'f');
    EXPECT_NE(b->seek(b, 2, static_cast<uint32_t>(-7)), 0);
    ASSERT_EQ(b->tell(b, &pos), 0);
    EXPECT_EQ(pos, 6u);
}

TEST(ViewerSource, MissingFilesAndDirectoriesAreRefused) {
    EXPECT_THROW(ViewFile::open(testing::TempDir() + "/no-such-document.vw3"), vw3::Error);
    try {
        ViewFile::open(testing::TempDir());
        FAIL() << "a directory opened";
    } catch (const vw3::Error &e) {
        EXPECT_NE(std::string(e.what()).find("is a directory"), std::string::npos) << e.what();
    }
}

// A fifo without a writer and a device are refused at once, by what the
// open descriptor is: a name swapped to one after a look at it cannot
// hold the viewer in open(). A regular file is read in blocking mode.
TEST(ViewerSource, FifosAndDevicesAreRefusedWithoutBlocking) {
    const std::string fifo = testing::TempDir() + "/" + std::to_string(getpid()) + "-fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    g_temp_files.paths.push_back(fifo);
    const struct {
        std::string path, cause;
    } refused[] = {{fifo, "fifo (named pipe), not a regular file"}, {"/dev/null", "character special, not a regular file"}};
    for (const auto &c : refused) {
        try {
            ViewFile::open(c.path);
            ADD_FAILURE() << c.path << " opened";
        } catch (const vw3::Error &e) {
            EXPECT_EQ(std::string(e.what()), c.path + ": " + c.cause);
        }
    }
    const auto file = ViewFile::open(write_temp("blocking.vw3", "text\r\n"));
    EXPECT_EQ(fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0);
}

} // namespace
