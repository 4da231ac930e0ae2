// document_parts.cpp - what ODT, DOCX and PDF share that needs none of
// their libraries (paragraph keys, the face), built into
// the library so that both plugins reach one copy.
#include <algorithm>
#include <string>

#include "package.hpp"
#include "../option_check.hpp"

namespace vw3::generators {

ParagraphKey paragraph_key(const ParagraphStyle &style) {
    ParagraphKey k;
    k.align = style.align;
    k.left = style.indents.left;
    k.right = style.indents.right - (kPageWidth - kTextRight);
    const int64_t first = style.first_line_indent();
    k.firstLine = static_cast<int32_t>(std::clamp<int64_t>(first, -kPageWidth, kPageWidth));
    return k;
}

std::string font_name(const RenderOptions &options) {
    check_options(options); // also when set in the struct, not by name
    return options.font.empty() ? std::string(kDefaultFont) : options.font;
}

} // namespace vw3::generators
