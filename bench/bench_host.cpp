/*
 * Plays the host for the filter module: a block file served from memory, output routines that
 * tally what they receive, and loops that make a similar call once per byte as a floor. A
 * conversion runs bind, open and section, then reads chunk by chunk until count_break sees the end
 * break and sets g_ended, and finishes with release and drain. The address of a Counts travels as
 * the first user value, which is how the output routines find their tally. init_memory_file has to
 * run before a floor loop, because it also fills the routine pointers those loops call.
 */
#include "bench_host.h"

#include <cstdio>
#include <cstring>

// The floor loop of floor_module.c, in its shared object.
extern "C" void vw3_bench_floor(const unsigned char *bytes, std::size_t size, SOEmitCharRtn routine,
                                intptr_t user1, intptr_t user2);

namespace vw3bench {
namespace {

// Valid just for a pointer to the block member of a MemoryFile, whose address is also that of the
// whole record.
MemoryFile *self(VwBlockFile *b) { return reinterpret_cast<MemoryFile *>(b); }

std::int32_t mem_close(VwBlockFile *) { return 0; }
// Running out of data is not an error: with size 10 and pos 8, a request for 4 copies 2 bytes, and
// the next one reports 0 bytes, still returning 0.
std::int32_t mem_read(VwBlockFile *b, void *dest, std::uint32_t wanted, std::uint32_t *got) {
    MemoryFile *f = self(b);
    // Testing pos against size first keeps the unsigned subtraction from wrapping to a huge count
    // if pos lies past the end.
    std::uint32_t n = f->pos < f->size ? f->size - f->pos : 0;
    if (n > wanted) n = wanted;
    if (n != 0) std::memcpy(dest, f->data + f->pos, n);
    f->pos += n;
    *got = n;
    return 0;
}
std::int32_t mem_seek(VwBlockFile *b, std::int32_t mode, std::uint32_t pos) {
    MemoryFile *f = self(b);
    return VwSeekTarget(mode, pos, f->size, &f->pos);
}
std::int32_t mem_tell(VwBlockFile *b, std::uint32_t *pos) {
    *pos = self(b)->pos;
    return 0;
}
std::int32_t mem_open(VwBlockFile **, std::int32_t, const void *, std::int32_t) { return -1; }

Counts *counts_of(intptr_t user) { return reinterpret_cast<Counts *>(user); }

void count_kind(std::int32_t, std::int32_t, intptr_t u, intptr_t) { ++counts_of(u)->other; }
void count_special(std::int32_t, std::int32_t, intptr_t u, intptr_t) { ++counts_of(u)->other; }
void count_attr(std::int32_t, std::int32_t, intptr_t u, intptr_t) { ++counts_of(u)->other; }
void count_align(std::int32_t, intptr_t u, intptr_t) { ++counts_of(u)->other; }
void count_indents(std::int32_t, std::int32_t, std::int32_t, intptr_t u, intptr_t) {
    ++counts_of(u)->other;
}
void count_bounds(std::int32_t, std::int32_t, intptr_t u, intptr_t) { ++counts_of(u)->other; }
void count_section(std::int32_t, intptr_t u, intptr_t) { ++counts_of(u)->other; }
void count_variant(std::int32_t, intptr_t u, intptr_t) { ++counts_of(u)->other; }

// Shared by all conversions rather than kept per Counts, so they must run one after another.
bool g_ended = false;

std::int32_t count_break(std::int32_t kind, std::int32_t, intptr_t u, intptr_t) {
    Counts *c = counts_of(u);
    ++c->breaks;
    if (kind == VW_BREAK_END) {
        g_ended = true;
        return VW_BREAK_END_CHUNK;
    }
    // Other breaks take their answer from the caller's Counts, which lets a benchmark choose
    // between a chunk per paragraph and one for the whole document.
    return c->paragraphAnswer;
}

// Set at start-up and never changed; volatile so the compiler cannot see
// which routine the floor calls.
SOEmitCharRtn volatile g_charRoutine = nullptr;
SOEmitCharRtn volatile g_appendRoutine = nullptr;

// Naming Fn at the call makes the compiler check the routine against that signature before the
// cast to SORtn discards it.
template <typename Fn> void put(Vw3Proc *proc, std::int16_t id, Fn fn) {
    VwSetSoRtn(id, reinterpret_cast<SORtn>(fn), proc);
}

Vw3Proc *bind(MemoryFile &file, Counts &counts, VwCharFile *&cs, bool append = false) {
    file.pos = 0;
    Vw3Proc *proc = VwAllocProc();
    VwLocalUp(&file.block, &cs, proc);
    put<SOEmitCharRtn>(proc, SOEmitChar, append ? &append_char : &count_char);
    put<SOEmitCharKindRtn>(proc, SOEmitCharKind, &count_kind);
    put<SOEmitSpecialRtn>(proc, SOEmitSpecial, &count_special);
    put<SOSetAttrRtn>(proc, SOSetAttr, &count_attr);
    put<SOSetAlignRtn>(proc, SOSetAlign, &count_align);
    put<SOSetIndentsRtn>(proc, SOSetIndents, &count_indents);
    put<SOSetTextBoundsRtn>(proc, SOSetTextBounds, &count_bounds);
    put<SOEmitBreakRtn>(proc, SOEmitBreak, &count_break);
    put<SOSetSectionRtn>(proc, SOSetSection, &count_section);
    put<SOSelectVariantRtn>(proc, SOSelectVariant, &count_variant);
    // counts must stay alive until release, since the output routines write through this address.
    VwSetUser(reinterpret_cast<intptr_t>(&counts), 0, proc);
    return proc;
}

// The proc is freed last because both calls before it still take it. The block pointer is ignored
// afterwards, as the MemoryFile belongs to the caller.
void release(VwCharFile *cs, Vw3Proc *proc) {
    VwStreamClose(cs, proc);
    VwBlockFile *block = nullptr;
    VwLocalDown(cs, &block, proc);
    VwFreeProc(proc);
}

} // namespace

// Keeps a pointer into bytes without copying, so the string must outlive file and stay unmodified.
// Its length has to fit 32 bits, which core_ratio.cpp checks before calling.
void init_memory_file(MemoryFile &file, const std::string &bytes) {
    file.block = VwBlockFile{mem_close, mem_read, nullptr, mem_seek, mem_tell, nullptr, mem_open};
    file.data = reinterpret_cast<const unsigned char *>(bytes.data());
    file.size = static_cast<std::uint32_t>(bytes.size());
    file.pos = 0;
    g_charRoutine = &count_char;
    g_appendRoutine = &append_char;
}

[[gnu::noinline]] void count_char(std::int32_t ch, intptr_t user1, intptr_t) {
    Counts *c = counts_of(user1);
    ++c->chars;
    c->checksum += static_cast<std::uint32_t>(ch);
}

void floor_loop(const unsigned char *bytes, std::size_t size, Counts &counts) {
    // Read once, so the volatile load is not repeated for every byte.
    const SOEmitCharRtn routine = g_charRoutine;
    const auto user = reinterpret_cast<intptr_t>(&counts);
    for (std::size_t i = 0; i < size; ++i) routine(bytes[i], user, 0);
}

[[gnu::noinline]] void append_char(std::int32_t ch, intptr_t user1, intptr_t) {
    Counts *c = counts_of(user1);
    // Values over 255 lose their upper bits, so the checksum can differ from count_char's but
    // agrees modulo 256: 321 adds 321 there and 65 here.
    c->buffer[c->used++] = static_cast<unsigned char>(ch);
    // Draining at 4096 keeps used below the buffer size on entry, so the store above stays in
    // range.
    if (c->used == sizeof c->buffer) drain(*c);
}

// Changes nothing when used is 0, so convert_document can call it for either routine. After 5000
// appended characters, 4096 were folded in by append_char and the last 904 are folded in here.
void drain(Counts &counts) {
    for (std::uint32_t i = 0; i < counts.used; ++i) counts.checksum += counts.buffer[i];
    counts.chars += counts.used;
    counts.used = 0;
}

void append_floor_loop(const unsigned char *bytes, std::size_t size, Counts &counts) {
    const SOEmitCharRtn routine = g_appendRoutine;
    const auto user = reinterpret_cast<intptr_t>(&counts);
    for (std::size_t i = 0; i < size; ++i) routine(bytes[i], user, 0);
    drain(counts);
}

void module_floor_loop(const unsigned char *bytes, std::size_t size, Counts &counts) {
    vw3_bench_floor(bytes, size, g_appendRoutine, reinterpret_cast<intptr_t>(&counts), 0);
    drain(counts);
}

void convert_document(MemoryFile &file, Counts &counts, bool append) {
    VwCharFile *cs = nullptr;
    Vw3Proc *proc = bind(file, counts, cs, append);
    VwFileInfo info{};
    VwStreamOpen(cs, 0, 0, &info, proc);
    VwStreamSection(cs, proc);
    // The flag is still true after an earlier conversion; without the reset the loop would read
    // nothing.
    g_ended = false;
    while (!g_ended) VwStreamRead(cs, proc);
    release(cs, proc);
    drain(counts);
}

// A timing of this call also takes in bind and release.
void open_document(MemoryFile &file, Counts &counts) {
    VwCharFile *cs = nullptr;
    Vw3Proc *proc = bind(file, counts, cs);
    VwFileInfo info{};
    VwStreamOpen(cs, 0, 0, &info, proc);
    release(cs, proc);
}

std::string read_file(const char *path, bool &ok) {
    ok = false;
    std::string bytes;
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return bytes;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    // fread returns 0 both at the end and on an error, and ferror tells them apart. After an error
    // the bytes read so far are still returned, so callers go by ok.
    ok = std::ferror(f) == 0;
    std::fclose(f);
    return bytes;
}

} // namespace vw3bench
