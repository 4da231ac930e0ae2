// pitch.hpp - the pitch a page is set at so that the document's widest
// line fits on US Letter paper, as printers did: 10 characters per inch
// while 65 columns fit between one-inch margins, then 12, then 17 (also
// with half-inch margins), then finer still. Every column has one width,
// so columns typed with spaces stay aligned at any pitch.
#ifndef VW3_GENERATORS_PITCH_HPP
#define VW3_GENERATORS_PITCH_HPP

#include <algorithm>
#include <cstdint>

#include "vw3filter.h"

namespace vw3::generators {

struct Pitch {
    int32_t column = VW3_TWIPS_PER_COLUMN; // twips per column
    int32_t margin = 1440;                 // left and right page margins, twips
    // The size of a monospaced face whose advance (0.6 em) is one column.
    int32_t half_points() const { return column / 6; }
    int32_t text_width() const { return VW3_TEXT_BOUND_RIGHT - 2 * margin; }
    int32_t columns() const { return text_width() / column; }
    // Twips measured in 10-per-inch columns, at this pitch.
    int64_t scale(int64_t twips) const { return twips * column / VW3_TWIPS_PER_COLUMN; }
    bool operator==(const Pitch &) const = default;
};

// `widest`: the column after the document's widest line (the right
// margin of its widest ruler). Past 4 pt type (225 columns) the lines
// wrap again.
inline Pitch pitch_for(int64_t widest) {
    static constexpr Pitch kSteps[] = {{144, 1440}, {120, 1440}, {84, 1440}, {84, 720}};
    for (const Pitch &p : kSteps)
        if (widest <= p.columns()) return p;
    const int64_t width = VW3_TEXT_BOUND_RIGHT - 2 * 720;
    const int64_t column = std::max<int64_t>(48, width / std::max<int64_t>(widest, 1) / 6 * 6);
    return {static_cast<int32_t>(column), 720};
}

} // namespace vw3::generators

#endif
