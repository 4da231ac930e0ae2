// The instance record: the whole state of one document's conversion.
#ifndef VW3_INTERFACE_VW3PROC_H
#define VW3_INTERFACE_VW3PROC_H

#include <cstddef>
#include <cstdint>

#include "vw3filter.h"

inline constexpr int kMarginEntries = 200;
inline constexpr int kSoSlots = 65;

// The attribute codes of the save block's six flags, flag by flag: the
// one list of them. A chunk start and byte 0x14 go through it in order.
inline constexpr std::int32_t kSavedAttrs[VW_ATTR_COUNT] = {VW_ATTR_SAVE_ORDER};

// The flag of attribute code `attr` in kSavedAttrs; -1 for no such code.
constexpr int saved_attr_index(std::int32_t attr) {
    for (int i = 0; i < VW_ATTR_COUNT; ++i)
        if (kSavedAttrs[i] == attr) return i;
    return -1;
}

// One margin-table entry, in twips.
struct Vw3Margins {
    std::int32_t left;
    std::int32_t right;
    std::int32_t indent;
};

// The save block: the conversion state that must survive from one chunk
// to the next. Hosts copy it byte for byte, so its layout is fixed.
struct Vw3Save {
    std::uint32_t resumePos;
    std::int16_t curMargins;
    std::uint16_t variantNum;
    std::uint8_t attrOn[VW_ATTR_COUNT]; // one flag per code of kSavedAttrs
    std::uint8_t lineMode;
    std::uint8_t dotLineDone;
    std::uint8_t centerLine;
    std::uint8_t spare;
    std::int16_t marginCount;
};

static_assert(sizeof(Vw3Save) == VW3_SAVE_SIZE);
static_assert(offsetof(Vw3Save, resumePos) == 0);
static_assert(offsetof(Vw3Save, curMargins) == 4);
static_assert(offsetof(Vw3Save, variantNum) == 6);
static_assert(offsetof(Vw3Save, attrOn) == VW_SAVE_ATTR_OFFSET);
static_assert(offsetof(Vw3Save, lineMode) == 14);
static_assert(offsetof(Vw3Save, dotLineDone) == 15);
static_assert(offsetof(Vw3Save, centerLine) == 16);
static_assert(offsetof(Vw3Save, spare) == 17);
static_assert(offsetof(Vw3Save, marginCount) == 18);

// The flag of one attribute code.
constexpr std::uint8_t &attr_flag(Vw3Save &s, std::int32_t attr) {
    return s.attrOn[saved_attr_index(attr)];
}

struct Vw3Proc {
    Vw3Save save;
    const char *keywords;              // Vw3Init, set at open
    Vw3Margins margins[kMarginEntries];
    SORtn soRtns[kSoSlots];
    intptr_t userData[2];
};

static_assert(offsetof(Vw3Proc, save) == 0);
static_assert(sizeof(Vw3Margins) == 12);
static_assert(offsetof(Vw3Proc, margins) + sizeof(Vw3Margins) * kMarginEntries <=
              offsetof(Vw3Proc, soRtns));

// The slot of output ID 1..65. The three slots after ID 13's hold the
// routines of IDs 15, 16 and 14, in that order.
constexpr int so_slot(int id) {
    switch (id) {
    case 14: return 15;
    case 15: return 13;
    case 16: return 14;
    default: return id - 1;
    }
}

// The margin entry in force. An index outside the table (a layout keyword
// line can name -99..999, a host can restore anything) reads the default
// entry 0; curMargins itself keeps the value the document set.
inline const Vw3Margins &margins_in_force(const Vw3Proc *proc) {
    const int index = proc->save.curMargins;
    return proc->margins[(index >= 0 && index < kMarginEntries) ? index : 0];
}

// Every entry of the margin table to the default entry.
inline void set_default_margins(Vw3Proc *proc) {
    for (Vw3Margins &m : proc->margins) m = Vw3Margins{0, VW3_DEFAULT_RIGHT_MARGIN, 0};
}

// Reset every output slot to its do-nothing routine.
void reset_output_routines(Vw3Proc *proc);

#endif
