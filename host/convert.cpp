#include "convert.h"

#include <array>

namespace vw3conv {
namespace {

struct FormatInfo {
    Format format;
    const char *name;
    const char *extension;
};

constexpr std::array<FormatInfo, 4> kFormats{{
    {Format::Text, "text", ".txt"},
    {Format::Html, "html", ".html"},
    {Format::Rtf, "rtf", ".rtf"},
    {Format::Trace, "trace", ".jsonl"},
}};

const FormatInfo &info(Format format) {
    for (const FormatInfo &f : kFormats)
        if (f.format == format) return f;
    return kFormats[0];
}

} // namespace

std::optional<Format> parse_format(std::string_view name) {
    for (const FormatInfo &f : kFormats)
        if (name == f.name) return f.format;
    if (name == "txt") return Format::Text;
    if (name == "jsonl") return Format::Trace;
    return std::nullopt;
}

const char *format_name(Format format) { return info(format).name; }
const char *format_extension(Format format) { return info(format).extension; }

std::unique_ptr<Renderer> make_renderer(Format format, Output &out, const RenderOptions &options) {
    switch (format) {
    case Format::Text: return make_text_renderer(out, options);
    case Format::Html: return make_html_renderer(out, options);
    case Format::Rtf: return make_rtf_renderer(out, options);
    case Format::Trace: return make_trace_renderer(out, options);
    }
    throw vw3::Error(std::string("unknown format ") + format_name(format));
}

void convert(const vw3::Module &module, vw3::Source &source, Renderer &renderer) {
    // One chunk for the whole document: the converter never resumes.
    vw3::Document doc(module, source, renderer, vw3::Chunking::Whole);
    doc.convert_all();
    renderer.finish();
}

} // namespace vw3conv
