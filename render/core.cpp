// Code pages, styles and the small value types of the document layer.
#include <iconv.h>

#include <algorithm>
#include <cstdio>

#include "vw3render.hpp"

namespace vw3 {

void append_utf8(std::string &out, char32_t cp) {
    // Surrogates and values past U+10FFFF have no UTF-8 form.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// The length of the valid UTF-8 sequence at `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n = 0;
    char32_t min = 0;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, min = 0x10000;
    else return 0;
    if (s.size() < n) return 0;
    char32_t cp = b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

} // namespace

std::string printable_name(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t n = utf8_sequence(text);
        const auto b = static_cast<unsigned char>(text[0]);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            text.remove_prefix(1);
            continue;
        }
        // C0 controls, DEL and C1 controls (U+0080..U+009F: C2 80..C2 9F).
        const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
        if (b < 0x20 || b == 0x7F || c1) {
            char esc[8];
            const unsigned v = c1 ? static_cast<unsigned char>(text[1]) : b;
            std::snprintf(esc, sizeof esc, "\\x%02X", v);
            out += esc;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

CodePage::CodePage() : CodePage(0) {
    static const CodePage cp437 = from_name("CP437");
    *this = cp437;
}

CodePage CodePage::from_name(const std::string &encoding) {
    iconv_t cd = iconv_open("UTF-32LE", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw UnknownEncoding("unknown encoding '" + encoding + "' (iconv --list shows the names)");
    CodePage page(0);
    page.name_ = encoding;
    for (std::size_t b = 0; b < page.table_.size(); ++b) {
        page.table_[b] = static_cast<char32_t>(b);
        if (b < 0x20) continue;
        char in = static_cast<char>(static_cast<unsigned char>(b));
        unsigned char out[16] = {};
        char *inp = &in;
        std::size_t inLeft = 1;
        char *outp = reinterpret_cast<char *>(out);
        std::size_t outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr); // a fresh shift state for each byte
        const std::size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        // Stateful encodings may need a flush to emit the character.
        if (r != static_cast<std::size_t>(-1)) iconv(cd, nullptr, nullptr, &outp, &outLeft);
        const std::size_t produced = sizeof out - outLeft;
        // Exactly one character, or the byte has no single-character meaning.
        if (r == static_cast<std::size_t>(-1) || inLeft != 0 || produced != 4) {
            page.table_[b] = 0xFFFD;
            continue;
        }
        page.table_[b] = static_cast<char32_t>(out[0]) | static_cast<char32_t>(out[1]) << 8 |
                         static_cast<char32_t>(out[2]) << 16 | static_cast<char32_t>(out[3]) << 24;
    }
    iconv_close(cd);
    return page;
}

CodePage CodePage::from_table(const std::array<char32_t, 256> &table, std::string name) {
    CodePage page(0);
    page.table_ = table;
    page.name_ = std::move(name);
    return page;
}

void CodePage::decode(std::string_view bytes, std::u32string &out) const {
    const std::size_t at = out.size();
    out.resize(at + bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) out[at + i] = table_[static_cast<unsigned char>(bytes[i])];
}

void CodePage::decode_utf8(std::string_view bytes, std::string &out) const {
    for (char c : bytes) append_utf8(out, table_[static_cast<unsigned char>(c)]);
}

const std::array<StyleInfo, kStyleCount> kStyles{{
    {Style::Bold, Attribute::Bold, "bold"},
    {Style::Underline, Attribute::Underline, "underline"},
    {Style::DoubleUnderline, Attribute::DoubleUnderline, "double underline"},
    {Style::Subscript, Attribute::Subscript, "subscript"},
    {Style::Superscript, Attribute::Superscript, "superscript"},
    {Style::Strike, Attribute::Strike, "strike-through"},
}};

const StyleInfo &style_info(Style s) { return kStyles[static_cast<std::size_t>(s)]; }

std::optional<Style> style_of(Attribute a) {
    for (const StyleInfo &i : kStyles)
        if (i.attribute == a) return i.style;
    return std::nullopt;
}

std::u32string_view TextRun::text() const {
    if (!isDecoded_) {
        page_->decode(bytes_, decoded_);
        isDecoded_ = true;
    }
    return decoded_;
}

int64_t ParagraphStyle::first_line_indent() const {
    return align == Align::Right || align == Align::Center
               ? 0
               : static_cast<int64_t>(indents.firstLine) - indents.left;
}

namespace {
int32_t columns(int64_t twips) { return twips > 0 ? static_cast<int32_t>(twips / VW3_TWIPS_PER_COLUMN) : 0; }
} // namespace

int32_t ParagraphStyle::left_column() const { return columns(indents.left); }
int32_t ParagraphStyle::first_line_column() const { return columns(indents.firstLine); }
int32_t ParagraphStyle::right_column() const {
    return columns(static_cast<int64_t>(VW3_TEXT_BOUND_RIGHT) - indents.right);
}

std::u32string HeaderFooter::plain_text() const {
    std::u32string t;
    for (const HeaderRun &r : runs) t += r.text;
    return t;
}

} // namespace vw3
