// Every value of a text option gives a valid file of each format that
// takes the option, or an UnknownOption naming the option: never a file
// its readers refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "format_check.h"
#include "vw3render.hpp"

namespace {

// One option value with a label for failure messages. fontRefused concerns the font option alone;
// as a title, every value has to be accepted.
struct Value {
    const char *what;
    std::string text;
    bool fontRefused; // a face name no file can carry
};

// Literals such as "A\x01" "B" are split because a hex escape takes all the hex digits that
// follow, and would read \x01B as one number. The NUL entry passes its length, 3, since the string
// would otherwise end after the A. ED A0 80 encodes the surrogate U+D800, and C2 85 the control
// U+0085.
const Value kValues[] = {
    {"plain", "Liberation Mono", false},
    {"empty", "", false},
    {"markup", "a\"b'<c>&d; ]]> <!-- --> </w:t>", false},
    {"pdf string syntax", "(x) \\ ) ( \\) %", false},
    {"rtf syntax", "{\\rtf1 \\par} \\'ff \\u-1 {", false},
    {"family with style and size", "Sans Bold Italic 40", false},
    {"beyond ASCII", "\xC3\x9C" "\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD", false},
    {"long", std::string(10000, 'M'), false},
    {"C0 control", "A\x01" "B", true},
    {"NUL", std::string("A\0B", 3), true},
    {"tab", "A\tB", true},
    {"line end", "A\r\nB", true},
    {"DEL", "A\x7F" "B", true},
    {"C1 control", "A\xC2\x85" "B", true},
    {"broken UTF-8", "A\xFF" "B", true},
    {"cut-short UTF-8", "A\xE2\x82", true},
    {"surrogate", "A\xED\xA0\x80" "B", true},
    {"U+FFFE", "A\xEF\xBF\xBE" "B", true},
    {"U+FFFF", "A\xEF\xBF\xBF" "B", true},
};

std::string read_file(const std::string &path) {
    // Binary mode keeps the CR LF pairs of the sample as they are. A file that cannot be opened
    // gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool takes(const vw3::FormatInfo &format, std::string_view option) {
    for (const vw3::OptionInfo &o : format.options)
        if (o.name == option) return true;
    return false;
}

std::string convert(const vw3::Module &module, const std::string &doc, const vw3::FormatInfo &format,
                    const vw3::RenderOptions &options) {
    // Each conversion gets a source of its own, so none depends on how far an earlier one has
    // read.
    vw3::MemorySource source(doc);
    return vw3::render_to_string(module, source, format.name, options);
}

// Set by name (as vw3conv and Python do): refused there, or a valid file.
TEST(OptionValues, ByNameGiveAValidFileOrAnOptionError) {
    const vw3::Module module = vw3::Module::linked();
    // A document with no first line, so that the title option is used.
    const std::string doc = "\r\n" + read_file(std::string(VW3_SAMPLES_DIR) + "/letter.vw3");
    for (const vw3::FormatInfo &format : vw3::Registry::builtin().formats()) {
        for (const char *option : {"font", "title"}) {
            if (!takes(format, option)) continue;
            for (const Value &v : kValues) {
                SCOPED_TRACE(std::string(format.name) + " " + option + " " + v.what);
                vw3::RenderOptions options;
                // A title is never expected to be refused, so control characters and broken UTF-8
                // in it must still lead to a valid file.
                const bool refused = std::string_view(option) == "font" && v.fontRefused;
                if (refused) {
                    try {
                        vw3::Registry::set_option(format, options, option, v.text);
                        // Reached only when set_option did not throw. An exception of another type
                        // is not caught here and fails the test through gtest.
                        ADD_FAILURE() << "accepted";
                    } catch (const vw3::UnknownOption &e) {
                        // The message has to contain "for font", so that a user can tell which
                        // option was wrong.
                        EXPECT_NE(std::string(e.what()).find(std::string("for ") + option), std::string::npos)
                            << e.what();
                    }
                    continue;
                }
                // Outside the try block on purpose: an exception for an acceptable value fails the
                // test.
                vw3::Registry::set_option(format, options, option, v.text);
                // Comparing with an empty string, not testing a bool, makes gtest print the reason
                // that check_output returned.
                EXPECT_EQ(vw3check::check_output(format.name, convert(module, doc, format, options)), "");
            }
        }
    }
}

// Set in the struct by an embedder: the generator refuses what the
// registry would have.
TEST(OptionValues, AFontSetDirectlyIsCheckedToo) {
    const vw3::Module module = vw3::Module::linked();
    const std::string doc = read_file(std::string(VW3_SAMPLES_DIR) + "/letter.vw3");
    for (const vw3::FormatInfo &format : vw3::Registry::builtin().formats()) {
        if (!takes(format, "font")) continue;
        for (const Value &v : kValues) {
            SCOPED_TRACE(std::string(format.name) + " " + v.what);
            vw3::RenderOptions options;
            // Writing the field skips Registry::set_option and its check, so a refusal can only
            // come from the conversion itself.
            options.font = v.text;
            if (v.fontRefused) EXPECT_THROW(convert(module, doc, format, options), vw3::UnknownOption);
            else EXPECT_EQ(vw3check::check_output(format.name, convert(module, doc, format, options)), "");
        }
    }
}

// The checks themselves find what they are for.
TEST(OptionValues, TheChecksRefuseBrokenFiles) {
    const vw3::Module module = vw3::Module::linked();
    const std::string doc = read_file(std::string(VW3_SAMPLES_DIR) + "/report.vw3");
    for (const vw3::FormatInfo &format : vw3::Registry::builtin().formats()) {
        SCOPED_TRACE(format.name);
        const std::string good = convert(module, doc, format, vw3::RenderOptions{});
        // The whole file must pass first; otherwise the refusal of its first half below would
        // prove nothing about the cut.
        ASSERT_EQ(vw3check::check_output(format.name, good), "");
        // Text and Markdown end anywhere.
        if (format.name != "text" && format.name != "markdown") {
            EXPECT_NE(vw3check::check_output(format.name, good.substr(0, good.size() / 2)), "");
        }
    }
    // The tags cross: </p> arrives while b is the innermost open element, so the stack comparison
    // fails.
    EXPECT_NE(vw3check::check_output("html", "<!DOCTYPE html><html><body><p><b>x</p></b></body></html>"), "");
    // These tags balance, so it is the element list that refuses script.
    EXPECT_NE(vw3check::check_output("html", "<!DOCTYPE html><html><script></script></html>"), "");
    // A heading and, below, a link are node types that check_markdown does not list, as if
    // document text had slipped through unescaped.
    EXPECT_NE(vw3check::check_output("markdown", "# heading\n"), "");
    EXPECT_NE(vw3check::check_output("markdown", "[a](b)\n"), "");
    // cmark reports two inline tags here. The u element is known and passes, and script is then
    // refused.
    EXPECT_NE(vw3check::check_output("markdown", "<u onclick=\"x\"><script>\n"), "");
    // Two groups open and one closes, so depth ends at 1.
    EXPECT_NE(vw3check::check_output("rtf", "{\\rtf1 {\\b x}"), "");
    // The comma promises another member, but the parser finds '}' where a key should start.
    EXPECT_NE(vw3check::check_output("trace", "{\"call\":\"x\",}\n"), "");
    EXPECT_NE(vw3check::check_output("text", "A\x01" "B"), "");
}

} // namespace
