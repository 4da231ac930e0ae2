// The module's two constant tables. Nothing writes them, so instances
// share them freely.
#ifndef VW3_INTERFACE_VW3_TABLES_H
#define VW3_INTERFACE_VW3_TABLES_H

#include "vw3filter.h"

// Keyword table: three NUL-padded strings in 10-byte fields.
inline constexpr int kKeywordField = 10;
inline constexpr int kKeywordLayout = 0;   // "..LAYOUT"
inline constexpr int kKeywordTwfmt = 10;   // "..TWFMT " (trailing blank)
inline constexpr int kKeywordDot = 20;     // ".." dot-line prefix
extern const char Vw3Init[30];

static_assert(sizeof(VwOverlayId) == 44);

#endif
