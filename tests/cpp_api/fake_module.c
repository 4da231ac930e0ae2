/* A library that exports the module's two names but fills too little of
 * the entry point table: none of it, or (FAKE_SOME) only a few slots. Its
 * routines are never meant to run. */
#include "vw3filter.h"

static void unused(void) {}

const VwOverlayId VwVw3OverlayId[VW3_OVERLAY_COUNT] = {{1020, 120, "Volkswriter"}};

void VwGetRtns(VwRtn *table, uint16_t slots) {
#ifdef FAKE_SOME
    if (slots > VW_RTN_STREAM_READ) {
        table[VW_RTN_STREAM_OPEN] = unused;
        table[VW_RTN_STREAM_READ] = unused;
    }
#else
    (void)table;
    (void)slots;
    (void)unused;
#endif
}
