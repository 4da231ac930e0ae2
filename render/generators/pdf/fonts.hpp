// fonts.hpp - the faces of a PDF: found through fontconfig (the family in
// four styles, and the fallbacks fontconfig orders after each for a
// character it lacks), glyphs looked up through harfbuzz once per face and
// character, and each font that was used embedded at the end as a subset
// (harfbuzz's subsetter) in a Type0 font: CIDs numbered in the order of
// first use, widths, a ToUnicode map and the map from CIDs to glyphs. The
// codes of TrueType fonts are one byte for the first 127 CIDs and two
// bytes beyond (an embedded CMap), so that the usual page spends a byte
// a character; CFF fonts, whose CIDs are glyph ids, take Identity-H.
#ifndef VW3_GENERATORS_PDF_FONTS_HPP
#define VW3_GENERATORS_PDF_FONTS_HPP

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "file.hpp"

namespace vw3::generators::pdf {

enum Face : uint8_t { Regular, Bold, Italic, BoldItalic };
constexpr int kFaces = 4;

// A glyph as drawn: the font (an index of FontSet), its CID there, its
// code as a literal string holds it (escaped), and what its advance lacks
// of the regular face's (thousandths of an em): 0 for every glyph of a
// monospaced family, something for a fallback's.
struct Glyph {
    uint16_t font = 0;
    uint16_t cid = 0;
    uint8_t length = 0; // of bytes
    char bytes[4] = {};
    float adjust = 0;
};

// A glyph that needs nothing but its code, packed for the page's inner
// loop: `font1` is its font plus one, 0 for a glyph not yet looked up or
// one with an adjustment.
struct PlainGlyph {
    char bytes[4] = {};
    uint8_t length = 0;
    uint8_t unused = 0;
    uint16_t font1 = 0;
};

// How fontconfig asks a font to be drawn when the family lacks a style.
struct FontLook {
    double skew = 0;       // synthetic italic: the text matrix's shear
    bool embolden = false; // synthetic bold: outlines stroked as well
};

class FontSet {
public:
    // The family's four faces; throws vw3::Error when fontconfig finds no
    // font at all.
    explicit FontSet(const std::string &family);
    ~FontSet();
    FontSet(const FontSet &) = delete;
    FontSet &operator=(const FontSet &) = delete;

    // The glyph of `c` in `face`: the face's own, a fallback's, U+FFFD's
    // (for a control character too), or the face's missing glyph.
    Glyph glyph(Face face, char32_t c) {
        if (c < kDirect) {
            Glyph &g = table(face)[c];
            if (g.font == kUnknown) {
                g = find(face, c);
                if (g.adjust == 0) {
                    PlainGlyph &p = plain_[face][c];
                    static_assert(sizeof p.bytes == sizeof g.bytes);
                    std::copy(g.bytes, g.bytes + sizeof g.bytes, p.bytes);
                    p.length = g.length;
                    p.font1 = static_cast<uint16_t>(g.font + 1);
                }
            }
            return g;
        }
        auto [it, added] = others_[face].try_emplace(c);
        if (added) it->second = find(face, c);
        return it->second;
    }
    static constexpr char32_t kDirect = 0x2600; // below: a table; above: a map
    static constexpr uint16_t kUnknown = UINT16_MAX;
    // The glyphs of `face` below kDirect that glyph() has looked up and
    // that need no adjustment, for a loop over many characters.
    const PlainGlyph *plain(Face face) {
        table(face);
        return plain_[face].data();
    }
    const FontLook &look(uint16_t font) const;

    // Metrics of the regular face, in ems.
    struct Metrics {
        double advance = 0.6; // of its 'M'
        double ascent = 0.8;
        double underlinePosition = -0.1, underlineThickness = 0.05; // top above the baseline
        double strikePosition = 0.3, strikeThickness = 0.05;
    };
    const Metrics &metrics() const { return metrics_; }

    // Font `font` is drawn small too, as resource /S<font>: the same
    // glyphs, their advances widened (by write's `widened`).
    void use_widened(uint16_t font);

    // Writes every font used as PDF objects; returns the font resource
    // dictionary's entries ("/F0 12 0 R /F1 18 0 R /S1 20 0 R").
    std::string write(File &file, double widened);

private:
    struct Font;
    Glyph *table(Face face) {
        std::vector<Glyph> &t = direct_[face];
        if (t.empty()) {
            t.assign(kDirect, Glyph{kUnknown});
            plain_[face].assign(kDirect, PlainGlyph{});
        }
        return t.data();
    }
    Glyph find(Face face, char32_t c);
    Glyph find_code(Face face, char32_t c);
    // The font of fontconfig's pattern (opened once); nullptr when it
    // cannot be read.
    Font *open(void *pattern, uint16_t &index);
    void write_font(File &file, Font &font, std::string &resources, uint16_t index, double widened);
    uint32_t shortCodes_ = 0; // the CMap object of one- and two-byte codes, once written

    std::array<void *, kFaces> sorted_{};   // FcFontSet *: each face's fonts, best first
    std::array<void *, kFaces> patterns_{}; // FcPattern *: what each face asked for
    std::vector<std::unique_ptr<Font>> fonts_;
    std::array<std::vector<Glyph>, kFaces> direct_;
    std::array<std::vector<PlainGlyph>, kFaces> plain_;
    std::array<std::unordered_map<char32_t, Glyph>, kFaces> others_;
    Metrics metrics_;
    std::string family_;
};

} // namespace vw3::generators::pdf

#endif
