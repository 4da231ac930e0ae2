// Fuzz target for the document reader and its character stream.
//
// Input: a 6-byte host header, then the document.
//   h0 h1  host read size: 1 + (h0 << 8 | h1) % 2048 bytes per read
//   h2     break answers: paragraph break i is answered 1 when bit i % 8 is
//          set, otherwise 0 (or 2 when h3 bit 4 is set: only 1 ends a chunk)
//   h3     low nibble: how often the fault run answers 0 to an end break
//   h4     chunk boundary where the resume point is taken (mod chunk count)
//   h5     fault run: 0 none; 1..127 the (h5 - 1)th read, seek or tell
//          fails; 128..255 every one fails from the (h5 - 128)th on
//
// Each input is converted several ways, and every difference aborts:
//   one-shot    every paragraph break answered 0, host reads unlimited;
//   chunked     the header's read size and answers; each chunk must start
//               with the state its save block holds, and once those calls
//               are removed the output equals the one-shot output (a layout
//               keyword line whose break ends a chunk sends its indents at
//               the next chunk start instead of after the break);
//   resumed     the save block and position before chunk k restored, in the
//               same instance and in a fresh one: the same calls to the end;
//   faults      the host's block file fails as h5 says and answers 0 to end
//               breaks: it must still end with an end break answered 1.
// Every run counts its output and host calls and aborts past a small
// multiple of the document size. After every output call and every
// VwStreamRead the stream record is checked: position = bufPos + valid -
// count, next in step with count, and the byte at next is the document's
// byte at that position.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_host.h"
#include "input/char_stream.h"
#include "interface/vw3proc.h"
#include "vw3filter.h"

namespace {

constexpr std::size_t kHeader = 6;

struct Out {
    int id;
    std::int32_t a, b, c;
    bool operator==(const Out &o) const { return id == o.id && a == o.a && b == o.b && c == o.c; }
};

struct Params {
    std::uint32_t readSize;
    std::uint8_t pattern;
    std::int32_t otherAnswer;
    int endZeros;
    int resumeAt;
    long failAt = -1, failFrom = -1;
};

// The save block and the stream position before a chunk, and how many
// breaks the host had answered by then.
struct Snapshot {
    std::uint8_t save[VW3_SAVE_SIZE];
    std::uint32_t pos;
    std::size_t breaks, paragraphBreaks;
};

// One instance over the document with a recording host.
struct Instance {
    FuzzHost host;
    Vw3Proc *proc = nullptr;
    VwCharFile *cs = nullptr;
    VwFileInfo info{};
    std::vector<Out> calls;
    std::vector<std::uint32_t> breakPos;  // stream position at every break
    std::vector<bool> breakEnded;         // paragraph breaks answered 1
    std::uint8_t pattern = 0;             // 0: every paragraph break answered 0
    std::int32_t otherAnswer = 0;
    int endZeros = 0;
    std::size_t paragraphBreaks = 0;
    bool ended = false;                   // an end break answered 1
    bool checkContent = true;             // the buffer holds document bytes
    std::uint64_t work = 0, bound = 0;
    std::vector<Snapshot> snaps;          // before every VwStreamRead

    Instance(const std::uint8_t *doc, std::size_t n, std::uint32_t maxRead) {
        host.data = doc;
        host.size = static_cast<std::uint32_t>(n);
        host.maxRead = maxRead;
        host.work = &work;
        bound = 64 * n + 1000;
    }
    ~Instance() {
        VwBlockFile *b = nullptr;
        if (cs != nullptr) VwLocalDown(cs, &b, proc);
        VwFreeProc(proc);
    }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    void open();
    std::vector<std::vector<Out>> convert(); // chunks up to the end
    void check_stream() const;
};

Instance *inst(intptr_t u) { return reinterpret_cast<Instance *>(u); }

void record(intptr_t u1, intptr_t u2, int id, std::int32_t a, std::int32_t b = 0,
            std::int32_t c = 0) {
    Instance *in = inst(u1);
    REQUIRE(u2 == 0x5A5A, static_cast<long>(u2));
    in->calls.push_back(Out{id, a, b, c});
    if (++in->work > in->bound) fail("output and host calls exceed the bound", static_cast<long>(in->work),
                                     static_cast<long>(in->bound));
    in->check_stream();
}

void o_char(std::int32_t ch, intptr_t u1, intptr_t u2) {
    REQUIRE(ch >= 0x20 && ch <= 0xFF, ch);
    record(u1, u2, SOEmitChar, ch);
}
void o_kind(std::int32_t ch, std::int32_t kind, intptr_t u1, intptr_t u2) {
    REQUIRE(kind == VW_KIND_MARKUP, kind);
    record(u1, u2, SOEmitCharKind, ch, kind);
}
void o_special(std::int32_t code, std::int32_t one, intptr_t u1, intptr_t u2) {
    REQUIRE((code == VW_SPECIAL_HARD_SPACE || code == VW_SPECIAL_HARD_HYPHEN || code == VW_SPECIAL_PAGE_BREAK) &&
                one == VW_SPECIAL_ARGUMENT,
            code, one);
    record(u1, u2, SOEmitSpecial, code, one);
}
void o_attr(std::int32_t attr, std::int32_t state, intptr_t u1, intptr_t u2) {
    REQUIRE(saved_attr_index(attr) >= 0, attr);
    REQUIRE(state == VW_ATTR_OFF || state == VW_ATTR_ON, state);
    record(u1, u2, SOSetAttr, attr, state);
}
void o_align(std::int32_t align, intptr_t u1, intptr_t u2) {
    REQUIRE(align == VW_ALIGN_LEFT || align == VW_ALIGN_RIGHT || align == VW_ALIGN_CENTER, align);
    record(u1, u2, SOSetAlign, align);
}
void o_indents(std::int32_t l, std::int32_t r, std::int32_t f, intptr_t u1, intptr_t u2) {
    record(u1, u2, SOSetIndents, l, r, f);
}
void o_bounds(std::int32_t l, std::int32_t r, intptr_t u1, intptr_t u2) {
    REQUIRE(l == VW3_TEXT_BOUND_LEFT && r == VW3_TEXT_BOUND_RIGHT, l, r);
    record(u1, u2, SOSetTextBounds, l, r);
}
void o_section(std::int32_t s, intptr_t u1, intptr_t u2) { record(u1, u2, SOSetSection, s); }
void o_variant(std::int32_t v, intptr_t u1, intptr_t u2) {
    REQUIRE(v >= VW_VARIANT_NONE && v <= VW_VARIANT_MAX, v);
    record(u1, u2, SOSelectVariant, v);
}
std::int32_t o_break(std::int32_t kind, std::int32_t zero, intptr_t u1, intptr_t u2) {
    REQUIRE((kind == VW_BREAK_PARAGRAPH || kind == VW_BREAK_END) && zero == 0, kind, zero);
    Instance *in = inst(u1);
    REQUIRE(!in->ended, kind);
    record(u1, u2, SOEmitBreak, kind, zero);
    in->breakPos.push_back(VwCharTell(in->cs));
    if (kind == VW_BREAK_END) {
        if (in->endZeros > 0) {
            --in->endZeros;
            // Each repeat costs a fetch: a refill of up to three host calls.
            in->bound += 8;
            return 0;
        }
        in->ended = true;
        return VW_BREAK_END_CHUNK;
    }
    const std::size_t i = in->paragraphBreaks++;
    const bool end = ((in->pattern >> (i % 8)) & 1) != 0;
    in->breakEnded.push_back(end);
    return end ? VW_BREAK_END_CHUNK : in->otherAnswer;
}

template <typename Fn> SORtn generic(Fn fn) { return reinterpret_cast<SORtn>(fn); }

void Instance::open() {
    proc = VwAllocProc();
    REQUIRE(proc != nullptr);
    VwLocalUp(&host.block, &cs, proc);
    REQUIRE(cs != nullptr);
    VwSetSoRtn(SOEmitChar, generic<SOEmitCharRtn>(o_char), proc);
    VwSetSoRtn(SOEmitCharKind, generic<SOEmitCharKindRtn>(o_kind), proc);
    VwSetSoRtn(SOEmitSpecial, generic<SOEmitSpecialRtn>(o_special), proc);
    VwSetSoRtn(SOSetAttr, generic<SOSetAttrRtn>(o_attr), proc);
    VwSetSoRtn(SOSetAlign, generic<SOSetAlignRtn>(o_align), proc);
    VwSetSoRtn(SOSetIndents, generic<SOSetIndentsRtn>(o_indents), proc);
    VwSetSoRtn(SOSetTextBounds, generic<SOSetTextBoundsRtn>(o_bounds), proc);
    VwSetSoRtn(SOEmitBreak, generic<SOEmitBreakRtn>(o_break), proc);
    VwSetSoRtn(SOSetSection, generic<SOSetSectionRtn>(o_section), proc);
    VwSetSoRtn(SOSelectVariant, generic<SOSelectVariantRtn>(o_variant), proc);
    VwSetUser(reinterpret_cast<intptr_t>(this), 0x5A5A, proc);
    VwStreamOpen(cs, 0, 0, &info, proc);
    REQUIRE(info.formatType == 120 && info.formatCount == 1);
    REQUIRE(std::strcmp(info.formatName, "Volkswriter") == 0);
    REQUIRE(VwCharTell(cs) == 0, static_cast<long>(VwCharTell(cs)));
    const Vw3Save &s = proc->save;
    REQUIRE(s.marginCount >= 1 && s.marginCount <= 200, s.marginCount);
    REQUIRE(s.resumePos == 0 && s.curMargins == 1 && s.variantNum == VW_VARIANT_NONE && s.lineMode == 1);
    for (const std::uint8_t flag : s.attrOn) REQUIRE(flag == 0);
    REQUIRE((s.dotLineDone | s.centerLine) == 0);
    VwStreamSection(cs, proc);
    REQUIRE(calls.size() == 1 && calls[0] == (Out{SOSetSection, VW_SECTION_ONLY, 0, 0}));
    calls.clear();
}

void Instance::check_stream() const {
    if (cs == nullptr) return;
    REQUIRE(cs->valid <= kStreamBufferSize, static_cast<long>(cs->valid));
    const std::int32_t count = cs->count;
    REQUIRE(count <= static_cast<std::int32_t>(cs->valid), count, static_cast<long>(cs->valid));
    const std::uint32_t tell = VwCharTell(cs);
    REQUIRE(tell == cs->bufPos + cs->valid - static_cast<std::uint32_t>(count));
    if (count >= 0) REQUIRE(cs->next == cs->buf + (cs->valid - static_cast<std::uint32_t>(count)));
    if (checkContent && count > 0) {
        REQUIRE(tell < host.size, static_cast<long>(tell));
        REQUIRE(*cs->next == host.data[tell], static_cast<long>(tell));
    }
}

std::vector<std::vector<Out>> Instance::convert() {
    std::vector<std::vector<Out>> chunks;
    while (!ended) {
        // A chunk ends at a break; there are no more than the document has
        // bytes, plus the end.
        REQUIRE(chunks.size() <= host.size + 1, static_cast<long>(chunks.size()));
        Snapshot s{};
        VwGetData(s.save, proc);
        REQUIRE(VwStreamTell(cs, &s.pos) == 0);
        s.breaks = breakPos.size();
        s.paragraphBreaks = paragraphBreaks;
        snaps.push_back(s);

        const std::size_t before = calls.size();
        VwStreamRead(cs, proc);
        check_stream();
        if (checkContent && cs->valid != 0) {
            REQUIRE(cs->bufPos + cs->valid <= host.size);
            REQUIRE(std::memcmp(cs->buf, host.data + cs->bufPos, cs->valid) == 0);
        }
        chunks.emplace_back(calls.begin() + static_cast<long>(before), calls.end());
        const std::vector<Out> &chunk = chunks.back();
        // It returned right after a break answered 1 (a 0x14 break may be
        // followed by the alignment reset).
        REQUIRE(!chunk.empty());
        std::size_t last = chunk.size() - 1;
        if (chunk[last].id == SOSetAlign && last > 0 && chunk[last - 1].id == SOEmitBreak) --last;
        REQUIRE(chunk[last].id == SOEmitBreak, chunk[last].id);
    }
    return chunks;
}

// The calls a chunk start sends for the state in `save`.
std::vector<Out> chunk_start(const Vw3Save &s, const Vw3Proc *proc) {
    std::vector<Out> out;
    for (int i = 0; i < VW_ATTR_COUNT; ++i)
        if (s.attrOn[i] != 0) out.push_back(Out{SOSetAttr, kSavedAttrs[i], VW_ATTR_ON, 0});
    out.push_back(Out{SOSetTextBounds, VW3_TEXT_BOUND_LEFT, VW3_TEXT_BOUND_RIGHT, 0});
    const int index = s.curMargins;
    const Vw3Margins &m = proc->margins[(index >= 0 && index < kMarginEntries) ? index : 0];
    out.push_back(Out{SOSetIndents, m.left, VW3_TEXT_BOUND_RIGHT - m.right, m.left + m.indent});
    out.push_back(Out{SOSelectVariant, s.variantNum, 0, 0});
    return out;
}

bool starts_with(const std::vector<Out> &v, const std::vector<Out> &prefix) {
    return v.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), v.begin());
}

Params parse(const std::uint8_t *h) {
    Params p;
    p.readSize = 1 + ((static_cast<std::uint32_t>(h[0]) << 8 | h[1]) % kStreamBufferSize);
    p.pattern = h[2];
    p.otherAnswer = (h[3] & 0x10) ? 2 : 0;
    p.endZeros = h[3] & 0x0F;
    p.resumeAt = h[4];
    if (h[5] >= 128)
        p.failFrom = h[5] - 128;
    else if (h[5] != 0)
        p.failAt = h[5] - 1;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < kHeader || size - kHeader > 1u << 20) return 0;
    const Params p = parse(data);
    const std::uint8_t *doc = data + kHeader;
    const std::size_t n = size - kHeader;

    // One-shot reference.
    Instance ref(doc, n, 0xFFFFFFFFu);
    ref.open();
    const auto refChunks = ref.convert();
    REQUIRE(refChunks.size() == 1, static_cast<long>(refChunks.size()));

    // Chunked.
    Instance chunked(doc, n, p.readSize);
    chunked.pattern = p.pattern;
    chunked.otherAnswer = p.otherAnswer;
    chunked.open();
    const auto chunks = chunked.convert();
    const std::vector<Snapshot> snaps = chunked.snaps;

    // Chunk starts re-send the saved state; strip them and compare with the
    // one-shot output.
    std::vector<Out> stripped;
    std::vector<Out> nextIndents; // the indents each later chunk start sent
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        Vw3Save s;
        std::memcpy(&s, snaps[k].save, sizeof s);
        const std::vector<Out> start = chunk_start(s, chunked.proc);
        REQUIRE(starts_with(chunks[k], start), static_cast<long>(k));
        if (k > 0) nextIndents.push_back(start[start.size() - 2]);
        stripped.insert(stripped.end(), chunks[k].begin() + static_cast<long>(start.size()),
                        chunks[k].end());
    }
    const std::vector<Out> &one = refChunks[0];
    Vw3Save refSave;
    std::memcpy(&refSave, ref.snaps[0].save, sizeof refSave);
    const std::vector<Out> refStart = chunk_start(refSave, ref.proc);
    REQUIRE(starts_with(one, refStart));
    std::vector<Out> expected;
    std::size_t para = 0, chunkEnds = 0;
    for (std::size_t i = refStart.size(); i < one.size(); ++i) {
        expected.push_back(one[i]);
        if (one[i].id != SOEmitBreak || one[i].a != VW_BREAK_PARAGRAPH) continue;
        REQUIRE(para < chunked.breakEnded.size(), static_cast<long>(para));
        if (chunked.breakEnded[para]) {
            // Only a layout keyword line's break is followed directly by
            // indents; ended there, the next chunk start sends them.
            if (i + 1 < one.size() && one[i + 1].id == SOSetIndents) {
                REQUIRE(chunkEnds < nextIndents.size());
                REQUIRE(one[i + 1] == nextIndents[chunkEnds], static_cast<long>(i));
                ++i;
            }
            ++chunkEnds;
        }
        ++para;
    }
    REQUIRE(para == chunked.breakEnded.size(), static_cast<long>(para),
            static_cast<long>(chunked.breakEnded.size()));
    REQUIRE(stripped.size() == expected.size(), static_cast<long>(stripped.size()),
            static_cast<long>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i)
        REQUIRE(stripped[i] == expected[i], static_cast<long>(i), stripped[i].id);
    // Every break finds the stream at the same place, whatever the chunking
    // and the read size.
    REQUIRE(chunked.breakPos == ref.breakPos);

    // Resume before chunk k: the same instance after the end, and a fresh
    // instance with another read size. Both must repeat chunks k.. exactly.
    const std::size_t k = static_cast<std::size_t>(p.resumeAt) % chunks.size();
    const Snapshot &snap = snaps[k];
    auto resume = [&](Instance &in) {
        in.calls.clear();
        in.ended = false;
        in.work = 0;
        in.bound = 64 * n + 1000;
        in.breakPos.assign(chunked.breakPos.begin(),
                           chunked.breakPos.begin() + static_cast<long>(snap.breaks));
        in.breakEnded.assign(chunked.breakEnded.begin(),
                             chunked.breakEnded.begin() + static_cast<long>(snap.paragraphBreaks));
        in.paragraphBreaks = snap.paragraphBreaks;
        VwSetData(snap.save, in.proc);
        REQUIRE(VwStreamSeek(in.cs, &snap.pos) == 0);
        REQUIRE(VwCharTell(in.cs) == snap.pos);
        const auto again = in.convert();
        REQUIRE(again.size() == chunks.size() - k, static_cast<long>(again.size()),
                static_cast<long>(chunks.size() - k));
        for (std::size_t i = 0; i < again.size(); ++i)
            REQUIRE(again[i] == chunks[k + i], static_cast<long>(k + i));
        REQUIRE(in.breakPos == chunked.breakPos);
    };
    resume(chunked);
    Instance fresh(doc, n, p.readSize == 1 ? kStreamBufferSize : 1 + p.readSize / 3);
    fresh.pattern = p.pattern;
    fresh.otherAnswer = p.otherAnswer;
    fresh.open();
    resume(fresh);

    // Host faults and end breaks answered 0: the conversion still ends.
    Instance faulty(doc, n, p.readSize);
    faulty.pattern = p.pattern;
    faulty.otherAnswer = p.otherAnswer;
    faulty.endZeros = p.endZeros;
    faulty.host.failAt = p.failAt;
    faulty.host.failFrom = p.failFrom;
    faulty.checkContent = p.failAt < 0 && p.failFrom < 0;
    faulty.open();
    faulty.convert();
    return 0;
}
