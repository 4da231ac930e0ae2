// Styles and the small value types of the document layer.

#include "vw3render.hpp"

namespace vw3 {

// Rows must stand in the order of the Style values, because style_info() uses the value itself as
// the index.
const std::array<StyleInfo, kStyleCount> kStyles{{
    {Style::Bold, Attribute::Bold, "bold"},
    {Style::Underline, Attribute::Underline, "underline"},
    {Style::DoubleUnderline, Attribute::DoubleUnderline, "double underline"},
    {Style::Subscript, Attribute::Subscript, "subscript"},
    {Style::Superscript, Attribute::Superscript, "superscript"},
    {Style::Strike, Attribute::Strike, "strike-through"},
}};

const StyleInfo &style_info(Style s) { return kStyles[static_cast<std::size_t>(s)]; }

// Searches by attribute; one without a row in kStyles gives nullopt.
std::optional<Style> style_of(Attribute a) {
    for (const StyleInfo &i : kStyles)
        if (i.attribute == a) return i.style;
    return std::nullopt;
}

// Decodes on the first call and keeps the result, so the returned view points into this run's own
// string.
std::u32string_view TextRun::text() const {
    if (!decoded_) {
        auto d = std::make_unique<std::u32string>();
        page_->decode(bytes_, *d);
        decoded_ = std::move(d);
    }
    return *decoded_;
}

// Relative to the left indent: left 720 and firstLine 0 give -720, a hanging indent. Widened first
// so the subtraction cannot overflow.
int64_t ParagraphStyle::first_line_indent() const {
    return align == Align::Right || align == Align::Center
               ? 0
               : static_cast<int64_t>(indents.firstLine) - indents.left;
}

namespace {
// Rounds down to whole columns; zero and negative distances give column 0.
int32_t columns(int64_t twips) { return twips > 0 ? static_cast<int32_t>(twips / VW3_TWIPS_PER_COLUMN) : 0; }
} // namespace

int32_t ParagraphStyle::left_column() const { return columns(indents.left); }
int32_t ParagraphStyle::first_line_column() const { return columns(indents.firstLine); }
// Counts columns back from the right text bound, so an indent beyond it gives 0.
int32_t ParagraphStyle::right_column() const {
    return columns(static_cast<int64_t>(VW3_TEXT_BOUND_RIGHT) - indents.right);
}

std::u32string HeaderFooter::plain_text() const {
    std::u32string t;
    for (const HeaderRun &r : runs) t += r.text;
    return t;
}

} // namespace vw3
