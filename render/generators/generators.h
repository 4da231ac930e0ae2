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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The document's title, one rule for every format that has one: the
// title option always wins; a host that knows the input's file name gives
// that by default (vw3conv, the Python package); with neither, "Document".
inline std::string document_title(const RenderOptions &options) {
    std::string t = printable_name(options.title);
    return t.empty() ? std::string("Document") : t;
}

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
// block of bytes at a time. A byte that is its own form is plain: plain
// bytes go sixteen at a time where they are all of printable ASCII but a
// few.
class ByteForms {
public:
    template <typename Form> explicit ByteForms(Form form) {
        std::size_t specials = 0;
        for (std::size_t b = 0; b < 256; ++b) {
            forms_[b] = form(static_cast<uint8_t>(b));
            plain_[b] = forms_[b].size() == 1 && static_cast<unsigned char>(forms_[b][0]) == b;
            if (forms_[b].size() > kSlot) fits_ = false;
            widest_ = std::max(widest_, forms_[b].size());
            std::memcpy(slots_[b].data(), forms_[b].data(), std::min(forms_[b].size(), kSlot));
            if (b >= 0x20 && b < 0x80 && !plain_[b]) {
                if (specials < kSpecials) special_[specials] = static_cast<char>(b);
                ++specials;
            }
        }
        wide_ = specials <= kSpecials;
        // The unused places repeat a special (or a control byte): no new stops.
        for (std::size_t k = specials; k < kSpecials; ++k) special_[k] = specials == 0 ? '\0' : special_[0];
    }
    const std::string &operator[](uint8_t b) const { return forms_[b]; }
    // Room put() may need for `n` bytes.
    std::size_t room(std::size_t n) const { return n * std::max(kSlot, widest_); }
    // The forms of `bytes` at `at`, which has room(bytes.size()) bytes:
    // the end of what was written. Sixteen bytes are stored at once and
    // kept up to the first that is not plain; a form is a whole slot.
    char *put(char *at, std::string_view bytes) const {
        const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
        const std::size_t n = bytes.size();
        std::size_t i = 0;
        const auto form = [&](unsigned char c) {
            if (fits_) std::memcpy(at, slots_[c].data(), kSlot); // one fixed-size copy
            else std::memcpy(at, forms_[c].data(), forms_[c].size());
            at += forms_[c].size();
        };
#if defined(__SSE2__)
        if (wide_) {
            // Stops: bytes below 0x20 or above 0x7F (negative as signed)
            // and the specials. Each byte's form is at most room()'s share,
            // so sixteen bytes stored before the last sixteen stay in room.
            const __m128i low = _mm_set1_epi8(0x20);
            const __m128i s0 = _mm_set1_epi8(special_[0]), s1 = _mm_set1_epi8(special_[1]),
                          s2 = _mm_set1_epi8(special_[2]), s3 = _mm_set1_epi8(special_[3]),
                          s4 = _mm_set1_epi8(special_[4]), s5 = _mm_set1_epi8(special_[5]);
            while (i + 16 <= n) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(at), x);
                const __m128i stop = _mm_or_si128(
                    _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, low), _mm_cmpeq_epi8(x, s0)),
                                 _mm_or_si128(_mm_cmpeq_epi8(x, s1), _mm_cmpeq_epi8(x, s2))),
                    _mm_or_si128(_mm_cmpeq_epi8(x, s3), _mm_or_si128(_mm_cmpeq_epi8(x, s4), _mm_cmpeq_epi8(x, s5))));
                const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop));
                if (m == 0) {
                    i += 16, at += 16;
                    continue;
                }
                const auto k = static_cast<std::size_t>(__builtin_ctz(m));
                i += k, at += k;
                form(b[i++]); // a plain stop (a control byte that is its own form) too
            }
        }
#endif
        for (; i < n; ++i) {
            if (plain_[b[i]]) *at++ = static_cast<char>(b[i]);
            else form(b[i]);
        }
        return at;
    }
    void append(std::string &out, std::string_view bytes) const {
        if (!fits_) {
            for (char c : bytes) out += forms_[static_cast<unsigned char>(c)];
            return;
        }
        // Through a block on the stack: one append a block.
        std::array<char, kBlock * kSlot> buf;
        for (std::size_t i = 0; i < bytes.size(); i += kBlock) {
            const char *end = put(buf.data(), bytes.substr(i, kBlock));
            out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
        }
    }

private:
    static constexpr std::size_t kSlot = 16;
    static constexpr std::size_t kBlock = 256;
    static constexpr std::size_t kSpecials = 6; // as many as put() compares
    std::array<std::string, 256> forms_;
    std::array<std::array<char, kSlot>, 256> slots_{};
    std::array<bool, 256> plain_{};
    std::array<char, kSpecials> special_{};
    std::size_t widest_ = 0; // the longest form
    bool wide_ = false; // put() may look sixteen bytes at a time
    bool fits_ = true;
};

} // namespace vw3::generators

#endif
