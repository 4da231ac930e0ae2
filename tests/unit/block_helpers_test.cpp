// Plain block-file access through the host, and opening a further file by
// name or by its bare name beside an open one.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "input/char_stream.h"
#include "test_host.h"

using namespace vw3test;

namespace {

// Runs the block helpers against in-memory files and compares the exact host calls they cause,
// written as short text. Open tests put files in the registry, call the helper and check the
// registry's log in order. Seek, tell and read tests use the call log of a MemoryBlockFile
// instead. The registry is shared by the whole binary, so it is cleared before and after each
// test; otherwise files, flags or log entries would leak into the next one.
class BlockHelpers : public ::testing::Test {
protected:
    void SetUp() override { open_registry().clear(); }
    void TearDown() override { open_registry().clear(); }
    OpenRegistry &reg = open_registry();
    MemoryBlockFile base{"the open document"};
};

// Each entry reads `open:code,name`: code 1 marks the try with the name as given, code 9 the try
// with the bare name.
std::string opens() { return to_string(open_registry().log); }

TEST_F(BlockHelpers, EmptyNameFailsWithoutAskingTheHost) {
    EXPECT_EQ(VwBlockOpen(&base.block, "", 0), VW_NO_BLOCK);
    EXPECT_EQ(opens(), "");
}

TEST_F(BlockHelpers, NameAsGivenIsTriedFirst) {
    reg.files["dir/sub/file.txt"] = "by path";
    VwBlockFile *h = VwBlockOpen(&base.block, "dir/sub/file.txt", 0x1234);
    ASSERT_NE(h, VW_NO_BLOCK);
    ASSERT_NE(h, nullptr);
    // The cast holds only while `block` sits at the very start of MemoryBlockFile, so that both
    // share one address.
    EXPECT_EQ(reinterpret_cast<MemoryBlockFile *>(h)->data, "by path");
    EXPECT_EQ(opens(), "open:1,dir/sub/file.txt");
}

struct SiblingCase {
    const char *name;
    // The bare name starts after the last '/', '\' or ':', so "c:\dir/x:file.txt" gives
    // "file.txt". A separator in first place does not count: "/file.txt" stays whole.
    const char *bare; // what the second open receives
};

// Lets a failing parameter show up by its name instead of as raw bytes.
void PrintTo(const SiblingCase &c, std::ostream *os) { *os << '"' << c.name << '"'; }

class SiblingSearch : public BlockHelpers, public ::testing::WithParamInterface<SiblingCase> {};

TEST_P(SiblingSearch, FailedOpenIsRetriedWithTheBareName) {
    const SiblingCase &c = GetParam();
    // The bare name alone does not open under the first code, so only the
    // second open can find it.
    const std::string bare = c.bare;
    // When both names are equal, a registered file would already be found by the first open. It is
    // left out, so both opens fail and the log still proves that the second was made.
    const bool bareDiffers = bare != c.name;
    if (bareDiffers) reg.files[bare] = "sibling";
    VwBlockFile *h = VwBlockOpen(&base.block, c.name, 0);
    EXPECT_EQ(opens(), std::string("open:1,") + c.name + " open:9," + c.bare);
    // The second open also receives the handle of the file that is already open.
    EXPECT_EQ(reg.lastSiblingHandle, &base.block);
    if (bareDiffers) {
        ASSERT_NE(h, VW_NO_BLOCK);
        EXPECT_EQ(reinterpret_cast<MemoryBlockFile *>(h)->data, "sibling");
    } else {
        EXPECT_EQ(h, VW_NO_BLOCK);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BlockHelpers, SiblingSearch,
    ::testing::Values(SiblingCase{"dir/sub/file.txt", "file.txt"},
                      SiblingCase{"dir\\file.txt", "file.txt"},
                      SiblingCase{"c:file.txt", "file.txt"},
                      SiblingCase{"c:\\dir/x:file.txt", "file.txt"},
                      SiblingCase{"dir/", ""},
                      SiblingCase{"file.txt", "file.txt"},
                      SiblingCase{"/file.txt", "/file.txt"},
                      SiblingCase{"\\", "\\"},
                      SiblingCase{"x", "x"},
                      SiblingCase{"ab/c", "c"}));

TEST_F(BlockHelpers, SiblingSearchFailsWhenNeitherOpenWorks) {
    EXPECT_EQ(VwBlockOpen(&base.block, "a/b.txt", 0), VW_NO_BLOCK);
    EXPECT_EQ(opens(), "open:1,a/b.txt open:9,b.txt");
    reg.clear();
    // The file now exists but the host refuses every open, and the same two attempts must be made.
    reg.failAll = true;
    reg.files["b.txt"] = "x";
    EXPECT_EQ(VwBlockOpen(&base.block, "a/b.txt", 0), VW_NO_BLOCK);
    EXPECT_EQ(opens(), "open:1,a/b.txt open:9,b.txt");
}

// The bare name travels in a 256-byte field: 255 characters and the NUL.
TEST_F(BlockHelpers, BareNameOf255CharactersIsTriedAndLongerIsRefused) {
    const std::string bare255(255, 'n');
    reg.files[bare255] = "long";
    VwBlockFile *h = VwBlockOpen(&base.block, ("dir/" + bare255).c_str(), 0);
    ASSERT_NE(h, VW_NO_BLOCK);
    EXPECT_EQ(reinterpret_cast<MemoryBlockFile *>(h)->data, "long");
    EXPECT_EQ(opens(), "open:1,dir/" + bare255 + " open:9," + bare255);

    // An overlong bare name must end the search after the first open, whether it stands alone or
    // follows a directory or a drive.
    for (const std::string &name : {std::string(256, 'n'), "dir/" + std::string(256, 'n'),
                                    "d:" + std::string(1000, 'n')}) {
        reg.clear();
        // A cut-down name would find this file: it must not be opened.
        reg.files[bare255] = "wrong file";
        EXPECT_EQ(VwBlockOpen(&base.block, name.c_str(), 0), VW_NO_BLOCK);
        EXPECT_EQ(opens(), "open:1," + name);
    }

    // A long path whose bare name is short is fine.
    reg.clear();
    // The limit applies to the bare name only: this path has 606 characters, but just the 5 of
    // "f.txt" need to fit the field.
    reg.files["f.txt"] = "short";
    const std::string longPath = std::string(600, 'p') + "/f.txt";
    h = VwBlockOpen(&base.block, longPath.c_str(), 0);
    ASSERT_NE(h, VW_NO_BLOCK);
    EXPECT_EQ(reinterpret_cast<MemoryBlockFile *>(h)->data, "short");
}

TEST_F(BlockHelpers, SeekPassesModeThenPosition) {
    // The helper takes position, then mode, while the host gets them the other way round: (100, 2)
    // is logged as `seek:2,100`.
    EXPECT_EQ(VwBlockSeek(&base.block, 100, 2), 0);
    EXPECT_EQ(to_string(base.callLog), "seek:2,100");
    EXPECT_EQ(VwBlockSeek(&base.block, 7, 0), 0);
    EXPECT_EQ(base.pos, 7u);
    // `calls` counts the host calls made so far, so this makes the very next one fail; the log
    // marks it with '!'.
    base.failAt = base.calls;
    EXPECT_EQ(VwBlockSeek(&base.block, 3, 0), -1);
    EXPECT_EQ(to_string(base.callLog), "seek:2,100 seek:0,7 seek!:0,3");
}

TEST_F(BlockHelpers, TellReturnsThePositionOrAllBitsOnFailure) {
    base.pos = 12;
    EXPECT_EQ(VwBlockTell(&base.block), 12u);
    base.failAt = base.calls;
    EXPECT_EQ(VwBlockTell(&base.block), 0xFFFFFFFFu);
}

// A host read that reports a count of its own choosing.
std::uint32_t gReportedCount = 0;
std::int32_t gReadResult = 0;
std::uint32_t gWanted = 0;
// Leaves the buffer unfilled, so only the counts and the result mean anything after it.
std::int32_t reporting_read(VwBlockFile *, void *, std::uint32_t wanted, std::uint32_t *got) {
    gWanted = wanted;
    *got = gReportedCount;
    return gReadResult;
}

TEST_F(BlockHelpers, ReadWidensTheCountAndStoresTheLow16BitsOfWhatWasRead) {
    std::string data(3000, 'r');
    MemoryBlockFile file(data);
    unsigned char buf[4096];
    std::uint16_t got = 0xBEEF;
    EXPECT_EQ(VwBlockRead(&file.block, buf, 2048, &got), 0);
    EXPECT_EQ(got, 2048);
    EXPECT_EQ(to_string(file.callLog), "read:2048->2048");
    // Asks for more than `buf` holds, but only 3000 - 2048 = 952 bytes remain, so nothing is
    // written past it. The logged 65535 shows that the 16-bit count is widened without a sign.
    EXPECT_EQ(VwBlockRead(&file.block, buf, 0xFFFF, &got), 0);
    EXPECT_EQ(got, 952);
    EXPECT_EQ(to_string(file.callLog), "read:2048->2048 read:65535->952");

    struct Case {
        std::uint32_t reported;
        std::int32_t result;
        std::int32_t expectResult;
        std::uint16_t expectGot;
    };
    file.block.read = reporting_read;
    // 0x10005 is stored as 5, its low 16 bits. The count is stored on failure too, as 0x2345
    // shows, and a positive host result such as 3 also becomes -1.
    for (const Case c : {Case{0x10005, 0, 0, 5}, Case{0x12345, -1, -1, 0x2345},
                         Case{7, 3, -1, 7}, Case{0xFFFFFFFF, 0, 0, 0xFFFF}}) {
        gReportedCount = c.reported;
        gReadResult = c.result;
        // A value that no case expects, so a count left unwritten would show.
        got = 0xBEEF;
        EXPECT_EQ(VwBlockRead(&file.block, buf, 10, &got), c.expectResult) << c.reported;
        EXPECT_EQ(got, c.expectGot) << c.reported;
        EXPECT_EQ(gWanted, 10u);
    }
}

std::int32_t failing_close(VwBlockFile *) { return -5; }

TEST_F(BlockHelpers, CloseCallsTheHostAndAlwaysReturnsZero) {
    EXPECT_EQ(VwBlockClose(&base.block), 0);
    EXPECT_TRUE(base.closed);
    base.block.close = failing_close;
    // The host's -5 is dropped, so callers cannot learn of a failed close.
    EXPECT_EQ(VwBlockClose(&base.block), 0);
}

TEST_F(BlockHelpers, CharBlockOpenWrapsTheNewFileAndCloseClosesIt) {
    reg.files["notes.txt"] = "NOTES";
    VwCharFile *cs = VwBlockToChar(&base.block);
    ASSERT_NE(cs, nullptr);

    VwCharFile *other = VwCharBlockOpen(cs, "c:\\docs\\notes.txt", 3);
    ASSERT_NE(other, VW_NO_CHARFILE);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(opens(), "open:1,c:\\docs\\notes.txt open:9,notes.txt");
    EXPECT_EQ(reg.lastSiblingHandle, &base.block);
    ASSERT_EQ(reg.opened.size(), 1u);
    MemoryBlockFile &opened = *reg.opened[0];
    EXPECT_EQ(VwCharTell(other), 0u);
    std::string got;
    // `c` must be an int: the end of data is -1, which a char could confuse with byte 255.
    for (int c; (c = stream_get(other)) != kEndOfData;) got += static_cast<char>(c);
    EXPECT_EQ(got, "NOTES");
    EXPECT_TRUE(base.callLog.empty()); // the first stream's file was not read

    EXPECT_FALSE(opened.closed);
    // Closing through the stream closes its host file as well, whereas VwCharToBlock below hands
    // the handle back still open.
    EXPECT_EQ(VwCharBlockClose(other), 0);
    EXPECT_TRUE(opened.closed);
    EXPECT_FALSE(base.closed);

    EXPECT_EQ(VwCharBlockOpen(cs, "missing.txt", 0), VW_NO_CHARFILE);
    EXPECT_EQ(VwCharBlockOpen(cs, "", 0), VW_NO_CHARFILE);
    // Failed opens add no entry, so the count stays at the one file opened above.
    EXPECT_EQ(reg.opened.size(), 1u);
    VwCharToBlock(cs);
}

// A host open routine that answers 0 but stores no handle has opened
// nothing: the bare name is still tried, and the result is a failure, never
// a handle or a stream over null.
TEST_F(BlockHelpers, OpenAnsweringZeroWithoutAHandleIsAFailedOpen) {
    reg.succeedWithoutHandle = true;
    EXPECT_EQ(VwBlockOpen(&base.block, "dir/side.txt", 0), VW_NO_BLOCK);
    EXPECT_EQ(opens(), "open:1,dir/side.txt open:9,side.txt");

    // Only the log is emptied; a full clear() would also reset the flag this second half depends
    // on.
    reg.log.clear();
    VwCharFile *cs = VwBlockToChar(&base.block);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(VwCharBlockOpen(cs, "side.txt", 0), VW_NO_CHARFILE);
    // Without a separator the same name is tried under both codes.
    EXPECT_EQ(opens(), "open:1,side.txt open:9,side.txt");
    EXPECT_TRUE(base.callLog.empty());
    VwCharToBlock(cs);
}

} // namespace
