// The generators this library builds in, and what they share.
#ifndef VW3RENDER_GENERATORS_H
#define VW3RENDER_GENERATORS_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vw3render.hpp"

namespace vw3::generators {

// One a format of the table in formats.cpp, defined in its generator file
// (odt, docx and pdf in the plugins, which formats.cpp reaches by name).
std::unique_ptr<Generator> make_text(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_html(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_rtf(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_trace(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_markdown(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_odt(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_docx(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_pdf(Output &out, const RenderOptions &options);

// The format table, in the order formats are listed.
std::span<const FormatInfo> builtin_formats();

// RenderOptions::date as the metadata write it: "2026-03-01T12:00:00Z";
// "" for none.
inline std::string iso_date(const RenderOptions &options) {
    if (!options.date) return {};
    const time_t t = static_cast<time_t>(*options.date);
    struct tm tm {};
    char buf[32] = "";
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return {};
    return buf;
}

// A format whose generator lives in a plugin: a shared object beside this
// library, libvw3render-PLUGIN.so, opened on the first call of its factory.
struct PluginFormat {
    std::string_view plugin; // "zip"
    std::string_view format; // "odt"
};
// The factory of `format` from its plugin, opened once. Throws vw3::Error
// naming the format and the file when the plugin cannot be opened or
// lacks the format.
GeneratorFactory plugin_factory(const PluginFormat &format);
// The factory a plugin format's entry holds: opens the plugin, then makes
// the generator.
template <const PluginFormat &F> std::unique_ptr<Generator> make_from_plugin(Output &out, const RenderOptions &o) {
    return plugin_factory(F)(out, o);
}

// What a plugin exports as `vw3render_plugin`: the library version it was
// built with (one of another version is refused) and its formats.
struct PluginFactory {
    std::string_view format;
    GeneratorFactory make;
};
struct PluginTable {
    std::string_view version;
    std::span<const PluginFactory> formats;
};
inline constexpr const char *kPluginSymbol = "vw3render_plugin";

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

// The output form of each document byte (a UTF-8 sequence, an entity, a
// control word), looked up rather than made per character, and written a
// block of bytes at a time.
class ByteForms {
public:
    template <typename Form> explicit ByteForms(Form form) {
        for (std::size_t b = 0; b < 256; ++b) {
            forms_[b] = form(static_cast<uint8_t>(b));
            if (forms_[b].size() > kSlot) fits_ = false;
            std::memcpy(slots_[b].data(), forms_[b].data(), std::min(forms_[b].size(), kSlot));
            sizes_[b] = static_cast<uint8_t>(std::min(forms_[b].size(), kSlot));
        }
    }
    const std::string &operator[](uint8_t b) const { return forms_[b]; }
    void append(std::string &out, std::string_view bytes) const {
        if (!fits_) {
            for (char c : bytes) out += forms_[static_cast<unsigned char>(c)];
            return;
        }
        std::array<char, kBlock * kSlot> buf;
        for (std::size_t i = 0; i < bytes.size();) {
            const std::size_t n = std::min(kBlock, bytes.size() - i);
            char *at = buf.data();
            for (std::size_t k = 0; k < n; ++k) {
                const auto b = static_cast<unsigned char>(bytes[i + k]);
                std::memcpy(at, slots_[b].data(), kSlot); // whole slots: one fixed-size copy
                at += sizes_[b];
            }
            out.append(buf.data(), static_cast<std::size_t>(at - buf.data()));
            i += n;
        }
    }

private:
    static constexpr std::size_t kSlot = 16;
    static constexpr std::size_t kBlock = 256;
    std::array<std::string, 256> forms_;
    std::array<std::array<char, kSlot>, 256> slots_{};
    std::array<uint8_t, 256> sizes_{};
    bool fits_ = true;
};

} // namespace vw3::generators

#endif
