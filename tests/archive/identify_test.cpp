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

// The span points into the string without copying it, so the string has to outlive the call, as a
// parameter held by reference does.
std::optional<Confidence> examine(const std::string &bytes) {
    return vw3::examine(std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
}

std::string repeat(const std::string &line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

struct Case {
    const char *name;
    std::string bytes;
    std::optional<Confidence> want;
};

// Certain needs formatting that holds together, such as a layout line with margin marks, a known
// keyword with its number, or bold switched on and off. Plain text with CR LF, or a lone mark, is
// just Likely. No value means no document: LF text, UTF-8, binary bytes or nothing at all.
TEST(Examine, TellsDocumentsFromOtherBytes) {
    const std::string prose = "The quarterly figures are in the table below.\r\n";
    // Literals are split after some hex escapes because an escape takes every hex digit that
    // follows: "\x12bold" would read the b as part of the number. Bytes that contain NUL are given
    // with a length, since the plain constructor stops at the first one.
    const std::vector<Case> cases = {
        {"layout line first", "\xfa\\----#------/\r\n" + prose, Confidence::Certain},
        {"layout line after text", prose + "\xfa-\\--/\r\n" + prose, Confidence::Certain},
        {"layout line with LF only", "\xfa\\---/\n" + std::string("text\n"), Confidence::Certain},
        {"layout marker without margin marks", "\xfa-----\r\n" + prose, Confidence::Likely},
        {"layout keyword line", "..LAYOUT003\r\n" + prose, Confidence::Certain},
        {"second layout keyword after spaces", "   ..TWFMT 012\r\n" + prose, Confidence::Certain},
        {"keyword without a number", "..LAYOUTxyz\r\n" + prose, Confidence::Likely},
        {"header command", "..HEAD1OC Title\r\n" + prose, Confidence::Certain},
        {"footer command, small letters", "..foot1or Page #\r\n" + prose, Confidence::Certain},
        {"page command", prose + "..PAGE\r\n" + prose, Confidence::Certain},
        {"bold switched on and off", "A \x12" "bold\x12 word.\x14\r\n" + prose, Confidence::Certain},
        {"centred paragraph ended", "\x07Title\x14\r\n" + prose, Confidence::Certain},
        {"one stray control byte", "A \x07 bell\r\n" + prose, Confidence::Likely},
        {"plain CP437 text with CR LF", repeat("Gen\x8a" "ve, 14 March 1988\r\n", 5), Confidence::Likely},
        {"formatting after the end mark is not looked at", prose + "\x1a\x1aL\x12\x12..HEAD", Confidence::Likely},
        {"junk after the end mark", "..PAGE\r\n" + prose + "\x1a\x1aL\x7f" "ELF\x01\x02\x00\x00", Confidence::Certain},
        {"LF text is no document", repeat("#!/bin/sh\necho hello\n", 4), std::nullopt},
        {"mostly LF lines", prose + repeat("line\n", 20), std::nullopt},
        {"UTF-8 text with CR LF", repeat("Gen\xc3\xa8ve \xe2\x80\x94 caf\xc3\xa9\r\n", 4), std::nullopt},
        {"empty file", "", std::nullopt},
        {"one long line", std::string(4000, 'x') + "\r\n", std::nullopt},
        {"ELF header", std::string("\x7f" "ELF\x02\x01\x01\x00", 8) + std::string(56, '\0') + prose, std::nullopt},
        {"gzip bytes", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x02\x0b\x0e", 14), std::nullopt},
        {"many control bytes between layout lines", "\xfa\\--/\r\n" + repeat("\x01\x02\x0e\x0f\x10\x11", 20), std::nullopt},
        {"format bytes everywhere", repeat("\x12\x1f\x18\x19x", 40), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Compares optionals, so an expected nullopt is met just by a result without a value, not
        // by a low confidence.
        EXPECT_EQ(examine(c.bytes), c.want);
    }
}

TEST(Examine, LooksOnlyAtTheHead) {
    // Formatting beyond the head does not count; a clean head does.
    std::string doc = repeat("Plain words on a line of their own.\r\n", 600);
    // Guards the test itself: 600 lines of 37 bytes make 22200, and if the head were longer than
    // that, the command appended below would lie inside it.
    ASSERT_GT(doc.size(), vw3::kIdentifyHead);
    // The same ..PAGE line decides by its place: after 22200 bytes it is not seen and the text is
    // just Likely, while in front it makes the document Certain.
    EXPECT_EQ(examine(doc + "..PAGE\r\n"), Confidence::Likely);
    EXPECT_EQ(examine("..PAGE\r\n" + doc), Confidence::Certain);
    // Binary bytes after the head do not spoil it.
    EXPECT_EQ(examine("..PAGE\r\n" + doc + std::string(1000, '\x01')), Confidence::Certain);
}

// GoogleTest builds a new fixture for each test, so an Identifier is reused by the calls within
// one test but not carried into the next.
class IdentifierTest : public ::testing::Test {
protected:
    vw3::Identifier id;
};

TEST_F(IdentifierTest, SamplesAreCertain) {
    for (const char *name : {"letter.vw3", "report.vw3", "trailing.vw3"}) {
        SCOPED_TRACE(name);
        const vw3::Identity what = id.identify_file(std::string(VW3_SAMPLES_DIR) + "/" + name);
        EXPECT_TRUE(what.document);
        EXPECT_STREQ(what.kind(), "volkswriter3");
        EXPECT_STREQ(what.confidence_name(), "certain");
        // For a document the type stays empty; the kind and the confidence say what it is.
        EXPECT_EQ(what.type, "");
    }
}

TEST_F(IdentifierTest, LibmagicNamesOtherFiles) {
    const vw3::Identity elf = id.identify_file(VW3_ELF_FILE);
    EXPECT_FALSE(elf.document);
    EXPECT_STREQ(elf.kind(), "other");
    // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of
    // libmagic's description varies with the program and the system.
    EXPECT_EQ(elf.type.rfind("ELF 64-bit", 0), 0u) << elf.type;
    // libmagic separates the details of a description with commas; the short form ends before the
    // first.
    EXPECT_EQ(elf.short_type().find(','), std::string::npos);

    // CR LF lines of plain text would pass as a likely document, as the letter below does. Here
    // libmagic's finding of HTML wins over that weaker guess.
    const std::string html = "<!DOCTYPE html>\r\n<html><head><title>t</title></head>\r\n<body>x</body></html>\r\n";
    const vw3::Identity page = id.identify(std::span(reinterpret_cast<const unsigned char *>(html.data()), html.size()));
    EXPECT_FALSE(page.document) << "HTML with CR LF is no unformatted document";
    EXPECT_NE(page.type.find("HTML"), std::string::npos) << page.type;

    const std::string plain = "Dear Sir,\r\nThank you for your letter of 3 May.\r\n";
    const vw3::Identity letter = id.identify(std::span(reinterpret_cast<const unsigned char *>(plain.data()), plain.size()));
    EXPECT_TRUE(letter.document);
    EXPECT_STREQ(letter.confidence_name(), "likely");

    // No bytes are answered with the type "empty" and not with an exception.
    const vw3::Identity empty = id.identify({});
    EXPECT_FALSE(empty.document);
    EXPECT_EQ(empty.type, "empty");
}

TEST_F(IdentifierTest, SpecialFilesAndErrors) {
    // Devices and directories are results with a type, not errors; a path that does not exist
    // throws instead.
    EXPECT_EQ(id.identify_file("/dev/null").type, "character special");
    EXPECT_EQ(id.identify_file(VW3_SAMPLES_DIR).type, "directory");
    try {
        (void)id.identify_file(std::string(VW3_SAMPLES_DIR) + "/no such file");
        FAIL() << "a missing file identified";
    } catch (const std::runtime_error &e) {
        // The message is the system's cause alone, without the path, so a caller has to add the
        // file name.
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}

// A file that cannot be opened gives an empty string and no error, which is why the letter's bytes
// are checked before use.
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
    // The library takes memory as std::byte here and as unsigned char for the program below; both
    // forms must give the same kind of answer as a path.
    const vw3::Identity inMemory = vw3::identify(std::as_bytes(std::span(bytes.data(), bytes.size())));
    EXPECT_TRUE(inMemory.document);
    EXPECT_STREQ(inMemory.confidence_name(), "certain");

    const std::string elf = slurp(VW3_ELF_FILE);
    const vw3::Identity program = vw3::identify(std::span(reinterpret_cast<const unsigned char *>(elf.data()), elf.size()));
    EXPECT_FALSE(program.document);
    EXPECT_EQ(program.type.rfind("ELF 64-bit", 0), 0u) << program.type;
    const std::string onDisk = vw3::identify(VW3_ELF_FILE).short_type();
    EXPECT_EQ(onDisk.rfind("ELF 64-bit", 0), 0u) << onDisk;
    EXPECT_EQ(vw3::identify("/dev/null").type, "character special");
    EXPECT_THROW((void)vw3::identify(std::string(VW3_SAMPLES_DIR) + "/no such file"), std::runtime_error);

    // Each thread its own libmagic state.
    std::vector<std::string> types(4);
    // Sized before the threads start, so the references they hold stay valid and each writes an
    // element of its own without a lock.
    std::vector<std::thread> threads;
    for (std::string &t : types)
        threads.emplace_back([&t] { t = vw3::identify(VW3_ELF_FILE).short_type(); });
    // All must be joined before the results are read, and a thread destroyed while still joinable
    // ends the program.
    for (std::thread &t : threads) t.join();
    for (const std::string &t : types) EXPECT_EQ(t, onDisk);
}

} // namespace
