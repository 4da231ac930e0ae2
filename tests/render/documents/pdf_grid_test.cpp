// The PDF read back by pdftotext -bbox against the text output of the same
// document: every word the text output has, in its order, on its row, its
// left edge at the left margin plus its column times the pitch (within
// 0.1 pt), nothing past the paper's edge; raised and lowered text inside
// its row's line. Documents of styles, tables typed with spaces and
// superscripts in them, long words and rulers wider than the paper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "vw3render.hpp"

namespace {

const std::string kPara = "\x14\r\n";
const std::string kBold = "\x12", kUnder = "\x1f", kSuper = "\x18", kSub = "\x19", kCentre = "\x07";

// A layout line: left margin, right margin in columns.
std::string ruler(int left, int right) {
    std::string r(static_cast<std::size_t>(right) + 1, '-');
    r[static_cast<std::size_t>(left)] = '\\';
    r[static_cast<std::size_t>(right)] = '/';
    return "\xfa" + r + "\r\n";
}

std::string render(const std::string &doc, std::string_view format, const vw3::RenderOptions &options = {}) {
    vw3::MemorySource source(doc);
    return vw3::render_to_string(vw3::Module::linked(), source, format, options);
}

struct Word {
    double xMin, yMin, xMax, yMax;
    std::string text;
};

std::string unescape(std::string s) {
    static const std::pair<std::string, std::string> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities)
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// pdftotext -bbox: the words of each page. Empty when pdftotext is missing.
std::vector<std::vector<Word>> read_back(const std::string &pdf, bool &have) {
    char path[] = "/tmp/vw3-pdf-grid-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
    close(fd);
    std::vector<std::vector<Word>> pages;
    const std::string cmd = std::string("pdftotext -bbox ") + path + " - 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    for (std::size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    have = p && pclose(p) == 0;
    unlink(path);
    static const std::regex word(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
    std::size_t at = 0;
    for (std::size_t page; (page = out.find("<page ", at)) != std::string::npos; at = page + 1) {
        const std::size_t end = out.find("</page>", page);
        const std::string body = out.substr(page, end - page);
        pages.emplace_back();
        for (std::sregex_iterator i(body.begin(), body.end(), word), e; i != e; ++i)
            pages.back().push_back({std::stod((*i)[1]), std::stod((*i)[2]), std::stod((*i)[3]), std::stod((*i)[4]),
                                    unescape((*i)[5])});
    }
    return pages;
}

std::vector<std::u32string> split(const std::u32string &s, char32_t sep) {
    std::vector<std::u32string> parts(1);
    for (char32_t c : s) {
        if (c == sep) parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

std::u32string decode(const std::string &utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
        out += c;
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// The text output's rows as the PDF has them: a row wider than the right
// margin (a word wider than the line, which text keeps whole) goes on in
// pieces on the next rows, from the column the row starts at.
std::vector<std::u32string> fold(const std::vector<std::u32string> &rows, std::size_t right) {
    std::vector<std::u32string> out;
    for (const std::u32string &r : rows) {
        if (r.size() <= right) {
            out.push_back(r);
            continue;
        }
        const std::size_t indent = std::min(r.find_first_not_of(U' '), right - 1);
        for (std::size_t at = indent; at < r.size(); at += right - indent)
            out.push_back(std::u32string(indent, U' ') + r.substr(at, right - indent));
    }
    return out;
}

// Checks `doc`'s PDF against its text output at `perInch` columns per inch;
// `right`: the right margin of its widest paragraph.
void check_grid(const std::string &name, const std::string &doc, double perInch, std::size_t right,
                const vw3::RenderOptions &options = {}) {
    SCOPED_TRACE(name);
    bool have = false;
    const auto pages = read_back(render(doc, "pdf", options), have);
    if (!have) GTEST_SKIP() << "pdftotext is not installed";
    const std::vector<std::u32string> textPages = split(decode(render(doc, "text")), U'\f');
    ASSERT_EQ(pages.size(), textPages.size());
    const double column = 72.0 / perInch;
    const bool monospaced = options.font.empty();
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const std::vector<std::u32string> rows = fold(split(textPages[p], U'\n'), right);
        // What the text output has that the PDF has not shown yet, row by row.
        std::vector<std::u32string> left = rows;
        std::vector<double> normalTop(rows.size(), 1e9), normalBottom(rows.size(), -1e9);
        struct Placed {
            std::size_t row;
            double yMin, yMax;
        };
        std::vector<Placed> small;
        for (const Word &w : pages[p]) {
            SCOPED_TRACE(w.text);
            EXPECT_LE(w.xMax, 612.0) << "off the paper";
            const auto row = static_cast<std::size_t>(std::floor((w.yMin - 72 + 2) / 12));
            ASSERT_LT(row, rows.size());
            const double at = (w.xMin - 72) / column;
            const auto col = static_cast<std::size_t>(std::lround(at));
            EXPECT_NEAR(w.xMin, 72 + static_cast<double>(col) * column, 0.1) << "off the grid";
            const std::u32string text = decode(w.text);
            ASSERT_LE(col + text.size(), rows[row].size());
            EXPECT_EQ(rows[row].substr(col, text.size()), text) << "row " << row << " column " << col;
            for (std::size_t i = 0; i < text.size(); ++i) left[row][col + i] = U' ';
            // In the monospaced default family a word is as wide as its
            // columns, raised and lowered ones too: letters drawn apart would
            // be read as words of one letter.
            if (monospaced) {
                EXPECT_NEAR(w.xMax - w.xMin, static_cast<double>(text.size()) * column, 0.1) << "not a column a letter";
            }
            if (w.yMax - w.yMin > 10) {
                normalTop[row] = std::min(normalTop[row], w.yMin);
                normalBottom[row] = std::max(normalBottom[row], w.yMax);
            } else {
                small.push_back({row, w.yMin, w.yMax});
            }
        }
        for (std::size_t r = 0; r < left.size(); ++r)
            EXPECT_EQ(left[r].find_first_not_of(U' '), std::u32string::npos) << "page " << p << " row " << r << " lost text";
        for (const Placed &s : small) {
            if (normalTop[s.row] > normalBottom[s.row]) continue; // a row of small text alone
            EXPECT_GE(s.yMin, normalTop[s.row] - 0.01) << "raised into the row above";
            EXPECT_LE(s.yMax, normalBottom[s.row] + 0.01) << "lowered into the row below";
        }
    }
}

TEST(PdfGrid, EveryCharacterOnItsColumn) {
    const std::string table = "Item        Cost    Qty" + kPara + "Training" + kSuper + "1" + kSuper + "    12.50   3" + kPara +
                              "Fuel" + kSub + "2" + kSub + "        " + kBold + "4.75" + kBold + "    10" + kPara +
                              "H" + kSub + "2" + kSub + "O and x" + kSuper + "2" + kSuper + " make " + kUnder + "it" +
                              kUnder + " work" + kPara;
    const std::string long_word = "Start " + std::string(300, 'y') + " end." + kPara;
    const std::string styles = "the " + kBold + "boat shed roof" + kBold + " must " + kUnder + "hold" + kUnder +
                               " about four hundred pounds " + kBold + kUnder + "together" + kUnder + kBold +
                               "; caf\x82 na\x8bve " + kSuper + "raised words" + kSuper + " and " + kSub +
                               "lowered ones" + kSub + " in a paragraph long enough to wrap over two lines." + kPara;
    std::string words;
    for (int i = 0; i < 200; ++i) words += "word" + std::to_string(i) + (i % 7 == 3 ? kBold + "b" + kBold : "") + " ";
    const struct {
        const char *name;
        std::string doc;
        double perInch;
        std::size_t right;
    } cases[] = {
        {"styles", styles, 10, 65},
        {"raised and lowered words alone", kSuper + "invoice" + kSuper + kPara + kSub + "lowered words" + kSub + kPara, 10,
         65},
        {"table with raised and lowered", table, 10, 65},
        {"a word wider than the line", long_word, 10, 65},
        {"centred", kCentre + "A centred " + kBold + "title" + kBold + " line" + kPara + styles, 10, 65},
        {"ruler to 75: 12 per inch", ruler(0, 75) + words + kPara + table, 12, 75},
        {"ruler to 100: 17 per inch", ruler(5, 100) + words + kPara + long_word, 17, 100},
        {"ruler to 146: finer", ruler(0, 146) + words + kPara + table + long_word, 146 / 6.5, 146},
        {"wide ruler later in the document", styles + ruler(0, 90) + words + kPara, 17, 90},
    };
    for (const auto &c : cases) check_grid(c.name, c.doc, c.perInch, c.right);
}

// A face whose glyphs are not a column wide (a proportional family, one
// without bold or italic faces, which are made from its regular one) and
// characters it lacks (drawn from another font) stay on the grid too.
TEST(PdfGrid, OtherFacesAndFallbackGlyphsKeepTheGrid) {
    const std::string doc = "The " + kBold + "boat shed" + kBold + " must " + kUnder + "hold" + kUnder + " \x06slanted words\x03" +
                            " box \xc9\xcd\xcd\xbb and \xb0\xb1\xb2 shades, x" + kSuper + "2" + kSuper + " H" + kSub + "2" +
                            kSub + "O" + kPara + "Item        Cost    Qty" + kPara + "Training" + kSuper + "1" + kSuper +
                            "    12.50   3" + kPara;
    for (const char *family : {"DejaVu Serif", "DejaVu Math TeX Gyre"}) {
        vw3::RenderOptions options;
        options.font = family;
        check_grid(family, doc, 10, 65, options);
    }
}

TEST(PdfGrid, PitchFitsTheWidestLine) {
    const struct {
        int32_t widest;
        double perInch;
    } cases[] = {{1, 10}, {65, 10}, {66, 12}, {78, 12}, {79, 17}, {110, 17}, {111, 111 / 6.5}, {146, 146 / 6.5}};
    for (const auto &c : cases) {
        const vw3::Pitch p = vw3::pitch_for(c.widest);
        EXPECT_DOUBLE_EQ(p.perInch, c.perInch) << c.widest;
        EXPECT_LE(c.widest * p.column_twips(), VW3_DEFAULT_RIGHT_MARGIN + 1e-6) << c.widest;
    }
    // A margin past the right one, or a line started beyond it, counts too.
    vw3::ParagraphStyle s;
    s.indents.right = VW3_TEXT_BOUND_RIGHT - 146 * VW3_TWIPS_PER_COLUMN;
    EXPECT_EQ(vw3::widest_column(s), 146);
    s.indents = {90 * VW3_TWIPS_PER_COLUMN, VW3_TEXT_BOUND_RIGHT - 20 * VW3_TWIPS_PER_COLUMN, 90 * VW3_TWIPS_PER_COLUMN};
    EXPECT_EQ(vw3::widest_column(s), 91);
    EXPECT_EQ(vw3::widest_column(s, vw3::LayoutOptions{40, true}), 91);
}

} // namespace
