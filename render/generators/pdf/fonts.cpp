/*
 * Turns characters into font codes while pages are drawn, then embeds what was used. A lookup goes
 * from find to find_code, which walks fontconfig's sorted fonts, has open load or reuse one, and
 * lets Font::code hand out the CID and record it. Those records are the state shared by both
 * halves: write reads them at the end to build each subset, width list and Unicode map. So write
 * has to come after the last lookup, as a character recorded later would be in no embedded font.
 * Fonts are known by their index in fonts_, which only grows, so an index stays good for the life
 * of the set.
 */
#include "fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include <algorithm>
#include <cmath>

#include "vw3render.hpp"

namespace vw3::generators::pdf {
namespace {

// Reads a big-endian number of up to four bytes, the byte order of font tables. The cast to
// unsigned char keeps a byte such as 0xF4 from being sign-extended over the higher bits. The
// caller checks that the bytes are there.
uint32_t be(const char *p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

// A table's bytes, empty when the font lacks it.
std::string font_table(hb_face_t *face, hb_tag_t tag) {
    // The call takes a reference to the blob, so the bytes are copied out before it is given back.
    hb_blob_t *b = hb_face_reference_table(face, tag);
    unsigned n = 0;
    const char *data = hb_blob_get_data(b, &n);
    std::string s(data ? data : "", data ? n : 0);
    hb_blob_destroy(b);
    return s;
}

// The header holds fontconfig's objects as void pointers, so the caller says which kind this is.
// Clearing the pointer makes a second call on the same slot do nothing.
void fc_destroy(void *&p, bool set) {
    if (!p) return;
    if (set) FcFontSetDestroy(static_cast<FcFontSet *>(p));
    else FcPatternDestroy(static_cast<FcPattern *>(p));
    p = nullptr;
}

} // namespace

struct FontSet::Font {
    std::string path;
    int index = 0;
    FontLook look;
    hb_face_t *face = nullptr;
    hb_font_t *font = nullptr;
    unsigned upem = 1000;
    bool cff = false; // CFF outlines: codes are glyph ids
    bool widened = false; // drawn small too: written a second time with wider advances
    struct Code {
        uint16_t cid;
        uint32_t glyph;
        char32_t c;
        double advance; // thousandths of an em
    };
    // In a TrueType font the entry at position n has CID n + 1, which find relies on to get at an
    // advance; entries must not be removed or reordered here.
    std::vector<Code> codes; // in the order first drawn
    std::unordered_map<char32_t, uint16_t> byChar;

    ~Font() {
        hb_font_destroy(font);
        hb_face_destroy(face);
    }
    double advance_of(uint32_t glyph) const {
        // The font's scale is never set, so harfbuzz answers in font units: 1024 units of a
        // 2048-unit em give 500.
        return hb_font_get_glyph_h_advance(font, glyph) * 1000.0 / upem;
    }
    // The CID `c` is drawn with in this font, shown by `glyph`.
    Glyph code(uint16_t self, uint32_t glyph, char32_t c) {
        Glyph g;
        g.font = self;
        // A character keeps the CID it got first, so its later uses add no entry.
        if (auto it = byChar.find(c); it != byChar.end()) {
            g.cid = it->second;
            return g;
        }
        if (cff) {
            // With Identity-H and no CID-to-glyph map, the CID itself has to select the glyph.
            g.cid = static_cast<uint16_t>(glyph);
        } else {
            if (codes.size() >= kMaxCid) return g; // the missing glyph
            // CIDs start at 1, as 0 is left for the missing glyph. Two characters shown by one
            // glyph still get two CIDs here, so each can map back to its own character.
            g.cid = static_cast<uint16_t>(codes.size() + 1);
        }
        codes.push_back({g.cid, glyph, c, advance_of(glyph)});
        byChar.emplace(c, g.cid);
        return g;
    }
    // The code of `cid` as the page writes it: one byte below 128, else
    // two from 0x8000 (TrueType); two, the CID itself (CFF).
    uint32_t code_of(uint16_t cid) const { return !cff && cid < 0x80 ? cid : cff ? cid : 0x8000u + cid; }
    bool short_code(uint16_t cid) const { return !cff && cid < 0x80; }
    // The highest CID whose two-byte code still fits: 0x8000 + 0x7FFF is 0xFFFF.
    static constexpr std::size_t kMaxCid = 0x7FFF;
};

FontSet::FontSet(const std::string &family) : family_(family) {
    if (!FcInit()) throw Error("cannot start fontconfig for the PDF's fonts");
    for (int f = 0; f < kFaces; ++f) {
        FcPattern *p = FcPatternCreate();
        FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.c_str()));
        FcPatternAddInteger(p, FC_WEIGHT, f == Bold || f == BoldItalic ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(p, FC_SLANT, f == Italic || f == BoldItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        // Substitution applies the user's configuration and then the defaults; fontconfig expects
        // both before a pattern is matched or sorted.
        FcConfigSubstitute(nullptr, p, FcMatchPattern);
        FcDefaultSubstitute(p);
        patterns_[static_cast<std::size_t>(f)] = p;
            }
    // The regular face's measures, which size every face.
    FcResult result;
    FcPattern *best = FcFontMatch(nullptr, static_cast<FcPattern *>(patterns_[Regular]), &result);
    uint16_t index = 0;
    // This puts the regular face at the front of fonts_, the font find_code falls back on when
    // nothing else opens.
    Font *font = best ? open(best, index) : nullptr;
    if (best) FcPatternDestroy(best);
    if (!font) {
        // A constructor that throws gets no destructor call, so the patterns are freed by hand.
        for (auto &p : patterns_) fc_destroy(p, false);
        throw Error("no font for the PDF: " + family);
    }
    const double em = font->upem;
    hb_codepoint_t m = 0;
    // Without an 'M', or with one of no width, the default advance of 0.6 em stays.
    if (hb_font_get_nominal_glyph(font->font, 'M', &m) && hb_font_get_glyph_h_advance(font->font, m) > 0)
        metrics_.advance = hb_font_get_glyph_h_advance(font->font, m) / em;
    hb_font_extents_t extents{};
    if (hb_font_get_h_extents(font->font, &extents)) metrics_.ascent = extents.ascender / em;
    hb_position_t v = 0;
    // A table value of 0 counts as absent for these four measures, and the fallback is used: a
    // twelfth of an em for thickness and underline offset.
    metrics_.underlineThickness =
        hb_ot_metrics_get_position(font->font, HB_OT_METRICS_TAG_UNDERLINE_SIZE, &v) && v != 0 ? v / em : 1 / 12.0;
    metrics_.underlinePosition =
        hb_ot_metrics_get_position(font->font, HB_OT_METRICS_TAG_UNDERLINE_OFFSET, &v) && v != 0 ? v / em : -1 / 12.0;
    metrics_.strikeThickness =
        hb_ot_metrics_get_position(font->font, HB_OT_METRICS_TAG_STRIKEOUT_SIZE, &v) && v != 0 ? v / em : 1 / 12.0;
    // The fallback reads the ascent, so it has to be set before: an ascent of 0.8 em puts the
    // strike at 0.4.
    metrics_.strikePosition = hb_ot_metrics_get_position(font->font, HB_OT_METRICS_TAG_STRIKEOUT_OFFSET, &v) && v != 0
                                  ? v / em
                                  : metrics_.ascent / 2;
}

FontSet::~FontSet() {
    fonts_.clear();
    for (auto &s : sorted_) fc_destroy(s, true);
    for (auto &p : patterns_) fc_destroy(p, false);
}

// Finds or loads the font a prepared pattern names and sets index to its place in fonts_. On
// nullptr index is left alone. The pattern stays the caller's, and its file name is copied, so it
// may be destroyed straight after.
FontSet::Font *FontSet::open(void *pattern, uint16_t &index) {
    auto *p = static_cast<FcPattern *>(pattern);
    FcChar8 *file = nullptr;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) return nullptr;
    int faceIndex = 0;
    FcPatternGetInteger(p, FC_INDEX, 0, &faceIndex);
    FontLook look;
    FcBool embolden = FcFalse;
    if (FcPatternGetBool(p, FC_EMBOLDEN, 0, &embolden) == FcResultMatch) look.embolden = embolden;
    FcMatrix *matrix = nullptr;
    // The matrix's xy term is the horizontal shear fontconfig asks for to imitate an italic; it
    // stays 0 without a matrix.
    if (FcPatternGetMatrix(p, FC_MATRIX, 0, &matrix) == FcResultMatch && matrix) look.skew = matrix->xy;
    const std::string path(reinterpret_cast<const char *>(file));
    for (std::size_t i = 0; i < fonts_.size(); ++i) {
        const Font &f = *fonts_[i];
        // The look is part of the identity: one file drawn both plain and with synthetic bold
        // makes two entries, since the page must draw them differently.
        if (f.path == path && f.index == faceIndex && f.look.embolden == look.embolden && f.look.skew == look.skew) {
            index = static_cast<uint16_t>(i);
            return fonts_[i].get();
        }
    }
    // Keeps each index below kUnknown, which marks an empty table slot, and leaves room for the
    // index plus one that PlainGlyph stores in 16 bits.
    if (fonts_.size() >= kUnknown - 1) return nullptr;
    hb_blob_t *blob = hb_blob_create_from_file_or_fail(path.c_str());
    if (!blob) return nullptr;
    hb_face_t *face = hb_face_create(blob, static_cast<unsigned>(faceIndex & 0xFFFF));
    // The face holds its own reference to the blob, so this one can go.
    hb_blob_destroy(blob);
    // Harfbuzz makes a face even from data it can't use; having no glyphs is how that shows.
    if (hb_face_get_glyph_count(face) == 0) {
        hb_face_destroy(face);
        return nullptr;
    }
    auto font = std::make_unique<Font>();
    font->path = path;
    font->index = faceIndex;
    font->look = look;
    font->face = face;
    font->font = hb_font_create(face);
    font->upem = std::max(1u, hb_face_get_upem(face));
    font->cff = !font_table(face, HB_TAG('C', 'F', 'F', ' ')).empty();
    fonts_.push_back(std::move(font));
    index = static_cast<uint16_t>(fonts_.size() - 1);
    return fonts_.back().get();
}

Glyph FontSet::find(Face face, char32_t c) {
    // Control characters share the replacement character's glyph and CID. Going through glyph()
    // uses its cache, and the call can't loop, as 0xFFFD is outside both ranges.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return glyph(face, 0xFFFD);
    Glyph g = find_code(face, c);
    const Font &f = *fonts_[g.font];
    double advance = f.advance_of(f.cff ? g.cid : 0);
    // A CFF CID is the glyph id and can be measured directly, but a TrueType CID is only a
    // position, so its advance comes from the record. CID 0 has none and keeps the missing glyph's
    // advance.
    if (!f.cff && g.cid >= 1 && g.cid <= f.codes.size()) advance = f.codes[g.cid - 1u].advance;
    const double adjust = advance - metrics_.advance * 1000;
    // Rounding noise is flattened to exactly 0, because glyph() only fills the fast table when the
    // adjustment equals 0. A fallback advance of 1000 beside a regular one of 600 gives 400.
    g.adjust = std::fabs(adjust) < 0.001 ? 0.0f : static_cast<float>(adjust);
    // The code's bytes, escaped as a literal string needs them.
    const uint32_t code = f.code_of(g.cid);
    const int bytes = f.short_code(g.cid) ? 1 : 2;
    g.length = 0;
    // The high byte goes first: CID 200 is code 0x80C8, written as 80 C8. CID 40 is the byte of
    // '(' and becomes a backslash and '('. Two bytes, both escaped, fill the four of Glyph::bytes.
    for (int i = bytes - 1; i >= 0; --i) {
        const char b = static_cast<char>((code >> (8 * i)) & 0xFF);
        // A bare carriage return in a PDF literal string is read as a line feed, which would
        // change the code; the parentheses and the backslash are the string's own syntax.
        if (b == '(' || b == ')' || b == '\\' || b == '\r') {
            g.bytes[g.length++] = '\\';
            g.bytes[g.length++] = b == '\r' ? 'r' : b;
        } else {
            g.bytes[g.length++] = b;
        }
    }
    return g;
}

Glyph FontSet::find_code(Face face, char32_t c) {
    auto *request = static_cast<FcPattern *>(patterns_[face]);
    // Sorting all fonts is slow, so it waits until a face is first used and is then kept until the
    // destructor.
    if (!sorted_[face]) {
        FcResult result;
        sorted_[face] = FcFontSort(nullptr, request, FcTrue, nullptr, &result);
    }
    auto *set = static_cast<FcFontSet *>(sorted_[face]);
    for (int i = 0; set && i < set->nfont; ++i) {
        FcCharSet *chars = nullptr;
        // The character set rules out most fonts without opening their files. It is only a first
        // test: a font whose pattern carries no set is still tried, and harfbuzz decides below.
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &chars) == FcResultMatch && chars &&
            !FcCharSetHasChar(chars, c))
            continue;
        // Merges the request into the candidate, which is where the synthetic slant and boldness
        // that open reads come from.
        FcPattern *ready = FcFontRenderPrepare(nullptr, request, set->fonts[i]);
        if (!ready) continue;
        uint16_t index = 0;
        Font *font = open(ready, index);
        FcPatternDestroy(ready);
        hb_codepoint_t glyph = 0;
        if (font && hb_font_get_nominal_glyph(font->font, c, &glyph)) return font->code(index, glyph, c);
    }
    // No font has it: the glyph of U+FFFD, or the face's missing glyph,
    // still standing for `c` in the text.
    if (c != 0xFFFD) {
        // The nested lookup is for U+FFFD itself, which skips this branch, so the recursion is one
        // level deep.
        const Glyph replacement = glyph(face, 0xFFFD);
        Font &font = *fonts_[replacement.font];
        uint32_t shown = 0;
        // A Glyph carries no glyph id, so it is looked up from the CID. No match leaves 0, the
        // missing glyph.
        for (const Font::Code &k : font.codes)
            if (k.cid == replacement.cid) shown = k.glyph;
        // In a TrueType font this gives the character a CID of its own, so copied text yields it
        // and not U+FFFD.
        return font.code(replacement.font, shown, c);
    }
    FcResult result;
    FcPattern *best = FcFontMatch(nullptr, request, &result);
    uint16_t index = 0;
    Font *font = best ? open(best, index) : nullptr;
    if (best) FcPatternDestroy(best);
    if (!font) {
        // The constructor throws unless it opened a font, so there is a front one.
        font = fonts_.front().get();
        index = 0;
    }
    return font->code(index, 0, c);
}

const FontLook &FontSet::look(uint16_t font) const { return fonts_[font]->look; }

// Only sets a flag that write_font reads, so it has to be called before write.
void FontSet::use_widened(uint16_t font) { fonts_[font]->widened = true; }

std::string FontSet::write(File &file, double widened) {
    std::string resources;
    // Resource names use the index in fonts_, so skipping an unused font leaves a gap, such as F0
    // followed by F2. The regular face is opened for its measures and may well be unused.
    for (std::size_t i = 0; i < fonts_.size(); ++i)
        if (!fonts_[i]->codes.empty()) write_font(file, *fonts_[i], resources, static_cast<uint16_t>(i), widened);
    return resources;
}

void FontSet::write_font(File &file, Font &font, std::string &resources, uint16_t index, double widened) {
    std::vector<Font::Code> codes = font.codes;
    // Works on a copy. CFF codes come in the order of first use but have to be ascending for the
    // width runs, and the size of the glyph map is taken from the last entry.
    std::sort(codes.begin(), codes.end(), [](const Font::Code &a, const Font::Code &b) { return a.cid < b.cid; });

    // The subset keeps glyph ids, so codes, widths and the code-to-glyph
    // map hold as drawn.
    hb_subset_input_t *input = hb_subset_input_create_or_fail();
    if (!input) throw Error("cannot subset the PDF's font " + font.path);
    hb_set_t *glyphs = hb_subset_input_glyph_set(input);
    // Glyph 0 is the missing glyph, which CID 0 shows and which has no record of its own.
    hb_set_add(glyphs, 0);
    uint32_t hash = 2166136261u;
    for (const Font::Code &k : codes) {
        hb_set_add(glyphs, k.glyph);
        hash = (hash ^ k.glyph) * 16777619u;
    }
    hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS);
    hb_face_t *subset = hb_subset_or_fail(font.face, input);
    hb_subset_input_destroy(input);
    if (!subset) throw Error("cannot subset the PDF's font " + font.path);
    hb_blob_t *blob = hb_face_reference_blob(subset);
    unsigned length = 0;
    const char *data = hb_blob_get_data(blob, &length);
    const std::string program(data ? data : "", data ? length : 0);
    hb_blob_destroy(blob);
    hb_face_destroy(subset);
    if (program.empty()) throw Error("cannot subset the PDF's font " + font.path);

    // The subset's tag: six capitals from its glyphs and the font's place.
    hash = (hash ^ index) * 16777619u;
    std::string name;
    // The hash is written as base-26 digits, lowest first: 27 would give BBAAAA. The font's index
    // was mixed in so that two fonts using the same glyph ids tend to get different tags.
    for (int i = 0; i < 6; ++i, hash /= 26) name += static_cast<char>('A' + hash % 26);
    name += '+';
    char ps[128];
    unsigned psLength = sizeof ps;
    const std::size_t before = name.size();
    // Only letters, digits and three marks are kept, since spaces, slashes or brackets would end
    // or break a PDF name. If nothing is left, "Font" stands in.
    if (hb_ot_name_get_utf8(font.face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &psLength, ps) > 0)
        for (unsigned i = 0; i < psLength && ps[i]; ++i)
            if ((ps[i] >= 'A' && ps[i] <= 'Z') || (ps[i] >= 'a' && ps[i] <= 'z') || (ps[i] >= '0' && ps[i] <= '9') ||
                ps[i] == '-' || ps[i] == '_' || ps[i] == '.')
                name += ps[i];
    if (name.size() == before) name += "Font";
    if (font.look.embolden) name += "-Bold";
    if (font.look.skew != 0) name += "-Oblique";

    // Turns font units into the thousandths of an em that PDF uses: with 2048 units to the em,
    // 1024 becomes 500.
    const double em = 1000.0 / font.upem;
    const std::string head = font_table(font.face, HB_TAG('h', 'e', 'a', 'd'));
    const std::string post = font_table(font.face, HB_TAG('p', 'o', 's', 't'));
    const std::string os2 = font_table(font.face, HB_TAG('O', 'S', '/', '2'));
    auto s16 = [](const std::string &t, std::size_t at) {
        // A missing or short table reads as 0 instead of past its end.
        return at + 2 <= t.size() ? static_cast<int16_t>(be(t.data() + at, 2)) : int16_t{0};
    };
    // The angle is 16.16 fixed point: 0xFFF40000 is -786432, and divided by 65536 gives -12
    // degrees.
    double italic = post.size() >= 8 ? static_cast<int32_t>(be(post.data() + 4, 4)) / 65536.0 : 0;
    // An upright font that is sheared gets its angle from the shear: 0.2 gives about -11.3
    // degrees, negative for a lean to the right.
    if (italic == 0 && font.look.skew != 0) italic = -std::atan(font.look.skew) * 180 / 3.14159265358979;
    const bool fixed = post.size() >= 16 && be(post.data() + 12, 4) != 0;
    hb_font_extents_t extents{};
    hb_font_get_h_extents(font.font, &extents);
    // The cap height is at offset 88, and older, shorter OS/2 tables end before it; the ascender
    // is used then.
    const int16_t capHeight = os2.size() >= 90 ? s16(os2, 88) : static_cast<int16_t>(extents.ascender);

    // The numbers are reserved first because the font dictionaries refer to these objects before
    // they are written.
    const uint32_t descriptor = file.reserve(), fontFile = file.reserve(), toUnicode = file.reserve();
    const uint32_t map = font.cff ? 0 : file.reserve();
    auto ref = [](std::string &s, uint32_t n) {
        put_int(s, n);
        s += " 0 R";
    };

    // Object number 0 means not written yet, so the first TrueType font writes the CMap and later
    // ones point to it. The first byte tells a code's length: below 0x80 it stands alone, from
    // 0x80 another follows.
    if (!font.cff && shortCodes_ == 0) {
        // One CMap for every TrueType font: codes 00-7F are CIDs 0-127,
        // 8000-FFFF CIDs 0-32767.
        shortCodes_ = file.reserve();
        file.put_stream(shortCodes_,
                        "/Type /CMap /CMapName /VW3-OneOrTwo-H /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
                        "/Supplement 0 >> /WMode 0",
                        "%!PS-Adobe-3.0 Resource-CMap\n/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                        "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def\n"
                        "/CMapName /VW3-OneOrTwo-H def\n/CMapType 1 def\n/WMode 0 def\n"
                        "2 begincodespacerange\n<00> <7F>\n<8000> <FFFF>\nendcodespacerange\n"
                        "2 begincidrange\n<00> <7F> 0\n<8000> <FFFF> 0\nendcidrange\n"
                        "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n");
    }
    // The font as resource /<prefix><index>, its advances times `scale`:
    // the widened one draws the same glyphs with room to their next
    // column, so that small text advances a column a glyph without the
    // gaps between glyphs that a reader would split its words at.
    auto put_font = [&](const char *prefix, double scale) {
        const uint32_t type0 = file.reserve(), cid = file.reserve();
        std::string s = "<< /Type /Font /Subtype /Type0 /BaseFont /" + name + " /Encoding ";
        if (font.cff) {
            s += "/Identity-H";
        } else {
            ref(s, shortCodes_);
        }
        s += " /DescendantFonts [";
        ref(s, cid);
        s += "] /ToUnicode ";
        ref(s, toUnicode);
        s += " >>";
        file.put_object(type0, s);

        s = std::string("<< /Type /Font /Subtype /") + (font.cff ? "CIDFontType0" : "CIDFontType2") + " /BaseFont /" +
            name + " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor ";
        ref(s, descriptor);
        if (!font.cff) {
            s += " /CIDToGIDMap ";
            ref(s, map);
        }
        s += " /W [";
        // Each run of consecutive CIDs becomes its first CID and a list of widths: CIDs 1, 2, 3
        // and 7 make a list of three at 1 and a list of one at 7.
        for (std::size_t i = 0; i < codes.size();) {
            std::size_t j = i + 1;
            while (j < codes.size() && codes[j].cid == codes[j - 1].cid + 1) ++j;
            put_int(s, codes[i].cid);
            s += " [";
            for (std::size_t k = i; k < j; ++k) {
                put_number(s, codes[k].advance * scale, 2);
                s += ' ';
            }
            s += "] ";
            i = j;
        }
        s += "] >>";
        file.put_object(cid, s);

        resources += '/';
        resources += prefix;
        put_int(resources, index);
        resources += ' ';
        ref(resources, type0);
        resources += ' ';
    };
    put_font("F", 1);
    // The second font shares the descriptor, font program and maps with the first and differs only
    // in its widths, so it costs two small objects.
    if (font.widened) put_font("S", widened);

    std::string s;
    s = "<< /Type /FontDescriptor /FontName /" + name + " /Flags ";
    // The flags are 4 for symbolic, 1 for fixed pitch and 64 for italic: a slanted monospaced font
    // gets 69.
    put_int(s, 4 | (fixed ? 1 : 0) | (italic != 0 ? 64 : 0));
    s += " /FontBBox [";
    // The head table's bounding box, in the order PDF wants: left, bottom, right, top.
    for (std::size_t at : {36u, 38u, 40u, 42u}) {
        put_number(s, s16(head, at) * em, 0);
        s += ' ';
    }
    s += "] /ItalicAngle ";
    put_number(s, italic, 2);
    s += " /Ascent ";
    put_number(s, extents.ascender * em, 0);
    s += " /Descent ";
    put_number(s, extents.descender * em, 0);
    s += " /CapHeight ";
    put_number(s, capHeight * em, 0);
    s += " /StemV 80 ";
    s += font.cff ? "/FontFile3 " : "/FontFile2 ";
    ref(s, fontFile);
    s += " >>";
    file.put_object(descriptor, s);

    if (font.cff) {
        file.put_stream(fontFile, "/Subtype /OpenType", program);
    } else {
        // A FontFile2 stream has to state the length of the unencoded font program as Length1.
        std::string d = "/Length1 ";
        put_int(d, static_cast<int64_t>(program.size()));
        file.put_stream(fontFile, d, program);
    }

    static const char hex[] = "0123456789ABCDEF";
    auto hex16 = [&](std::string &out, uint32_t u) {
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    };
    std::string cmap = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                       "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                       "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                       + std::string(font.cff ? "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
                                              : "2 begincodespacerange\n<00> <7F>\n<8000> <FFFF>\nendcodespacerange\n");
    // A bfchar block may hold at most 100 entries, so 250 codes make blocks of 100, 100 and 50.
    for (std::size_t i = 0; i < codes.size(); i += 100) {
        const std::size_t n = std::min<std::size_t>(100, codes.size() - i);
        put_int(cmap, static_cast<int64_t>(n));
        cmap += " beginbfchar\n";
        for (std::size_t k = i; k < i + n; ++k) {
            cmap += '<';
            // The source code needs the width it has on the page: CID 65 is written as 41, CID 200
            // as 80C8. In a CFF font each takes four digits.
            if (font.short_code(codes[k].cid)) {
                cmap += hex[codes[k].cid >> 4];
                cmap += hex[codes[k].cid & 0xF];
            } else {
                hex16(cmap, font.code_of(codes[k].cid));
            }
            cmap += "> <";
            const char32_t c = codes[k].c;
            if (c >= 0x10000) {
                // Characters above U+FFFF are written as a UTF-16 surrogate pair: U+1F600 becomes
                // D83D DE00.
                hex16(cmap, 0xD800 + ((c - 0x10000) >> 10));
                hex16(cmap, 0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                hex16(cmap, c);
            }
            cmap += ">\n";
        }
        cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    file.put_stream(toUnicode, "", cmap);

    if (!font.cff) {
        // Two bytes for each CID from 0 to the highest, high byte first: glyph 300 at CID 5 puts
        // 01 2C at offsets 10 and 11. CID 0 keeps the zeros and so shows glyph 0.
        std::string gids(2 * (codes.empty() ? 1 : codes.back().cid + 1u), '\0');
        for (const Font::Code &k : codes) {
            gids[2 * std::size_t{k.cid}] = static_cast<char>(k.glyph >> 8);
            gids[2 * std::size_t{k.cid} + 1] = static_cast<char>(k.glyph & 0xFF);
        }
        file.put_stream(map, "", gids);
    }
}

} // namespace vw3::generators::pdf
