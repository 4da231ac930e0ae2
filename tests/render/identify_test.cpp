// The format's own test on table cases, and the identifier with libmagic
// on real files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vw3identify.hpp"

namespace {

using vw3::Confidence;

// Views the string's storage as unsigned bytes without copying, so the span is good only while the
// string lives. The length comes from size(), which keeps NUL bytes inside a case as part of the
// input.
std::optional<vw3::Finding> examine(const std::string &bytes) {
    return vw3::examine(std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
}

std::string repeat(const std::string &line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

// One row of a table. An empty want means the bytes must not be taken for a document at all, which
// is a different answer from Likely. For Certain rows the reason stays empty, and check() compares
// it there too.
struct Case {
    const char *name;
    std::string bytes;
    std::optional<Confidence> want;
    std::string_view reason = {};  // for Likely
};

// These are compared with the whole reason string, so a change of wording in the identifier has to
// be made here as well.
constexpr std::string_view kPlain = "CR LF text without formatting";
constexpr std::string_view kLf = "document lines with LF line ends";

// Runs every row through examine(). Whether a finding exists is an ASSERT, so the first row that
// disagrees on it ends the table; the later comparisons are EXPECTs and let the remaining rows
// run.
void check(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<vw3::Finding> got = examine(c.bytes);
        // Past this line got and c.want are either both set or both empty, so once got is known to
        // be set, *c.want can be read.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->confidence, *c.want);
        EXPECT_EQ(got->reason, c.reason);
        // Holds in both directions: a Certain finding carries no reason, and a Likely one must
        // give some reason.
        EXPECT_EQ(got->reason.empty(), got->confidence == Confidence::Certain);
    }
}

// The rows come in near pairs that fix where a rule starts to apply. A keyword followed by 003 is
// Certain, but followed by xyz only Likely; one closed bold pair is Likely, but the same pair in a
// paragraph ended by \x14 is Certain.
TEST(Examine, TellsDocumentsFromOtherBytes) {
    const std::string prose = "The quarterly figures are in the table below.\r\n";
    // Literals are split after some escapes because a hex escape takes every hex digit that
    // follows: "\x12bold" would swallow the b. The ELF and gzip rows pass explicit lengths (8 and
    // 14), since building a string from a char pointer stops at the first NUL. In the run row the
    // stray bytes sit at offsets 7 and 8 of their line, one on each side of an eight-byte step
    // counted from the line's start; the next row puts a CR between them and is Certain again.
    check({
        {"layout line first", "\xfa\\----#------/\r\n" + prose, Confidence::Certain},
        {"layout line after text", prose + "\xfa-\\--/\r\n" + prose, Confidence::Certain},
        {"layout marker opening a line of words", "\xfaltimo / pen\xfaltimo\r\n" + prose, Confidence::Likely, kPlain},
        {"layout marker without margin marks", "\xfa-----\r\n" + prose, Confidence::Likely, kPlain},
        {"layout keyword line", "..LAYOUT003\r\n" + prose, Confidence::Certain},
        {"second layout keyword after spaces", "   ..TWFMT 012\r\n" + prose, Confidence::Certain},
        {"keyword without a number", "..LAYOUTxyz\r\n" + prose, Confidence::Likely, kPlain},
        {"header command", "..HEAD1OC Title\r\n" + prose, Confidence::Certain},
        {"footer command, small letters", "..foot1or Page #\r\n" + prose, Confidence::Certain},
        {"page command", prose + "..PAGE\r\n" + prose, Confidence::Certain},
        {"two full stops end a troff macro", prose + "..\r\n" + prose, Confidence::Likely, kPlain},
        {"bold switched on and off", "A \x12" "bold\x12 word.\x14\r\n" + prose, Confidence::Certain},
        {"bold and underline, two words", "A \x12" "bold\x12 and \x1f" "underlined\x1f word.\r\n" + prose, Confidence::Certain},
        {"bold and underline together", "A \x12\x1f" "loud\x1f\x12 word, \x1f" "and\x1f more.\r\n" + prose, Confidence::Certain},
        {"a pair after a byte never closed", "A \x18 then \x12" "bold\x12 and \x12" "more\x12.\r\n" + prose, Confidence::Certain},
        {"centred paragraph ended", "\x07Title\x14\r\n" + prose, Confidence::Certain},
        {"one pair alone", "A \x12" "bold\x12 word.\r\n" + prose, Confidence::Likely, "CR LF text with one formatting mark"},
        {"one stray control byte", "A \x07 bell\r\n" + prose, Confidence::Likely, kPlain},
        {"plain CP437 text with CR LF", repeat("Gen\x8a" "ve, 14 March 1988\r\n", 5), Confidence::Likely, kPlain},
        {"the end mark is the writer's own", prose + "\x1a\x1aL\x12\x12..HEAD", Confidence::Certain},
        {"junk after the end mark", "..PAGE\r\n" + prose + "\x1a\x1aL\x7f" "ELF\x01\x02\x00\x00", Confidence::Certain},
        {"the end mark after a third ^Z", prose + "\x1a\x1a\x1aL" + repeat("\x01\x1b", 50), Confidence::Certain},
        {"^Z L alone is no end mark", repeat(prose, 6) + "\x1aL" + prose, Confidence::Likely, kPlain},
        {"stray bytes in a run across eight bytes", "..PAGE\r\n" + repeat(prose, 12) + "1234567\x01\x02 x\r\n",
         Confidence::Likely, "control bytes in runs"},
        {"a CR between stray bytes ends the run", "..PAGE\r\n" + repeat(prose, 12) + "1234567\x01\r\x02 x\r\n",
         Confidence::Certain},
        {"LF text is no document", repeat("#!/bin/sh\necho hello\n", 4), std::nullopt},
        {"mostly LF lines", prose + repeat("line\n", 20), std::nullopt},
        {"UTF-8 text with CR LF", repeat("Gen\xc3\xa8ve \xe2\x80\x94 caf\xc3\xa9\r\n", 4), std::nullopt},
        {"empty file", "", std::nullopt},
        {"zeros only", std::string(512, '\0'), std::nullopt},
        {"one long line", std::string(4000, 'x') + "\r\n", std::nullopt},
        {"ELF header", std::string("\x7f" "ELF\x02\x01\x01\x00", 8) + std::string(56, '\0') + prose, std::nullopt},
        {"gzip bytes", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x02\x0b\x0e", 14), std::nullopt},
        {"many control bytes between layout lines", "\xfa\\--/\r\n" + repeat("\x01\x02\x0e\x0f\x10\x11", 20), std::nullopt},
        {"format bytes everywhere", repeat("\x12\x1f\x18\x19x", 40), std::nullopt},
    });
}

// What Unix text files hold that the format's bytes also mean, from files
// a Debian system ships, and the documents that old disks damage.
TEST(Examine, UnixTextIsNeverCertain) {
    // A row may expect no finding or Likely, but not Certain. The two Pascal rows show what line
    // ends change: with LF the source is no document, while with CR LF it is Likely, and the
    // reason names the source-like lines although its \x18 bytes could be read as pairs. CR LF
    // alone is not enough either, as the row with ANSI colours shows.
    check({
        {"editor keymap with ^V", repeat("\x16'\t\xe6\n\x16\"\t\xc6\n", 20), std::nullopt},
        {"troff strings between BELs, a macro's end",
         repeat(".ie \\B\x07\\$2\x07 \\{\\\n.if \\A\x07\\$3\x07 \\{\\\n..\n", 10), std::nullopt},
        {"Perl substitution with BEL delimiters", repeat("  \"    s\x07^\\\\s*$lhs\\\\s*\x07\\Q$header\\E\x07s\\n\";\n", 6), std::nullopt},
        {"Pascal source with ^X between words", repeat("begin\n  writeln('x\x18y = y\x18x');\nend;\n", 8), std::nullopt},
        {"editor macros with ESC", repeat("map N   C/n\x1b\nmap I   G$?.\r\x07YKe\n", 8), std::nullopt},
        {"CR LF source with ^X in strings",
         repeat("  writeln('x\x18y\x18 = y\x18x\x18');\r\n  x := 1;\r\n", 8), Confidence::Likely,
         "formatting bytes in lines shaped like source code"},
        {"CR LF text with ANSI colours", repeat("\x1b[1mWARNING\x1b[0m disk full\r\n", 4), std::nullopt},
    });
}

TEST(Examine, DamagedDocumentsStayLikely) {
    // The first 147 bytes hold all the formatting: a layout line, a header command, two closed
    // pairs and a \x14. Twenty plain lines of 56 bytes follow, 1267 bytes in all, and the cuts
    // below depend on this split.
    const std::string doc = "\xfa\\----#------------------/\r\n..HEAD1OC Report\r\n\r\n"
                            "The \x12" "pool\x12 produced 4,870 pages in the quarter, and the\r\n"
                            "\x1f" "backlog\x1f was cleared by mid-September.\x14\r\n" +
                            repeat("Turnaround for routine correspondence fell to one day.\r\n", 20);
    // The same document with every CR removed. Its formatting bytes are all still there, so the
    // drop from Certain to Likely comes from the line ends alone.
    std::string stripped;
    for (const char c : doc)
        if (c != '\r') stripped += c;
    // The cut at 300 falls 41 bytes into the third plain line, after all the formatting, so the
    // result stays Certain. The last half is searched from offset 633, finds the CR LF at 649 and
    // starts at its LF, 650. What remains is that LF and eleven plain lines, hence the reason for
    // text without formatting.
    check({
        {"whole", doc, Confidence::Certain},
        {"cut in a line", doc.substr(0, 300), Confidence::Certain},
        {"zero-filled tail", doc + std::string(2000, '\0'), Confidence::Certain},
        {"CR stripped by a transfer", stripped, Confidence::Likely, kLf},
        {"CR stripped, zero-filled tail", stripped + std::string(300, '\0'), Confidence::Likely, kLf},
        {"last half, from the LF of a CR LF", doc.substr(doc.find("\r\n", doc.size() / 2) + 1), Confidence::Likely, kPlain},
    });
}

// The body is 600 lines of 37 bytes, 22200 in all. The same page command is put after it and then
// before it, so only its position can account for the different confidence.
TEST(Examine, LooksOnlyAtTheHead) {
    // Formatting beyond the head does not count; a clean head does.
    std::string doc = repeat("Plain words on a line of their own.\r\n", 600);
    // Guards the test itself: if the head grew to the size of the body or beyond, the command
    // placed at the end could fall inside it and the next expectation would lose its meaning.
    ASSERT_GT(doc.size(), vw3::kIdentifyHead);
    EXPECT_EQ(examine(doc + "..PAGE\r\n")->confidence, Confidence::Likely);
    EXPECT_EQ(examine("..PAGE\r\n" + doc)->confidence, Confidence::Certain);
    // Binary bytes after the head do not spoil it.
    EXPECT_EQ(examine("..PAGE\r\n" + doc + std::string(1000, '\x01'))->confidence, Confidence::Certain);
}

// GoogleTest builds a new fixture for each test, so no Identifier is shared between tests. Within
// one test the same object answers several calls, which also checks that one answer does not
// disturb the next.
class IdentifierTest : public ::testing::Test {
protected:
    vw3::Identifier id;
};

// A document found with certainty leaves both type and reason empty; type is filled for the other
// files in the tests below.
TEST_F(IdentifierTest, SamplesAreCertain) {
    for (const char *name : {"letter.vw3", "report.vw3", "trailing.vw3"}) {
        SCOPED_TRACE(name);
        const vw3::Identity what = id.identify_file(std::string(VW3_SAMPLES_DIR) + "/" + name);
        EXPECT_TRUE(what.document);
        EXPECT_STREQ(what.kind(), "volkswriter3");
        EXPECT_STREQ(what.confidence_name(), "certain");
        EXPECT_EQ(what.type, "");
        EXPECT_EQ(what.reason, "");
    }
}

TEST_F(IdentifierTest, LibmagicNamesOtherFiles) {
    const vw3::Identity elf = id.identify_file(VW3_ELF_FILE);
    EXPECT_FALSE(elf.document);
    EXPECT_STREQ(elf.kind(), "other");
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // description varies with the file and is shown on failure.
    EXPECT_EQ(elf.type.rfind("ELF 64-bit", 0), 0u) << elf.type;
    EXPECT_EQ(elf.short_type().find(','), std::string::npos);

    // Every line ends in CR LF, as in the letter below that counts as a likely document, so the
    // line ends must not outweigh the HTML type.
    const std::string html = "<!DOCTYPE html>\r\n<html><head><title>t</title></head>\r\n<body>x</body></html>\r\n";
    const vw3::Identity page = id.identify(std::span(reinterpret_cast<const unsigned char *>(html.data()), html.size()));
    EXPECT_FALSE(page.document) << "HTML with CR LF is no unformatted document";
    EXPECT_NE(page.type.find("HTML"), std::string::npos) << page.type;

    const std::string plain = "Dear Sir,\r\nThank you for your letter of 3 May.\r\n";
    const vw3::Identity letter = id.identify(std::span(reinterpret_cast<const unsigned char *>(plain.data()), plain.size()));
    EXPECT_TRUE(letter.document);
    EXPECT_STREQ(letter.confidence_name(), "likely");
    EXPECT_EQ(letter.reason, "CR LF text without formatting");

    const vw3::Identity empty = id.identify({});
    EXPECT_FALSE(empty.document);
    EXPECT_EQ(empty.type, "empty");
}

TEST_F(IdentifierTest, SpecialFilesAndErrors) {
    // In the test above, input without bytes has the type "empty". A device and a directory must
    // be named by their kind instead.
    EXPECT_EQ(id.identify_file("/dev/null").type, "character special");
    EXPECT_EQ(id.identify_file(VW3_SAMPLES_DIR).type, "directory");
    // Written as try and catch because the message is checked too, which EXPECT_THROW alone would
    // not do. An exception of another type is not caught here and fails the test.
    try {
        (void)id.identify_file(std::string(VW3_SAMPLES_DIR) + "/no such file");
        FAIL() << "a missing file identified";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}

// Returns an empty string when the file can't be opened, so a caller that depends on the content
// has to check for that. Binary mode keeps the CR LF ends unchanged.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The library's functions, as a binding calls them: a path, or bytes in
// memory, from any thread.
TEST(Identify, OnAPathAndOnBytesInMemory) {
    const std::string letter = std::string(VW3_SAMPLES_DIR) + "/letter.vw3";
    const vw3::Identity byPath = vw3::identify(letter);
    EXPECT_TRUE(byPath.document);
    EXPECT_STREQ(byPath.confidence_name(), "certain");

    const std::string bytes = slurp(letter);
    ASSERT_FALSE(bytes.empty());
    // Passes std::byte here, while the ELF file below goes in as unsigned char, so both element
    // types are exercised.
    const vw3::Identity inMemory = vw3::identify(std::as_bytes(std::span(bytes.data(), bytes.size())));
    EXPECT_TRUE(inMemory.document);
    EXPECT_STREQ(inMemory.confidence_name(), "certain");

    const std::string elf = slurp(VW3_ELF_FILE);
    const vw3::Identity program = vw3::identify(std::span(reinterpret_cast<const unsigned char *>(elf.data()), elf.size()));
    EXPECT_FALSE(program.document);
    EXPECT_EQ(program.type.rfind("ELF 64-bit", 0), 0u) << program.type;
    // Kept as the single-threaded answer that each thread's result is compared with at the end.
    const std::string onDisk = vw3::identify(VW3_ELF_FILE).short_type();
    EXPECT_EQ(onDisk.rfind("ELF 64-bit", 0), 0u) << onDisk;
    EXPECT_EQ(vw3::identify("/dev/null").type, "character special");
    EXPECT_THROW((void)vw3::identify(std::string(VW3_SAMPLES_DIR) + "/no such file"), std::runtime_error);

    // Each thread its own libmagic state.
    std::vector<std::string> types(4);
    // The vector of results has its full size before the first thread starts, so the captured
    // references stay valid. Each thread writes only its own element, and the results are read
    // after every join, so no lock is needed.
    std::vector<std::thread> threads;
    for (std::string &t : types)
        threads.emplace_back([&t] { t = vw3::identify(VW3_ELF_FILE).short_type(); });
    for (std::thread &t : threads) t.join();
    for (const std::string &t : types) EXPECT_EQ(t, onDisk);
}

} // namespace
