// vw3conv's command line against a registry of the test's own: a format the
// library lacks (binary, with an option of its own) is on the command line,
// in --help, chosen by -t in any case and by its extension, and refuses a
// terminal; unknown names and extensions are usage errors naming the
// known ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "convert.h"

namespace {

using vw3conv::UsageError;

std::unique_ptr<vw3::Generator> make_none(vw3::Output &, const vw3::RenderOptions &) {
    return std::make_unique<vw3::Generator>();
}

constexpr std::string_view kFancyValues[] = {"yes", "no"};
constexpr vw3::OptionInfo kFancyOptions[] = {{"encoding", "code page", {}}, {"wrap", "wrap it", kFancyValues}};
constexpr std::string_view kFancyAliases[] = {"fcy"};

// The builtin formats and one more.
vw3::Registry test_registry() {
    vw3::Registry r = vw3::Registry::builtin();
    r.add({"fancy", ".fcy", "a binary format of the test", true, kFancyAliases, kFancyOptions, &make_none});
    return r;
}

vw3conv::Options parse(const vw3::Registry &r, std::vector<std::string> args) {
    args.insert(args.begin(), "vw3conv");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return vw3conv::parse_command_line(static_cast<int>(args.size()), argv.data(), r);
}

std::string usage_message(const std::function<void()> &f) {
    try {
        f();
    } catch (const UsageError &e) {
        return e.message;
    }
    return "(no usage error)";
}

TEST(CliFormats, ChosenByNameAnyCaseOrByExtension) {
    const vw3::Registry r = test_registry();
    struct Case {
        const char *name, *output, *chosen;
    };
    const Case cases[] = {
        {"", "", "text"},          {"", "out/x.HTML", "html"},  {"", "a.b/x.rtf", "rtf"},
        {"", "x.jsonl", "trace"},  {"", "x.fcy", "fancy"},      {"", "noext", "text"},
        {"", ".hidden", "text"},   {"FANCY", "x.txt", "fancy"}, {"Txt", "", "text"},
        {"fcy", "x.html", "fancy"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vw3conv::choose_format(r, c.name, c.output).name, c.chosen) << c.name << " " << c.output;
}

TEST(CliFormats, UnknownNamesAndExtensionsListTheKnownOnes) {
    const vw3::Registry r = test_registry();
    EXPECT_EQ(usage_message([&] { (void)vw3conv::choose_format(r, "", "letter.vw3"); }),
              "no format writes '.vw3' files (known: .txt, .html, .rtf, .jsonl, .md, .odt, .docx, .pdf, .fcy); "
              "name one with -t");
    EXPECT_EQ(usage_message([&] { (void)vw3conv::choose_format(r, "nope", "x.txt"); }),
              "unknown format 'nope' (known: text, html, rtf, trace, markdown, odt, docx, pdf, fancy)");
}

TEST(CliFormats, OptionsOfAnyFormatParseAndTheChosenOneChecksThem) {
    const vw3::Registry r = test_registry();
    const vw3conv::Options o = parse(r, {"--wrap=yes", "-t", "fancy", "-e", "CP850", "in.vw3"});
    const std::vector<std::pair<std::string, std::string>> given{{"wrap", "yes"}, {"encoding", "CP850"}};
    EXPECT_EQ(o.formatOptions, given);
    EXPECT_EQ(o.format, "fancy");
    EXPECT_EQ(o.inputs, std::vector<std::string>{"in.vw3"});
    const vw3::FormatInfo &fancy = vw3conv::choose_format(r, o.format, "");
    EXPECT_NO_THROW((void)vw3conv::format_options(fancy, {{"encoding", "CP850"}}));
    EXPECT_NE(usage_message([&] { (void)vw3conv::format_options(fancy, {{"columns", "40"}}); })
                  .find("format fancy has no option 'columns'"),
              std::string::npos);
    // The text format's values, not fancy's.
    const vw3::FormatInfo &text = vw3conv::choose_format(r, "text", "");
    EXPECT_NE(usage_message([&] { (void)vw3conv::format_options(text, {{"wrap", "yes"}}); })
                  .find("invalid value 'yes' for wrap"),
              std::string::npos);
    const vw3::RenderOptions columns = vw3conv::format_options(text, {{"columns", "40"}, {"wrap", "none"}});
    EXPECT_EQ(columns.columns, 40);
    EXPECT_FALSE(columns.wrap);
    // -w is --columns; a switch takes no value.
    const vw3conv::Options w = parse(r, {"-w", "30", "--show-markup"});
    const std::vector<std::pair<std::string, std::string>> both{{"columns", "30"}, {"show-markup", ""}};
    EXPECT_EQ(w.formatOptions, both);
    EXPECT_EQ(usage_message([&] { (void)vw3conv::format_options(text, {{"encoding", "UTF-8"}}); }),
              "encoding 'UTF-8' is no code page: it does not map each byte to one character");
}

TEST(CliFormats, BinaryFormatsRefuseATerminal) {
    const vw3::Registry r = test_registry();
    const vw3::FormatInfo &fancy = r.get("fancy");
    EXPECT_NO_THROW(vw3conv::check_terminal(fancy, false));
    EXPECT_EQ(usage_message([&] { vw3conv::check_terminal(fancy, true); }),
              "format fancy is binary and standard output is a terminal; name a file with -o or redirect");
    EXPECT_NO_THROW(vw3conv::check_terminal(r.get("text"), true));
}

TEST(CliFormats, HelpListsEveryFormatAndWhoTakesEachOption) {
    const vw3::Registry r = test_registry();
    char *text = nullptr;
    size_t size = 0;
    std::FILE *f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    vw3conv::print_help(f, r);
    std::fclose(f);
    const std::string help(text, size);
    std::free(text);
    for (const char *expected :
         {"  fancy     .fcy", "a binary format of the test (also fcy); binary", "  -e, --encoding=ENCODING",
          "[all formats]", "--wrap=margins|none", "[text, fancy]", "  -w, --columns=COLUMNS", "[text only]",
          "      --show-markup", "[text, html, rtf, markdown, odt, docx, pdf]", ".fcy); an output"})
        EXPECT_NE(help.find(expected), std::string::npos) << expected << "\n" << help;
}

} // namespace
