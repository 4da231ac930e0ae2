// Heap use of the module, counted by replacing malloc and its relatives
// in this program (the module's calls resolve to these):
//   vw3_bench_alloc FILE [DOCUMENTS]
// Prints one JSON object: bytes and allocations for one open document
// (allocate, bind, open, section), the same per document with DOCUMENTS
// documents open at once, and the allocations made inside VwStreamRead
// over the whole conversion.
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_host.h"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
void *__libc_memalign(std::size_t align, std::size_t size);
}

namespace {

struct Tally {
    std::size_t allocations = 0;
    std::size_t bytes = 0;
    std::size_t frees = 0;
};

// Plain globals: the allocator runs before and after main.
Tally g_tally;

void note(std::size_t size) {
    ++g_tally.allocations;
    g_tally.bytes += size;
}

} // namespace

extern "C" {

void *malloc(std::size_t size) {
    note(size);
    return __libc_malloc(size);
}
void *calloc(std::size_t n, std::size_t size) {
    note(n * size);
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t size) {
    note(size);
    return __libc_realloc(p, size);
}
void free(void *p) {
    if (p != nullptr) ++g_tally.frees;
    __libc_free(p);
}
void *memalign(std::size_t align, std::size_t size) {
    note(size);
    return __libc_memalign(align, size);
}
void *aligned_alloc(std::size_t align, std::size_t size) {
    note(size);
    return __libc_memalign(align, size);
}
int posix_memalign(void **out, std::size_t align, std::size_t size) {
    note(size);
    void *p = __libc_memalign(align, size);
    if (p == nullptr) return 12; // ENOMEM
    *out = p;
    return 0;
}

} // extern "C"

namespace {

// Count chunk by chunk, so that only VwStreamRead itself is inside the
// window (the counting host allocates nothing).
struct Window {
    Tally before = g_tally;
    Tally delta() const {
        return Tally{g_tally.allocations - before.allocations, g_tally.bytes - before.bytes,
                     g_tally.frees - before.frees};
    }
};

template <typename Fn> void put(Vw3Proc *proc, std::int16_t id, Fn fn) {
    VwSetSoRtn(id, reinterpret_cast<SORtn>(fn), proc);
}

bool g_ended = false;
std::int32_t on_break(std::int32_t kind, std::int32_t, intptr_t, intptr_t) {
    if (kind == VW_BREAK_END) g_ended = true;
    return VW_BREAK_END_CHUNK;
}

struct Open {
    VwCharFile *cs = nullptr;
    Vw3Proc *proc = nullptr;
};

Open open_one(vw3bench::MemoryFile &file, vw3bench::Counts &counts) {
    Open o;
    file.pos = 0;
    o.proc = VwAllocProc();
    VwLocalUp(&file.block, &o.cs, o.proc);
    put<SOEmitCharRtn>(o.proc, SOEmitChar, &vw3bench::count_char);
    put<SOEmitBreakRtn>(o.proc, SOEmitBreak, &on_break);
    VwSetUser(reinterpret_cast<intptr_t>(&counts), 0, o.proc);
    VwFileInfo info{};
    VwStreamOpen(o.cs, 0, 0, &info, o.proc);
    VwStreamSection(o.cs, o.proc);
    return o;
}

void close_one(const Open &o) {
    VwStreamClose(o.cs, o.proc);
    VwBlockFile *block = nullptr;
    VwLocalDown(o.cs, &block, o.proc);
    VwFreeProc(o.proc);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [DOCUMENTS]\n", argv[0]);
        return 2;
    }
    const int documents = argc == 3 ? std::atoi(argv[2]) : 100;
    bool ok = false;
    const std::string bytes = vw3bench::read_file(argv[1], ok);
    if (!ok || documents < 1) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    vw3bench::Counts counts;

    // One document: what its open costs, what each chunk costs, what its
    // release gives back.
    vw3bench::MemoryFile file{};
    vw3bench::init_memory_file(file, bytes);
    const Window openWindow;
    const Open one = open_one(file, counts);
    const Tally opened = openWindow.delta();

    Tally inRead;
    std::size_t chunks = 0;
    g_ended = false;
    while (!g_ended) {
        const Window w;
        VwStreamRead(one.cs, one.proc);
        const Tally d = w.delta();
        inRead.allocations += d.allocations;
        inRead.bytes += d.bytes;
        inRead.frees += d.frees;
        ++chunks;
    }
    const Window closeWindow;
    close_one(one);
    const Tally closed = closeWindow.delta();

    // Many documents open at once, each over its own file record.
    std::vector<vw3bench::MemoryFile> files(static_cast<std::size_t>(documents));
    for (auto &f : files) vw3bench::init_memory_file(f, bytes);
    std::vector<Open> open;
    open.reserve(files.size());
    const Window manyWindow;
    for (auto &f : files) open.push_back(open_one(f, counts));
    const Tally many = manyWindow.delta();
    for (const Open &o : open) close_one(o);

    std::printf("{\"file\": \"%s\", \"bytes\": %zu, "
                "\"open_allocations\": %zu, \"open_bytes\": %zu, "
                "\"read_chunks\": %zu, \"read_allocations\": %zu, \"read_bytes\": %zu, "
                "\"close_frees\": %zu, \"documents\": %d, \"many_allocations\": %zu, "
                "\"many_bytes\": %zu}\n",
                argv[1], bytes.size(), opened.allocations, opened.bytes, chunks,
                inRead.allocations, inRead.bytes, closed.frees, documents, many.allocations,
                many.bytes);
    return 0;
}
