// The HTML output's own ways of setting text, held against the library's
// references: the rows of its pages against LineLayout's lines (the same
// fill over the cells' HTML forms), its held events against the document
// read straight through, and the byte forms' block copies against one
// form a byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../../render/generators/generators.h"
#include "render_support.h"

using namespace vw3render_test;

namespace {

// A character of a row and what it looks like: a bit per element.
enum : uint16_t { kBold = 1, kUnder = 2, kDouble = 4, kStrike = 8, kSub = 16, kSup = 32, kV2 = 64, kV3 = 128, kV4 = 256, kMarkup = 512 };
struct Row {
    std::u32string text;
    std::vector<uint16_t> looks;
    bool operator==(const Row &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Row &r) {
    std::string s;
    for (char32_t c : r.text) vw3::append_utf8(s, c);
    return os << '"' << s << '"';
}

uint16_t looks_of(const vw3::CharStyle &style, vw3::LineRun::Kind kind) {
    using vw3::Style;
    const vw3::StyleSet &s = style.styles;
    uint16_t l = 0;
    if (s.has(Style::Bold)) l |= kBold;
    if (s.has(Style::Underline)) l |= kUnder;
    if (s.has(Style::DoubleUnderline)) l |= kDouble;
    if (s.has(Style::Strike)) l |= kStrike;
    if (s.has(Style::Subscript)) l |= kSub;
    if (s.has(Style::Superscript)) l |= kSup;
    const uint8_t v = style.shown_variant();
    if (v >= 2) l |= static_cast<uint16_t>(kV2 << (v - 2));
    if (kind == vw3::LineRun::Kind::Markup) l |= kMarkup;
    return l;
}

// The rows the paged HTML should hold: LineLayout's lines, each piece of
// a line wider than the page a row from the column the line started at,
// with an empty row for each empty line; text outside a paragraph is not
// laid out.
class LayoutRows final : public vw3::BasicLineHandler<> {
public:
    explicit LayoutRows(bool showMarkup) : BasicLineHandler({}, showMarkup) {}
    std::vector<Row> rows;

    void text(const vw3::TextRun &run) override {
        if (flow_.open()) BasicLineHandler::text(run);
    }
    void hard_space() override {
        if (flow_.open()) BasicLineHandler::hard_space();
    }
    void hard_hyphen() override {
        if (flow_.open()) BasicLineHandler::hard_hyphen();
    }

private:
    void line(const vw3::Line &line) override {
        if (!continuing_) column_ = line.column;
        continuing_ = line.continues;
        Row r;
        r.text.assign(static_cast<std::size_t>(std::max(column_, 0)), U' ');
        r.looks.assign(r.text.size(), 0);
        for (const vw3::LineRun &run : line.runs) {
            // As HTML text may hold them (vw3::append_html_char).
            for (char32_t c : run.text)
                r.text += c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFE || c == 0xFFFF || (c >= 0xD800 && c < 0xE000) ? 0xFFFD : c;
            r.looks.insert(r.looks.end(), run.text.size(), looks_of(run.style, run.kind));
        }
        rows.push_back(std::move(r));
    }
    void blank_line() override { rows.emplace_back(); }
    int32_t column_ = 0;
    bool continuing_ = false;
};

std::vector<Row> layout_rows(const std::string &document, bool showMarkup) {
    LayoutRows rows(showMarkup);
    const vw3::Module module = vw3::Module::linked();
    vw3::MemorySource source(document);
    vw3::ReaderOptions ro;
    ro.codePage = cp437();
    ro.showMarkup = showMarkup;
    vw3::Reader reader(module, source, rows, ro);
    reader.read_all();
    return std::move(rows.rows);
}

// The rows of the HTML's pages (each <div> in a section), the elements
// around each character read back as its looks and its entities decoded.
std::vector<Row> html_rows(const std::string &out) {
    static const std::pair<std::string_view, uint16_t> kOpen[] = {
        {"<b>", kBold}, {"<u>", kUnder}, {"<u class=\"double\">", kDouble}, {"<s>", kStrike},
        {"<sub>", kSub}, {"<sup>", kSup}, {"<span class=\"v2\">", kV2}, {"<span class=\"v3\">", kV3},
        {"<span class=\"v4\">", kV4}, {"<span class=\"markup\">", kMarkup}};
    static const std::pair<std::string_view, char32_t> kEntities[] = {
        {"&amp;", U'&'}, {"&lt;", U'<'}, {"&gt;", U'>'}, {"&quot;", U'"'}, {"&nbsp;", 0x00A0}, {"&#8209;", 0x2011}};
    std::vector<Row> rows;
    const std::string_view all(out);
    for (std::size_t d = all.find("<section class=\"page\""); (d = all.find("<div>", d)) != std::string_view::npos;) {
        const std::size_t end = all.find("</div>", d);
        const std::string_view row = all.substr(d + 5, end - d - 5);
        d = end;
        Row r;
        std::vector<uint16_t> open;
        for (std::size_t i = 0; i < row.size();) {
            if (row.substr(i, 2) == "</") {
                if (open.empty()) ADD_FAILURE() << "a close without an open in " << row;
                else open.pop_back();
                i = row.find('>', i) + 1;
                continue;
            }
            if (row[i] == '<') {
                const std::size_t close = row.find('>', i);
                const std::string_view tag = row.substr(i, close + 1 - i);
                uint16_t look = 0;
                for (const auto &[name, bit] : kOpen)
                    if (tag == name) look = bit;
                if (look == 0) ADD_FAILURE() << "unknown element " << tag;
                open.push_back(look);
                i = close + 1;
                continue;
            }
            char32_t c = 0;
            std::size_t n = 0;
            if (row[i] == '&') {
                for (const auto &[name, ch] : kEntities)
                    if (row.substr(i, name.size()) == name) c = ch, n = name.size();
            } else {
                n = vw3::utf8_sequence(row.substr(i), c);
            }
            if (n == 0) {
                ADD_FAILURE() << "a character that is not whole at " << i << " in " << row;
                break;
            }
            uint16_t look = 0;
            for (uint16_t o : open) look |= o;
            r.text += c;
            r.looks.push_back(look);
            i += n;
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

// Seeded documents that have pages (a header first): words of every
// length, runs of spaces, the characters HTML escapes, bytes above 0x7F,
// hard spaces and hyphens, every switch, narrow and wide rulers, centred
// and right-aligned headers, page breaks, layout changes and stray
// control bytes.
std::string paged_document(uint32_t seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const auto ruler = [](int right) { return "\xFA\\" + std::string(static_cast<std::size_t>(right - 1), '-') + "/\r\n"; };
    static const char *const kSwitches[] = {"\x12", "\x1F", "\x1D", "\x1C", "\x18", "\x19", "\x04", "\x05", "\x06", "\x03"};
    std::string d = ruler(std::array{10, 20, 30, 65}[pick(4)]);
    if (pick(3) == 0) d += ruler(std::array{15, 40, 90}[pick(3)]);
    d += std::string("..HEAD1O") + "LCR"[pick(3)] + " Head & <x> \"q\" #\r\n";
    for (uint32_t k = 0, parts = 5 + pick(80); k < parts; ++k) {
        const uint32_t x = pick(100);
        if (x < 35) {
            const uint32_t len = 1 + pick(std::array{5u, 12u, 40u, 150u}[pick(4)]);
            for (uint32_t i = 0; i < len; ++i) d += "abcdefghij&<>\""[pick(14)];
        } else if (x < 55) {
            d.append(1 + pick(std::array{2u, 6u, 30u}[pick(3)]), ' ');
        } else if (x < 66) {
            d += kSwitches[pick(10)];
        } else if (x < 71) {
            d += static_cast<char>(0x80 + pick(0x80));
        } else if (x < 74) {
            d += '\0';
        } else if (x < 77) {
            d += '\x16';
        } else if (x < 85) {
            d += "\x14\r\n";
        } else if (x < 88) {
            d += "\r\n";
        } else if (x < 90) {
            d += "..PAGE\r\n";
        } else if (x < 92) {
            d += "..FOOT1OR Page #\r\n";
        } else if (x < 94) {
            d += "..LAYOUT002\r\n";
        } else if (x < 96) {
            d += static_cast<char>(1 + pick(0x1F));
        } else {
            d += '\x7F';
        }
    }
    return d;
}

TEST(HtmlPages, RowsAreTheLineLayoutsLines) {
    std::size_t checked = 0;
    for (uint32_t seed = 0; seed < 300; ++seed) {
        const std::string doc = paged_document(seed);
        for (const bool showMarkup : {false, true}) {
            vw3::RenderOptions options;
            options.showMarkup = showMarkup;
            const std::string out = render(Kind::Html, doc, options);
            ASSERT_EQ(html_structure_error(out), "") << "seed " << seed;
            const std::vector<Row> want = layout_rows(doc, showMarkup);
            ASSERT_EQ(html_rows(out), want) << "seed " << seed << (showMarkup ? ", markup shown" : "");
            checked += want.size();
        }
    }
    EXPECT_GT(checked, 10000u); // the documents have rows to compare
}

// Events held past the first block, before the form is known: a long
// flowing document, and one whose first page break comes at its end.
TEST(HtmlForms, HeldEventsComeBackInOrder) {
    std::string flowing, late;
    std::vector<std::string> want;
    for (int k = 0; k < 4000; ++k) {
        const std::string words = "Paragraph " + std::to_string(k) + " with \x12" + "bold\x12 & more";
        flowing += words + "\r\n\r\n";
        want.push_back("Paragraph " + std::to_string(k) + " with <b>bold</b> &amp; more");
    }
    // One paragraph longer than a block, in one text run.
    flowing += std::string(100000, 'w') + "\r\n";
    want.push_back(std::string(100000, 'w'));
    const std::string out = render(Kind::Html, flowing, {}, vw3::Chunking::Whole);
    std::vector<std::string> got;
    for (const std::string &p : html_paragraphs(out)) got.push_back(p.substr(p.find('>') + 1, p.size() - p.find('>') - 5));
    EXPECT_EQ(got, want);

    late = flowing + "..PAGE\r\nlast\r\n";
    const std::string pages = render(Kind::Html, late);
    EXPECT_EQ(html_rows(pages), layout_rows(late, false));
    EXPECT_NE(pages.find("<section class=\"page\" id=\"page-2\">"), std::string::npos);
}

// Forms whose plain bytes are found sixteen at a time, and forms where
// that cannot be: each block copy against one form a byte, at every
// alignment of every byte.
TEST(ByteForms, BlocksAreTheFormsOneByOne) {
    using Form = std::string (*)(uint8_t);
    const std::pair<const char *, Form> kTables[] = {
        {"escapes", [](uint8_t b) { return b == '&' ? std::string("&amp;") : b >= 0x80 ? std::string("<") + char(b) + ">" : std::string(1, char(b)); }},
        {"controls plain", [](uint8_t b) { return b == '{' ? std::string("\\{") : std::string(1, char(b)); }},
        {"many specials", [](uint8_t b) { return b >= 'a' && b <= 'j' ? std::string(2, char(b)) : std::string(1, char(b)); }},
        {"long forms", [](uint8_t b) { return b == 'x' ? std::string(40, 'X') : b == 0 ? std::string() : std::string(1, char(b)); }},
    };
    std::mt19937 rng(7);
    for (const auto &table : kTables) {
        const char *name = table.first;
        const Form form = table.second;
        const vw3::generators::ByteForms forms(form);
        const auto one_by_one = [&](std::string_view bytes) {
            std::string s;
            for (char c : bytes) s += form(static_cast<uint8_t>(c));
            return s;
        };
        std::vector<std::string> inputs;
        for (int b = 0; b < 256; ++b)
            for (std::size_t at = 0; at < 40; ++at) {
                std::string s(40, 'q');
                s[at] = static_cast<char>(b);
                inputs.push_back(s.substr(0, at + 1 + at % 7));
            }
        for (int k = 0; k < 2000; ++k) {
            std::string s(rng() % 100, ' ');
            for (char &c : s) c = rng() % 4 == 0 ? static_cast<char>(rng()) : "plain words "[rng() % 12];
            inputs.push_back(s);
        }
        for (const std::string &in : inputs) {
            std::string appended = "prefix";
            forms.append(appended, in);
            ASSERT_EQ(appended, "prefix" + one_by_one(in)) << name;
            std::string room(forms.room(in.size()), '\0');
            char *end = forms.put(room.data(), in);
            ASSERT_EQ(std::string(room.data(), end), one_by_one(in)) << name;
        }
    }
}

} // namespace
