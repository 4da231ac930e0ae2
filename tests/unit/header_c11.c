/* The public header as a C11 host sees it: it must compile cleanly and
 * fix the sizes of the records a host shares with the module. */
#include <stddef.h>

#include "vw3filter.h"

_Static_assert(sizeof(VwOverlayId) == 44, "identification record");
_Static_assert(sizeof(VwFileInfo) == 16, "file information record");
_Static_assert(offsetof(VwFileInfo, formatName) == 4, "format name at byte 4");
_Static_assert(offsetof(VwBlockFile, open) == 6 * sizeof(void (*)(void)),
               "seven routine slots, open last");
_Static_assert(sizeof(VwSiblingSpec) >= sizeof(VwBlockFile *) + VW_SIBLING_NAME_SIZE,
               "sibling spec holds a handle and a 256-byte name");
_Static_assert(sizeof(intptr_t) == sizeof(void *), "user words are pointer-sized");
_Static_assert(VW3_SAVE_SIZE == 20, "save block");
_Static_assert(SOEmitBreak == 13 && SOSelectVariant == 44, "output IDs");

/* The table typedefs match the declared entry points (checked without
 * referring to the symbols, so nothing needs linking). */
#define SAME_TYPE(fn, type) _Generic(&(fn), type: 1, default: 0)
_Static_assert(SAME_TYPE(VwStreamOpen, VwStreamOpenRtn), "VwStreamOpen");
_Static_assert(SAME_TYPE(VwStreamSection, VwStreamSectionRtn), "VwStreamSection");
_Static_assert(SAME_TYPE(VwStreamRead, VwStreamReadRtn), "VwStreamRead");
_Static_assert(SAME_TYPE(VwStreamTell, VwStreamTellRtn), "VwStreamTell");
_Static_assert(SAME_TYPE(VwStreamSeek, VwStreamSeekRtn), "VwStreamSeek");
_Static_assert(SAME_TYPE(VwGetInfo, VwGetInfoRtn), "VwGetInfo");
_Static_assert(SAME_TYPE(VwGetData, VwGetDataRtn), "VwGetData");
_Static_assert(SAME_TYPE(VwSetData, VwSetDataRtn), "VwSetData");
_Static_assert(SAME_TYPE(VwLocalUp, VwLocalUpRtn), "VwLocalUp");
_Static_assert(SAME_TYPE(VwLocalDown, VwLocalDownRtn), "VwLocalDown");
_Static_assert(SAME_TYPE(VwAllocProc, VwAllocProcRtn), "VwAllocProc");
_Static_assert(SAME_TYPE(VwFreeProc, VwFreeProcRtn), "VwFreeProc");
_Static_assert(SAME_TYPE(VwSetUser, VwSetUserRtn), "VwSetUser");
_Static_assert(SAME_TYPE(VwSetSoRtn, VwSetSoRtnRtn), "VwSetSoRtn");
_Static_assert(SAME_TYPE(VwStreamClose, VwStreamCloseRtn), "VwStreamClose");
_Static_assert(SAME_TYPE(VwStreamReadRecord, VwStreamReadRecordRtn), "VwStreamReadRecord");
_Static_assert(SAME_TYPE(VwDoSpecial, VwDoSpecialRtn), "VwDoSpecial");

int main(void) { return 0; }
