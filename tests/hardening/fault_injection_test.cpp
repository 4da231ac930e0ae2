// Host faults: for every document, the Nth read, seek or tell of the block
// file fails (once, or from then on), with whole and one-byte reads. The
// conversion must stay inside its buffers (the sanitizer build checks
// that), keep the stream record consistent and still end with the end
// break after a bounded number of VwStreamRead calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents.h"
#include "input/char_stream.h"
#include "interface/vw3proc.h"
#include "test_host.h"

using namespace vw3test;
using vw3hard::NamedDocument;

namespace {

struct Fault {
    std::uint32_t maxRead = 0xFFFFFFFFu;
    long failAt = -1;
    long failFrom = -1;
};

struct Outcome {
    bool ended = false;        // the last read ended at an end break
    std::size_t reads = 0;     // VwStreamRead calls
    long hostCalls = 0;        // reads, seeks and tells of the block file
    std::size_t outputCalls = 0;
};

// The stream record is consistent whatever the host did.
void expect_stream_sound(const VwCharFile *cs) {
    ASSERT_LE(cs->valid, kStreamBufferSize);
    ASSERT_LE(static_cast<std::int32_t>(cs->count), static_cast<std::int32_t>(cs->valid));
    if (cs->count >= 0) {
        ASSERT_EQ(cs->next, cs->buf + (cs->valid - static_cast<std::uint32_t>(cs->count)));
    }
}

// Convert with every paragraph break ending a chunk, as far as the end
// break. Gives up after more reads than the document has breaks to give.
Outcome convert(const std::string &doc, const Fault &fault) {
    Outcome out;
    MemoryBlockFile file(doc);
    file.log = false;
    file.maxRead = fault.maxRead;
    file.failAt = fault.failAt;
    file.failFrom = fault.failFrom;
    Recorder rec;
    rec.script = BreakScript::always(VW_BREAK_END_CHUNK);
    Vw3Proc *proc = VwAllocProc();
    VwCharFile *cs = nullptr;
    VwLocalUp(&file.block, &cs, proc);
    rec.install(proc);
    VwFileInfo info{};
    VwStreamOpen(cs, 0, 0, &info, proc);
    VwStreamSection(cs, proc);
    const std::size_t maxReads = doc.size() + 2;
    while (out.reads < maxReads) {
        const std::size_t before = rec.calls.size();
        VwStreamRead(cs, proc);
        ++out.reads;
        expect_stream_sound(cs);
        if (::testing::Test::HasFatalFailure()) break;
        if (rec.calls.size() > before && rec.calls.back().id == SOEmitBreak &&
            rec.calls.back().args[0] == VW_BREAK_END) {
            out.ended = true;
            break;
        }
    }
    out.hostCalls = file.calls;
    out.outputCalls = rec.calls.size();
    VwBlockFile *block = nullptr;
    VwLocalDown(cs, &block, proc);
    VwFreeProc(proc);
    return out;
}

class HostFaults : public ::testing::TestWithParam<NamedDocument> {};

// Every N up to the number of calls a clean conversion makes, and one more.
void fail_each_call(const std::string &doc, std::uint32_t maxRead) {
    const Outcome clean = convert(doc, Fault{maxRead, -1, -1});
    ASSERT_TRUE(clean.ended);
    ASSERT_GT(clean.hostCalls, 0);
    for (long n = 0; n <= clean.hostCalls; ++n) {
        for (const bool persistent : {false, true}) {
            const Fault fault{maxRead, persistent ? -1 : n, persistent ? n : -1};
            const Outcome o = convert(doc, fault);
            ASSERT_TRUE(o.ended) << "maxRead " << maxRead << (persistent ? " failFrom " : " failAt ")
                                 << n << ": no end break after " << o.reads << " reads";
            // A fault can only shorten the work or repeat a refill.
            ASSERT_LE(o.outputCalls, 64 * doc.size() + 1000);
            ASSERT_LE(o.hostCalls, 64 * static_cast<long>(doc.size()) + 1000);
        }
    }
}

TEST_P(HostFaults, EachCallFailsWholeReads) { fail_each_call(GetParam().bytes, 0xFFFFFFFFu); }

TEST_P(HostFaults, EachCallFailsOneByteReads) { fail_each_call(GetParam().bytes, 1); }

INSTANTIATE_TEST_SUITE_P(Documents, HostFaults, ::testing::ValuesIn(vw3hard::all_documents()),
                         [](const auto &p) { return vw3hard::test_name(p.param.name); });

} // namespace
