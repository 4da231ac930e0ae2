// Factories of the generators this library builds in.
#ifndef VW3RENDER_GENERATORS_H
#define VW3RENDER_GENERATORS_H

#include <algorithm>
#include <cstdint>
#include <memory>

#include "vw3render.hpp"

namespace vw3::generators {

std::unique_ptr<Generator> make_text(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_html(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_rtf(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_trace(Output &out, const RenderOptions &options);

// A paragraph's indents placed in a text area `width` twips wide whose
// left edge is the document's column 0: each position is kept inside the
// area and the lines at least a column wide, so that no indent is negative
// and no line runs off the page however wide the document's rulers are.
struct PageIndents {
    int64_t left = 0;      // from the area's left edge
    int64_t right = 0;     // from the area's right edge
    int64_t firstLine = 0; // from the left indent
};

inline PageIndents fit_indents(const ParagraphStyle &p, int64_t width) {
    constexpr int64_t col = VW3_TWIPS_PER_COLUMN;
    const int64_t left = std::clamp<int64_t>(p.indents.left, 0, width - col);
    const int64_t right = std::clamp<int64_t>(int64_t{VW3_TEXT_BOUND_RIGHT} - p.indents.right, left + col, width);
    const int64_t first = std::clamp<int64_t>(int64_t{p.indents.left} + p.first_line_indent(), 0, right - col);
    return {left, width - right, first - left};
}

} // namespace vw3::generators

#endif
