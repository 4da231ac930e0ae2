// Constant data of the format: the line-start keywords and the
// identification records.
#include "interface/vw3_tables.h"

const char Vw3Init[30] = {
    '.', '.', 'L', 'A', 'Y', 'O', 'U', 'T', 0, 0,
    '.', '.', 'T', 'W', 'F', 'M', 'T', ' ', 0, 0,
    '.', '.', 0,   0,   0,   0,   0,   0,   0, 0,
};

// Only the first record is in use; the rest, and every byte after its
// name, are zero.
extern "C" VW3_API const VwOverlayId VwVw3OverlayId[VW3_OVERLAY_COUNT] = {
    {1020, 120, "Volkswriter"},
};

static_assert(sizeof(VwVw3OverlayId) == 440);
