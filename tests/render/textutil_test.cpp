// The library's text rules: code pages by name, UTF-8, printable names,
// JSON strings and names compared without case.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vw3render.hpp"

namespace {

using namespace std::string_literals;

TEST(CodePage, NamesThatAreNoSingleByteCodePageAreRefused) {
    struct Case {
        const char *name;
        const char *words;
    };
    const Case cases[] = {
        {"NO-SUCH-ENCODING", "unknown encoding 'NO-SUCH-ENCODING'"},
        {"UTF-8", "'UTF-8' is no code page"},       // bytes that lead longer sequences
        {"UTF-16", "'UTF-16' is no code page"},     // two bytes a character
        {"UTF-32", "'UTF-32' is no code page"},
        {"UTF-7", "'UTF-7' is no code page"},       // '+' shifts
        {"ISO-2022-KR", "'ISO-2022-KR' is no code page"}, // escapes and shifts
        {"", "'' is no code page"},                 // the locale's, whatever it is
        {"CP437//TRANSLIT", "is no code page"},     // iconv's suffixes
    };
    for (const Case &c : cases) {
        try {
            (void)vw3::CodePage::from_name(c.name);
            ADD_FAILURE() << c.name << " was taken";
        } catch (const vw3::UnknownEncoding &e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
        }
    }
}

TEST(CodePage, TablesOfSingleByteCodePages) {
    const vw3::CodePage cp437;
    EXPECT_EQ(cp437.name(), "CP437");
    EXPECT_EQ(cp437[0x41], U'A');
    EXPECT_EQ(cp437[0x82], U'\u00E9');
    EXPECT_EQ(cp437[0xDB], U'\u2588');
    EXPECT_EQ(cp437[0x0A], U'\n'); // below 0x20 a byte is itself
    EXPECT_EQ(vw3::CodePage::from_name("CP850")[0x9B], U'\u00F8');
    EXPECT_EQ(vw3::CodePage::from_name("ISO-8859-1")[0xE9], U'\u00E9');
    // ASCII has no bytes above 0x7F: each becomes U+FFFD.
    const vw3::CodePage ascii = vw3::CodePage::from_name("ASCII");
    EXPECT_EQ(ascii[0x7E], U'~');
    EXPECT_EQ(ascii[0x80], U'\uFFFD');
    EXPECT_EQ(ascii[0xFF], U'\uFFFD');
}

// The default code page is held by the library, so that a document in it
// never loads iconv's converters; it is the table iconv gives for the name.
TEST(CodePage, TheDefaultIsTheTableIconvBuildsForCp437) {
    const vw3::CodePage held;
    const vw3::CodePage built = vw3::CodePage::from_name("CP437");
    EXPECT_EQ(held.name(), built.name());
    for (unsigned b = 0; b < 256; ++b)
        EXPECT_EQ(static_cast<uint32_t>(held[static_cast<uint8_t>(b)]), static_cast<uint32_t>(built[static_cast<uint8_t>(b)]))
            << "byte 0x" << std::hex << b;
}

// The registry's encoding option is the path of every host that names a
// code page (vw3conv -e, Python's encoding=): it takes the same rule.
TEST(CodePage, TheEncodingOptionRefusesWhatIsNoCodePage) {
    const vw3::FormatInfo *text = vw3::Registry::builtin().find("text");
    ASSERT_NE(text, nullptr);
    vw3::RenderOptions options;
    for (const char *name : {"UTF-8", "UTF-16"})
        EXPECT_THROW(vw3::Registry::set_option(*text, options, "encoding", name), vw3::UnknownEncoding) << name;
    vw3::Registry::set_option(*text, options, "encoding", "CP850");
    EXPECT_EQ(options.codePage.name(), "CP850");
    EXPECT_EQ(options.codePage[0x9B], U'\u00F8');
}

TEST(Utf8, SequencesAndTheirValues) {
    struct Case {
        std::string text;
        std::size_t length; // 0: no well-formed sequence starts the text
        char32_t value;
    };
    const Case cases[] = {
        {"A", 1, U'A'},
        {"\xC3\xA9x", 2, U'\u00E9'},
        {"\xE2\x82\xAC", 3, U'\u20AC'},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
        {"", 0, 0},
        {"\x80", 0, 0},                 // a continuation byte
        {"\xC3", 0, 0},                 // cut short
        {"\xE2\x82", 0, 0},
        {"\xC3(", 0, 0},                // no continuation
        {"\xC0\xAF", 0, 0},             // overlong
        {"\xE0\x80\xAF", 0, 0},
        {"\xF0\x80\x80\xAF", 0, 0},
        {"\xED\xA0\x80", 0, 0},         // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},     // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xFF", 0, 0},
    };
    for (const Case &c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(vw3::utf8_sequence(c.text, cp), c.length) << testing::PrintToString(c.text);
        if (c.length != 0) {
            EXPECT_EQ(cp, c.value) << testing::PrintToString(c.text);
        }
        EXPECT_EQ(vw3::is_utf8(c.text), c.text.empty() || c.length != 0) << testing::PrintToString(c.text);
    }
    EXPECT_TRUE(vw3::is_utf8("caf\xC3\xA9 \xE2\x82\xAC"));
    EXPECT_FALSE(vw3::is_utf8("caf\xC3\xA9 \xE2\x82"));
}

TEST(Utf8, EncodesEveryLength) {
    std::string s;
    for (char32_t cp : {U'\u0041', U'\u00e9', U'\u20ac', U'\U0001F600'}) vw3::append_utf8(s, cp);
    EXPECT_EQ(s, "A\u00e9\u20ac\U0001F600");
    s.clear();
    vw3::append_utf8(s, 0xD800); // a surrogate has no UTF-8 form
    vw3::append_utf8(s, 0x110000);
    EXPECT_EQ(s, "\uFFFD\uFFFD");
    // What it writes reads back.
    for (char32_t cp : {U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
        std::string one;
        vw3::append_utf8(one, cp);
        char32_t back = 0;
        EXPECT_EQ(vw3::utf8_sequence(one, back), one.size());
        EXPECT_EQ(back, cp);
    }
}

TEST(PrintableName, EscapesWhatATerminalWouldActOn) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"letter.vw3", "letter.vw3"},
        {"caf\xC3\xA9 \xE2\x82\xAC.vw3", "caf\xC3\xA9 \xE2\x82\xAC.vw3"},
        {"a\\b", "a\\\\b"},
        {"a\tb\nc\rd\a\b\v\f", "a\\tb\\nc\\rd\\a\\b\\v\\f"},
        {"\x1B[31mred", "\\x1b[31mred"},
        {"nul\0end"s, "nul\\x00end"},
        {"del\x7F", "del\\x7f"},
        {"csi\xC2\x9B", "csi\\u009b"},    // a C1 control, as a character
        {"nbsp\xC2\xA0", "nbsp\xC2\xA0"}, // the first character past them
        {"bad\xFF\xC3", "bad\\xff\\xc3"}, // bytes of no sequence, as they are
        {"\xC0\xAF", "\\xc0\\xaf"},
    };
    for (const Case &c : cases) {
        const std::string shown = vw3::printable_name(c.name);
        EXPECT_EQ(shown, c.shown) << testing::PrintToString(c.name);
        EXPECT_TRUE(vw3::is_utf8(shown));
    }
}

TEST(JsonString, EscapesAndKeepsInvalidBytes) {
    struct Case {
        std::string text, json;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {"\x01\x1F\x7F", "\"\\u0001\\u001f\\u007f\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"odd\xFF\x80.vw3", "\"odd\\udcff\\udc80.vw3\""}, // as Python's surrogateescape reads them
        {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vw3::json_string(c.text), c.json) << testing::PrintToString(c.text);
        std::string appended = "[";
        vw3::append_json_string(appended, c.text);
        EXPECT_EQ(appended, "[" + c.json);
    }
}

TEST(Case, NamesComparedWithoutCase) {
    EXPECT_TRUE(vw3::equal_ignoring_case("HTML", "html"));
    EXPECT_TRUE(vw3::equal_ignoring_case("Page-Break", "page-BREAK"));
    EXPECT_TRUE(vw3::equal_ignoring_case("", ""));
    EXPECT_FALSE(vw3::equal_ignoring_case("html", "htm"));
    EXPECT_FALSE(vw3::equal_ignoring_case("a", "b"));
    // ASCII letters only: '@' and '`' sit beside 'A' and 'a', bytes past
    // 0x7F are no letters.
    EXPECT_FALSE(vw3::equal_ignoring_case("@", "`"));
    EXPECT_FALSE(vw3::equal_ignoring_case("[", "{"));
    EXPECT_FALSE(vw3::equal_ignoring_case("\xC3\xA9", "\xC3\x89"));
    EXPECT_TRUE(vw3::starts_with_ignoring_case("..HEAD1 x", "..head"));
    EXPECT_FALSE(vw3::starts_with_ignoring_case("..HE", "..head"));
    EXPECT_EQ(vw3::ascii_lower('Z'), 'z');
    EXPECT_EQ(vw3::ascii_lower('z'), 'z');
    EXPECT_EQ(vw3::ascii_lower('['), '[');
}

} // namespace

TEST(HtmlText, MarkupEscapedAndWhatHtmlCannotHoldReplaced) {
    const struct {
        char32_t cp;
        const char *html;
    } cases[] = {
        {U'a', "a"},          {U'&', "&amp;"},       {U'<', "&lt;"},        {U'>', "&gt;"},
        {U'"', "&quot;"},     {U'\'', "'"},          {0x01, "\xEF\xBF\xBD"}, {0x7F, "\xEF\xBF\xBD"},
        {0x9F, "\xEF\xBF\xBD"}, {0xA0, "\xC2\xA0"},  {0xD800, "\xEF\xBF\xBD"}, {0xFFFE, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"}, {0x1F600, "\xF0\x9F\x98\x80"},
    };
    for (const auto &c : cases) {
        std::string out = "x";
        vw3::append_html_char(out, c.cp);
        EXPECT_EQ(out, std::string("x") + c.html) << "U+" << std::hex << static_cast<uint32_t>(c.cp);
    }
}
