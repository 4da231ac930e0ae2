// The faults of the format's original design, each with the test that
// shows its mend: the stream count that wraps after the end of the data,
// margin indexes outside the table, the uninitialised spare byte of the
// save block, the do-nothing routine called through the wrong type, and
// sibling names too long for their field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "input/char_stream.h"
#include "interface/vw3proc.h"
#include "test_host.h"

using namespace vw3test;

namespace {

#define DOC(text) std::string(text, sizeof(text) - 1)

Call indents(std::int32_t l, std::int32_t r, std::int32_t f) { return Call{SOSetIndents, {l, r, f}}; }

// ------------------------------------------------------------ count wrap

// A host that answers 0 to the end break 40,000 times: one failed fetch
// per pass. The 16-bit count must not wrap into a positive value, which
// would hand out bytes from outside the buffer.
TEST(CountWrap, EndBreakAnsweredZero40000Times) {
    constexpr std::size_t kZeros = 40000;
    Session s("abc");
    s.file.log = false;
    s.recorder.script.answers.assign(kZeros, 0);
    std::vector<std::uint32_t> positions;
    bool countNegative = true;
    s.recorder.onCall = [&](const Call &c) {
        if (c.id != SOEmitBreak) return;
        positions.push_back(VwCharTell(s.cs));
        countNegative = countNegative && s.cs->count < 0;
    };
    s.open();
    const std::vector<Call> calls = s.read_chunk();

    ASSERT_EQ(calls.size(), 3 + 3 + kZeros + 1); // chunk start, a b c, the breaks
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(calls[i].id, SOEmitChar);
    for (std::size_t i = 6; i < calls.size(); ++i)
        ASSERT_EQ(calls[i], (Call{SOEmitBreak, {VW_BREAK_END, 0}})) << "call " << i;
    EXPECT_TRUE(countNegative);
    // Positions stay exact for the first 30,000 failed fetches: each one
    // moves one further past the end.
    for (std::size_t i = 0; i < 29000; ++i) ASSERT_EQ(positions[i], 4 + i) << "break " << i;
    // Each pass costs one refill, a tell and a read; the rest is the open.
    EXPECT_LE(s.file.calls, static_cast<long>(2 * (kZeros + 1) + 30));
}

// The same at the level of the stream: fetches after the end return -1
// however many there are, a push back does not reach outside the buffer,
// and a seek brings the data back.
TEST(CountWrap, FetchesAfterTheEnd) {
    MemoryBlockFile file("xy");
    file.log = false;
    VwCharFile *cs = VwBlockToChar(&file.block);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(stream_get(cs), 'x');
    EXPECT_EQ(stream_get(cs), 'y');
    for (int i = 0; i < 40000; ++i) {
        ASSERT_EQ(stream_get(cs), kEndOfData) << "fetch " << i;
        ASSERT_LT(cs->count, 0) << "fetch " << i;
    }
    stream_unget(cs);
    EXPECT_GE(cs->next, cs->buf);
    EXPECT_EQ(stream_get(cs), kEndOfData);
    EXPECT_EQ(VwCharSeek(cs, 1, 0), 0);
    EXPECT_EQ(stream_get(cs), 'y');
    EXPECT_EQ(stream_get(cs), kEndOfData);
    VwCharToBlock(cs);
}

// ------------------------------------------------------- margin index

// Entry 1 (from the layout line) differs from the default entry 0, so the
// entry actually read shows in the indents: left 288, right 1440, indent
// 720 give (288, 10800, 1008); entry 0 gives (0, 2880, 0).
const std::string kRuler = DOC("\xFA..\\..#..../\r\n");
const Call kEntry1 = indents(288, 10800, 1008);
const Call kDefault = indents(0, 2880, 0);

std::int16_t cur_margins(Vw3Proc *proc) {
    std::uint8_t save[VW3_SAVE_SIZE];
    VwGetData(save, proc);
    std::int16_t v;
    std::memcpy(&v, save + 4, sizeof v);
    return v;
}

struct MarginCase {
    const char *number;
    std::int16_t index;
};
void PrintTo(const MarginCase &c, std::ostream *out) { *out << c.number; }

class MarginIndexFromDocument : public ::testing::TestWithParam<MarginCase> {};

// After the keyword line, and at the next chunk start when its break ends
// the chunk, the default entry is used; curMargins keeps the number.
TEST_P(MarginIndexFromDocument, UsesTheDefaultEntry) {
    const MarginCase c = GetParam();
    {
        Session s(kRuler + "..LAYOUT" + c.number + "\r\nabc");
        s.open();
        const std::vector<Call> calls = s.read_chunk();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[1], kEntry1);
        const auto after = std::find_if(calls.begin() + 3, calls.end(),
                                        [](const Call &k) { return k.id == SOSetIndents; });
        ASSERT_NE(after, calls.end());
        EXPECT_EQ(*after, kDefault);
        EXPECT_EQ(cur_margins(s.proc), c.index);
    }
    {
        Session s(kRuler + "..LAYOUT" + c.number + "\r\n\r\n\r\nabc");
        s.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
        s.open();
        std::vector<Call> first = s.read_chunk();
        while (!first.empty() && first.back() != Call{SOEmitBreak, {VW_BREAK_PARAGRAPH, 0}}) first = s.read_chunk();
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(cur_margins(s.proc), c.index);
        const std::vector<Call> next = s.read_chunk();
        ASSERT_GE(next.size(), 2u);
        EXPECT_EQ(next[1], kDefault);
    }
}

INSTANTIATE_TEST_SUITE_P(Numbers, MarginIndexFromDocument,
                         ::testing::Values(MarginCase{"999", 999}, MarginCase{"-99", -99},
                                           MarginCase{"200", 200}));

// A host may restore any curMargins with VwSetData.
TEST(MarginIndexFromSaveBlock, UsesTheDefaultEntryAndKeepsTheValue) {
    for (const std::int16_t index : {std::int16_t{30000}, std::int16_t{-5}, std::int16_t{1}}) {
        Session s(kRuler + "abc");
        s.open();
        std::uint8_t save[VW3_SAVE_SIZE];
        VwGetData(save, s.proc);
        std::memcpy(save + 4, &index, sizeof index);
        VwSetData(save, s.proc);
        const std::vector<Call> calls = s.read_chunk();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[1], index == 1 ? kEntry1 : kDefault) << index;
        EXPECT_EQ(cur_margins(s.proc), index);
    }
}

// ------------------------------------------------------- spare byte

// The spare byte of the save block is never written by the module: the
// record must come cleared, not with whatever the heap held.
TEST(SpareSaveByte, DeterministicOnAPoisonedHeap) {
    // Through volatile pointers, so the compiler keeps the poisoning.
    void *(*volatile allocate)(std::size_t) = std::malloc;
    void (*volatile release)(void *) = std::free;
    for (int round = 0; round < 4; ++round) {
        void *poison = allocate(sizeof(Vw3Proc));
        ASSERT_NE(poison, nullptr);
        std::memset(poison, 0xA5, sizeof(Vw3Proc));
        release(poison);

        Vw3Proc *proc = VwAllocProc();
        ASSERT_NE(proc, nullptr);
        std::uint8_t save[VW3_SAVE_SIZE];
        std::memset(save, 0x5C, sizeof save);
        VwGetData(save, proc);
        for (std::size_t i = 0; i < sizeof save; ++i) EXPECT_EQ(save[i], 0) << "byte " << i;

        MemoryBlockFile file("text");
        VwCharFile *cs = nullptr;
        VwLocalUp(&file.block, &cs, proc);
        VwFileInfo info{};
        VwStreamOpen(cs, 0, 0, &info, proc);
        VwGetData(save, proc);
        EXPECT_EQ(save[17], 0);
        VwBlockFile *block = nullptr;
        VwLocalDown(cs, &block, proc);
        VwFreeProc(proc);
    }
}

// ------------------------------------------------------- SODummy

// A document that makes the reader call all ten output IDs.
const std::string kEveryId = DOC("\xFA\\../\r\n..PAGE\r\nab\x12\x07\x00"
                                 "c\x04\r\n\r\nend");

// Convert with every paragraph break ending a chunk, `reads` times.
void convert_reads(Session &s, std::size_t reads) {
    for (std::size_t i = 0; i < reads; ++i) s.read_chunk();
}

std::size_t reads_to_end(const std::string &doc) {
    Session s(doc);
    s.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
    s.open();
    std::size_t reads = 0;
    for (;;) {
        ++reads;
        const std::vector<Call> calls = s.read_chunk();
        if (!calls.empty() && calls.back() == Call{SOEmitBreak, {VW_BREAK_END, 0}}) return reads;
    }
}

TEST(DummyRoutines, TheDocumentReachesEveryId) {
    Session s(kEveryId);
    s.open();
    std::set<int> ids;
    for (const Call &c : s.recorder.calls) ids.insert(c.id);
    s.read_chunk();
    for (const Call &c : s.recorder.calls) ids.insert(c.id);
    EXPECT_EQ(ids, (std::set<int>{SOEmitChar, SOEmitCharKind, SOEmitSpecial, SOSetAttr, SOSetAlign,
                                  SOSetIndents, SOSetTextBounds, SOEmitBreak, SOSetSection,
                                  SOSelectVariant}));
}

// Nothing installed: every call goes to a slot's do-nothing routine (the
// sanitizer build checks each call's type), and the break stand-in
// answers 1, so the conversion reaches the end.
TEST(DummyRoutines, NothingInstalledConvertsToTheEnd) {
    const std::size_t reads = reads_to_end(kEveryId);
    MemoryBlockFile file(kEveryId);
    Vw3Proc *proc = VwAllocProc();
    VwCharFile *cs = nullptr;
    VwLocalUp(&file.block, &cs, proc);
    VwFileInfo info{};
    VwStreamOpen(cs, 0, 0, &info, proc);
    VwStreamSection(cs, proc);
    for (std::size_t i = 0; i < reads; ++i) VwStreamRead(cs, proc);
    EXPECT_EQ(VwCharTell(cs), kEveryId.size() + 1); // one fetch past the end
    VwBlockFile *block = nullptr;
    VwLocalDown(cs, &block, proc);
    VwFreeProc(proc);
}

// Null and SODummy both put the do-nothing routine back: only the routine
// left installed is called.
TEST(DummyRoutines, NullAndSODummyRestoreTheDoNothingRoutine) {
    const std::size_t reads = reads_to_end(kEveryId);
    for (const SORtn reset : {static_cast<SORtn>(nullptr), static_cast<SORtn>(SODummy)}) {
        Session s(kEveryId);
        s.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
        for (const int id : {SOEmitChar, SOEmitCharKind, SOEmitSpecial, SOSetAttr, SOSetAlign,
                             SOSetIndents, SOSetTextBounds, SOSetSection, SOSelectVariant})
            VwSetSoRtn(static_cast<std::int16_t>(id), reset, s.proc);
        s.open();
        convert_reads(s, reads);
        ASSERT_FALSE(s.recorder.calls.empty());
        for (const Call &c : s.recorder.calls) EXPECT_EQ(c.id, SOEmitBreak) << to_string(c);
        EXPECT_EQ(s.recorder.calls.back(), (Call{SOEmitBreak, {VW_BREAK_END, 0}}));
    }
}

// ------------------------------------------------------- sibling names

struct NameCase {
    std::string name;
    bool siblingTried;    // an open with code 9 happens
    std::size_t bareLength;
};

// A bare name of more than 255 characters does not fit the sibling record;
// cut short it could name another file, so the open fails instead.
TEST(LongSiblingNames, RefusedRatherThanCut) {
    const std::string b255(255, 'n'), b256(256, 'n');
    const NameCase cases[] = {
        {b255, true, 255},
        {b256, false, 0},
        {"dir/" + b255, true, 255},
        {"dir\\" + b256, false, 0},
        {"c:" + std::string(300, 'n'), false, 0},
    };
    for (const NameCase &c : cases) {
        OpenRegistry &reg = open_registry();
        reg.clear();
        MemoryBlockFile file("doc");
        VwBlockFile *opened = VwBlockOpen(&file.block, c.name.c_str(), 0);
        EXPECT_EQ(opened, VW_NO_BLOCK) << c.name.size();
        ASSERT_EQ(reg.log.size(), c.siblingTried ? 2u : 1u) << c.name.size();
        EXPECT_EQ(reg.log[0].a, static_cast<std::uint32_t>(VW_OPEN_PATH));
        EXPECT_EQ(reg.log[0].name, c.name);
        if (c.siblingTried) {
            EXPECT_EQ(reg.log[1].a, static_cast<std::uint32_t>(VW_OPEN_SIBLING));
            EXPECT_EQ(reg.log[1].name, std::string(c.bareLength, 'n'));
        }
    }
    // The longest name that fits opens.
    OpenRegistry &reg = open_registry();
    reg.clear();
    reg.files[b255] = "sibling";
    MemoryBlockFile file("doc");
    VwBlockFile *opened = VwBlockOpen(&file.block, ("dir/" + b255).c_str(), 0);
    ASSERT_NE(opened, VW_NO_BLOCK);
    EXPECT_EQ(reinterpret_cast<MemoryBlockFile *>(opened)->data, "sibling");
    EXPECT_EQ(reg.lastSiblingHandle, &file.block);
    reg.clear();
}

} // namespace
