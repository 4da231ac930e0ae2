// Instance lifecycle: allocation, binding to the host's file, output
// routines and user words.
#include <cstdlib>

#include "input/char_stream.h"
#include "interface/output.h"
#include "interface/vw3_tables.h"
#include "interface/vw3proc.h"

namespace {

// Do-nothing routines, one per signature, so that a slot left empty is
// always called through its own type. The break stand-in answers 1: with
// any other answer a host without a break routine would never get past
// the end of the document.
void no_char(std::int32_t, intptr_t, intptr_t) {}
void no_two(std::int32_t, std::int32_t, intptr_t, intptr_t) {}
void no_one(std::int32_t, intptr_t, intptr_t) {}
void no_indents(std::int32_t, std::int32_t, std::int32_t, intptr_t, intptr_t) {}
std::int32_t no_break(std::int32_t, std::int32_t, intptr_t, intptr_t) { return 1; }

} // namespace

extern "C" VW3_API void SODummy(void) {}

SORtn dummy_for_id(int id) {
    switch (id) {
    case SOEmitChar: return reinterpret_cast<SORtn>(static_cast<SOEmitCharRtn>(no_char));
    case SOEmitCharKind: return reinterpret_cast<SORtn>(static_cast<SOEmitCharKindRtn>(no_two));
    case SOEmitSpecial: return reinterpret_cast<SORtn>(static_cast<SOEmitSpecialRtn>(no_two));
    case SOSetAttr: return reinterpret_cast<SORtn>(static_cast<SOSetAttrRtn>(no_two));
    case SOSetAlign: return reinterpret_cast<SORtn>(static_cast<SOSetAlignRtn>(no_one));
    case SOSetIndents: return reinterpret_cast<SORtn>(static_cast<SOSetIndentsRtn>(no_indents));
    case SOSetTextBounds: return reinterpret_cast<SORtn>(static_cast<SOSetTextBoundsRtn>(no_two));
    case SOEmitBreak: return reinterpret_cast<SORtn>(static_cast<SOEmitBreakRtn>(no_break));
    case SOSetSection: return reinterpret_cast<SORtn>(static_cast<SOSetSectionRtn>(no_one));
    case SOSelectVariant: return reinterpret_cast<SORtn>(static_cast<SOSelectVariantRtn>(no_one));
    default: return SODummy;
    }
}

void reset_output_routines(Vw3Proc *proc) {
    for (int id = VW_SO_ID_MIN; id <= VW_SO_ID_MAX; ++id)
        proc->soRtns[so_slot(id)] = dummy_for_id(id);
}

extern "C" {

// Allocated at this build's real size with the save block cleared (the
// spare byte would otherwise hand uninitialised heap memory to
// VwGetData), and usable by every entry point from the start: a viewer
// may resume a fresh instance with VwSetData and VwStreamSeek, or bind a
// stream of its own from VwBlockToChar instead of calling VwLocalUp.
VW3_API Vw3Proc *VwAllocProc(void) {
    auto *proc = static_cast<Vw3Proc *>(std::calloc(1, sizeof(Vw3Proc)));
    if (proc == nullptr) return nullptr;
    proc->keywords = Vw3Init;
    set_default_margins(proc);
    reset_output_routines(proc);
    return proc;
}

VW3_API void VwFreeProc(Vw3Proc *proc) { std::free(proc); }

VW3_API void VwLocalUp(VwBlockFile *block, VwCharFile **cs, Vw3Proc *proc) {
    *cs = VwBlockToChar(block);
    reset_output_routines(proc);
}

VW3_API void VwLocalDown(VwCharFile *cs, VwBlockFile **block, Vw3Proc *) {
    *block = VwCharToBlock(cs);
}

VW3_API void VwSetSoRtn(std::int16_t id, SORtn rtn, Vw3Proc *proc) {
    if (id < VW_SO_ID_MIN || id > VW_SO_ID_MAX) return;
    if (rtn == nullptr || rtn == SODummy) rtn = dummy_for_id(id);
    proc->soRtns[so_slot(id)] = rtn;
}

VW3_API void VwSetUser(intptr_t user1, intptr_t user2, Vw3Proc *proc) {
    proc->userData[0] = user1;
    proc->userData[1] = user2;
}

VW3_API void VwStreamClose(VwCharFile *, Vw3Proc *) {}
VW3_API void VwStreamReadRecord(VwCharFile *, std::int32_t, Vw3Proc *) {}
VW3_API void VwDoSpecial(VwCharFile *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                         Vw3Proc *) {}

VW3_API void *SUAlloc(std::uint32_t size, std::int32_t) { return std::calloc(size, 1); }

} // extern "C"
