// The character stream over a host block file: the host calls it makes,
// its positions, push back, seeks and its behaviour past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "input/char_stream.h"
#include "test_host.h"

using namespace vw3test;

namespace {

// Bytes whose value tells their position (mod 251), so a byte fetched from
// the wrong place shows.
std::string numbered(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
    return s;
}

int byte_at(const std::string &data, std::uint32_t pos) {
    return static_cast<unsigned char>(data[pos]);
}

// One stream over a memory file, with the host log taken in steps.
struct Stream {
    MemoryBlockFile file;
    VwCharFile *cs;

    explicit Stream(std::string data) : file(std::move(data)), cs(VwBlockToChar(&file.block)) {
        if (cs == nullptr) throw std::bad_alloc();
    }
    ~Stream() { VwCharToBlock(cs); }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    int get() { return stream_get(cs); }
    void unget() { stream_unget(cs); }
    std::uint32_t tell() { return VwCharTell(cs); }
    // The host calls since the last take_log().
    std::string take_log() {
        std::string s = to_string(file.callLog);
        file.callLog.clear();
        return s;
    }
    void skip(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) stream_get(cs);
    }
    // The position by the stream's own fields.
    std::int64_t field_pos() const {
        return std::int64_t{cs->bufPos} + std::int64_t{cs->valid} - std::int64_t{cs->count};
    }
};

struct Fields {
    std::int16_t count;
    std::uint32_t valid, bufPos;
    const std::uint8_t *next;
    bool operator==(const Fields &) const = default;
};
Fields fields(const VwCharFile *cs) { return {cs->count, cs->valid, cs->bufPos, cs->next}; }

TEST(CharStream, NewStreamIsAtZeroAndItsFirstFetchRefillsFromZero) {
    Stream s("ABC");
    EXPECT_EQ(s.tell(), 0u);
    EXPECT_EQ(s.take_log(), "");
    EXPECT_EQ(s.get(), 'A');
    EXPECT_EQ(s.take_log(), "tell:0 read:2048->3");
    EXPECT_EQ(s.tell(), 1u);
    EXPECT_EQ(s.get(), 'B');
    EXPECT_EQ(s.get(), 'C');
    EXPECT_EQ(s.take_log(), "");
}

TEST(CharStream, RefillSeeksOnlyWhenTheHandleStandsElsewhere) {
    Stream s("ABCDEFGH");
    s.file.pos = 5; // the host moved its handle before the first refill
    EXPECT_EQ(s.get(), 'A');
    EXPECT_EQ(s.take_log(), "tell:5 seek:0,0 read:2048->8");

    // A refill whose tell fails reads from wherever the handle stands.
    Stream t("ABCDEFGH");
    t.file.failAt = 0;
    EXPECT_EQ(t.get(), 'A');
    EXPECT_EQ(t.take_log(), "tell!:0 read:2048->8");
}

TEST(CharStream, SeekInsideTheBufferCallsNothingAndJustPastItGoesToTheHost) {
    const std::string data = numbered(5000);
    Stream s(data);
    s.skip(10);
    ASSERT_EQ(s.take_log(), "tell:0 read:2048->2048");

    // bufPos 0, valid 2048: every position below 2048 is in the buffer.
    for (std::uint32_t pos : {0u, 1u, 9u, 10u, 11u, 1000u, 2047u, 3u}) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(VwCharSeek(s.cs, pos, 0), 0);
        EXPECT_EQ(s.tell(), pos);
        EXPECT_EQ(s.get(), byte_at(data, pos));
        EXPECT_EQ(s.take_log(), "");
    }

    EXPECT_EQ(VwCharSeek(s.cs, 2048, 0), 0);
    EXPECT_EQ(s.take_log(), "seek:0,2048");
    EXPECT_EQ(s.cs->valid, 0u);
    EXPECT_EQ(s.cs->bufPos, 2048u);
    EXPECT_EQ(s.tell(), 2048u);
    EXPECT_EQ(s.get(), byte_at(data, 2048));
    EXPECT_EQ(s.take_log(), "tell:2048 read:2048->2048");

    // Second buffer: 2048..4095. Back into the first one goes to the host,
    // and so does a position before bufPos that unsigned wrap could hide.
    EXPECT_EQ(VwCharSeek(s.cs, 4095, 0), 0);
    EXPECT_EQ(s.take_log(), "");
    EXPECT_EQ(s.get(), byte_at(data, 4095));
    EXPECT_EQ(VwCharSeek(s.cs, 2047, 0), 0);
    EXPECT_EQ(s.take_log(), "seek:0,2047");
    EXPECT_EQ(s.get(), byte_at(data, 2047));
    EXPECT_EQ(s.take_log(), "tell:2047 read:2048->2048");
}

TEST(CharStream, EndOfDataIsMinusOneAndByteFFIs255) {
    Stream s(std::string("\xFF\x00\xFF", 3));
    EXPECT_EQ(s.get(), 255);
    EXPECT_EQ(s.get(), 0);
    EXPECT_EQ(s.get(), 255);
    EXPECT_EQ(s.tell(), 3u);
    EXPECT_EQ(s.get(), kEndOfData);
    EXPECT_EQ(s.get(), kEndOfData);
    EXPECT_EQ(s.take_log(), "tell:0 read:2048->3 tell:3 read:2048->0 tell:3 read:2048->0");
}

TEST(CharStream, PositionsPastTheEndRiseByOnePerFailedFetchAndPushBackReturns) {
    Stream s("xyz");
    s.skip(3);
    ASSERT_EQ(s.tell(), 3u);
    s.take_log();
    for (std::uint32_t n = 1; n <= 5; ++n) {
        EXPECT_EQ(s.get(), kEndOfData);
        EXPECT_EQ(s.tell(), 3u + n);
    }
    // Every failed fetch asks the host again.
    EXPECT_EQ(s.file.count(BlockCall::Read), 5u);
    s.unget();
    EXPECT_EQ(s.tell(), 7u);
    EXPECT_EQ(s.get(), kEndOfData);
    EXPECT_EQ(s.tell(), 8u);
    EXPECT_EQ(s.file.count(BlockCall::Read), 6u);
    // An absolute seek back into the data still works.
    EXPECT_EQ(VwCharSeek(s.cs, 1, 0), 0);
    EXPECT_EQ(s.get(), 'y');
}

TEST(CharStream, PushBackAfterARefillAndAfterTheEnd) {
    const std::string data = numbered(3000);
    Stream s(data);
    // The very first fetch refills.
    EXPECT_EQ(s.get(), byte_at(data, 0));
    s.unget();
    EXPECT_EQ(s.tell(), 0u);
    EXPECT_EQ(s.get(), byte_at(data, 0));

    s.skip(2047);
    ASSERT_EQ(s.tell(), 2048u);
    s.take_log();
    EXPECT_EQ(s.get(), byte_at(data, 2048)); // refills
    EXPECT_EQ(s.take_log(), "tell:2048 read:2048->952");
    s.unget();
    EXPECT_EQ(s.tell(), 2048u);
    EXPECT_EQ(s.get(), byte_at(data, 2048));
    EXPECT_EQ(s.take_log(), ""); // the byte came from the buffer

    s.skip(951);
    ASSERT_EQ(s.tell(), 3000u);
    EXPECT_EQ(s.get(), kEndOfData);
    EXPECT_EQ(s.tell(), 3001u);
    s.unget();
    EXPECT_EQ(s.tell(), 3000u);
    EXPECT_EQ(s.get(), kEndOfData);
    EXPECT_EQ(s.tell(), 3001u);
}

TEST(CharStream, FileOfExactly2048Bytes) {
    std::string data = numbered(2048);
    data[2047] = '\xFF';
    Stream s(data);
    EXPECT_EQ(s.get(), byte_at(data, 0));
    s.skip(2046);
    EXPECT_EQ(s.get(), 255); // byte 2048 of the file, the last of the buffer
    EXPECT_EQ(s.cs->count, 0);
    EXPECT_EQ(s.tell(), 2048u);
    EXPECT_EQ(s.take_log(), "tell:0 read:2048->2048");
    EXPECT_EQ(s.get(), kEndOfData); // the 2049th fetch refills and finds nothing
    EXPECT_EQ(s.take_log(), "tell:2048 read:2048->0");
    EXPECT_EQ(s.tell(), 2049u);
    EXPECT_EQ(s.get(), kEndOfData);
    EXPECT_EQ(s.take_log(), "tell:2048 read:2048->0");
    EXPECT_EQ(s.tell(), 2050u);
}

// Short host reads: the stream keeps asking for 2048 bytes and continues
// where the last read ended, with no seek, whatever the host hands back.
class ShortReads : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ShortReads, WholeFileComesThroughInOrder) {
    const std::uint32_t maxRead = GetParam();
    const std::string data = numbered(4500);
    Stream s(data);
    s.file.maxRead = maxRead;
    std::string got;
    for (std::uint32_t i = 0;; ++i) {
        ASSERT_EQ(s.tell(), i);
        const int c = s.get();
        if (c == kEndOfData) break;
        ASSERT_GE(c, 0);
        ASSERT_LE(c, 255);
        got += static_cast<char>(c);
        if (i % 5 == 0) { // push back now and then, also right after refills
            s.unget();
            ASSERT_EQ(s.get(), c);
        }
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(s.file.count(BlockCall::Seek), 0u) << s.take_log();
    const std::uint32_t perRead = std::min<std::uint32_t>(maxRead, 2048);
    EXPECT_EQ(s.file.count(BlockCall::Read), (4500 + perRead - 1) / perRead + 1);
    for (const BlockCall &c : s.file.callLog) {
        if (c.kind == BlockCall::Read) {
            EXPECT_EQ(c.a, 2048u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CharStream, ShortReads, ::testing::Values(1u, 7u, 2047u, 2048u, 0xFFFFFFFFu));

TEST(CharStream, ShortReadLeavesTheStreamExactAroundRefills) {
    const std::string data = numbered(20);
    Stream s(data);
    s.file.maxRead = 7;
    s.skip(7);
    EXPECT_EQ(s.cs->bufPos, 0u);
    EXPECT_EQ(s.cs->valid, 7u);
    EXPECT_EQ(s.get(), byte_at(data, 7));
    EXPECT_EQ(s.cs->bufPos, 7u);
    EXPECT_EQ(s.cs->valid, 7u);
    // Positions 7..13 are now the buffer; 6 and 14 are not.
    s.take_log();
    EXPECT_EQ(VwCharSeek(s.cs, 13, 0), 0);
    EXPECT_EQ(VwCharSeek(s.cs, 7, 0), 0);
    EXPECT_EQ(s.take_log(), "");
    EXPECT_EQ(VwCharSeek(s.cs, 14, 0), 0);
    EXPECT_EQ(s.take_log(), "seek:0,14");
    EXPECT_EQ(s.get(), byte_at(data, 14));
    EXPECT_EQ(VwCharSeek(s.cs, 6, 0), 0);
    EXPECT_EQ(s.get(), byte_at(data, 6));
}

struct SeekCase {
    const char *what;
    std::uint32_t pos;
    std::int16_t mode;
    std::uint32_t expectTell;
    const char *hostCalls;
};

void PrintTo(const SeekCase &c, std::ostream *os) { *os << c.what; }

class Seeks : public ::testing::TestWithParam<SeekCase> {};

// From position 10 of a 3000-byte file with its first 2048 bytes buffered.
TEST_P(Seeks, ModesReachTheRightPosition) {
    const SeekCase &c = GetParam();
    const std::string data = numbered(3000);
    Stream s(data);
    s.skip(10);
    s.take_log();
    EXPECT_EQ(VwCharSeek(s.cs, c.pos, c.mode), 0);
    EXPECT_EQ(s.tell(), c.expectTell);
    EXPECT_EQ(s.take_log(), c.hostCalls);
    const int expected = c.expectTell < data.size() ? byte_at(data, c.expectTell) : kEndOfData;
    EXPECT_EQ(s.get(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    CharStream, Seeks,
    ::testing::Values(SeekCase{"absolute", 500, 0, 500, ""},
                      SeekCase{"unknown mode as absolute", 500, 7, 500, ""},
                      SeekCase{"relative forward", 5, 1, 15, ""},
                      SeekCase{"relative back", 0xFFFFFFFBu, 1, 5, ""},
                      SeekCase{"relative past buffer", 2038, 1, 2048, "seek:0,2048"},
                      SeekCase{"from end into buffer", 0xFFFFFC18u, 2, 2000, "seek:2,4294966296 tell:2000"},
                      SeekCase{"from end outside buffer", 0xFFFFFFFFu, 2, 2999,
                               "seek:2,4294967295 tell:2999 seek:0,2999"},
                      SeekCase{"end itself", 0, 2, 3000, "seek:2,0 tell:3000 seek:0,3000"}),
    [](const auto &param) {
        std::string n = param.param.what;
        for (char &ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST(CharStream, ModeTwoSeekIntoTheBufferMakesTheNextRefillSeekBack) {
    const std::string data = numbered(100);
    Stream s(data);
    s.skip(1);
    s.take_log();
    // The host handle ends at 90 although the stream's buffer ends at 100.
    ASSERT_EQ(VwCharSeek(s.cs, 0xFFFFFFF6u, 2), 0);
    EXPECT_EQ(s.take_log(), "seek:2,4294967286 tell:90");
    s.skip(10);
    EXPECT_EQ(s.get(), kEndOfData);
    EXPECT_EQ(s.take_log(), "tell:90 seek:0,100 read:2048->0");
}

// A mode-2 position is a signed offset from the end: 0xFFFFFFFF is the last
// byte; one before the start fails at the host and changes nothing.
TEST(CharStream, ModeTwoPositionCountsBackFromTheEnd) {
    const std::string data = numbered(100);
    Stream s(data);
    ASSERT_EQ(VwCharSeek(s.cs, 0xFFFFFFFFu, 2), 0);
    EXPECT_EQ(s.tell(), 99u);
    EXPECT_EQ(s.get(), static_cast<unsigned char>(data[99]));
    EXPECT_EQ(s.get(), kEndOfData);
    ASSERT_EQ(VwCharSeek(s.cs, static_cast<std::uint32_t>(-100), 2), 0);
    EXPECT_EQ(s.tell(), 0u);
    const Fields was = fields(s.cs);
    EXPECT_EQ(VwCharSeek(s.cs, static_cast<std::uint32_t>(-101), 2), -1);
    EXPECT_EQ(fields(s.cs), was);
    EXPECT_EQ(s.get(), static_cast<unsigned char>(data[0]));
}

// A mode-2 seek whose host seek or tell fails changes nothing at all.
class FailingModeTwoSeek : public ::testing::TestWithParam<int> {};

TEST_P(FailingModeTwoSeek, LeavesTheStreamUnchanged) {
    const int failingCall = GetParam(); // 0: the seek, 1: the tell
    const std::string data = numbered(3000);
    for (std::size_t before : {0u, 10u, 2048u, 3000u, 3005u}) {
        SCOPED_TRACE(before);
        Stream s(data);
        s.skip(before);
        const Fields was = fields(s.cs);
        const std::uint32_t tellWas = s.tell();
        s.file.failAt = s.file.calls + failingCall;
        EXPECT_EQ(VwCharSeek(s.cs, 0xFFFFFFF0u, 2), -1);
        EXPECT_EQ(fields(s.cs), was);
        EXPECT_EQ(s.tell(), tellWas);
        // and the stream goes on with the byte it would have returned
        Stream twin(data);
        twin.skip(before);
        EXPECT_EQ(s.get(), twin.get());
        EXPECT_EQ(s.tell(), twin.tell());
    }
}

INSTANTIATE_TEST_SUITE_P(CharStream, FailingModeTwoSeek, ::testing::Values(0, 1));

TEST(CharStream, FailedAbsoluteSeekEmptiesTheBufferAndKeepsThePosition) {
    const std::string data = numbered(5000);
    Stream s(data);
    s.skip(20);
    s.take_log();
    s.file.failAt = s.file.calls;
    EXPECT_EQ(VwCharSeek(s.cs, 4000, 0), -1);
    EXPECT_EQ(s.take_log(), "seek!:0,4000");
    EXPECT_EQ(s.cs->valid, 0u);
    EXPECT_EQ(s.cs->count, 0);
    EXPECT_EQ(s.cs->bufPos, 4000u);
    EXPECT_EQ(s.tell(), 4000u);
    // The host handle did not move; the refill asks it again from 4000.
    EXPECT_EQ(s.get(), byte_at(data, 4000));
    EXPECT_EQ(s.take_log(), "tell:2048 seek:0,4000 read:2048->1000");
    // A failing relative seek out of the buffer works the same way.
    s.file.failAt = s.file.calls;
    EXPECT_EQ(VwCharSeek(s.cs, static_cast<std::uint32_t>(-3000), 1), -1);
    EXPECT_EQ(s.cs->bufPos, 1001u);
    EXPECT_EQ(s.get(), byte_at(data, 1001));
}

// Past the end every fetch lowers the 16-bit count once more; it must never
// wrap round to a positive count that would read outside the buffer.
TEST(CharStream, TensOfThousandsOfFailedFetchesStayInsideTheBuffer) {
    for (std::size_t size : {0u, 5u, 2048u}) {
        SCOPED_TRACE(size);
        const std::string data = numbered(size);
        Stream s(data);
        s.file.log = false;
        s.skip(size);
        ASSERT_EQ(s.tell(), size);
        std::uint32_t last = s.tell();
        for (std::uint32_t n = 1; n <= 40000; ++n) {
            ASSERT_EQ(s.get(), kEndOfData) << "fetch " << n;
            const std::uint32_t pos = s.tell();
            if (n <= 30000) {
                ASSERT_EQ(pos, size + n) << "fetch " << n;
                ASSERT_EQ(s.field_pos(), std::int64_t{pos}) << "fetch " << n;
            } else {
                ASSERT_GE(pos, last) << "fetch " << n;
            }
            if (n % 997 == 0) { // push back, as the reader does at a line end
                s.unget();
                ASSERT_EQ(s.tell(), pos - 1);
                ASSERT_EQ(s.get(), kEndOfData);
                ASSERT_EQ(s.tell(), pos);
            }
            last = pos;
        }
        if (size > 0) {
            EXPECT_EQ(VwCharSeek(s.cs, 0, 0), 0);
            EXPECT_EQ(s.get(), byte_at(data, 0));
        }
    }
}

// The same through the reader: a host that answers the end-of-document
// break with 0 again and again keeps the reader fetching past the end.
TEST(CharStream, HostRefusingTheEndBreakFortyThousandTimesGetsNothingElse) {
    Session s(unescape("ab\\r\\n"));
    s.file.log = false;
    s.recorder.script.answers.assign(40000, 0);
    s.open();
    const std::vector<Call> calls = s.read_chunk();
    std::size_t ends = 0, others = 0;
    for (const Call &c : calls) {
        if (c == Call{SOEmitBreak, {VW_BREAK_END, 0}}) ++ends;
        else if (c.id == SOEmitChar || c.id == SOEmitBreak) ++others;
    }
    EXPECT_EQ(ends, 40001u);
    EXPECT_EQ(others, 3u); // 'a', 'b' and the space of the line end
    std::uint32_t pos = 0;
    VwStreamTell(s.cs, &pos);
    EXPECT_GE(pos, 4u + 30000u);
}

// A host whose read claims more bytes than it was asked for.
std::int32_t boastful_read(VwBlockFile *block, void *dest, std::uint32_t wanted, std::uint32_t *got) {
    auto *f = reinterpret_cast<MemoryBlockFile *>(block);
    std::memset(dest, 'q', wanted);
    f->callLog.push_back({BlockCall::Read, wanted, 0, {}, false});
    *got = f->count(BlockCall::Read) == 1 ? wanted + 5000 : 0;
    return 0;
}

TEST(CharStream, ReadClaimingMoreThanAskedIsHeldToTheBuffer) {
    Stream s("");
    s.file.block.read = boastful_read;
    for (std::uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(s.get(), 'q') << i;
    EXPECT_EQ(s.cs->valid, 2048u);
    EXPECT_EQ(s.tell(), 2048u);
    EXPECT_EQ(s.get(), kEndOfData);
    EXPECT_EQ(s.tell(), 2049u);
    EXPECT_EQ(s.file.count(BlockCall::Read), 2u);
}

TEST(CharStream, FailingReadCountsAsTheEndOfTheData) {
    Stream s("abc");
    s.file.failAt = 1; // tell, then the read
    EXPECT_EQ(s.get(), kEndOfData);
    EXPECT_EQ(s.cs->valid, 0u);
    EXPECT_EQ(s.tell(), 1u);
    s.unget();
    EXPECT_EQ(s.tell(), 0u);
    EXPECT_EQ(s.get(), 'a'); // the host reads again and succeeds
}

TEST(CharStream, CharToBlockHandsBackTheHandleOpen) {
    MemoryBlockFile file("abc");
    VwCharFile *cs = VwBlockToChar(&file.block);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->block, &file.block);
    EXPECT_EQ(cs->count, 0);
    EXPECT_EQ(cs->valid, 0u);
    EXPECT_EQ(cs->bufPos, 0u);
    EXPECT_EQ(VwCharToBlock(cs), &file.block);
    EXPECT_FALSE(file.closed);
    EXPECT_TRUE(file.callLog.empty());
}

} // namespace
