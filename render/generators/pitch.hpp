// pitch.hpp - the pitch of the word-processing formats (ODT, DOCX, RTF):
// the render library's rule (10, 12 or 17 characters per inch as printers
// did, finer beyond) in their units. Every column has one width, so
// columns typed with spaces stay aligned at any pitch.
#ifndef VW3_GENERATORS_PITCH_HPP
#define VW3_GENERATORS_PITCH_HPP

#include <algorithm>
#include <cstdint>

#include "vw3filter.h"
#include "vw3render.hpp"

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
// margin of its widest ruler). The pitch is the one every paged format is
// set at (vw3::pitch_for, as the PDF is), in the whole twips these formats
// measure in: a column of a multiple of 6 twips, so that the face's size is
// whole half-points, never wider than the rule's own. Past 4 pt type (195
// columns) the lines wrap again.
inline Pitch pitch_for(int64_t widest) {
    const vw3::Pitch p = vw3::pitch_for(static_cast<int32_t>(std::clamp<int64_t>(widest, 0, INT32_MAX)));
    const auto column = static_cast<int32_t>(p.column_twips() + 1e-9) / 6 * 6;
    return {std::max<int32_t>(48, column), 1440};
}

} // namespace vw3::generators

#endif
