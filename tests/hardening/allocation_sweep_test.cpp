// Allocation failure: every allocation the module makes is failed in turn,
// and blocks still live afterwards are leaks. (The null results of each
// allocating routine on its own are unit tests.)
// The test binary links with --wrap for malloc, calloc, realloc and free,
// so the module's calls (it is linked in statically) come through the
// counting allocator below; everything else passes straight on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "input/char_stream.h"
#include "interface/vw3proc.h"
#include "test_host.h"
#include "vw3filter.hpp"

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t n, std::size_t size);
void *__real_realloc(void *p, std::size_t size);
void __real_free(void *p);
}

namespace {

// Counts allocations while armed, fails the one numbered failAt, and keeps
// the blocks it handed out so that leaks show.
struct Allocator {
    bool armed = false;
    long count = 0;
    long failAt = -1;
    bool failed = false;
    static constexpr int kSlots = 64;
    void *live[kSlots] = {};
    int liveCount = 0;

    bool should_fail() {
        if (!armed) return false;
        if (count++ == failAt) {
            failed = true;
            return true;
        }
        return false;
    }
    void *keep(void *p) {
        if (p == nullptr || !armed) return p;
        for (void *&slot : live)
            if (slot == nullptr) {
                slot = p;
                ++liveCount;
                return p;
            }
        std::abort(); // more live blocks than any test makes
    }
    void forget(void *p) {
        if (p == nullptr) return;
        for (void *&slot : live)
            if (slot == p) {
                slot = nullptr;
                --liveCount;
                return;
            }
    }
};

Allocator g_alloc;

// Arms the allocator for one scope: fail allocation `failAt` (-1: none).
struct Armed {
    explicit Armed(long failAt) {
        g_alloc = Allocator{};
        g_alloc.failAt = failAt;
        g_alloc.armed = true;
    }
    ~Armed() { g_alloc.armed = false; }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
};

} // namespace

extern "C" {
void *__wrap_malloc(std::size_t size) {
    return g_alloc.should_fail() ? nullptr : g_alloc.keep(__real_malloc(size));
}
void *__wrap_calloc(std::size_t n, std::size_t size) {
    return g_alloc.should_fail() ? nullptr : g_alloc.keep(__real_calloc(n, size));
}
void *__wrap_realloc(void *p, std::size_t size) {
    if (g_alloc.should_fail()) return nullptr;
    void *q = __real_realloc(p, size);
    if (q != nullptr) {
        g_alloc.forget(p);
        g_alloc.keep(q);
    }
    return q;
}
void __wrap_free(void *p) {
    g_alloc.forget(p);
    __real_free(p);
}
}

namespace {

using namespace vw3test;

// Without a stream nobody could close the handle just opened: it is
// closed again, and the open reports failure.
TEST(AllocationFailure, CharBlockOpenClosesTheHandle) {
    OpenRegistry &reg = open_registry();
    reg.clear();
    reg.files["other.vw3"] = "other";
    MemoryBlockFile file("doc");
    VwCharFile *cs = VwBlockToChar(&file.block);
    ASSERT_NE(cs, nullptr);
    VwCharFile *opened = nullptr;
    {
        Armed armed(0);
        opened = VwCharBlockOpen(cs, "other.vw3", 0);
        EXPECT_TRUE(g_alloc.failed);
        EXPECT_EQ(g_alloc.liveCount, 0);
    }
    EXPECT_EQ(opened, VW_NO_CHARFILE);
    ASSERT_EQ(reg.opened.size(), 1u);
    EXPECT_TRUE(reg.opened[0]->closed);
    // With memory to spare the same open gives a stream over the file.
    opened = VwCharBlockOpen(cs, "other.vw3", 0);
    ASSERT_NE(opened, VW_NO_CHARFILE);
    EXPECT_EQ(stream_get(opened), 'o');
    EXPECT_EQ(VwCharBlockClose(opened), 0);
    VwCharToBlock(cs);
    reg.clear();
}

// A whole conversion: open, chunks to the end, close. Only VwAllocProc and
// VwLocalUp allocate; the reader allocates nothing.
TEST(AllocationFailure, ConversionAllocatesOnlyAtSetUp) {
    const char text[] = "\xFA\\../\r\n..LAYOUT001\r\n..PAGE\r\nab\x12 c\r\n\r\nd\x14\r\nend";
    MemoryBlockFile file(std::string(text, sizeof text - 1));
    Recorder rec;
    rec.script = BreakScript::always(VW_BREAK_END_CHUNK);
    Armed armed(-1);
    Vw3Proc *proc = VwAllocProc();
    VwCharFile *cs = nullptr;
    VwLocalUp(&file.block, &cs, proc);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(g_alloc.count, 2);
    rec.install(proc);
    VwFileInfo info{};
    VwStreamOpen(cs, 0, 0, &info, proc);
    VwStreamSection(cs, proc);
    for (int i = 0; i < 10000 && (rec.calls.empty() || rec.calls.back().args[0] != VW_BREAK_END ||
                                  rec.calls.back().id != SOEmitBreak);
         ++i)
        VwStreamRead(cs, proc);
    EXPECT_EQ(g_alloc.count, 2);
    VwBlockFile *block = nullptr;
    VwLocalDown(cs, &block, proc);
    VwFreeProc(proc);
    EXPECT_EQ(g_alloc.liveCount, 0);
}

// The C++ Document throws std::bad_alloc for each failed allocation and
// leaves nothing allocated; once no allocation fails it converts.
struct CountingSink : vw3::Sink {
    int chars = 0;
    bool ended = false;
    void character(int32_t) override { ++chars; }
    void end_of_text() override { ended = true; }
};

TEST(AllocationFailure, DocumentThrowsBadAllocAndLeaksNothing) {
    const vw3::Module module = vw3::Module::linked();
    long n = 0;
    for (;; ++n) {
        ASSERT_LT(n, 100);
        vw3::MemorySource source(std::string("Hello\r\n\r\nworld"));
        CountingSink sink;
        bool threw = false;
        {
            Armed armed(n);
            try {
                vw3::Document doc(module, source, sink);
                doc.convert_all();
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            EXPECT_EQ(g_alloc.liveCount, 0) << "allocation " << n;
        }
        EXPECT_EQ(threw, g_alloc.failed) << "allocation " << n;
        if (!g_alloc.failed) {
            EXPECT_TRUE(sink.ended);
            EXPECT_EQ(sink.chars, 11); // Hello, the line-end space, world
            break;
        }
    }
    EXPECT_EQ(n, 2); // the record and the stream
}

} // namespace
