// Opening a document: the format report, the start state, and the prescan
// that collects the document's layout lines into the margin table.
#include <cstring>

#include "interface/output.h"
#include "interface/vw3_tables.h"
#include "reader/reader.h"

namespace {

// A layout line marks, by the column of each character, the left margin
// (backslash), the right margin (slash) and the first-line indent (number
// sign) of one margin entry.
constexpr int kColumnLimit = 260;  // a line is cut off here
constexpr int kCommitLimit = 255;  // and committed only below this

void reset_state(Vw3Proc *proc) {
    Vw3Save &s = proc->save;
    s.variantNum = VW_VARIANT_NONE;
    for (std::uint8_t &flag : s.attrOn) flag = 0;
    s.centerLine = 0;
    s.dotLineDone = 0;
    s.lineMode = 1;
    s.curMargins = 1;
    s.marginCount = 1;
    set_default_margins(proc);
}

} // namespace

void store_margins(VwCharFile *cs, Vw3Proc *proc) {
    Vw3Save &s = proc->save;
    if (s.marginCount >= kMarginEntries) return;
    Vw3Margins &entry = proc->margins[s.marginCount];

    int column = 0;
    bool markerSeen = false;
    while (column < kColumnLimit) {
        const int c = stream_get(cs);
        if (c == 0x00) continue;
        if (c == kEndOfData || c == 0x01 || c == 0x02 || c == 0x06) break;
        switch (c) {
        case '\\': entry.left = column * VW3_TWIPS_PER_COLUMN; markerSeen = true; break;
        case '/': entry.right = column * VW3_TWIPS_PER_COLUMN; markerSeen = true; break;
        case '#': entry.indent = column * VW3_TWIPS_PER_COLUMN; markerSeen = true; break;
        default: break;
        }
        ++column;
        if (c == 0x0D || c == 0x14) break;
    }
    if (markerSeen && column < kCommitLimit) ++s.marginCount;
}

extern "C" {

VW3_API std::int32_t VwStreamOpen(VwCharFile *cs, std::int32_t, std::int32_t,
                                  VwFileInfo *fileInfo, Vw3Proc *proc) {
    const VwOverlayId &format = VwVw3OverlayId[0];
    fileInfo->formatType = format.type;
    fileInfo->formatCount = 1;
    static_assert(sizeof fileInfo->formatName == sizeof "Volkswriter");
    std::memcpy(fileInfo->formatName, format.name, sizeof fileInfo->formatName);

    reset_state(proc);

    while (stream_skip_past(cs, VW3_LAYOUT_MARKER) != kEndOfData) store_margins(cs, proc);

    proc->keywords = Vw3Init;
    proc->save.resumePos = 0;
    VwCharSeek(cs, proc->save.resumePos, 0);
    return 0;
}

VW3_API std::int32_t VwStreamSection(VwCharFile *, Vw3Proc *proc) {
    so_set_section(proc);
    return 0;
}

} // extern "C"
