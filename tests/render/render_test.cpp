// The HTML and RTF renderers on documents converted by the module: inline
// nesting however the switches interleave, CSS and RTF paragraph values,
// centring, page breaks, rulers and markup, escaping, and the sample
// goldens (VW3_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "render_support.h"
#include "test_host.h"

using namespace vw3render_test;
using vw3test::unescape;

namespace {

std::string html(const std::string &escapedDocument, const vw3::RenderOptions &options = {}) {
    const std::string out = render(Kind::Html, unescape(escapedDocument), options);
    const std::string fault = html_structure_error(out);
    EXPECT_EQ(fault, "") << out;
    return out;
}

std::string rtf(const std::string &escapedDocument, const vw3::RenderOptions &options = {}) {
    const std::string out = render(Kind::Rtf, unescape(escapedDocument), options);
    EXPECT_EQ(rtf_structure_error(out), "") << out;
    return out;
}

// What lies between a paragraph's start tag and its end tag.
std::string inner(const std::string &paragraph) {
    const std::size_t open = paragraph.find('>');
    return paragraph.substr(open + 1, paragraph.size() - open - 1 - 4);
}

std::vector<std::string> bodies(const std::string &out) {
    std::vector<std::string> result;
    for (const std::string &p : html_paragraphs(out)) result.push_back(inner(p));
    return result;
}

// A printed page of the HTML: its header's and footer's text and its
// lines, tags stripped, spaces at the ends dropped.
struct HtmlPage {
    std::string header, footer;
    std::vector<std::string> lines;
};
std::string text_of(std::string_view marked) {
    std::string t;
    for (std::size_t i = 0; i < marked.size(); ++i) {
        if (marked[i] == '<') i = marked.find('>', i);
        else t += marked[i];
    }
    const std::size_t a = t.find_first_not_of(' ');
    return a == std::string::npos ? "" : t.substr(a, t.find_last_not_of(' ') - a + 1);
}
std::string element_text(std::string_view page, std::string_view name) {
    const std::size_t open = page.find("<" + std::string(name));
    if (open == std::string_view::npos) return "";
    const std::size_t start = page.find('>', open) + 1;
    return text_of(page.substr(start, page.find("</" + std::string(name) + ">", start) - start));
}
std::vector<HtmlPage> html_pages(const std::string &out) {
    std::vector<HtmlPage> pages;
    for (std::size_t i = 0; (i = out.find("<section class=\"page\"", i)) != std::string::npos;) {
        const std::size_t end = out.find("</section>", i);
        const std::string_view page = std::string_view(out).substr(i, end - i);
        HtmlPage p{element_text(page, "header"), element_text(page, "footer"), {}};
        for (std::size_t d = 0; (d = page.find("<div>", d)) != std::string_view::npos; d += 5)
            p.lines.push_back(text_of(page.substr(d + 5, page.find("</div>", d) - d - 5)));
        pages.push_back(std::move(p));
        i = end;
    }
    return pages;
}
// The lines of a page that hold text.
std::vector<std::string> texts(const HtmlPage &page) {
    std::vector<std::string> t;
    for (const std::string &l : page.lines)
        if (!l.empty()) t.push_back(l);
    return t;
}

// The RTF paragraphs: from each \pard to its \par.
std::vector<std::string> rtf_paragraphs(const std::string &out) {
    std::vector<std::string> result;
    std::size_t i = 0;
    while ((i = out.find("\\pard", i)) != std::string::npos) {
        const std::size_t end = out.find("\\par\n", i);
        result.push_back(out.substr(i, end - i));
        i = end;
    }
    return result;
}

// ------------------------------------------------------------ nesting

struct NestingCase {
    const char *name;
    const char *document;
    std::vector<std::string> html;
};

// Bytes: 0x12 bold, 0x1F underline, 0x1D double underline, 0x1C strike,
// 0x18 superscript (or subscript off), 0x19 subscript (or superscript off).
const NestingCase kNesting[] = {
    {"on_on_off_off_crossed", "\\x12a\\x1Fb\\x12c\\x1Fd", {"<b>a<u>b</u></b><u>c</u>d"}},
    {"underline_outside", "\\x1Fa\\x12b\\x1Fc\\x12d", {"<u>a<b>b</b></u><b>c</b>d"}},
    {"properly_nested", "\\x12a\\x1Fb\\x1Fc\\x12d", {"<b>a<u>b</u>c</b>d"}},
    {"three_outer_first_off", "\\x12a\\x1Fb\\x1Cc\\x12d\\x1Ce\\x1Ff",
     {"<b>a<u>b<s>c</s></u></b><u><s>d</s>e</u>f"}},
    {"three_middle_off", "\\x12a\\x1Fb\\x1Cc\\x1Fd\\x12e\\x1Cf", {"<b>a<u>b<s>c</s></u><s>d</s></b><s>e</s>f"}},
    {"double_underline", "a\\x1Db\\x12c\\x1Dd\\x12", {"a<u class=\"double\">b<b>c</b></u><b>d</b>"}},
    {"switched_on_together", "\\x1C\\x1F\\x12a\\x12\\x1F\\x1C", {"<b><u><s>a</s></u></b>"}},
    {"on_and_off_without_text", "a\\x12\\x12b", {"ab"}},
    {"super_then_off_by_sub_byte", "\\x18a\\x19b", {"<sup>a</sup>b"}},
    {"sub_off_by_super_byte_then_super", "\\x19a\\x18b\\x18c\\x18", {"<sub>a</sub>b<sup>c</sup>"}},
    {"script_inside_bold_crossed", "\\x12a\\x18b\\x12c\\x18d", {"<b>a<sup>b</sup></b><sup>c</sup>d"}},
    {"across_a_line_join", "\\x12a\\r\\nb\\x12", {"<b>a b</b>"}},
    // An empty line ends the paragraph with bold still on: closed at its
    // end, open again at the next text (the chunk start re-sends it).
    {"across_an_empty_line", "\\x1Fa\\x12b\\r\\n\\r\\nc\\x1Fd\\x12", {"<u>a<b>b</b></u>", "<b><u>c</u>d</b>"}},
    // The paragraph-end byte switches everything off.
    {"cut_by_paragraph_end", "\\x12a\\x1Fb\\x14\\r\\nc", {"<b>a<u>b</u></b>", "c"}},
    // Variants (0x04 = 2 condensed, 0x05 = 3 wide, 0x06 = 4 other face,
    // 0x03 = 1 normal) exclude each other and last across paragraphs.
    {"variants", "\\x04a\\x05b\\x06c\\x03d", {"<span class=\"v2\">a</span><span class=\"v3\">b</span><span class=\"v4\">c</span>d"}},
    {"variant_inside_bold_crossed", "\\x12a\\x04b\\x12c\\x03d",
     {"<b>a<span class=\"v2\">b</span></b><span class=\"v2\">c</span>d"}},
    {"variant_across_paragraphs", "\\x04a\\x14\\r\\nb", {"<span class=\"v2\">a</span>", "<span class=\"v2\">b</span>"}},
    {"space_before_switch_stays_outside", "on \\x1Fx\\x1F y", {"on <u>x</u> y"}},
};

class Nesting : public testing::TestWithParam<NestingCase> {};

TEST_P(Nesting, HtmlStaysWellNested) {
    const NestingCase &c = GetParam();
    EXPECT_EQ(bodies(html(c.document)), c.html);
}

TEST_P(Nesting, SameWhenTheDocumentIsOneChunk) {
    const NestingCase &c = GetParam();
    EXPECT_EQ(render(Kind::Html, unescape(c.document), {}, vw3::Chunking::Whole),
              render(Kind::Html, unescape(c.document)));
    EXPECT_EQ(render(Kind::Rtf, unescape(c.document), {}, vw3::Chunking::Whole),
              render(Kind::Rtf, unescape(c.document)));
}

// Every paragraph must end with every switch off, groups closed, and
// sub- and superscript only as groups: a reader that ignores \\nosupersub
// still ends them. The control words are followed through the groups.
TEST_P(Nesting, RtfSwitchesEndWithTheParagraph) {
    const NestingCase &c = GetParam();
    for (const std::string &p : rtf_paragraphs(rtf(c.document))) {
        EXPECT_EQ(p.find("\\nosupersub"), std::string::npos) << p;
        std::map<std::string, bool> on;
        std::vector<std::map<std::string, bool>> saved;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (p[i] == '{') {
                saved.push_back(on);
            } else if (p[i] == '}') {
                ASSERT_FALSE(saved.empty()) << p;
                on = saved.back();
                saved.pop_back();
            } else if (p[i] == '\\' && i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 1])) != 0) {
                std::size_t j = i + 1;
                while (j < p.size() && std::isalpha(static_cast<unsigned char>(p[j])) != 0) ++j;
                const std::string word = p.substr(i + 1, j - i - 1);
                const bool zero = j < p.size() && p[j] == '0';
                if (word == "b" || word == "strike") on[word] = !zero;
                else if (word == "ul" || word == "uldb") on["ul"] = true;
                else if (word == "ulnone") on["ul"] = false;
                else if (word == "sub" || word == "super") {
                    on["script"] = true;
                    EXPECT_EQ(p[i - 1], '{') << "a script outside its own group: " << p;
                }
                i = j - 1;
            }
        }
        EXPECT_TRUE(saved.empty()) << p;
        for (const auto &[word, state] : on) EXPECT_FALSE(state) << word << " still on: " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, Nesting, testing::ValuesIn(kNesting),
                         [](const testing::TestParamInfo<NestingCase> &p) { return std::string(p.param.name); });

TEST(Rtf, SwitchesAtTheirText) {
    const std::string out = rtf("a\\x12b\\x1Fc\\x12d\\x1Fe\\x1Df\\x1D\\x1Cg\\x1C\\x19h\\x19\\x18i\\x18");
    EXPECT_NE(out.find(" a\\b b\\ul c\\b0 d\\ulnone e\\uldb f\\ulnone\\strike g\\strike0 "
                       "{\\sub\\fs18\\charscalex133\\dn2 h}{\\super\\fs18\\charscalex133\\up4 i}\\par\n"),
              std::string::npos)
        << out;
}

TEST(Rtf, VariantsScaleOrChangeTheFace) {
    const std::vector<std::string> ps = rtf_paragraphs(rtf("\\x04a\\x05b\\x06c\\x03d\\x06e"));
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0], "\\pard\\li0\\ri0\\fi0\\ql \\charscalex60 a\\charscalex200 b\\charscalex100\\f1 c"
                     "\\f0\\charscalex100 d\\charscalex100\\f1 e\\f0\\charscalex100 ");
}

// ------------------------------------------------------------ layout

// Layout lines: left margin at the backslash, first-line indent at the
// number sign (counted from the left margin), right margin at the slash,
// 144 twips a column.
const std::string kRulers =
    // entry 1: left col 3, indent col 6, right col 60
    "\\xFA---\\\\--#" + std::string(53, '-') + "/\\r\\n"
    // entry 2: left col 10, indent col 0, right col 90 (past the page edge)
    "\\xFA#---------\\\\" + std::string(79, '-') + "/\\r\\n\\r\\n";

TEST(HtmlLayout, IndentsAreCssPoints) {
    const std::string out = html(kRulers + "first\\r\\n\\r\\n..LAYOUT002\\r\\nsecond\\r\\n");
    const std::vector<std::string> ps = html_paragraphs(out);
    ASSERT_EQ(ps.size(), 2u) << out;
    // 432 twips left; 12240 - 8640 = 3600 right; first line 432 + 864.
    EXPECT_NE(ps[0].find("margin-left:21.6pt;margin-right:180pt;text-indent:43.2pt\""), std::string::npos) << ps[0];
    // 1440 left; the right margin past the page edge is kept at it (0, not
    // -720); first line = left.
    EXPECT_NE(ps[1].find("margin-left:72pt;margin-right:0pt;text-indent:0pt\""), std::string::npos) << ps[1];
    EXPECT_EQ(inner(ps[1]), "second");
}

TEST(HtmlLayout, NewIndentsWaitForTheNextParagraphOnceTextHasStarted) {
    // The keyword line joins the paragraph that "first" began.
    const std::string out = html(kRulers + "first\\r\\n..LAYOUT002\\r\\nmore\\r\\n\\r\\nnext\\r\\n");
    const std::vector<std::string> ps = html_paragraphs(out);
    ASSERT_EQ(ps.size(), 2u) << out;
    EXPECT_NE(ps[0].find("margin-left:21.6pt"), std::string::npos) << ps[0];
    EXPECT_EQ(inner(ps[0]), "first more");
    EXPECT_NE(ps[1].find("margin-left:72pt"), std::string::npos) << ps[1];
}

TEST(RtfLayout, IndentsAreTwips) {
    const std::string out = rtf(kRulers + "first\\r\\n\\r\\n..LAYOUT002\\r\\nsecond\\r\\n");
    const std::vector<std::string> ps = rtf_paragraphs(out);
    ASSERT_EQ(ps.size(), 2u) << out;
    // The right margin at column 90, past the page edge at 10 per inch,
    // sets the page at 17 (84 twips a column, 111 columns between 1 inch
    // margins, 7 pt type): right 9360 - 60 * 84 = 4320, and the 90
    // columns fit (9360 - 90 * 84 = 1800).
    EXPECT_EQ(ps[0], "\\pard\\li252\\ri4320\\fi504\\ql\\sa240 first");
    EXPECT_EQ(ps[1], "\\pard\\li840\\ri1800\\fi0\\ql second");
    EXPECT_NE(out.find("\\paperw12240\\paperh15840\\margl1440\\margr1440\\margt1440\\margb1440\n\\f0\\fs14\n"),
              std::string::npos);
}

TEST(HtmlLayout, CentringLastsUntilTheParagraphEndByte) {
    // A line end keeps the centring, even where it ends a paragraph; 0x14
    // ends it after its break.
    const std::string out = html("\\x07Title\\r\\n\\r\\nstill\\x14\\r\\nbody\\x14\\r\\nmore");
    const std::vector<std::string> ps = html_paragraphs(out);
    ASSERT_EQ(ps.size(), 4u) << out;
    EXPECT_NE(ps[0].find("text-align:center"), std::string::npos) << ps[0];
    EXPECT_NE(ps[1].find("text-align:center"), std::string::npos) << ps[1];
    EXPECT_EQ(ps[2].find("text-align"), std::string::npos) << ps[2];
    EXPECT_EQ(ps[3].find("text-align"), std::string::npos) << ps[3];
    const std::vector<std::string> rs = rtf_paragraphs(rtf("\\x07Title\\r\\n\\r\\nstill\\x14\\r\\nbody\\x14\\r\\n"));
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_NE(rs[0].find("\\qc"), std::string::npos);
    EXPECT_NE(rs[1].find("\\qc"), std::string::npos);
    EXPECT_NE(rs[2].find("\\ql"), std::string::npos);
}

TEST(HtmlLayout, FooterOptionAlignsTheFooterNotTheBody) {
    // "..FOOT1OR" sends alignment 2: it belongs to the footer, whose text
    // is the rest of its line.
    const std::string out = html("..FOOT1OR Page\\r\\nBody\\r\\n");
    EXPECT_NE(out.find("<footer style=\"text-align:right\">Page</footer>"), std::string::npos) << out;
    const std::vector<HtmlPage> pages = html_pages(out);
    ASSERT_EQ(pages.size(), 1u) << out;
    EXPECT_EQ(texts(pages[0]), std::vector<std::string>{"Body"});
    EXPECT_NE(out.find("<div>Body</div>"), std::string::npos) << out; // the body is not aligned
}

TEST(HtmlLayout, PageBreaksStartTheNextPage) {
    struct Case {
        const char *what, *doc;
        std::vector<std::vector<std::string>> pages; // the lines with text, page by page
    };
    const Case cases[] = {
        {"between paragraphs", "a\\x14\\r\\n..PAGE\\r\\nb\\x14\\r\\nc\\x14\\r\\n", {{"a"}, {"b", "c"}}},
        {"after text already written", "a\\r\\n..PAGE\\r\\nb\\r\\n\\r\\nc\\r\\n", {{"a"}, {"b", "c"}}},
        {"two in a row: an empty page", "a\\r\\n..PAGE\\r\\n..PAGE\\r\\nb\\r\\n", {{"a"}, {}, {"b"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = html(c.doc);
        const std::vector<HtmlPage> pages = html_pages(out);
        ASSERT_EQ(pages.size(), c.pages.size()) << out;
        for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(texts(pages[i]), c.pages[i]) << "page " << i + 1;
        EXPECT_EQ(out.find("<p"), std::string::npos) << "a paged document has no flowing paragraphs";
    }
    // The RTF keeps its breaks on paragraphs.
    const std::vector<std::string> rs = rtf_paragraphs(rtf(cases[0].doc));
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].find("\\page"), std::string::npos);
    EXPECT_NE(rs[1].find("\\page b"), std::string::npos) << rs[1];
}

// Each printed page carries the header and footer in force on it, with its
// number; pages end where the document breaks them and where they are full.
TEST(HtmlPages, EachPageHasItsOwnFurnitureAndNumber) {
    std::string full; // more lines than a page holds
    for (int i = 1; i <= 60; ++i) full += "line " + std::to_string(i) + "\\x14\\r\\n";
    struct Case {
        const char *what;
        std::string doc;
        std::vector<HtmlPage> want; // header, footer and the first line with text
    };
    const Case cases[] = {
        {"a full page breaks itself", "..HEAD1 Report\\r\\n..FOOT1 Page #\\r\\n" + full,
         {{"Report", "Page 1", {"line 1"}}, {"Report", "Page 2", {"line 55"}}}},
        {"a changed header from the page where it stands",
         "..HEAD1OC First chapter\\r\\n..FOOT1OR Page #\\r\\nOne\\r\\n..PAGE\\r\\n..HEAD1OC Second chapter\\r\\nTwo\\r\\n",
         {{"First chapter", "Page 1", {"One"}}, {"Second chapter", "Page 2", {"Two"}}}},
        {"one defined after the page began waits for the next",
         "One\\r\\n..HEAD1 Later\\r\\n..PAGE\\r\\nTwo\\r\\n", {{"", "", {"One"}}, {"Later", "", {"Two"}}}},
        {"odd and even pages",
         "..HEAD1O Odd side\\r\\n..HEAD1E Even side\\r\\n..FOOT1EC Folio #\\r\\nA\\r\\n..PAGE\\r\\nB\\r\\n..PAGE\\r\\nC\\r\\n",
         // A footer for even pages alone stands on every page.
         {{"Odd side", "Folio 1", {"A"}}, {"Even side", "Folio 2", {"B"}}, {"Odd side", "Folio 3", {"C"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = html(c.doc);
        const std::vector<HtmlPage> pages = html_pages(out);
        ASSERT_EQ(pages.size(), c.want.size()) << out;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            EXPECT_EQ(pages[i].header, c.want[i].header);
            EXPECT_EQ(pages[i].footer, c.want[i].footer);
            const std::vector<std::string> t = texts(pages[i]);
            ASSERT_FALSE(t.empty());
            EXPECT_EQ(t.front(), c.want[i].lines.front());
            EXPECT_LE(pages[i].lines.size(), vw3::kLinesPerPage);
        }
    }
}

TEST(HtmlPages, ADocumentWithoutBreaksOrFurnitureFlows) {
    const std::string out = html("One\\r\\n\\r\\nTwo\\r\\n");
    EXPECT_EQ(out.find("<section"), std::string::npos) << out;
    EXPECT_EQ(bodies(out), (std::vector<std::string>{"One", "Two"}));
}

TEST(HtmlLayout, EmptyLinesKeepTheirHeight) {
    // One empty line after a joined paragraph ends it (a gap follows); the
    // next empty line is an empty paragraph of its own.
    const std::vector<std::string> ps = html_paragraphs(html("a\\r\\n\\r\\n\\r\\nb\\x14\\r\\nc"));
    ASSERT_EQ(ps.size(), 4u);
    EXPECT_EQ(ps[0].substr(0, 15), "<p class=\"gap\" ");
    EXPECT_EQ(inner(ps[0]), "a");
    EXPECT_EQ(ps[1].substr(0, 17), "<p class=\"empty\" ");
    EXPECT_EQ(inner(ps[1]), "");
    EXPECT_EQ(ps[2].substr(0, 9), "<p style=");
    EXPECT_EQ(inner(ps[2]), "b");
    // An empty document is a page without paragraphs; a last paragraph
    // without a break still closes what it opened.
    EXPECT_TRUE(html_paragraphs(html("")).empty());
    EXPECT_EQ(bodies(html("\\x12\\x1Fab")), std::vector<std::string>{"<b><u>ab</u></b>"});
    EXPECT_EQ(rtf_paragraphs(rtf("\\x12\\x1Fab")), std::vector<std::string>{"\\pard\\li0\\ri0\\fi0\\ql \\b\\ul ab\\b0\\ulnone "});
    const std::string out = html("a");
    EXPECT_NE(out.find("p.empty{height:15pt}"), std::string::npos);
    EXPECT_NE(out.find("p.gap{margin-bottom:15pt}"), std::string::npos);
}

// ------------------------------------------------------------ rulers, markup

TEST(Markup, RulersAndDotCommandsAreHiddenUnlessAsked) {
    const std::string doc = "\\xFA\\\\----#-----/\\r\\nText \\xFA middle\\xFA\\r\\n\\xFA--/\\r\\n..HEAD1OC Head\\r\\n";
    // The header comes after the page began: the document ends before a page shows it.
    const std::vector<HtmlPage> pages = html_pages(html(doc));
    ASSERT_EQ(pages.size(), 1u);
    // The ruler's right margin at column 10 wraps the line, as on paper.
    EXPECT_EQ(texts(pages[0]), (std::vector<std::string>{"Text \u00B7", "middle\u00B7"}));
    EXPECT_EQ(pages[0].header, "");
    vw3::RenderOptions shown;
    shown.showMarkup = true;
    const std::string out = html(doc, shown);
    EXPECT_NE(out.find("\u00B7\\----</div>"), std::string::npos) << out;
    EXPECT_NE(out.find("<span class=\"markup\">..HEAD1OC</span>"), std::string::npos) << out;
    EXPECT_NE(out.find("<div>Text \u00B7</div>"), std::string::npos) << out;
}

TEST(Markup, ARulerAloneIsNoParagraph) {
    // Layout lines then an empty line: nothing to show, not even an empty line.
    EXPECT_EQ(html_paragraphs(html(kRulers + "x")).size(), 1u);
    EXPECT_EQ(bodies(html(kRulers + "x")), std::vector<std::string>{"x"});
}

TEST(Markup, SignedDotCommandBytesShowAsTheirCharacter) {
    // 0xE9 reaches the host as -23 in a dot command.
    vw3::RenderOptions shown;
    shown.showMarkup = true;
    EXPECT_EQ(bodies(html("..\\xE9x\\r\\n", shown)),
              std::vector<std::string>{"<span class=\"markup\">..\u0398</span>x"});
    EXPECT_NE(rtf("..\\xE9x\\r\\n", shown).find("{\\cf1 ..\\u920?}x"), std::string::npos);
}

// ------------------------------------------------------------ characters

TEST(Characters, HtmlEscapesAndCodePage) {
    EXPECT_EQ(bodies(html("a<b>&\"c\"\\x82\\x00\\x16-\\xFB")),
              std::vector<std::string>{"a&lt;b&gt;&amp;&quot;c&quot;\u00E9&nbsp;&#8209;-\u221A"});
    vw3::RenderOptions titled;
    titled.title = "<R&D> \"1\".vw3";
    const std::string out = html("x", titled);
    EXPECT_NE(out.find("<title>&lt;R&amp;D&gt; &quot;1&quot;.vw3</title>"), std::string::npos) << out;
    EXPECT_NE(html("x").find("<title>Document</title>"), std::string::npos);
    EXPECT_EQ(out.substr(0, 54), "<!DOCTYPE html>\n<html lang=\"und\">\n<head>\n<meta charset");
}

TEST(Characters, RtfEscapesAndUnicode) {
    std::array<char32_t, 256> page = cp437().table();
    page[0xB0] = U'\uFB01';     // above 32767: a negative \u
    page[0xB1] = U'\U0001F600'; // beyond the BMP: a surrogate pair
    page[0xB2] = U'\u20AC';     // the euro sign, 0x80 in code page 1252
    vw3::RenderOptions options;
    options.codePage = vw3::CodePage::from_table(page, "test");
    const std::vector<std::string> ps = rtf_paragraphs(rtf("a\\\\{b}\\x82\\xB0\\xB1\\xB2\\x00\\x16", options));
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0], "\\pard\\li0\\ri0\\fi0\\ql a\\\\\\{b\\}\\u233\\'e9\\u-1279?\\u-10179?\\u-8704?\\u8364\\'80\\~\\_");
}

// ------------------------------------------------------------ samples

class Sample : public testing::TestWithParam<const char *> {};

void check_golden(const std::string &name, const std::string &actual) {
    const std::filesystem::path path = std::filesystem::path(VW3_RENDER_EXPECTED_DIR) / name;
    const char *update = std::getenv("VW3_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " missing; run with VW3_UPDATE_GOLDEN=1";
    const std::string expected = read_file(path.string());
    if (actual == expected) return;
    // Report the first line that differs, not two whole documents.
    std::size_t line = 1, from = 0;
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()) && actual[i] == expected[i]; ++i)
        if (actual[i] == '\n') {
            ++line;
            from = i + 1;
        }
    auto line_at = [from](const std::string &text) { return text.substr(from, text.find('\n', from) - from); };
    ADD_FAILURE() << path << " differs at line " << line << "\n  expected: " << line_at(expected)
                  << "\n  actual:   " << line_at(actual) << "\n(VW3_UPDATE_GOLDEN=1 rewrites it)";
}

TEST_P(Sample, HtmlGolden) {
    const std::string name = GetParam();
    vw3::RenderOptions options;
    options.title = name + ".vw3";
    const std::string document = read_file(std::string(VW3_SAMPLES_DIR) + "/" + name + ".vw3");
    const std::string out = render(Kind::Html, document, options);
    EXPECT_EQ(html_structure_error(out), "");
    EXPECT_EQ(render(Kind::Html, document, options, vw3::Chunking::Whole), out);
    check_golden(name + ".html", out);
}

TEST_P(Sample, RtfGolden) {
    const std::string name = GetParam();
    const std::string document = read_file(std::string(VW3_SAMPLES_DIR) + "/" + name + ".vw3");
    const std::string out = render(Kind::Rtf, document);
    EXPECT_EQ(rtf_structure_error(out), "");
    EXPECT_EQ(render(Kind::Rtf, document, {}, vw3::Chunking::Whole), out);
    check_golden(name + ".rtf", out);
}

INSTANTIATE_TEST_SUITE_P(Samples, Sample, testing::Values("letter", "report", "trailing"),
                         [](const testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

// ------------------------------------------------------------ the checkers

TEST(Checkers, CatchWhatTheyAreFor) {
    const std::string head = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>";
    EXPECT_EQ(html_structure_error(head + "<p><b>a</b></p></body></html>"), "");
    EXPECT_NE(html_structure_error(head + "<p><b><u>a</b></u></p></body></html>"), "");
    EXPECT_NE(html_structure_error(head + "<p><b>a</p></body></html>"), "");
    EXPECT_NE(html_structure_error(head + "<p>a & b</p></body></html>"), "");
    EXPECT_NE(html_structure_error(head + "<p>a < b</p></body></html>"), "");
    EXPECT_NE(html_structure_error(head + "<p>a</p></body>"), "");
    EXPECT_EQ(rtf_structure_error("{\\rtf1 a\\{b}\n"), "");
    EXPECT_NE(rtf_structure_error("{\\rtf1 a{b}\n"), "");
    EXPECT_NE(rtf_structure_error("{\\rtf1 a}b}\n"), "");
}

} // namespace
