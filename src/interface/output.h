// Calls on the host's output routines.
//
// Slots hold routines under the generic SORtn type; each call casts its
// slot back to the exact type of that ID, which is the type the routine
// was installed with. Every call passes the two user words last.
#ifndef VW3_INTERFACE_OUTPUT_H
#define VW3_INTERFACE_OUTPUT_H

#include <cstdint>

#include "interface/vw3proc.h"

// The do-nothing routine standing in a slot of ID `id`: one of the exact
// type of that ID, or SODummy itself for IDs the module never calls.
SORtn dummy_for_id(int id);

template <typename Rtn>
[[gnu::always_inline]] inline Rtn so_routine(const Vw3Proc *proc, int id) {
    return reinterpret_cast<Rtn>(proc->soRtns[so_slot(id)]);
}

[[gnu::always_inline]] inline void so_emit_char(const Vw3Proc *p, std::int32_t ch) {
    so_routine<SOEmitCharRtn>(p, SOEmitChar)(ch, p->userData[0], p->userData[1]);
}
inline void so_emit_char_kind(const Vw3Proc *p, std::int32_t ch, std::int32_t kind) {
    so_routine<SOEmitCharKindRtn>(p, SOEmitCharKind)(ch, kind, p->userData[0], p->userData[1]);
}
inline void so_emit_special(const Vw3Proc *p, std::int32_t code) {
    so_routine<SOEmitSpecialRtn>(p, SOEmitSpecial)(code, VW_SPECIAL_ARGUMENT, p->userData[0],
                                                   p->userData[1]);
}
inline void so_set_attr(const Vw3Proc *p, std::int32_t attr, std::int32_t state) {
    so_routine<SOSetAttrRtn>(p, SOSetAttr)(attr, state, p->userData[0], p->userData[1]);
}
inline void so_set_align(const Vw3Proc *p, std::int32_t align) {
    so_routine<SOSetAlignRtn>(p, SOSetAlign)(align, p->userData[0], p->userData[1]);
}
inline void so_set_indents(const Vw3Proc *p, const Vw3Margins &m) {
    so_routine<SOSetIndentsRtn>(p, SOSetIndents)(m.left, VW3_TEXT_BOUND_RIGHT - m.right,
                                                 m.left + m.indent, p->userData[0],
                                                 p->userData[1]);
}
inline void so_set_text_bounds(const Vw3Proc *p) {
    so_routine<SOSetTextBoundsRtn>(p, SOSetTextBounds)(VW3_TEXT_BOUND_LEFT, VW3_TEXT_BOUND_RIGHT,
                                                       p->userData[0], p->userData[1]);
}
// Returns the host's answer; VW_BREAK_END_CHUNK ends the chunk.
inline std::int32_t so_emit_break(const Vw3Proc *p, std::int32_t kind) {
    return so_routine<SOEmitBreakRtn>(p, SOEmitBreak)(kind, 0, p->userData[0], p->userData[1]);
}
inline void so_set_section(const Vw3Proc *p) {
    so_routine<SOSetSectionRtn>(p, SOSetSection)(VW_SECTION_ONLY, p->userData[0], p->userData[1]);
}
inline void so_select_variant(const Vw3Proc *p, std::int32_t variant) {
    so_routine<SOSelectVariantRtn>(p, SOSelectVariant)(variant, p->userData[0], p->userData[1]);
}

#endif
