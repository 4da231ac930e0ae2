// Allocation in the module, with calloc made to fail on request and fresh
// malloc memory filled with garbage. This binary is linked with
// --wrap=calloc and --wrap=malloc, so every call the statically linked
// module makes goes through the wrappers below.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "input/char_stream.h"
#include "interface/vw3proc.h"
#include "test_host.h"

using namespace vw3test;

extern "C" {
void *__real_calloc(std::size_t n, std::size_t size);
void *__real_malloc(std::size_t size);

// Fail the calloc calls that ask for this many bytes in all.
std::size_t gFailCallocOf = 0;
int gCallocFailures = 0;

void *__wrap_calloc(std::size_t n, std::size_t size) {
    if (gFailCallocOf != 0 && n * size == gFailCallocOf) {
        ++gCallocFailures;
        return nullptr;
    }
    return __real_calloc(n, size);
}

// Memory from malloc is never zero by luck in this binary.
void *__wrap_malloc(std::size_t size) {
    void *p = __real_malloc(size);
    if (p != nullptr) std::memset(p, 0xA5, size);
    return p;
}
}

namespace {

struct FailCalloc {
    explicit FailCalloc(std::size_t size) {
        gFailCallocOf = size;
        gCallocFailures = 0;
    }
    ~FailCalloc() { gFailCallocOf = 0; }
};

TEST(Allocation, AllocProcClearsTheSaveBlockAndTheUserWords) {
    // The wrapper really dirties malloc memory.
    void *probe = std::malloc(sizeof(Vw3Proc));
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(probe)[17], 0xA5);
    std::free(probe);

    Vw3Proc *proc = VwAllocProc();
    ASSERT_NE(proc, nullptr);
    // Everything else is set to its start value (fresh_instance_test).
    const auto *b = reinterpret_cast<const unsigned char *>(proc);
    for (std::size_t i = 0; i < sizeof(Vw3Save); ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(proc->userData[0], 0);
    EXPECT_EQ(proc->userData[1], 0);
    unsigned char save[VW3_SAVE_SIZE];
    std::memset(save, 0xEE, sizeof save);
    VwGetData(save, proc);
    for (unsigned char x : save) EXPECT_EQ(x, 0); // the spare byte too
    VwFreeProc(proc);
}

TEST(Allocation, AllocationFailuresAreNullResults) {
    {
        FailCalloc fail(sizeof(Vw3Proc));
        EXPECT_EQ(VwAllocProc(), nullptr);
        EXPECT_EQ(gCallocFailures, 1);
    }
    {
        FailCalloc fail(4000);
        EXPECT_EQ(SUAlloc(4000, 0), nullptr);
    }
    MemoryBlockFile file("abc");
    {
        FailCalloc fail(sizeof(VwCharFile));
        EXPECT_EQ(VwBlockToChar(&file.block), nullptr);
    }
    Vw3Proc *proc = VwAllocProc();
    ASSERT_NE(proc, nullptr);
    VwCharFile *cs = VW_NO_CHARFILE; // must be overwritten
    {
        FailCalloc fail(sizeof(VwCharFile));
        VwLocalUp(&file.block, &cs, proc);
        EXPECT_EQ(gCallocFailures, 1);
    }
    EXPECT_EQ(cs, nullptr);
    VwFreeProc(proc);
    EXPECT_TRUE(file.callLog.empty());
}

TEST(Allocation, CharBlockOpenClosesTheNewHandleWhenNoStreamCanBeMade) {
    open_registry().clear();
    open_registry().files["side.txt"] = "side";
    MemoryBlockFile base("main");
    VwCharFile *cs = VwBlockToChar(&base.block);
    ASSERT_NE(cs, nullptr);
    {
        FailCalloc fail(sizeof(VwCharFile));
        EXPECT_EQ(VwCharBlockOpen(cs, "side.txt", 0), VW_NO_CHARFILE);
        EXPECT_EQ(gCallocFailures, 1);
    }
    ASSERT_EQ(open_registry().opened.size(), 1u);
    EXPECT_TRUE(open_registry().opened[0]->closed);
    EXPECT_FALSE(base.closed);
    VwCharToBlock(cs);
    open_registry().clear();
}

} // namespace
