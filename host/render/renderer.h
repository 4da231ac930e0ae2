// Renderers: consumers of the module's output calls that write one output
// format. Each is a vw3::Sink; the converter drives the document and hands
// every call to the renderer, then calls finish().
#ifndef VW3CONV_RENDER_RENDERER_H
#define VW3CONV_RENDER_RENDERER_H

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "vw3filter.hpp"

namespace vw3conv {

// Buffered output with sticky error state. Renderers only append; the
// converter flushes and checks ok() at the end.
class Output {
public:
    virtual ~Output() = default;
    virtual void write(std::string_view bytes) = 0;
    void put(char c) { write(std::string_view(&c, 1)); }
};

// Code point of each byte 0..255 of the document's code page (UTF-32).
using CodePage = std::array<char32_t, 256>;

// Append the UTF-8 form of a code point.
void append_utf8(std::string &out, char32_t cp);

// The output form of one input byte, looked up rather than computed per
// character: up to 7 bytes (a UTF-8 sequence or a short entity). put()
// copies all 7 and advances by size, so the destination needs 7 bytes of
// room however short the form is.
struct ShortForm {
    std::array<char, 7> bytes{};
    std::uint8_t size = 0;

    char *put(char *at) const {
        std::memcpy(at, bytes.data(), bytes.size());
        return at + size;
    }
};
using ShortForms = std::array<ShortForm, 256>;

ShortForm utf8_form(char32_t cp);
ShortForm literal_form(std::string_view text); // at most 7 bytes

enum class PageBreak { FormFeed, Blank, None };

struct RenderOptions {
    const CodePage *codePage = nullptr; // required
    bool wrap = true;                   // text: wrap paragraphs to the margins
    PageBreak pageBreak = PageBreak::FormFeed;
    bool showMarkup = false;            // kind-6 characters of the document's markup
    std::string title;                  // html: <title>; usually the file name
};

// What the host makes of the module's attribute, special and variant codes:
// the one table all renderers share.
enum class Style : std::uint8_t { None, Bold, Underline, DoubleUnderline, Subscript, Superscript, Strike };

struct AttributeMeaning {
    std::int32_t code;
    Style style;
    const char *name; // as the trace and the documentation show it
};

inline constexpr std::array<AttributeMeaning, 6> kAttributes{{
    {2, Style::Bold, "bold"},
    {4, Style::Underline, "underline"},
    {8, Style::DoubleUnderline, "double underline"},
    {10, Style::Subscript, "subscript"},
    {11, Style::Superscript, "superscript"},
    {12, Style::Strike, "strike-through"},
}};

inline Style style_of(std::int32_t attributeCode) {
    for (const AttributeMeaning &a : kAttributes)
        if (a.code == attributeCode) return a.style;
    return Style::None;
}

// Special characters: 6 stands for the document's byte 0x00 (a hard
// space), 3 for 0x16 (a hard hyphen), 4 for a page-break command.
inline constexpr std::int32_t kSpecialHardSpace = 6;
inline constexpr std::int32_t kSpecialHardHyphen = 3;
inline constexpr std::int32_t kSpecialPageBreak = 4;

// Variants 1..4 select a character pitch/font; renderers that show fonts
// map them to: 1 normal, 2 condensed, 3 wide (expanded), 4 alternate font.
// Text output ignores them.

enum class Format { Text, Html, Rtf, Trace };

class Renderer : public vw3::Sink {
public:
    // Called once after the last chunk; writes whatever the format needs at
    // its end.
    virtual void finish() = 0;
};

std::unique_ptr<Renderer> make_text_renderer(Output &out, const RenderOptions &options);
std::unique_ptr<Renderer> make_html_renderer(Output &out, const RenderOptions &options);
std::unique_ptr<Renderer> make_rtf_renderer(Output &out, const RenderOptions &options);
std::unique_ptr<Renderer> make_trace_renderer(Output &out, const RenderOptions &options);

} // namespace vw3conv

#endif
