// The Markdown, ODT, DOCX and PDF generators driven by synthetic event
// sequences (no module, no reader): what each writes for the cases that
// are hard to reach from a sample.
#include <gtest/gtest.h>
#include <zip.h>

#include <sched.h>

#include <array>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "vw3render.hpp"
#include "vw3text.hpp"

namespace {

using vw3::CharStyle;
using vw3::Style;

CharStyle styled(std::initializer_list<Style> styles, uint8_t variant = 0) {
    CharStyle c;
    for (Style s : styles) c.styles.set(s, true);
    c.variant = variant;
    return c;
}

// Calls the handler's methods in the order the reader would.
class Driver {
public:
    explicit Driver(std::string_view format, vw3::RenderOptions options = {})
        : options_(std::move(options)),
          gen_(vw3::Registry::builtin().get(format).make(out_, options_)) {
        vw3::DocumentHandler::DocumentInfo info;
        info.codePage = &page_;
        gen_->document_start(info);
    }
    Driver &para(vw3::Align align = vw3::Align::Left) {
        vw3::ParagraphStyle s;
        s.align = align;
        gen_->paragraph_start(s);
        return *this;
    }
    Driver &text(std::string_view bytes, CharStyle style = {}) {
        if (!(style == style_)) gen_->style_changed(style);
        style_ = style;
        gen_->text(vw3::TextRun(bytes, runPages_.empty() ? page_ : *runPages_.back(), style_));
        return *this;
    }
    Driver &end(vw3::ParagraphEnd how = vw3::ParagraphEnd::ParagraphMark) {
        gen_->paragraph_end(how);
        return *this;
    }
    Driver &page_break() {
        gen_->page_break();
        return *this;
    }
    // The code page of the runs from here on.
    Driver &page(vw3::CodePage page) {
        runPages_.push_back(std::make_unique<vw3::CodePage>(std::move(page)));
        return *this;
    }
    Driver &hard_space() {
        gen_->hard_space();
        return *this;
    }
    Driver &furniture(bool footer, std::u32string text, vw3::Align align = vw3::Align::Center,
                      vw3::PageSelector selector = vw3::PageSelector::All) {
        vw3::HeaderFooter hf;
        hf.footer = footer;
        hf.selector = selector;
        hf.align = align;
        hf.runs.push_back({CharStyle{}, std::move(text)});
        gen_->header_footer(hf);
        return *this;
    }
    std::string finish() {
        gen_->document_end();
        gen_->finish();
        return out_.text;
    }

private:
    vw3::CodePage page_;
    std::vector<std::unique_ptr<vw3::CodePage>> runPages_; // alive to the end
    vw3::RenderOptions options_;
    vw3::StringOutput out_;
    std::unique_ptr<vw3::Generator> gen_;
    CharStyle style_;
};

std::string paragraph_md(std::string_view bytes) { return Driver("markdown").para().text(bytes).end().finish(); }

TEST(Markdown, EscapesWhatMarkdownWouldReadAsSyntax) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"# no heading", "\\# no heading\n"},
        {"- no item", "\\- no item\n"},
        {"+ no item", "\\+ no item\n"},
        {"12. no item", "12\\. no item\n"},
        {"12) no item", "12\\) no item\n"},
        {"1234567890. too long for an item", "1234567890. too long for an item\n"},
        {"a-b+c #d 1.5", "a-b+c #d 1.5\n"},
        {"> quote", "\\> quote\n"},
        {"*a* _b_ `c` [d] <e> &f; ~g~ |h| \\i", "\\*a\\* \\_b\\_ \\`c\\` \\[d\\] \\<e\\> \\&f; \\~g\\~ \\|h\\| \\\\i\n"},
        {"    code?", "code?\n"},
        {"two spaces at the end  ", "two spaces at the end\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(paragraph_md(c.in), c.out) << c.in;
}

TEST(Markdown, EmphasisNeverStartsOrEndsWithASpaceAndAlwaysCloses) {
    const CharStyle bold = styled({Style::Bold});
    EXPECT_EQ(Driver("markdown").para().text("a").text(" b ", bold).text("c").end().finish(), "a **b** c\n");
    // Punctuation inside, a word outside: an empty comment keeps ** working.
    EXPECT_EQ(Driver("markdown").para().text("x").text("(b)", bold).text("y").end().finish(),
              "x<!-- -->**(b)**<!-- -->y\n");
    EXPECT_EQ(Driver("markdown").para().text("x").text("b", bold).text("y").end().finish(), "x**b**y\n");
    // Never switched off: closed at the paragraph's end, innermost first.
    EXPECT_EQ(Driver("markdown").para().text("a", styled({Style::Bold, Style::Underline, Style::Superscript})).finish(),
              "**<u><sup>a</sup></u>**\n");
    EXPECT_EQ(Driver("markdown").para().text("a", styled({Style::Strike, Style::Subscript})).end().finish(),
              "<s><sub>a</sub></s>\n");
}

TEST(Markdown, PageBreaksHeadersAndHardSpaces) {
    const struct {
        std::string_view value, out;
    } breaks[] = {
        {"rule", "a\n\n***\n\nb\n"}, {"comment", "a\n\n<!-- page break -->\n\nb\n"}, {"none", "a\n\nb\n"}};
    for (const auto &b : breaks) {
        vw3::RenderOptions o;
        vw3::Registry::set_option(vw3::Registry::builtin().get("md"), o, "page-break", b.value);
        EXPECT_EQ(Driver("markdown", o).para().text("a").end().page_break().para().text("b").end().finish(), b.out);
    }
    EXPECT_EQ(Driver("markdown").furniture(false, U"T & <#>").para().text("a").hard_space().text("b").end().finish(),
              "<header style=\"text-align:center\">T &amp; &lt;#&gt;</header>\n\na&nbsp;b\n");
}

// Once each (the default): a header is written where it first takes
// effect, again only where what the pages show changes, whatever the
// pages and definitions between.
TEST(Markdown, HeadersWrittenOnceWhereTheyChange) {
    Driver d("markdown");
    d.furniture(false, U"One").para().text("a").end();
    d.page_break().para().text("b").end();                           // the same definitions
    d.furniture(false, U"One").page_break().para().text("c").end(); // defined again as they were
    d.furniture(false, U"Two").page_break().para().text("d").end();
    d.furniture(false, U"One").page_break().para().text("e").end();
    d.furniture(false, U"One").furniture(false, U"Three").page_break().para().text("f").end();
    const std::string h = "<header style=\"text-align:center\">";
    EXPECT_EQ(d.finish(), h + "One</header>\n\na\n\n***\n\nb\n\n***\n\nc\n\n***\n\n" + h + "Two</header>\n\nd\n\n***\n\n" +
                              h + "One</header>\n\ne\n\n***\n\n" + h + "Three</header>\n\nf\n");
}

// Each byte of a long run in its Markdown form, wherever it stands: the
// generator takes a run in blocks, which must neither miss a byte that
// needs escaping nor change one that does not, at any offset, near the
// run's end, or under a code page that moves ASCII (taken a byte at a time).
TEST(Markdown, EachByteTakesItsFormAnywhereInARun) {
    const auto form = [](char32_t c) {
        if (c == U' ') return std::string(" ");
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
        std::string s = std::u32string_view(U"\\`*_[]<>&~|").find(c) != std::u32string_view::npos ? "\\" : "";
        vw3::append_utf8(s, c);
        return s;
    };
    std::array<char32_t, 256> moved = vw3::CodePage().table();
    moved['A'] = U'*', moved['B'] = U' ', moved[0x80] = U'a';
    const vw3::CodePage pages[] = {vw3::CodePage(), vw3::CodePage::from_table(moved, "moved")};
    const std::string filler = "the quick brown fox jumps over the lazy dog and on";
    for (const vw3::CodePage &page : pages) {
        for (const std::size_t length : std::array<std::size_t, 7>{2, 7, 16, 17, 23, 33, 48}) {
            for (unsigned b = 0; b < 256; ++b) {
                std::string all;
                std::string want;
                for (std::size_t at = 0; at + 1 < length; ++at) {
                    std::string run = "x" + filler.substr(0, length - 1) + "z";
                    run[1 + at] = static_cast<char>(b);
                    Driver d("markdown");
                    // Spaces at a run's end wait for what follows.
                    all += d.page(page).para().text(run + "  ").text("w").end().finish();
                    want += "x";
                    for (std::size_t k = 1; k < run.size(); ++k) want += form(page[static_cast<uint8_t>(run[k])]);
                    want += "  w\n";
                }
                ASSERT_EQ(all, want) << page.name() << ", byte " << b << ", run of " << length;
            }
        }
    }
}

// The parts of a zip package, by name.
std::map<std::string, std::string> unzip(const std::string &bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t *z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    EXPECT_NE(z, nullptr) << zip_error_strerror(&error);
    std::map<std::string, std::string> parts;
    if (!z) {
        zip_source_free(src);
        return parts;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        zip_file_t *f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        std::string data(st.size, '\0');
        EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        parts[st.name] = data;
    }
    zip_close(z);
    return parts;
}

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every style name the body uses is defined.
void expect_styles_defined(const std::string &body, const std::string &styles, const std::regex &use,
                           const std::string &definition) {
    for (std::sregex_iterator it(body.begin(), body.end(), use), e; it != e; ++it)
        EXPECT_NE(styles.find(definition + (*it)[1].str() + "\""), std::string::npos) << (*it)[1].str();
}

struct PackageCase {
    std::string_view format, body, styles, breakMark;
    std::regex paragraphUse, charUse;
    std::string paragraphDef, charDef;
};

std::vector<PackageCase> package_cases() {
    return {
        {"odt", "content.xml", "styles.xml", "fo:break-before=\"page\"", std::regex("text:style-name=\"(P[0-9]+[BM]?)\""),
         std::regex("text:style-name=\"(T[0-9]+)\""), "style:name=\"", "style:name=\""},
        {"docx", "word/document.xml", "word/styles.xml", "<w:pageBreakBefore/>", std::regex("w:pStyle w:val=\"(P[0-9]+)\""),
         std::regex("w:rStyle w:val=\"(C[0-9]+)\""), "w:styleId=\"", "w:styleId=\""},
    };
}

TEST(Packages, BreaksFirstAndLastEachMakeAPage) {
    for (const PackageCase &c : package_cases()) {
        const std::string bytes = Driver(c.format).page_break().para().text("a").end().page_break().finish();
        auto parts = unzip(bytes);
        const std::string &body = parts[std::string(c.body)];
        // The break before "a" and the one after it: two breaks, three pages.
        const std::string marker = c.format == "odt" ? "B\">" : std::string(c.breakMark);
        EXPECT_EQ(count(body, marker), 2u) << c.format;
        if (c.format == "odt") {
            EXPECT_EQ(count(parts["styles.xml"], c.breakMark.data()), 1u);
        }
    }
}

TEST(Packages, EveryUsedStyleIsDefinedAndMetadataIsSet) {
    for (const PackageCase &c : package_cases()) {
        Driver d(c.format);
        d.furniture(false, U"Head").furniture(true, U"Page #", vw3::Align::Right);
        d.para(vw3::Align::Center).text("  Title  line", styled({Style::Bold})).end(vw3::ParagraphEnd::EmptyLine);
        for (Style s : {Style::Underline, Style::DoubleUnderline, Style::Strike, Style::Superscript, Style::Subscript})
            d.para().text("x", styled({s})).text("y", styled({s, Style::Bold}, 4)).end();
        d.para().text("never off", styled({Style::Bold, Style::Underline}, 2));
        auto parts = unzip(d.finish());
        const std::string &body = parts[std::string(c.body)], &styles = parts[std::string(c.styles)];
        expect_styles_defined(body, styles, c.paragraphUse, c.paragraphDef);
        expect_styles_defined(body, styles, c.charUse, c.charDef);
        const std::string meta = c.format == "odt" ? parts["meta.xml"] : parts["docProps/core.xml"];
        EXPECT_NE(meta.find("<dc:title>Document</dc:title>"), std::string::npos) << meta;
        const std::string header = c.format == "odt" ? styles : parts["word/header1.xml"];
        const std::string footer = c.format == "odt" ? styles : parts["word/footer1.xml"];
        EXPECT_NE(header.find("Head"), std::string::npos);
        EXPECT_NE(footer.find(c.format == "odt" ? "<text:page-number" : "w:instr=\" PAGE \""), std::string::npos);
        EXPECT_NE(body.find("never off"), std::string::npos);
    }
}

// RenderOptions::date is the document's date in each format's metadata;
// without it none is written.
TEST(Packages, TheDocumentsDateIsInTheMetadata) {
    vw3::RenderOptions dated;
    dated.date = 574300800; // 14 March 1988
    const std::string iso = "1988-03-14T00:00:00Z";
    auto odt = unzip(Driver("odt", dated).para().text("a").end().finish());
    EXPECT_NE(odt["meta.xml"].find("<dc:date>" + iso + "</dc:date>"), std::string::npos) << odt["meta.xml"];
    auto docx = unzip(Driver("docx", dated).para().text("a").end().finish());
    EXPECT_NE(docx["docProps/core.xml"].find("<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + iso + "</dcterms:modified>"),
              std::string::npos) << docx["docProps/core.xml"];
    const std::string html = Driver("html", dated).para().text("a").end().finish();
    EXPECT_NE(html.find("<meta name=\"dcterms.modified\" content=\"" + iso + "\">"), std::string::npos) << html;
    const std::string pdf = Driver("pdf", dated).para().text("a").end().finish();
    // The document's own date is written without the "D:" prefix, as it always was.
    for (const char *key : {"/CreationDate (", "/ModDate ("}) {
        const size_t at = pdf.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_NE(pdf.substr(at, 40).find("19880314000000Z"), std::string::npos) << pdf.substr(at, 40);
    }

    EXPECT_EQ(unzip(Driver("odt").para().text("a").end().finish())["meta.xml"].find("<dc:date>"), std::string::npos);
    EXPECT_EQ(Driver("html").para().text("a").end().finish().find("dcterms"), std::string::npos);
}

// A header for one side alone is on every page; odd and even pages differ
// once both sides have one (here the header, not the footer). All stand
// before the first page's text: the latest of each side counts.
TEST(Packages, OddAndEvenDifferOnlyWhenBothSidesAreGiven) {
    using vw3::PageSelector;
    const auto left = vw3::Align::Left;
    for (const PackageCase &c : package_cases()) {
        auto lone = unzip(Driver(c.format).furniture(false, U"Odd only", left, PageSelector::Odd).para().text("a").end().finish());
        auto both = unzip(Driver(c.format)
                              .furniture(false, U"Odd head", left, PageSelector::Odd)
                              .furniture(false, U"Even head", left, PageSelector::Even)
                              .furniture(false, U"Late odd", left, PageSelector::Odd)
                              .furniture(true, U"Even foot", left, PageSelector::Even)
                              .para().text("a").end().finish());
        if (c.format == "odt") {
            const std::string &l = lone["styles.xml"], &b = both["styles.xml"];
            EXPECT_NE(l.find("<style:header><text:p text:style-name=\"H0\">Odd only"), std::string::npos) << l;
            EXPECT_EQ(l.find("header-left"), std::string::npos) << l;
            EXPECT_NE(b.find("<style:header><text:p text:style-name=\"H0\">Late odd"), std::string::npos) << b;
            EXPECT_NE(b.find("<style:header-left><text:p text:style-name=\"H0\">Even head"), std::string::npos) << b;
            EXPECT_NE(b.find("<style:footer><text:p text:style-name=\"H0\">Even foot"), std::string::npos) << b;
            EXPECT_EQ(b.find("footer-left"), std::string::npos) << b;
            EXPECT_EQ(b.find("Odd head"), std::string::npos) << b;
        } else {
            EXPECT_NE(lone["word/header1.xml"].find("Odd only"), std::string::npos);
            EXPECT_EQ(lone.count("word/header2.xml"), 0u);
            EXPECT_EQ(lone["word/settings.xml"].find("evenAndOddHeaders"), std::string::npos);
            EXPECT_NE(both["word/header1.xml"].find("Late odd"), std::string::npos);
            EXPECT_NE(both["word/header2.xml"].find("Even head"), std::string::npos);
            EXPECT_NE(both["word/footer1.xml"].find("Even foot"), std::string::npos);
            // Even pages read the same footer part once the header has sides.
            EXPECT_NE(both["word/document.xml"].find("<w:footerReference w:type=\"even\" r:id=\"rIdF1\"/>"),
                      std::string::npos);
            EXPECT_NE(both["word/settings.xml"].find("<w:evenAndOddHeaders/>"), std::string::npos);
            EXPECT_NE(both["word/document.xml"].find("<w:headerReference w:type=\"even\" r:id=\"rIdH2\"/>"),
                      std::string::npos);
        }
    }
}

// The body text of the only paragraph of a package.
std::string paragraph_text(const std::string &format, const std::string &body) {
    const std::string open = format == "odt" ? "<text:p " : "<w:t xml:space=\"preserve\">";
    const std::string close = format == "odt" ? "</text:p>" : "</w:t>";
    std::size_t at = body.find(open);
    if (at == std::string::npos) return "(no paragraph)";
    at = format == "odt" ? body.find('>', at) + 1 : at + open.size();
    return body.substr(at, body.find(close, at) - at);
}

// Each byte reaches the body as its code page's character, escaped for
// XML; spaces count by their character too. The second page maps ASCII
// bytes to other characters, and bytes above 0x7F to a space, markup
// and a control character.
TEST(Packages, TextIsTheCodePagesCharactersEscaped) {
    std::array<char32_t, 256> table = vw3::CodePage().table();
    table['x'] = U'y';
    table['&'] = U'+';
    table[0x80] = U' ';
    table[0x81] = U'<';
    table[0x82] = 0x01;
    const vw3::CodePage odd = vw3::CodePage::from_table(table, "odd");
    const struct {
        bool odd;
        std::string_view bytes;
        std::string odt, docx;
    } cases[] = {
        {false, "Tom & \"Jerry\" <3> 'x'", "Tom &amp; &quot;Jerry&quot; &lt;3&gt; 'x'",
         "Tom &amp; &quot;Jerry&quot; &lt;3&gt; 'x'"},
        {false, "caf\x82 \xB0 \x01", "caf\u00E9 \u2591 \uFFFD", "caf\u00E9 \u2591 \uFFFD"},
        {false, "a  b   c", "a <text:s text:c=\"1\"/>b <text:s text:c=\"2\"/>c", "a  b   c"},
        {true, "x&y a\x80" "b\x81 \x82", "y+y a b&lt; \uFFFD", "y+y a b&lt; \uFFFD"},
        {true, "a\x80 \x80" "b\x80", "a <text:s text:c=\"2\"/>b ", "a   b "},
        {true, "\x80\x80" "ab", "<text:s text:c=\"2\"/>ab", "  ab"},
        // Runs longer than a block of sixteen, with what ends them at each place.
        {false, "The quick brown fox jumps over the lazy dog, & \"twice\" <b>  then   thrice\x82 done",
         "The quick brown fox jumps over the lazy dog, &amp; &quot;twice&quot; &lt;b&gt; <text:s text:c=\"1\"/>then "
         "<text:s text:c=\"2\"/>thrice\u00E9 done",
         "The quick brown fox jumps over the lazy dog, &amp; &quot;twice&quot; &lt;b&gt;  then   thrice\u00E9 done"},
        {false, "abcdefghijklmnopqrstuvwxyz0123\xB0" "456789 abcdefghijklmn o\x01",
         "abcdefghijklmnopqrstuvwxyz0123\u2591456789 abcdefghijklmn o\uFFFD",
         "abcdefghijklmnopqrstuvwxyz0123\u2591456789 abcdefghijklmn o\uFFFD"},
        {true, "xxxxxxxxxxxxxxxxxxxx a\x80" "bcdefghijklmnopqrstuv&w",
         "yyyyyyyyyyyyyyyyyyyy a bcdefghijklmnopqrstuv+w", "yyyyyyyyyyyyyyyyyyyy a bcdefghijklmnopqrstuv+w"},
    };
    for (const PackageCase &c : package_cases()) {
        const std::string format(c.format);
        for (const auto &t : cases) {
            Driver d(c.format);
            d.para().text("warm ");
            if (t.odd) d.page(odd);
            // After a first run in the document's page.
            auto parts = unzip(d.text(t.bytes).end().finish());
            const std::string want = std::string("warm ") + (format == "odt" ? t.odt : t.docx);
            EXPECT_EQ(paragraph_text(format, parts[std::string(c.body)]), want) << format << " " << t.bytes;
        }
        auto parts = unzip(Driver(c.format).para().text("a").hard_space().text(" b").end().finish());
        EXPECT_EQ(paragraph_text(format, parts[std::string(c.body)]), "a\u00A0 b") << format;
    }
}

TEST(Packages, ODTMimetypeComesFirstAndStored) {
    const std::string bytes = Driver("odt").finish();
    // A zip's first local header names the first entry: stored (method 0).
    ASSERT_GT(bytes.size(), 38u + 8u);
    EXPECT_EQ(bytes.substr(30, 8), "mimetype");
    EXPECT_EQ(bytes[8], '\0');
    EXPECT_EQ(bytes.substr(38, 39), "application/vnd.oasis.opendocument.text");
}

// Runs `render` with this thread allowed on the first `cores` of the
// cores it may use now (the package deflates on as many as it may use).
std::string on_cores(int cores, const std::function<std::string()> &render) {
    cpu_set_t all;
    CPU_ZERO(&all);
    EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t cpu = 0, n = 0; cpu < CPU_SETSIZE && n < static_cast<std::size_t>(cores); ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &some);
            ++n;
        }
    EXPECT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    std::string bytes = render();
    EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    return bytes;
}

int usable_cores() {
    cpu_set_t all;
    CPU_ZERO(&all);
    return sched_getaffinity(0, sizeof all, &all) == 0 ? CPU_COUNT(&all) : 1;
}

// Paragraphs of varied words, some bold, then one word of `filler`
// letters (each a byte of the body), so that the body's size can be set.
std::string long_package(std::string_view format, std::size_t paragraphs, std::size_t filler) {
    static const char *const words[] = {"alpha", "beta", "&", "gamma", "<delta>", "epsilon", "\"zeta\"", "eta",
                                        "theta", "iota", "kappa", "lambda", "mu"};
    Driver d(format);
    uint32_t seed = 12345;
    for (std::size_t p = 0; p < paragraphs; ++p) {
        d.para();
        std::string line;
        for (int w = 0; w < 12; ++w) {
            seed = seed * 1103515245u + 12345u;
            line += words[(seed >> 16) % std::size(words)];
            line += ' ';
        }
        d.text(line);
        if (p % 3 == 0) d.text("bold words", styled({Style::Bold})).text(" ");
        d.end();
    }
    std::string word(filler, 'x');
    for (std::size_t i = 0; i < filler; ++i) word[i] = static_cast<char>('a' + i * 7 % 26);
    return d.para().text(word).end().finish();
}

// The body is deflated in chunks of 128 KiB, on threads where the
// process has several cores: the archive is the same bytes on one core
// and on several, and the body reads back whole (libzip checks its CRC)
// when it is under a chunk, whole chunks, a byte either side, and many.
TEST(Packages, TheArchiveIsTheSameOnOneCoreAndOnSeveral) {
    constexpr std::size_t kChunk = 128 * 1024;
    const int cores = usable_cores();
    for (const PackageCase &c : package_cases()) {
        const std::string body(c.body);
        const std::size_t paragraphs = 400;
        const std::size_t base = unzip(long_package(c.format, paragraphs, 0))[body].size();
        ASSERT_LT(base, kChunk) << c.format;
        for (const std::size_t size : {base, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk, 3 * kChunk + 1,
                                       17 * kChunk + 4321}) {
            const auto render = [&] { return long_package(c.format, paragraphs, size - base); };
            const std::string one = on_cores(1, render);
            auto parts = unzip(one);
            ASSERT_EQ(parts[body].size(), size) << c.format;
            const std::string tail = c.format == "odt" ? "</office:document-content>\n" : "</w:document>\n";
            EXPECT_EQ(parts[body].substr(size - tail.size()), tail) << c.format << " " << size;
            EXPECT_EQ(count(parts[body], "bold words"), (paragraphs + 2) / 3) << c.format << " " << size;
            for (const int n : {2, 4, cores}) {
                if (n > cores) continue;
                EXPECT_TRUE(on_cores(n, render) == one) << c.format << " " << size << " on " << n << " cores";
            }
        }
    }
}

std::size_t pdf_pages(const std::string &pdf) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(pdf, m, std::regex("/Type /Pages[^>]*/Count ([0-9]+)")));
    return m.empty() ? 0 : std::stoul(m[1].str());
}

TEST(Pdf, PagesFromBreaksAndFromFullPages) {
    EXPECT_EQ(pdf_pages(Driver("pdf").finish()), 1u);
    EXPECT_EQ(pdf_pages(Driver("pdf").page_break().para().text("a").end().page_break().page_break().finish()), 4u);
    Driver d("pdf");
    for (int i = 0; i < 54 * 2 + 1; ++i) d.para().text("line").end();
    EXPECT_EQ(pdf_pages(d.finish()), 3u);
    const std::string pdf = Driver("pdf").para().text("Title").end().finish();
    EXPECT_NE(pdf.find("/Outlines"), std::string::npos);
}

// One title rule for every format with a title: the option wins over the
// first line; without it, "Document". The PDF's string is UTF-16 when it
// is not ASCII: the titles here are ASCII.
TEST(Titles, TheOptionWinsAndTheDefaultIsTheSameEverywhere) {
    struct Where {
        const char *format, *part, *before, *after;
    };
    const Where formats[] = {
        {"html", "", "<title>", "</title>"},
        {"odt", "meta.xml", "<dc:title>", "</dc:title>"},
        {"docx", "docProps/core.xml", "<dc:title>", "</dc:title>"},
        {"pdf", "", "/Title (", ")"},
    };
    for (const Where &w : formats) {
        for (const char *given : {"Given title", ""}) {
            vw3::RenderOptions options;
            options.title = given;
            const std::string out = Driver(w.format, options).para().text("First line").end().finish();
            const std::string where = *w.part ? unzip(out)[w.part] : out;
            const std::string want = std::string(w.before) + (*given ? given : "Document") + w.after;
            EXPECT_NE(where.find(want), std::string::npos) << w.format << " wants " << want;
            EXPECT_EQ(where.find(std::string(w.before) + "First line"), std::string::npos) << w.format;
        }
    }
}

} // namespace
