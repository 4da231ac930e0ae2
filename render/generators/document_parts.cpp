// document_parts.cpp - what ODT, DOCX and PDF share that needs none of
// their libraries (title, paragraph keys, the face), built into
// the library so that both plugins reach one copy.
#include <algorithm>
#include <string>

#include "package.hpp"
#include "../option_check.hpp"

namespace vw3::generators {

void TitleCollector::add(std::u32string_view text) {
    if (done_) return;
    for (char32_t c : text) {
        if (text_.size() >= 200) break;
        if (text_.empty() && (c == U' ' || c == 0xA0)) continue;
        text_.push_back(c);
    }
}

void TitleCollector::end_paragraph() {
    if (!text_.empty()) done_ = true;
}

std::string TitleCollector::title() const {
    std::u32string_view t = text_;
    while (!t.empty() && (t.back() == U' ' || t.back() == 0xA0)) t.remove_suffix(1);
    std::string out;
    for (char32_t c : t) vw3::append_utf8(out, c);
    return out;
}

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
