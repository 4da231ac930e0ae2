// A record straight from VwAllocProc is safe in every entry point: a viewer
// may resume a fresh instance with VwSetData and VwStreamSeek without
// opening the document again, or bind a stream of its own made with
// VwBlockToChar instead of calling VwLocalUp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input/char_stream.h"
#include "interface/output.h"
#include "interface/vw3_tables.h"
#include "interface/vw3proc.h"
#include "test_host.h"

using namespace vw3test;

namespace {

// No layout lines, so an instance that never ran the prescan has the same
// margin table as one that did; but a layout keyword line, a dot line,
// attributes, a variant and centring, so every line-start test and every
// output ID is used.
const std::string kDocument = unescape(
    "\\x05First \\x12bold\\x12 line\\r\\nstill first\\r\\n\\r\\n"
    "..LAYOUT001\\r\\n\\x07Centred \\x1Dunder\\r\\n\\x14\\r\\n"
    "..PAGE\\r\\n..FOOTER C page\\r\\nlast\\x00\\x16\\r\\n");

TEST(FreshInstance, RecordIsSafeBeforeLocalUpAndStreamOpen) {
    Vw3Proc *proc = VwAllocProc();
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->keywords, Vw3Init);
    for (int id = VW_SO_ID_MIN; id <= VW_SO_ID_MAX; ++id)
        EXPECT_EQ(proc->soRtns[so_slot(id)], dummy_for_id(id)) << "ID " << id;
    for (const Vw3Margins &m : proc->margins) {
        EXPECT_EQ(m.left, 0);
        EXPECT_EQ(m.right, VW3_DEFAULT_RIGHT_MARGIN);
        EXPECT_EQ(m.indent, 0);
    }
    VwFreeProc(proc);
}

// The entry points that take an instance, on a record that went through
// neither VwLocalUp nor VwStreamOpen, over a stream from VwBlockToChar.
TEST(FreshInstance, StreamFromBlockToCharConvertsWithoutLocalUpOrOpen) {
    MemoryBlockFile file(kDocument);
    Vw3Proc *proc = VwAllocProc();
    ASSERT_NE(proc, nullptr);
    VwCharFile *cs = VwBlockToChar(&file.block);
    ASSERT_NE(cs, nullptr);

    EXPECT_EQ(VwStreamSection(cs, proc), 0);
    // No routine installed: the break stand-in answers 1, so each call
    // ends at a break; the end of the data is reached in a few calls.
    int reads = 0;
    while (VwCharTell(cs) <= kDocument.size() && reads < 50) {
        EXPECT_EQ(VwStreamRead(cs, proc), 0);
        ++reads;
    }
    EXPECT_LT(reads, 50);
    VwStreamClose(cs, proc);
    EXPECT_EQ(VwCharToBlock(cs), &file.block);
    VwFreeProc(proc);
}

// A host that installs only a character routine gets the document's text,
// and the other IDs stay at their do-nothing routines.
TEST(FreshInstance, OneRoutineInstalledWithoutLocalUp) {
    MemoryBlockFile file(unescape("ab\\x12c\\r\\nd"));
    Vw3Proc *proc = VwAllocProc();
    ASSERT_NE(proc, nullptr);
    VwCharFile *cs = VwBlockToChar(&file.block);
    ASSERT_NE(cs, nullptr);
    std::string text;
    VwSetSoRtn(SOEmitChar, reinterpret_cast<SORtn>(static_cast<SOEmitCharRtn>(
                               [](std::int32_t ch, intptr_t user, intptr_t) {
                                   *reinterpret_cast<std::string *>(user) += static_cast<char>(ch);
                               })),
               proc);
    VwSetUser(reinterpret_cast<intptr_t>(&text), 0, proc);
    VwStreamRead(cs, proc);
    EXPECT_EQ(text, "abc d");
    VwCharToBlock(cs);
    VwFreeProc(proc);
}

// Resume at every chunk boundary of an opened instance on a second
// instance that was never opened: the same calls follow.
TEST(FreshInstance, ResumedWithSetDataAndSeekConvertsLikeTheOpenedInstance) {
    Session ref(kDocument);
    ref.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
    ref.open();
    struct Boundary {
        unsigned char save[VW3_SAVE_SIZE];
        std::uint32_t pos;
        std::vector<Call> next;
    };
    std::vector<Boundary> boundaries;
    for (int chunk = 0; chunk < 50; ++chunk) {
        Boundary b{};
        VwGetData(b.save, ref.proc);
        VwStreamTell(ref.cs, &b.pos);
        b.next = ref.read_chunk();
        const bool end = b.next.back() == Call{SOEmitBreak, {VW_BREAK_END, 0}};
        boundaries.push_back(std::move(b));
        if (end) break;
    }
    ASSERT_GT(boundaries.size(), 3u);
    ASSERT_LT(boundaries.size(), 50u);

    for (std::size_t k = 0; k < boundaries.size(); ++k) {
        SCOPED_TRACE(k);
        Session fresh(kDocument, 7);
        fresh.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
        VwSetData(boundaries[k].save, fresh.proc);
        ASSERT_EQ(VwStreamSeek(fresh.cs, &boundaries[k].pos), 0);
        EXPECT_EQ(to_string(fresh.read_chunk()), to_string(boundaries[k].next));
        VwStreamClose(fresh.cs, fresh.proc);
    }
}

} // namespace
