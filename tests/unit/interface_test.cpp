// The filter interface: the entry table, the instance record and its
// lifecycle, output-routine slots, user words, identification and the save
// block.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "input/char_stream.h"
#include "interface/output.h"
#include "interface/vw3proc.h"
#include "test_host.h"

using namespace vw3test;

namespace {

// A document that makes the module call all ten output IDs: a variant, a
// character, a special character, an attribute, centring, a dot line with a
// page command, a paragraph end by 0x14 and the end of the text.
const std::string kAllIds = unescape("\\x03A\\0\\x12B\\x12\\x07\\r\\n..PAGE\\r\\n\\x14\\r\\nC\\r\\n");

// Writes two digits per byte, with a space between bytes and a line break before each sixteenth,
// so a failed comparison shows where the bytes differ.
std::string hex(const void *p, std::size_t n) {
    std::string out;
    const auto *b = static_cast<const unsigned char *>(p);
    char cell[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(cell, sizeof cell, "%02X", b[i]);
        out += (i ? (i % 16 ? " " : "\n") : "");
        out += cell;
    }
    return out;
}

// The bytes of a record, padding included.
template <typename T> std::vector<unsigned char> bytes_of(const T *p) {
    // Looking at raw bytes lets a test find a change anywhere in a record without naming its
    // fields.
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return {b, b + sizeof(T)};
}

// Brings entry points of different signatures to one pointer type so that they can share a table
// and be compared. They are not called through that type.
template <typename Fn> VwRtn entry(Fn fn) { return reinterpret_cast<VwRtn>(fn); }

// A filler that is neither null nor a real entry. It tells a slot that was left alone from one set
// to null, which matters for slots 15 and 16.
void poison_entry(void) {}

// ---------------------------------------------------------------- VwGetRtns

const std::array<VwRtn, 19> kEntryTable = {
    entry(&VwStreamOpen),  entry(&VwStreamSection), entry(&VwStreamRead),
    entry(&VwStreamTell),  entry(&VwStreamSeek),    entry(&VwGetInfo),
    entry(&VwGetData),     entry(&VwSetData),       entry(&VwLocalUp),
    entry(&VwLocalDown),   entry(&VwAllocProc),     entry(&VwFreeProc),
    entry(&VwSetUser),     entry(&VwSetSoRtn),      entry(&VwStreamClose),
    nullptr,               nullptr,                 entry(&VwStreamReadRecord),
    entry(&VwDoSpecial)};

TEST(EntryTable, SlotsFollowTheTableOrderAndSlot18NeedsNineteenSlots) {
    const std::array<VwRtn, 19> &expected = kEntryTable;
    // 18 slots receive entries 0 to 17, and 19 receive entry 18 as well. Larger counts add
    // nothing: even with 0xFFFF, slots 19 and 20 must still hold the filler.
    for (std::uint16_t slots : {std::uint16_t{18}, std::uint16_t{19}, std::uint16_t{20},
                                std::uint16_t{0xFFFF}}) {
        SCOPED_TRACE(slots);
        std::array<VwRtn, 21> table;
        table.fill(poison_entry);
        VwGetRtns(table.data(), slots);
        for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(table[i], expected[i]) << "slot " << i;
        EXPECT_EQ(table[18], slots >= 19 ? expected[18] : poison_entry);
        EXPECT_EQ(table[19], poison_entry);
        EXPECT_EQ(table[20], poison_entry);
    }
}

// A table shorter than 18 slots gets only the slots it has.
TEST(EntryTable, ShortTableGetsOnlyTheSlotsItHas) {
    // The counts 16 and 17 reach the null entries. With 16, slot 15 must have been overwritten
    // with null while slot 16 keeps the filler.
    for (const int slots : {0, 1, 5, 15, 16, 17}) {
        SCOPED_TRACE(slots);
        std::array<VwRtn, 21> table;
        table.fill(poison_entry);
        VwGetRtns(table.data(), static_cast<std::uint16_t>(slots));
        for (std::size_t i = 0; i < table.size(); ++i)
            EXPECT_EQ(table[i], i < static_cast<std::size_t>(slots) ? kEntryTable[i] : poison_entry)
                << "slot " << i;
    }
}

// ------------------------------------------------------------- VwSetSoRtn

int gMarked = 0;
// Storing Id gives each instance a different body, so the instances keep distinct addresses even
// where a linker merges identical functions. The tests compare these addresses and do not call the
// routines.
template <int Id> void marker(void) { gMarked = Id; }

// Expands to marker<0> up to marker<65>, so that an output ID indexes the array directly. Entry 0
// stands for no valid ID.
template <std::size_t... I> std::array<SORtn, 66> make_markers(std::index_sequence<I...>) {
    return {marker<static_cast<int>(I)>...};
}
const std::array<SORtn, 66> kMarkers = make_markers(std::make_index_sequence<66>{});

// Which ID's marker stands in each of the 65 slots (0 when none).
std::vector<int> slot_owners(const Vw3Proc *proc) {
    // Searches by address for each slot, so a routine installed in the wrong place shows up as the
    // wrong owner instead of only as a missing one.
    std::vector<int> owners;
    for (int slot = 0; slot < kSoSlots; ++slot) {
        int owner = 0;
        for (int id = 1; id <= 65; ++id)
            if (proc->soRtns[slot] == kMarkers[static_cast<std::size_t>(id)]) owner = id;
        owners.push_back(owner);
    }
    return owners;
}

TEST(OutputSlots, IdsThirteenToSeventeenUseTheirOwnSlotOrder) {
    Session s("");
    for (int id = 1; id <= 65; ++id)
        VwSetSoRtn(static_cast<std::int16_t>(id), kMarkers[static_cast<std::size_t>(id)], s.proc);
    std::vector<int> expected;
    // In general ID n stands in slot n - 1. The three lines below replace the exceptions: slot 13
    // holds ID 15, slot 14 holds ID 16 and slot 15 holds ID 14.
    for (int slot = 0; slot < 65; ++slot) expected.push_back(slot + 1);
    expected[13] = 15; // the three slots after ID 13's
    expected[14] = 16;
    expected[15] = 14;
    EXPECT_EQ(slot_owners(s.proc), expected);
    // Installed one at a time the same way, each touching its slot only.
    Session t("");
    for (int id : {13, 14, 15, 16, 17}) {
        // The copy is renewed before each installation, so the comparison covers the effect of a
        // single call and not the sum of the earlier ones.
        Vw3Proc before = *t.proc;
        VwSetSoRtn(static_cast<std::int16_t>(id), kMarkers[static_cast<std::size_t>(id)], t.proc);
        for (int slot = 0; slot < kSoSlots; ++slot) {
            if (slot == so_slot(id)) {
                EXPECT_EQ(t.proc->soRtns[slot], kMarkers[static_cast<std::size_t>(id)]) << id;
            } else {
                EXPECT_EQ(t.proc->soRtns[slot], before.soRtns[slot]) << id << " slot " << slot;
            }
        }
    }
    // States the order as plain numbers too, because the loop above takes its slot from so_slot
    // and would follow a change made there.
    EXPECT_EQ(so_slot(13), 12);
    EXPECT_EQ(so_slot(15), 13);
    EXPECT_EQ(so_slot(16), 14);
    EXPECT_EQ(so_slot(14), 15);
    EXPECT_EQ(so_slot(17), 16);
}

TEST(OutputSlots, IdsOutsideOneToSixtyFiveChangeNothing) {
    Session s("");
    const auto before = bytes_of(s.proc);
    // Both neighbours of the valid range and both ends of the 16-bit type are tried. With slots
    // counted from 0, ID 0 would fall before the table and ID 66 just after it.
    for (std::int16_t id : {std::int16_t{0}, std::int16_t{66}, std::int16_t{-1},
                            std::int16_t{-32768}, std::int16_t{32767}, std::int16_t{-65}}) {
        VwSetSoRtn(id, kMarkers[1], s.proc);
        VwSetSoRtn(id, nullptr, s.proc);
        EXPECT_EQ(bytes_of(s.proc), before) << "id " << id;
    }
}

// What a full recording host receives, less the IDs in `drop`.
std::vector<Call> without(const std::vector<Call> &calls, std::set<int> drop) {
    // Keeps the order and the arguments of the remaining calls, so the result can be compared
    // directly with a recorded sequence.
    std::vector<Call> kept;
    for (const Call &c : calls)
        if (!drop.count(c.id)) kept.push_back(c);
    return kept;
}

std::vector<Call> convert_all(Session &s) {
    // The script is set before the document is opened, so that it is in place for the first break.
    s.recorder.script = BreakScript{{}, 0, VW_BREAK_END_CHUNK};
    s.open();
    s.read_chunk();
    return s.recorder.calls;
}

TEST(OutputSlots, NullOrDummyRoutineMakesItsSlotDoNothing) {
    Session full(kAllIds);
    const std::vector<Call> all = convert_all(full);
    std::set<int> seen;
    for (const Call &c : all) seen.insert(c.id);
    // Without this the test could pass on a document that never uses one of the dropped IDs.
    ASSERT_EQ(seen.size(), 10u) << to_string(all);

    Session s(kAllIds);
    // Some slots get null and others SODummy, to show that both have the same effect. The break
    // routine is left alone, since its answer steers how far a read goes.
    for (int id : {SOEmitChar, SOSetIndents, SOSelectVariant})
        VwSetSoRtn(static_cast<std::int16_t>(id), nullptr, s.proc);
    for (int id : {SOSetAttr, SOSetAlign, SOEmitSpecial, SOEmitCharKind})
        VwSetSoRtn(static_cast<std::int16_t>(id), SODummy, s.proc);
    for (int id : {SOEmitChar, SOSetAttr})
        EXPECT_EQ(s.proc->soRtns[so_slot(id)], dummy_for_id(id)) << id;
    EXPECT_EQ(convert_all(s),
              without(all, {SOEmitChar, SOSetIndents, SOSelectVariant, SOSetAttr, SOSetAlign,
                            SOEmitSpecial, SOEmitCharKind}));
}

// A conversion that never ends is reported instead of hanging the suite.
extern "C" void conversion_hangs(int) {
    // Runs inside a signal handler, where only async-signal-safe functions may be used. That is
    // why it calls write and _exit rather than stdio and exit.
    static const char msg[] = "conversion did not end: the break stand-in does not answer 1\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(1);
}

// Conversions with do-nothing routines in place end only if the break
// stand-in answers 1; fail fast rather than hang.
struct HangGuard {
    // Starts a 30-second timer for the enclosing scope, and the destructor cancels it. Copying is
    // disabled because the destructor of a copy would cancel the timer while the original still
    // needs it.
    HangGuard() {
        std::signal(SIGALRM, conversion_hangs);
        alarm(30);
    }
    ~HangGuard() { alarm(0); }
    HangGuard(const HangGuard &) = delete;
    HangGuard &operator=(const HangGuard &) = delete;
};

TEST(OutputSlots, LocalUpAfterSetSoRtnResetsEverySlotAndKeepsTheRest) {
    HangGuard guard;
    Session s(kAllIds);
    s.open();
    // Values unlike those of a new record, so that the comparisons after the second VwLocalUp can
    // tell kept fields from freshly initialised ones.
    s.proc->save.variantNum = 3;
    s.proc->save.spare = 0xA7;
    s.proc->margins[5] = {1, 2, 3};
    VwSetUser(11, 22, s.proc);
    const Vw3Proc before = *s.proc;

    VwBlockFile *block = nullptr;
    VwLocalDown(s.cs, &block, s.proc);
    EXPECT_EQ(block, &s.file.block);
    // Cleared so that the check after VwLocalUp proves a new stream was stored here. The new
    // stream has to start at position 0 although the file has been used before.
    s.cs = nullptr;
    VwLocalUp(&s.file.block, &s.cs, s.proc);
    ASSERT_NE(s.cs, nullptr);
    EXPECT_EQ(VwCharTell(s.cs), 0u);

    for (int id = 1; id <= 65; ++id)
        EXPECT_EQ(s.proc->soRtns[so_slot(id)], dummy_for_id(id)) << "id " << id;
    EXPECT_EQ(std::memcmp(&s.proc->save, &before.save, sizeof before.save), 0);
    EXPECT_EQ(s.proc->keywords, before.keywords);
    EXPECT_EQ(std::memcmp(s.proc->margins, before.margins, sizeof before.margins), 0);
    EXPECT_EQ(s.proc->userData[0], 11);
    EXPECT_EQ(s.proc->userData[1], 22);

    // Nothing reaches the recorder any more.
    VwSetUser(reinterpret_cast<intptr_t>(&s.recorder), 0, s.proc);
    const std::size_t recorded = s.recorder.calls.size();
    VwStreamOpen(s.cs, 0, 0, &s.info, s.proc);
    VwStreamSection(s.cs, s.proc);
    VwStreamRead(s.cs, s.proc);
    EXPECT_EQ(s.recorder.calls.size(), recorded);
}

// With no routine installed at all the break stand-in answers 1: every
// chunk ends at its first break, as with a host that always answers 1, and
// the end of the document is reached.
TEST(OutputSlots, ConversionWithNoRoutinesInstalledEndsLikeAHostAnsweringOne) {
    MemoryBlockFile file(kAllIds);
    Vw3Proc *proc = VwAllocProc();
    ASSERT_NE(proc, nullptr);
    VwCharFile *cs = nullptr;
    VwLocalUp(&file.block, &cs, proc);
    ASSERT_NE(cs, nullptr);
    VwFileInfo info{};
    EXPECT_EQ(VwStreamOpen(cs, 0, 0, &info, proc), 0);
    EXPECT_EQ(VwStreamSection(cs, proc), 0);

    HangGuard guard;
    Session ref(kAllIds);
    ref.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
    ref.open();
    int chunks = 0;
    for (; chunks < 20; ++chunks) {
        const std::vector<Call> calls = ref.read_chunk();
        EXPECT_EQ(VwStreamRead(cs, proc), 0);
        EXPECT_EQ(VwCharTell(cs), VwCharTell(ref.cs)) << "chunk " << chunks;
        // The recorded calls tell when the document is finished, which the instance without
        // routines cannot report. Leaving here keeps chunks below 20.
        if (calls.back() == Call{SOEmitBreak, {VW_BREAK_END, 0}}) break;
    }
    EXPECT_LT(chunks, 20);
    // At least, not equal: fetching the end of data moves the position as well.
    EXPECT_GE(VwCharTell(cs), kAllIds.size());
    VwBlockFile *block = nullptr;
    VwLocalDown(cs, &block, proc);
    EXPECT_EQ(block, &file.block);
    // VwLocalDown returns the handle without closing the file, so closing remains the host's
    // decision.
    EXPECT_FALSE(file.closed);
    VwFreeProc(proc);
    VwFreeProc(nullptr); // ignored
}

// ------------------------------------------------------------ user words

struct Seen {
    // One recorded output call, kept in a global list. The probes cannot find a recorder through
    // the user words, because the words are the values under test.
    int id;
    intptr_t user1, user2;
};
std::vector<Seen> gSeen;

void saw(int id, intptr_t u1, intptr_t u2) { gSeen.push_back({id, u1, u2}); }

template <typename Rtn> SORtn so(Rtn rtn) { return reinterpret_cast<SORtn>(rtn); }

void install_probes(Vw3Proc *proc) {
    // The lambdas capture nothing, so they convert to plain function pointers. Naming the routine
    // type makes the compiler check each parameter list before the cast.
    VwSetSoRtn(SOEmitChar, so<SOEmitCharRtn>([](std::int32_t, intptr_t a, intptr_t b) {
                   saw(SOEmitChar, a, b);
               }), proc);
    VwSetSoRtn(SOEmitCharKind,
               so<SOEmitCharKindRtn>([](std::int32_t, std::int32_t, intptr_t a, intptr_t b) {
                   saw(SOEmitCharKind, a, b);
               }), proc);
    VwSetSoRtn(SOEmitSpecial,
               so<SOEmitSpecialRtn>([](std::int32_t, std::int32_t, intptr_t a, intptr_t b) {
                   saw(SOEmitSpecial, a, b);
               }), proc);
    VwSetSoRtn(SOSetAttr, so<SOSetAttrRtn>([](std::int32_t, std::int32_t, intptr_t a, intptr_t b) {
                   saw(SOSetAttr, a, b);
               }), proc);
    VwSetSoRtn(SOSetAlign, so<SOSetAlignRtn>([](std::int32_t, intptr_t a, intptr_t b) {
                   saw(SOSetAlign, a, b);
               }), proc);
    VwSetSoRtn(SOSetIndents, so<SOSetIndentsRtn>([](std::int32_t, std::int32_t, std::int32_t,
                                                    intptr_t a, intptr_t b) {
                   saw(SOSetIndents, a, b);
               }), proc);
    VwSetSoRtn(SOSetTextBounds,
               so<SOSetTextBoundsRtn>([](std::int32_t, std::int32_t, intptr_t a, intptr_t b) {
                   saw(SOSetTextBounds, a, b);
               }), proc);
    VwSetSoRtn(SOEmitBreak,
               so<SOEmitBreakRtn>([](std::int32_t kind, std::int32_t, intptr_t a, intptr_t b) {
                   saw(SOEmitBreak, a, b);
                   // Answers 1 only at the end of the document, so a single VwStreamRead runs
                   // through the whole text and reaches every probe.
                   return kind == VW_BREAK_END ? 1 : 0;
               }), proc);
    VwSetSoRtn(SOSetSection, so<SOSetSectionRtn>([](std::int32_t, intptr_t a, intptr_t b) {
                   saw(SOSetSection, a, b);
               }), proc);
    VwSetSoRtn(SOSelectVariant, so<SOSelectVariantRtn>([](std::int32_t, intptr_t a, intptr_t b) {
                   saw(SOSelectVariant, a, b);
               }), proc);
}

TEST(UserWords, EveryOutputCallPassesBothWordsLastAtFullWidth) {
    // Beyond 32 bits where intptr_t is wider, and negative, so a narrowed
    // or sign-damaged word shows.
    const intptr_t user1 = INTPTR_MAX - 0x1234;
    const intptr_t user2 = INTPTR_MIN + 0x55;
    Session s(kAllIds);
    // The probes have to be in place before the words change. A recording routine still installed
    // would take user1 for the address of its recorder.
    install_probes(s.proc);
    VwSetUser(user1, user2, s.proc);
    gSeen.clear();
    s.open();
    VwStreamRead(s.cs, s.proc);
    std::set<int> ids;
    for (const Seen &c : gSeen) {
        ids.insert(c.id);
        EXPECT_EQ(c.user1, user1) << so_name(c.id);
        EXPECT_EQ(c.user2, user2) << so_name(c.id);
    }
    // The checks in the loop cover only routines that were called, so this count makes sure that
    // none of the ten was left out.
    EXPECT_EQ(ids.size(), 10u);
    // VwSetUser keeps the order of the two words.
    VwSetUser(user2, user1, s.proc);
    EXPECT_EQ(s.proc->userData[0], user2);
    EXPECT_EQ(s.proc->userData[1], user1);
}

// ------------------------------------------------------- do-nothing entries

TEST(Lifecycle, DoNothingEntryPointsLeaveRecordAndStreamAlone) {
    Session s(kAllIds);
    s.open();
    // Reading a chunk first moves the record and the stream away from their initial state, so an
    // entry that resets something is noticed.
    s.read_chunk();
    const auto before = bytes_of(s.proc);
    const auto streamBefore = bytes_of(s.cs);
    const std::size_t hostCalls = s.file.callLog.size();
    const std::size_t outputCalls = s.recorder.calls.size();
    unsigned char data[64];
    // The section calls get a buffer with a known filler. VwGetSectionData must not write to it,
    // which the last loop checks byte by byte.
    std::memset(data, 0x5C, sizeof data);

    VwStreamClose(s.cs, s.proc);
    VwStreamReadRecord(s.cs, 7, s.proc);
    VwDoSpecial(s.cs, 1, 2, 3, 4, s.proc);
    VwGetSectionData(data, s.proc);
    VwSetSectionData(data, s.proc);

    EXPECT_EQ(bytes_of(s.proc), before);
    EXPECT_EQ(bytes_of(s.cs), streamBefore);
    EXPECT_EQ(s.file.callLog.size(), hostCalls);
    EXPECT_EQ(s.recorder.calls.size(), outputCalls);
    for (unsigned char b : data) EXPECT_EQ(b, 0x5C);
}

TEST(Lifecycle, SUAllocReturnsClearedMemory) {
    void *p = SUAlloc(3000, 0);
    ASSERT_NE(p, nullptr);
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(b[i], 0) << i;
    // The caller owns the block and releases it with free.
    std::free(p);
}

// ---------------------------------------------------------------- VwGetInfo

std::vector<unsigned char> u16(std::uint16_t v) {
    std::vector<unsigned char> b(2);
    // Copies the value in the machine's own byte order, which is how VwGetInfo is expected to
    // store it.
    std::memcpy(b.data(), &v, 2);
    return b;
}
std::vector<unsigned char> text(const char *s) {
    // The added 1 takes in the terminating zero, so the comparison also requires the answer to be
    // terminated.
    return {s, s + std::strlen(s) + 1};
}

// One request and its expected answer. An empty stored list goes with result 0 and means that the
// buffer must stay as it was.
struct InfoCase {
    std::uint16_t code;
    std::int32_t result;
    std::vector<unsigned char> stored;
};

TEST(Identification, GetInfoAnswersByteExactAndTouchesNothingElse) {
    std::uint32_t pattern = 0x12345678u;
    std::vector<unsigned char> patternBytes(4);
    std::memcpy(patternBytes.data(), &pattern, 4);
    const std::vector<InfoCase> cases = {
        {0, 0, {}},
        {1, 1, u16(20)},
        {2, 1, u16(static_cast<std::uint16_t>(offsetof(Vw3Proc, soRtns)))},
        {3, 1, u16(30)},
        {4, 1, u16(400)},
        {5, 1, u16(440)},
        {6, 1, u16(1)},
        {7, 1, u16(1020)},
        {8, 1, text("Oct 12 1995")},
        {9, 1, text("17:05:16")},
        {10, 1, u16(0)},
        {11, 1, u16(0)},
        {12, 1, patternBytes},
        {13, 0, {}},
        {14, 0, {}},
        {0xFFFF, 0, {}},
    };
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.code);
        unsigned char buf[48];
        // The filler makes excess writes visible. For code 1 the expected buffer is the two bytes
        // of 20 followed by 46 bytes of 0xCC.
        std::memset(buf, 0xCC, sizeof buf);
        EXPECT_EQ(VwGetInfo(buf, c.code, 0x7777), c.result);
        std::vector<unsigned char> expect(sizeof buf, 0xCC);
        std::copy(c.stored.begin(), c.stored.end(), expect.begin());
        EXPECT_EQ(hex(buf, sizeof buf), hex(expect.data(), expect.size()));
    }
    // Code 12's bytes as they lie in memory on this machine.
    unsigned char b[4];
    VwGetInfo(b, 12, 0);
    // The first byte of the pattern tells the byte order of the machine: 0x78 comes first when the
    // low byte is stored first.
    if (patternBytes[0] == 0x78) {
        EXPECT_EQ(hex(b, 4), "78 56 34 12");
    } else {
        EXPECT_EQ(hex(b, 4), "12 34 56 78");
    }
}

TEST(Identification, OverlayIdTableIsByteExact) {
    static_assert(sizeof VwVw3OverlayId == 440);
    unsigned char expect[440] = {};
    const std::uint16_t id = 1020;
    std::memcpy(expect, &id, 2);
    expect[2] = 120;
    // The ID takes bytes 0 and 1, the type byte 2 and the eleven letters bytes 3 to 13. Everything
    // after that must be zero, which also terminates the name.
    std::memcpy(expect + 3, "Volkswriter", 11);
    EXPECT_EQ(hex(VwVw3OverlayId, 440), hex(expect, 440));
}

TEST(Identification, StreamOpenReportsTheFormatInSixteenBytes) {
    static_assert(sizeof(VwFileInfo) == 16);
    Session s("Hello\r\n");
    // Filled beforehand so that a byte VwStreamOpen fails to set shows in the comparison.
    std::memset(&s.info, 0xCC, sizeof s.info);
    EXPECT_EQ(VwStreamOpen(s.cs, 0, 0, &s.info, s.proc), 0);
    unsigned char expect[16] = {};
    const std::uint16_t type = 120, count = 1;
    std::memcpy(expect, &type, 2);
    std::memcpy(expect + 2, &count, 2);
    // Twelve bytes, terminator included, fill the record exactly: 4 + 12 = 16.
    std::memcpy(expect + 4, "Volkswriter", 12);
    EXPECT_EQ(hex(&s.info, 16), hex(expect, 16));
}

// --------------------------------------------------------------- save block

TEST(SaveBlock, SetThenGetRoundTripsEveryByteIncludingTheSpare) {
    Session s(kAllIds);
    s.open();
    // A fixed seed gives the same blocks on each run, so a failing round can be repeated.
    std::mt19937 rng(20240517);
    for (int round = 0; round < 50; ++round) {
        unsigned char in[VW3_SAVE_SIZE];
        for (unsigned char &b : in) b = static_cast<unsigned char>(rng());
        // Within range where VwSetData checks the value (next test).
        const auto variant = static_cast<std::uint16_t>(rng() % 5);
        std::memcpy(in + 6, &variant, sizeof variant);
        // Bytes 8 to 13 and 16 are flags that VwSetData accepts only as 0 or 1. Bytes 14 and 15
        // keep their random value because they are restored unchecked.
        for (int flag = 8; flag <= 16; ++flag)
            if (flag != 14 && flag != 15) in[flag] = static_cast<unsigned char>(rng() % 2);
        // The expected record is the present one with its first 20 bytes replaced, so a write
        // beyond the save block fails the comparison.
        auto expected = bytes_of(s.proc);
        std::memcpy(expected.data(), in, VW3_SAVE_SIZE);
        VwSetData(in, s.proc);
        // Only the leading 20 bytes of the record change.
        EXPECT_EQ(bytes_of(s.proc), expected);
        EXPECT_EQ(s.proc->save.spare, in[17]);
        unsigned char out[VW3_SAVE_SIZE + 4];
        // Four guard bytes follow the block and must survive VwGetData. They are joined with
        // spaces below because hex breaks its line before byte 16, not before byte 20.
        std::memset(out, 0xEE, sizeof out);
        VwGetData(out, s.proc);
        EXPECT_EQ(hex(out, sizeof out), hex(in, VW3_SAVE_SIZE) + " EE EE EE EE");
    }
}

// A restored block can only make the module send what a conversion sends:
// a variant outside 0..4 and a flag other than 0 or 1 are taken as 0, and
// VwGetData then reports the value taken. Every other field is kept.
struct RestoredField {
    // One field of the save block, by offset and size, with the value put in and the value
    // VwGetData must report afterwards.
    const char *name;
    std::size_t offset;
    std::size_t size;
    std::uint16_t given;
    std::uint16_t kept;
};

// GoogleTest finds this overload by the argument's type and prints the field name and value
// instead of raw bytes when a case fails.
void PrintTo(const RestoredField &f, std::ostream *os) { *os << f.name << '=' << f.given; }

class RestoredFields : public ::testing::TestWithParam<RestoredField> {};

TEST_P(RestoredFields, OutOfRangeValuesAreTakenAsZeroAndTheRestKept) {
    const RestoredField &f = GetParam();
    // Attributes and centring that the document itself would turn off and
    // on again, and a paragraph end by 0x14 that ends centring.
    Session s(unescape("A\\x12\\x1C\\x1F\\x18\\x19\\x1D\\x14\\r\\nB\\r\\n"));
    s.open();
    unsigned char block[VW3_SAVE_SIZE];
    // Starting from the instance's own block means that just the field under test differs from a
    // state the module produced.
    VwGetData(block, s.proc);
    // A field of one byte or two, in the platform's byte order.
    auto put = [&f](unsigned char *at, std::uint16_t value) {
        if (f.size == 1) {
            *at = static_cast<unsigned char>(value);
        } else {
            std::memcpy(at, &value, 2);
        }
    };
    put(block + f.offset, f.given);
    VwSetData(block, s.proc);

    unsigned char out[VW3_SAVE_SIZE];
    VwGetData(out, s.proc);
    unsigned char expected[VW3_SAVE_SIZE];
    std::memcpy(expected, block, sizeof expected);
    // The expected block is the given one with this field alone replaced, so a change to a
    // neighbouring field fails too.
    put(expected + f.offset, f.kept);
    EXPECT_EQ(hex(out, sizeof out), hex(expected, sizeof expected));

    // Whatever was given, the host sees only the values of the kept state.
    s.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
    for (const Call &c : s.read_chunk()) {
        if (c.id == SOSelectVariant) {
            EXPECT_GE(c.args[0], VW_VARIANT_NONE) << to_string(c);
            EXPECT_LE(c.args[0], VW_VARIANT_MAX) << to_string(c);
            // Offset 6 is variantNum. In those cases the host must receive exactly the kept value:
            // 4 stays 4, while 5 arrives as 0.
            if (f.offset == 6) {
                EXPECT_EQ(c.args[0], f.kept);
            }
        }
        if (c.id == SOSetAttr) {
            EXPECT_TRUE(c.args[1] == VW_ATTR_OFF || c.args[1] == VW_ATTR_ON) << to_string(c);
        }
    }
}

// Each row gives name, offset, size, given and kept value. The variant is tried on both sides of
// its limit, 4 and 5. The last six rows hold unusual values that must come back unchanged. The
// offsets are written out, so a new layout of the save block has to be followed here.
INSTANTIATE_TEST_SUITE_P(
    SaveBlock, RestoredFields,
    ::testing::Values(RestoredField{"variantNum", 6, 2, 4, 4}, RestoredField{"variantNum", 6, 2, 5, 0},
                      RestoredField{"variantNum", 6, 2, 0xFFFF, 0},
                      RestoredField{"attr2On", 8, 1, 1, 1}, RestoredField{"attr2On", 8, 1, 2, 0},
                      RestoredField{"attr12On", 9, 1, 0xFF, 0},
                      RestoredField{"attr4On", 10, 1, 0x80, 0},
                      RestoredField{"attr11On", 11, 1, 3, 0},
                      RestoredField{"attr10On", 12, 1, 0x10, 0},
                      RestoredField{"attr8On", 13, 1, 7, 0},
                      RestoredField{"centerLine", 16, 1, 2, 0},
                      RestoredField{"centerLine", 16, 1, 1, 1},
                      RestoredField{"lineMode", 14, 1, 0x77, 0x77},
                      RestoredField{"dotLineDone", 15, 1, 0x99, 0x99},
                      RestoredField{"spare", 17, 1, 0xC3, 0xC3},
                      RestoredField{"curMargins", 4, 2, 0x8001, 0x8001},
                      RestoredField{"marginCount", 18, 2, 0xFFFF, 0xFFFF},
                      RestoredField{"resumePos", 0, 2, 0xBEEF, 0xBEEF}));

// A flag taken as 0 sends nothing at the chunk start; the same flag at 1
// re-sends its attribute.
TEST(SaveBlock, ChunkStartResendsOnlyFlagsThatAreOne) {
    for (const std::uint8_t value : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0xFF}}) {
        Session s("text\r\n");
        s.open();
        unsigned char block[VW3_SAVE_SIZE];
        VwGetData(block, s.proc);
        block[VW_SAVE_ATTR_OFFSET] = value; // the first flag: bold
        VwSetData(block, s.proc);
        const std::vector<Call> calls = s.read_chunk();
        ASSERT_FALSE(calls.empty());
        // Compares two truth values: the bold call must come first when the flag is 1 and must not
        // come first when it is 2 or 0xFF.
        EXPECT_EQ(calls.front() == (Call{SOSetAttr, {VW_ATTR_BOLD, VW_ATTR_ON}}), value == 1) << int(value);
    }
}

TEST(SaveBlock, GetThenSetLeavesTheRecordUnchanged) {
    Session s(kAllIds);
    s.open();
    s.read_chunk();
    // The spare byte gets a value of its own, so that losing it on the way out and back would
    // show.
    s.proc->save.spare = 0x9D;
    const auto before = bytes_of(s.proc);
    unsigned char block[VW3_SAVE_SIZE];
    VwGetData(block, s.proc);
    VwSetData(block, s.proc);
    EXPECT_EQ(bytes_of(s.proc), before);
}

TEST(SaveBlock, StreamTellOfAnUnreadStreamIsZero) {
    Session s("abc");
    std::uint32_t pos = 0xFFFFFFFFu;
    EXPECT_EQ(VwStreamTell(s.cs, &pos), 0);
    EXPECT_EQ(pos, 0u);
    // The position comes from the stream record itself; asking for it must not reach the host
    // file.
    EXPECT_TRUE(s.file.callLog.empty());
}

// VwStreamSeek to what VwStreamTell just reported, from several states of
// the stream, against a twin stream that made no seek.
TEST(SaveBlock, SeekToTheToldPositionChangesNothingThatFollows) {
    std::string data(5000, '\0');
    // The byte values step by 13 and repeat only after 256 bytes, so a stream that is a few bytes
    // off returns different data at once.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
    struct Case {
        std::size_t fetches;
        bool pushBack;
    };
    // The counts cover an unread stream, both sides of offset 2048, the last byte, the exact end
    // and fetches beyond it, some followed by a push back.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{100, false}, Case{2048, false},
                         Case{2049, true}, Case{4999, false}, Case{5000, false}, Case{5003, true}}) {
        SCOPED_TRACE(testing::Message() << c.fetches << (c.pushBack ? " +unget" : ""));
        // Each stream needs a file of its own, since a seek or read by one would otherwise move
        // the position the other depends on.
        MemoryBlockFile a(data), b(data);
        VwCharFile *sa = VwBlockToChar(&a.block);
        VwCharFile *sb = VwBlockToChar(&b.block);
        for (std::size_t i = 0; i < c.fetches; ++i) {
            stream_get(sa);
            stream_get(sb);
        }
        if (c.pushBack) {
            stream_unget(sa);
            stream_unget(sb);
        }
        std::uint32_t pos = 0;
        EXPECT_EQ(VwStreamTell(sa, &pos), 0);
        // The twin supplies the expected position, so the cases past the end need no number of
        // their own.
        EXPECT_EQ(pos, VwCharTell(sb));
        EXPECT_EQ(VwStreamSeek(sa, &pos), 0);
        EXPECT_EQ(VwCharTell(sa), pos);
        for (int i = 0;; ++i) {
            const int x = stream_get(sa);
            ASSERT_EQ(x, stream_get(sb)) << "fetch " << i << " after the seek";
            // Leaving only after the comparison means that both streams must report the end at the
            // same fetch.
            if (x == kEndOfData) break;
        }
        VwCharToBlock(sa);
        VwCharToBlock(sb);
    }
}

TEST(SaveBlock, StreamSeekReportsAFailingHostSeek) {
    Session s(std::string(3000, 'x'));
    // Makes the first host call fail, which here is the seek itself. The log at the end confirms
    // that it was the only call.
    s.file.failAt = 0;
    const std::uint32_t pos = 2500;
    EXPECT_EQ(VwStreamSeek(s.cs, &pos), -1);
    std::uint32_t told = 0;
    VwStreamTell(s.cs, &told);
    // Even after the failure the stream reports the requested position, so a host has to look at
    // the returned -1 and cannot rely on the position alone.
    EXPECT_EQ(told, 2500u);
    EXPECT_EQ(to_string(s.file.callLog), "seek!:0,2500");
}

} // namespace
