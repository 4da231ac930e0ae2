// The converter's view of libvw3render: a renderer is a vw3::Sink that
// feeds the library's structure layer and one of its generators, so that
// the converter and the tests can drive it with the module's calls.
#ifndef VW3CONV_RENDER_RENDERER_H
#define VW3CONV_RENDER_RENDERER_H

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "vw3filter.hpp"
#include "vw3render.hpp"

namespace vw3conv {

using Output = vw3::Output;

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

enum class Format { Text, Html, Rtf, Trace };

class Renderer : public vw3::Sink {
public:
    // Called once after the last chunk; writes whatever the format needs at
    // its end.
    virtual void finish() = 0;
};

// The library's options for these.
vw3::RenderOptions library_options(const RenderOptions &options);
// A renderer for a registry format.
std::unique_ptr<Renderer> make_format_renderer(std::string_view format, Output &out, const RenderOptions &options);
// A renderer for any generator of document events.
std::unique_ptr<Renderer> make_event_renderer(std::unique_ptr<vw3::Generator> generator, const RenderOptions &options);

std::unique_ptr<Renderer> make_text_renderer(Output &out, const RenderOptions &options);
std::unique_ptr<Renderer> make_html_renderer(Output &out, const RenderOptions &options);
std::unique_ptr<Renderer> make_rtf_renderer(Output &out, const RenderOptions &options);
std::unique_ptr<Renderer> make_trace_renderer(Output &out, const RenderOptions &options);

} // namespace vw3conv

#endif
