// The library's text format driven with the module's calls through its
// structure layer: layout on the margins or at a width, alignment, spaces,
// empty paragraphs, specials, page breaks, and hidden markup and rulers.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "vw3render.hpp"

namespace {

using vw3::PageBreakStyle;

// A script of output calls, separated by '|':
//   T:text    characters (bytes)        M:text  markup characters, kind 6
//   I:l,r,f   indents in columns: left, right margin, first line
//   A:n       alignment                 S:n     special character
//   R:a,s     attribute a on (1)/off    B       paragraph break
//   E         end of the text
void play(vw3::Sink &r, const std::string &script) {
    // Splitting at '|' means that no text or markup in a script can hold that character. An empty
    // call, as "||" would give, has '\0' at call[0] and ends in the default branch.
    std::stringstream calls(script);
    std::string call;
    while (std::getline(calls, call, '|')) {
        // Skips the letter and the colon. Calls without an argument, such as "B", get an empty
        // string, so n stays empty for them and the B and E branches must not index it.
        const std::string arg = call.size() > 2 ? call.substr(2) : "";
        std::vector<int32_t> n;
        std::stringstream nums(arg);
        // Text and markup are left out here because they may hold commas and words, on which
        // std::stoi would throw. The other calls need as many numbers as their branch reads, since
        // n is indexed unchecked.
        for (std::string part; std::getline(nums, part, ',');)
            if (call[0] != 'T' && call[0] != 'M') n.push_back(std::stoi(part));
        switch (call[0]) {
        case 'T':
            // The cast keeps bytes from 0x80 up positive where char is signed: the \x82 of the
            // code page case must arrive as 130, not as -126.
            for (char c : arg) r.character(static_cast<unsigned char>(c));
            break;
        case 'M':
            for (char c : arg) r.markup(static_cast<signed char>(c), vw3::CharKind::Markup);
            break;
        case 'I':
            // A script gives the right margin as a column counted from the left, while the call
            // takes the distance from the right bound. I:0,20,0 therefore makes lines of up to 20
            // columns.
            r.indents(n[0] * VW3_TWIPS_PER_COLUMN, VW3_TEXT_BOUND_RIGHT - n[1] * VW3_TWIPS_PER_COLUMN,
                      n[2] * VW3_TWIPS_PER_COLUMN);
            break;
        // The script's numbers are the module's codes.
        case 'A': r.alignment(static_cast<vw3::Align>(n[0])); break;
        case 'S': r.special(static_cast<vw3::Special>(n[0])); break;
        case 'R': r.attribute(static_cast<vw3::Attribute>(n[0]), n[1] != 0); break;
        case 'B': r.paragraph_break(); break;
        case 'E': r.end_of_text(); break;
        // FAIL returns from play, which is why play returns void. The caller goes on and compares
        // what was written until then.
        default: FAIL() << "bad script call " << call;
        }
    }
}

// One row of the table. The defaults let a row stop after its expected text when it needs nothing
// but wrapping at the margins, form feeds and hidden markup.
struct Case {
    const char *what;
    const char *script;
    const char *text;
    bool wrap = true;
    PageBreakStyle pageBreak = PageBreakStyle::FormFeed;
    bool showMarkup = false;
    // 0 keeps the paragraph's right margin. Another value takes its place: with the left margin at
    // 2 and columns at 14, "aaaa bbbb" fits after the first line's 4 spaces and ends at column 13.
    int32_t columns = 0;
};

// Centring halves the free width, rounded down: with margins at 2 and 22, "centre me" leaves 20 -
// 9 = 11 columns, so it starts at 2 + 5 = 7. A space just before a break is not written but marks
// the paragraph as followed by an empty line, so "T:one |B" gives "one\n\n" and "T:three|B" gives
// "three\n".
const Case kCases[] = {
    {"greedy fill to the width", "I:0,20,0|T:the quick brown fox jumps over the lazy dog|B",
     "the quick brown fox\njumps over the lazy\ndog\n"},
    {"first line and left indent", "I:2,20,4|T:aaaa bbbb cccc dddd eeee|B", "    aaaa bbbb cccc\n  dddd eeee\n"},
    {"a word wider than the line stands alone", "I:0,10,0|T:a abcdefghijklmno b|B", "a\nabcdefghijklmno\nb\n"},
    {"spaces inside a line stay, trailing ones go", "I:0,20,0|T:a  b   |B", "a  b\n\n"},
    {"a paragraph ended by an empty line keeps it", "T:one |B|T:two|B|T:three|B", "one\n\ntwo\nthree\n"},
    {"two empty lines after a paragraph stay two", "T:one |B|B|T:two|B", "one\n\n\ntwo\n"},
    {"spaces at a wrap go", "I:0,10,0|T:aaaa     bbbbbbb|B", "aaaa\nbbbbbbb\n"},
    {"centred within the margins, first-line indent ignored", "I:2,22,7|A:3|T:centre me|B|A:1|T:x|B",
     "       centre me\n       x\n"},
    {"centring applies to every line", "I:0,10,0|A:3|T:aaaa bbbbbbbb|B", "   aaaa\n bbbbbbbb\n"},
    {"alignment in force at the break counts", "I:0,20,0|T:mid|A:3|T:dle|B", "       middle\n"},
    {"right-aligned", "I:0,20,0|A:2|T:right|B", "               right\n"},
    {"empty paragraphs are empty lines", "T:a|B|B|B|T:b|E", "a\n\n\nb\n"},
    {"an empty document writes nothing", "E", ""},
    {"end of text writes the last paragraph, a trailing break no extra line", "T:a|B|E", "a\n"},
    {"hard space does not break", "I:0,5,0|T:aa|S:6|T:bb cc|B", "aa\u00a0bb\ncc\n"},
    {"hard hyphen", "T:x|S:3|T:y|B", "x-y\n"},
    {"attributes have no form in text", "T:a|R:2,1|T:b|R:2,0|B", "ab\n"},
    {"code page 437", "T:\x82\x90\xe1\xff|B", "\u00e9\u00c9\u00df\u00a0\n"},
    {"indents of the paragraph's first character", "I:0,20,0|T:aaa|I:4,20,4|T: bbb|B|T:ccc|B",
     "aaa bbb\n    ccc\n"},
    {"indents set after a layout keyword", "M:..LAYOUT002|I:4,20,4|T:body|B", "    body\n"},
    {"right margin left of the left one: one word a line", "I:10,5,10|T:ab cd|B",
     "          ab\n          cd\n"},
    {"no wrap: one line, no indent or centring", "I:4,10,8|A:3|T:a long paragraph that would wrap|B",
     "a long paragraph that would wrap\n", false},
    {"page break as form feed, its dot line writes no line", "T:one|B|M:..PAGE|S:4|B|T:two|B", "one\n\ftwo\n"},
    {"page break as an empty line", "T:one|B|M:..PAGE|S:4|B|T:two|B", "one\n\ntwo\n", true, PageBreakStyle::Blank},
    {"page break left out", "T:one|B|M:..PAGE|S:4|B|T:two|B", "one\ntwo\n", true, PageBreakStyle::None},
    {"page break after its shown dot line", "T:one|B|M:..PAGE|S:4|B|T:two|B", "one\n..PAGE\n\ftwo\n", true,
     PageBreakStyle::FormFeed, true},
    {"a ruler paragraph writes nothing", "T:\xfa\\---#---/ |B|T:text|B", "text\n"},
    {"rulers inside a paragraph go with their joining space", "T:head \xfa--/ \xfa-\\-/ tail|B", "head tail\n"},
    {"a marker byte without a margin marker is a middle dot", "T:a \xfa b|B", "a \u00b7 b\n"},
    {"rulers shown", "T:\xfa\\--/ |B|T:text|B", "\u00b7\\--/\n\ntext\n", true, PageBreakStyle::FormFeed, true},
    {"a header line is page furniture, not text", "M:..HEAD1OC|T: Title|B", ""},
    {"a paragraph of hidden markup writes nothing", "T:a|B|M:..HEAD|B|T:b|B", "a\nb\n"},
    {"shown markup keeps a space from the text", "M:..LAYOUT002|I:4,20,4|T:body|B", "    ..LAYOUT002 body\n", true,
     PageBreakStyle::FormFeed, true},
    {"shown markup: control bytes of the dot line left out", "M:..HEAD\r|T:x|B", "..HEAD x\n", true,
     PageBreakStyle::FormFeed, true},
    {"columns: wrap at N, indents kept", "I:2,60,4|T:aaaa bbbb cccc dddd eeee|B", "    aaaa bbbb\n  cccc dddd\n  eeee\n",
     true, PageBreakStyle::FormFeed, false, 14},
    {"columns: centred between the left indent and N", "I:0,60,0|A:3|T:ab cd ef|B", " ab cd\n  ef\n", true,
     PageBreakStyle::FormFeed, false, 7},
    {"columns ignored without wrapping", "I:0,10,0|T:aaaa bbbb cccc|B", "aaaa bbbb cccc\n", false,
     PageBreakStyle::FormFeed, false, 5},
};

class TextRenderer : public testing::TestWithParam<Case> {};

TEST_P(TextRenderer, WritesTheExpectedText) {
    const Case &c = GetParam();
    // The options are set before make, which receives them together with the output.
    vw3::RenderOptions options; // CP437
    options.wrap = c.wrap;
    options.pageBreak = c.pageBreak;
    options.showMarkup = c.showMarkup;
    options.columns = c.columns;
    vw3::StringOutput out;
    const std::unique_ptr<vw3::Generator> text = vw3::Registry::builtin().get("text").make(out, options);
    vw3::ReaderOptions ro;
    // Markup has to be switched on twice: in the reader options for the builder, which turns calls
    // into events, and in the render options for the generator, which writes them.
    ro.showMarkup = c.showMarkup;
    vw3::EventBuilder builder(*text, ro);
    builder.start(VwFileInfo{});
    play(builder, c.script);
    // The builder finishes first, since it may still have events to hand to the generator. The
    // text is compared after both are done.
    builder.finish();
    text->finish();
    EXPECT_EQ(out.text, c.text) << c.what;
}

// Without a name generator googletest numbers the rows, so a failing test is called by its index
// and the row's description comes from the message.
INSTANTIATE_TEST_SUITE_P(Cases, TextRenderer, testing::ValuesIn(kCases));

// Output, generator and builder are made anew for each call, so two calls share nothing but what
// the library itself keeps. That lets the threads below call it at the same time.
std::string text_of(const std::string &script, const vw3::RenderOptions &options) {
    vw3::StringOutput out;
    const std::unique_ptr<vw3::Generator> text = vw3::Registry::builtin().get("text").make(out, options);
    vw3::EventBuilder builder(*text, vw3::ReaderOptions{});
    builder.start(VwFileInfo{});
    play(builder, script);
    builder.finish();
    text->finish();
    return out.text;
}

// The forms of a code page are made once and shared: each document still
// goes by its own table, whatever the table is named, from any thread.
TEST(TextCodePages, EachDocumentGoesByItsOwnTable) {
    std::vector<std::pair<vw3::RenderOptions, std::string>> pages;
    for (const auto &[a, space, expected] : std::vector<std::tuple<char32_t, char32_t, std::string>>{
             {U'a', U' ', "a b\xC3\xA9\n"},          // CP437 as it stands
             {U'\u00E6', U' ', "\xC3\xA6 b\xC3\xA9\n"}, // 'a' mapped elsewhere
             {U'a', U'_', "a_b\xC3\xA9\n"}}) {        // no space: no break, byte as is
        // Starts from a copy of the default table and changes two entries, so byte 0x82 stays
        // U+00E9 (C3 A9) on each page and the differences come from 'a' and the space.
        std::array<char32_t, 256> table = vw3::CodePage().table();
        table['a'] = a;
        table[' '] = space;
        vw3::RenderOptions options;
        // The shared name is the point: forms stored by name would give the second and third page
        // the text of the first.
        options.codePage = vw3::CodePage::from_table(table, "same name");
        pages.emplace_back(options, expected);
    }
    const std::string script = "I:0,70,0|T:a b\x82|B|E";
    // The second round comes back to each table after the others have been used, which also checks
    // forms that were stored earlier.
    for (int round = 0; round < 2; ++round)
        for (const auto &[options, expected] : pages) EXPECT_EQ(text_of(script, options), expected);

    std::vector<std::thread> threads;
    // One counter per thread, so the threads write to separate elements and need no lock.
    std::vector<int> wrong(8, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 200; ++i) {
                // Neighbouring threads start at different tables: thread 0 at page 0, thread 1 at
                // page 1, thread 3 at page 0 again. Different tables are thus in use at the same
                // time.
                const auto &[options, expected] = pages[(t + i) % pages.size()];
                if (text_of(script, options) != expected) ++wrong[t];
            }
        });
    // The threads hold references to these locals, so they must be joined before the counters are
    // read and before the test returns.
    for (std::thread &t : threads) t.join();
    for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace
