// A host as a real one is written: it loads the built shared module with
// dlopen, fetches the entry table with VwGetRtns and converts a document
// through that table only. Nothing of the module is linked in.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "vw3filter.h"

#ifndef VW3_MODULE_PATH
#error "VW3_MODULE_PATH must name the built module"
#endif

namespace {

// ---- a block file over memory
struct MemFile {
    VwBlockFile block; // first, so the handle is the record's address
    std::string data;
    std::uint32_t pos = 0;
    int hostCalls = 0;
};

// Gets the record back from the handle the module passes in. This works only while block stays the
// first member of MemFile.
MemFile *mem(VwBlockFile *b) { return reinterpret_cast<MemFile *>(b); }

std::int32_t mf_close(VwBlockFile *) { return 0; }
// Gives as many bytes as are left, up to wanted. At or past the end it reports 0 bytes and still
// returns 0, so the end of data is not an error. The comparison before the subtraction matters
// because a seek may leave pos beyond the size, and the unsigned difference would then wrap.
std::int32_t mf_read(VwBlockFile *b, void *dest, std::uint32_t wanted, std::uint32_t *got) {
    MemFile *f = mem(b);
    ++f->hostCalls;
    std::uint32_t n = 0;
    if (f->pos < f->data.size()) {
        n = static_cast<std::uint32_t>(f->data.size() - f->pos);
        if (n > wanted) n = wanted;
        std::memcpy(dest, f->data.data() + f->pos, n);
        f->pos += n;
    }
    *got = n;
    return 0;
}
std::int32_t mf_seek(VwBlockFile *b, std::int32_t mode, std::uint32_t pos) {
    MemFile *f = mem(b);
    ++f->hostCalls;
    // VwSeekTarget turns mode, offset and size into a position and stores it through the pointer.
    // Its result is handed to the module as the status of the seek.
    return VwSeekTarget(mode, pos, f->data.size(), &f->pos);
}
std::int32_t mf_tell(VwBlockFile *b, std::uint32_t *pos) {
    ++mem(b)->hostCalls;
    *pos = mem(b)->pos;
    return 0;
}
// Refuses each request with -1 and leaves the handle pointer unwritten, so this host offers no
// second file.
std::int32_t mf_open(VwBlockFile **, std::int32_t, const void *, std::int32_t) { return -1; }

// ---- output routines that write one line per call
struct Log {
    std::string text;
    int badUserWords = 0;
};
// Negative and wider than 32 bits, so a word cut to 32 bits on its way through a 64-bit module no
// longer compares equal.
constexpr intptr_t kUser2 = -0x0123456789ALL;

// The first user word carries the address of the Log, so the routines need no global state. The
// second is compared on each call, and a mismatch is counted rather than reported here because the
// test checks the total once at the end.
void put(intptr_t u1, intptr_t u2, const std::string &line) {
    Log *log = reinterpret_cast<Log *>(u1);
    if (u2 != kUser2) ++log->badUserWords;
    log->text += line + "\n";
}
std::string n(std::int32_t v) { return std::to_string(v); }

void o_char(std::int32_t c, intptr_t a, intptr_t b) { put(a, b, "char " + n(c)); }
void o_kind(std::int32_t c, std::int32_t k, intptr_t a, intptr_t b) {
    put(a, b, "kind " + n(c) + " " + n(k));
}
void o_special(std::int32_t c, std::int32_t one, intptr_t a, intptr_t b) {
    put(a, b, "special " + n(c) + " " + n(one));
}
void o_attr(std::int32_t at, std::int32_t on, intptr_t a, intptr_t b) {
    put(a, b, "attr " + n(at) + " " + n(on));
}
void o_align(std::int32_t al, intptr_t a, intptr_t b) { put(a, b, "align " + n(al)); }
void o_indents(std::int32_t l, std::int32_t r, std::int32_t f, intptr_t a, intptr_t b) {
    put(a, b, "indents " + n(l) + " " + n(r) + " " + n(f));
}
void o_bounds(std::int32_t l, std::int32_t r, intptr_t a, intptr_t b) {
    put(a, b, "bounds " + n(l) + " " + n(r));
}
std::int32_t o_break(std::int32_t kind, std::int32_t zero, intptr_t a, intptr_t b) {
    put(a, b, "break " + n(kind) + " " + n(zero));
    // This answer ends the current VwStreamRead at the break. It is what splits the test document
    // into two chunks.
    return VW_BREAK_END_CHUNK;
}
void o_section(std::int32_t s, intptr_t a, intptr_t b) { put(a, b, "section " + n(s)); }
void o_variant(std::int32_t v, intptr_t a, intptr_t b) { put(a, b, "variant " + n(v)); }

// The caller names the routine type explicitly, as in so<SOEmitCharRtn>(o_char), so the compiler
// checks the signature before the cast drops it.
template <typename Rtn> SORtn so(Rtn r) { return reinterpret_cast<SORtn>(r); }
// The type given must be that of the entry in slot i, since the cast itself checks nothing.
template <typename Rtn> Rtn slot(const VwRtn *table, int i) { return reinterpret_cast<Rtn>(table[i]); }

// Unloads the module on each way out of the test, a failed ASSERT included. RTLD_NOW makes an
// unresolved symbol fail at the load instead of at a later call.
struct Module {
    void *handle = dlopen(VW3_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Module() {
        if (handle) dlclose(handle);
    }
};

TEST(SharedModule, ConvertsADocumentThroughTheEntryTableOnly) {
    Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    void *sym = dlsym(module.handle, "VwGetRtns");
    ASSERT_NE(sym, nullptr) << dlerror();
    // decltype does not evaluate its operand, so naming VwGetRtns here creates no link dependency
    // on the module.
    decltype(&VwGetRtns) getRtns = nullptr;
    static_assert(sizeof getRtns == sizeof sym);
    std::memcpy(&getRtns, &sym, sizeof sym); // object to function pointer, as dlsym requires
    // The stream refill is exported for the header's in-line fetch; the
    // module's internal routines are not visible.
    EXPECT_NE(dlsym(module.handle, "vxfilbuf"), nullptr);
    EXPECT_EQ(dlsym(module.handle, "_Z21reset_output_routinesP7Vw3Proc"), nullptr);

    VwRtn table[VW_RTN_ALL_SLOTS] = {};
    getRtns(table, VW_RTN_ALL_SLOTS);
    EXPECT_EQ(table[15], nullptr);
    EXPECT_EQ(table[16], nullptr);
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18})
        EXPECT_NE(table[i], nullptr) << "slot " << i;

    auto getInfo = slot<VwGetInfoRtn>(table, VW_RTN_GET_INFO);
    std::uint16_t saveSize = 0;
    EXPECT_EQ(getInfo(&saveSize, 1, 0), 1);
    EXPECT_EQ(saveSize, VW3_SAVE_SIZE);

    MemFile file;
    file.block = VwBlockFile{mf_close, mf_read, nullptr, mf_seek, mf_tell, nullptr, mf_open};
    // Byte 0x12 switches attribute 2 on and then off. The empty line ends at offset 14: four bytes
    // up to the second 0x12, six for the text after it, and two line ends of two bytes.
    file.data = "\x12Hi\x12 there\r\n\r\nEnd\r\n";

    Vw3Proc *proc = slot<VwAllocProcRtn>(table, VW_RTN_ALLOC_PROC)();
    ASSERT_NE(proc, nullptr);
    VwCharFile *cs = nullptr;
    // This has to come before the output routines are installed, because VwLocalUp sets every slot
    // back to its do-nothing routine.
    slot<VwLocalUpRtn>(table, VW_RTN_LOCAL_UP)(&file.block, &cs, proc);
    ASSERT_NE(cs, nullptr);
    auto setSoRtn = slot<VwSetSoRtnRtn>(table, VW_RTN_SET_SO_RTN);
    setSoRtn(SOEmitChar, so<SOEmitCharRtn>(o_char), proc);
    setSoRtn(SOEmitCharKind, so<SOEmitCharKindRtn>(o_kind), proc);
    setSoRtn(SOEmitSpecial, so<SOEmitSpecialRtn>(o_special), proc);
    setSoRtn(SOSetAttr, so<SOSetAttrRtn>(o_attr), proc);
    setSoRtn(SOSetAlign, so<SOSetAlignRtn>(o_align), proc);
    setSoRtn(SOSetIndents, so<SOSetIndentsRtn>(o_indents), proc);
    setSoRtn(SOSetTextBounds, so<SOSetTextBoundsRtn>(o_bounds), proc);
    setSoRtn(SOEmitBreak, so<SOEmitBreakRtn>(o_break), proc);
    setSoRtn(SOSetSection, so<SOSetSectionRtn>(o_section), proc);
    setSoRtn(SOSelectVariant, so<SOSelectVariantRtn>(o_variant), proc);
    Log log;
    slot<VwSetUserRtn>(table, VW_RTN_SET_USER)(reinterpret_cast<intptr_t>(&log), kUser2, proc);

    VwFileInfo info{};
    EXPECT_EQ(slot<VwStreamOpenRtn>(table, VW_RTN_STREAM_OPEN)(cs, 0, 0, &info, proc), 0);
    EXPECT_EQ(info.formatType, 120);
    EXPECT_EQ(info.formatCount, 1);
    EXPECT_STREQ(info.formatName, "Volkswriter");
    EXPECT_EQ(log.text, "") << "open makes no output";
    EXPECT_EQ(slot<VwStreamSectionRtn>(table, VW_RTN_STREAM_SECTION)(cs, proc), 0);

    auto read = slot<VwStreamReadRtn>(table, VW_RTN_STREAM_READ);
    auto tell = slot<VwStreamTellRtn>(table, VW_RTN_STREAM_TELL);
    auto seek = slot<VwStreamSeekRtn>(table, VW_RTN_STREAM_SEEK);
    auto getData = slot<VwGetDataRtn>(table, VW_RTN_GET_DATA);
    auto setData = slot<VwSetDataRtn>(table, VW_RTN_SET_DATA);

    EXPECT_EQ(read(cs, proc), 0);
    // The line end after the text arrives as a space (32), and the empty line gives break 1. The
    // section call belongs to the first chunk only.
    const std::string chunk1 = "section 0\n"
                               "bounds 0 12240\nindents 0 2880 0\nvariant 0\n"
                               "attr 2 1\nchar 72\nchar 105\nattr 2 0\n"
                               "char 32\nchar 116\nchar 104\nchar 101\nchar 114\nchar 101\n"
                               "char 32\nbreak 1 0\n";
    EXPECT_EQ(log.text, chunk1);

    // Take a resume point, convert the rest, come back and convert it again.
    unsigned char save[VW3_SAVE_SIZE];
    // A resume point has two halves, the saved state and the stream position. Both are taken
    // between two reads, before the next one moves them on.
    getData(save, proc);
    std::uint32_t pos = 0;
    EXPECT_EQ(tell(cs, &pos), 0);
    EXPECT_EQ(pos, 14u); // just after the empty line
    log.text.clear();
    EXPECT_EQ(read(cs, proc), 0);
    // Bounds, indents and variant are sent again at the start of a chunk, so a resumed chunk can
    // stand alone. Break 2 marks the end of the document.
    const std::string chunk2 = "bounds 0 12240\nindents 0 2880 0\nvariant 0\n"
                               "char 69\nchar 110\nchar 100\nchar 32\nbreak 2 0\n";
    EXPECT_EQ(log.text, chunk2);
    log.text.clear();
    // State and position are both put back before the read; the same calls as before must then
    // follow.
    setData(save, proc);
    EXPECT_EQ(seek(cs, &pos), 0);
    EXPECT_EQ(read(cs, proc), 0);
    EXPECT_EQ(log.text, chunk2);
    EXPECT_EQ(log.badUserWords, 0);

    slot<VwStreamCloseRtn>(table, VW_RTN_STREAM_CLOSE)(cs, proc);
    slot<VwStreamReadRecordRtn>(table, VW_RTN_STREAM_READ_RECORD)(cs, 0, proc);
    slot<VwDoSpecialRtn>(table, VW_RTN_DO_SPECIAL)(cs, 0, 0, 0, 0, proc);
    VwBlockFile *block = nullptr;
    slot<VwLocalDownRtn>(table, VW_RTN_LOCAL_DOWN)(cs, &block, proc);
    // The module returns the very handle it was given. The file lives on this function's stack and
    // stays the host's.
    EXPECT_EQ(block, &file.block);
    slot<VwFreeProcRtn>(table, VW_RTN_FREE_PROC)(proc);
}

} // namespace
