// RTF output: one \pard ... \par per paragraph with indents in twips as the
// module sends them (the page margins are 0, so indents count from the
// paper edge as the document's own columns do), character attributes as
// control words switched on and off around the text, and every character
// outside ASCII as \uN with a code page 1252 (or '?') fallback.
#include <array>
#include <cstdint>
#include <string>

#include "paragraph_renderer.h"
#include "renderer.h"

namespace vw3conv {
namespace {

constexpr const char *kHeader =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n"
    "{\\fonttbl{\\f0\\fmodern\\fcharset0 Courier New;}{\\f1\\froman\\fcharset0 Times New Roman;}}\n"
    "{\\colortbl;\\red128\\green128\\blue128;}\n"
    "\\paperw12240\\paperh15840\\margl0\\margr0\\margt1440\\margb1440\n"
    "\\f0\\fs24\n";

// What the text in the output currently looks like.
struct CharState {
    bool bold = false;
    int underline = 0; // 0 none, 1 single, 2 double
    bool strike = false;
    int script = 0;    // 0 normal, 1 subscript, 2 superscript
    std::int32_t variant = 1;
    bool operator==(const CharState &) const = default;
};

// The byte of code page 1252 (the document's \ansicpg) for a character
// outside ASCII, or 0 when it has none.
unsigned char cp1252_byte(char32_t cp) {
    if (cp >= 0xA0 && cp <= 0xFF) return static_cast<unsigned char>(cp);
    static constexpr char32_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    for (unsigned i = 0; i < 32; ++i)
        if (kHigh[i] == cp && cp != 0) return static_cast<unsigned char>(0x80 + i);
    return 0;
}

void append_char(std::string &out, char32_t cp) {
    if (cp == U'\\' || cp == U'{' || cp == U'}') {
        out += '\\';
        out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
        out += static_cast<char>(cp);
    } else if (cp < 0x20) {
        out += '?';
    } else {
        // \u takes a signed 16-bit number; beyond the BMP, a surrogate pair.
        // Readers without Unicode show the fallback after it: the code page
        // 1252 byte where there is one, else '?'.
        auto unit = [&out](std::uint32_t u) {
            const std::int32_t n = u > 32767 ? static_cast<std::int32_t>(u) - 65536 : static_cast<std::int32_t>(u);
            out += "\\u";
            out += std::to_string(n);
            const unsigned char fallback = cp1252_byte(static_cast<char32_t>(u));
            if (fallback == 0) {
                out += '?';
                return;
            }
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\'";
            out += kHex[fallback >> 4];
            out += kHex[fallback & 0xF];
        };
        const auto u = static_cast<std::uint32_t>(cp);
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
            unit(0xFFFD);
        } else if (u > 0xFFFF) {
            unit(0xD800 + ((u - 0x10000) >> 10));
            unit(0xDC00 + ((u - 0x10000) & 0x3FF));
        } else {
            unit(u);
        }
    }
}

class RtfRenderer final : public ParagraphRenderer {
public:
    RtfRenderer(Output &out, const RenderOptions &options) : ParagraphRenderer(options), out_(out) {
        for (std::size_t b = 0; b < forms_.size(); ++b) append_char(forms_[b], (*options.codePage)[b]);
        out_.write(kHeader);
    }

private:
    void put_text(std::int32_t byte) override {
        start_text();
        body_ += forms_[static_cast<std::size_t>(byte)];
    }

    void put_markup(std::int32_t byte) override {
        if (!markupOpen_) {
            sync_chars(wanted());
            body_ += "{\\cf1 ";
            markupOpen_ = true;
        }
        body_ += forms_[static_cast<std::size_t>(byte)];
    }

    void put_special(std::int32_t code) override {
        start_text();
        body_ += code == kSpecialHardSpace ? "\\~" : "\\_";
    }

    void put_paragraph(const ParagraphLayout &p) override {
        close_markup();
        sync_chars(CharState{});
        inSync_ = false;
        std::string line;
        line += "\\pard\\li";
        line += std::to_string(p.left);
        line += "\\ri";
        line += std::to_string(p.right);
        line += "\\fi";
        line += std::to_string(p.first_line_indent());
        line += p.align == 3 ? "\\qc" : p.align == 2 ? "\\qr" : "\\ql";
        if (p.gap) line += "\\sa240";
        line += p.pageBreakBefore ? "\\page " : " ";
        line += body_;
        line += "\\par\n";
        out_.write(line);
        body_.clear();
    }

    void finish_document() override { out_.write("}\n"); }

    CharState wanted() const {
        CharState s;
        s.bold = style_on(Style::Bold);
        s.underline = style_on(Style::DoubleUnderline) ? 2 : style_on(Style::Underline) ? 1 : 0;
        s.strike = style_on(Style::Strike);
        s.script = style_on(Style::Subscript) ? 1 : style_on(Style::Superscript) ? 2 : 0;
        s.variant = current_variant();
        return s;
    }

    // The styles need writing only when they changed since last written.
    void start_text() {
        close_markup();
        if (!inSync_ || syncedEpoch_ != style_epoch()) {
            sync_chars(wanted());
            inSync_ = true;
            syncedEpoch_ = style_epoch();
        }
    }

    void close_markup() {
        if (markupOpen_) body_ += '}';
        markupOpen_ = false;
    }

    // Switch what differs; a paragraph always ends with everything off.
    void sync_chars(const CharState &want) {
        if (want == shown_) return;
        if (want.bold != shown_.bold) body_ += want.bold ? "\\b" : "\\b0";
        if (want.underline != shown_.underline)
            body_ += want.underline == 2 ? "\\uldb" : want.underline == 1 ? "\\ul" : "\\ulnone";
        if (want.strike != shown_.strike) body_ += want.strike ? "\\strike" : "\\strike0";
        if (want.script != shown_.script)
            body_ += want.script == 1 ? "\\sub" : want.script == 2 ? "\\super" : "\\nosupersub";
        if (want.variant != shown_.variant) {
            // 2 condensed and 3 wide by character scaling, 4 another face.
            if (shown_.variant == 4) body_ += "\\f0";
            if (want.variant == 2) body_ += "\\charscalex60";
            else if (want.variant == 3) body_ += "\\charscalex200";
            else body_ += "\\charscalex100";
            if (want.variant == 4) body_ += "\\f1";
        }
        body_ += ' ';
        shown_ = want;
    }

    Output &out_;
    std::string body_; // the paragraph in progress
    CharState shown_;
    bool markupOpen_ = false;
    bool inSync_ = false; // shown_ is what the styles of syncedEpoch_ want
    std::uint64_t syncedEpoch_ = 0;
    std::array<std::string, 256> forms_; // each byte of the code page in RTF
};

} // namespace

std::unique_ptr<Renderer> make_rtf_renderer(Output &out, const RenderOptions &options) {
    return std::make_unique<RtfRenderer>(out, options);
}

} // namespace vw3conv
