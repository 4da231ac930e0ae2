// vw3conv's command line against a registry of the test's own: a format the
// library lacks (binary, with an option of its own) is on the command line,
// in --help, chosen by -t in any case and by its extension, and refuses a
// terminal, and converts with its own generator; unknown names and
// extensions are usage errors naming the known ones. The man page's option
// entries are held to the builtin registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "convert.h"

namespace {

using vw3conv::UsageError;

// Writes only its own name, so a test sees which generator ran.
struct Fancy : vw3::Generator {
    // The output is held by reference, so it must outlive the generator.
    explicit Fancy(vw3::Output &out) : out_(out) {}
    void finish() override { out_.write("fancy\n"); }
    vw3::Output &out_;
};
// The render options are ignored; the parameter is there because the registry entry stores a
// pointer to a function of this shape.
std::unique_ptr<vw3::Generator> make_fancy(vw3::Output &out, const vw3::RenderOptions &) {
    return std::make_unique<Fancy>(out);
}

// An unknown name throws. kFancyOptions is filled by this call before main runs, so if the text
// format lost its encoding option, the whole test program would end at startup.
const vw3::OptionInfo &builtin_option(std::string_view format, std::string_view name) {
    for (const vw3::OptionInfo &o : vw3::Registry::builtin().get(format).options)
        if (o.name == name) return o;
    throw std::logic_error("no option " + std::string(name));
}

// The text format's encoding, and a wrap of fancy's own.
constexpr std::string_view kFancyValues[] = {"yes", "no"};
// Reusing the text format's own definition keeps fancy within the encoding entry that help marks
// "[all formats]". The wrap option shares only its name with the text format's; its setter turns
// wrapping on for "yes" and off for anything else.
const vw3::OptionInfo kFancyOptions[] = {
    builtin_option("text", "encoding"),
    {"wrap", "wrap it", kFancyValues, [](vw3::RenderOptions &o, std::string_view v) { o.wrap = v == "yes"; }}};
constexpr std::string_view kFancyAliases[] = {"fcy"};

// The builtin formats and one more.
vw3::Registry test_registry() {
    // The entry is added to a separate registry object, so the builtin one that the man page test
    // reads stays without fancy. Being added last, fancy also comes last in the lists the tests
    // expect.
    vw3::Registry r = vw3::Registry::builtin();
    r.add({"fancy", ".fcy", "a binary format of the test", true, kFancyAliases, kFancyOptions, &make_fancy});
    return r;
}

// The arguments are taken by value because argv points into these strings. The program name must
// go in before the pointers are collected, since inserting moves the strings. The closing null is
// not counted: "-w", "30", "--show-markup" give a count of 4 and 5 pointers.
vw3conv::Options parse(const vw3::Registry &r, std::vector<std::string> args) {
    args.insert(args.begin(), "vw3conv");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return vw3conv::parse_command_line(static_cast<int>(args.size()), argv.data(), r);
}

// Only UsageError is caught; another exception passes through and fails the test. When nothing is
// thrown, the fixed text returned at the end makes a comparison fail with a readable reason.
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
    // A given name wins over the extension: "FANCY" with x.txt chooses fancy. With no name, the
    // extension decides in any case, and a file without one, or with only a leading dot as in
    // ".hidden", falls back to text.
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
    // Options are kept in command line order under their long names, so -e is stored as
    // "encoding". The format from -t has a field of its own and is not among them.
    const std::vector<std::pair<std::string, std::string>> given{{"wrap", "yes"}, {"encoding", "CP850"}};
    EXPECT_EQ(o.formatOptions, given);
    EXPECT_EQ(o.format, "fancy");
    EXPECT_EQ(o.inputs, std::vector<std::string>{"in.vw3"});
    const vw3::FormatInfo &fancy = vw3conv::choose_format(r, o.format, "");
    EXPECT_NO_THROW((void)vw3conv::format_options(fancy, {{"encoding", "CP850"}}));
    // Fancy defines only encoding and wrap, so columns is refused although the command line parser
    // knows it from the text format. Only a part of the message is compared.
    EXPECT_NE(usage_message([&] { (void)vw3conv::format_options(fancy, {{"columns", "40"}}); })
                  .find("format fancy has no option 'columns'"),
              std::string::npos);
    // The text format's values, not fancy's.
    const vw3::FormatInfo &text = vw3conv::choose_format(r, "text", "");
    EXPECT_NE(usage_message([&] { (void)vw3conv::format_options(text, {{"wrap", "yes"}}); })
                  .find("invalid value 'yes' for wrap"),
              std::string::npos);
    // Both pairs end up in one RenderOptions: "40" becomes the number 40 and "none" turns wrapping
    // off.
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

// Refusal needs both conditions: fancy passes when the flag is false, and text passes when it is
// true.
TEST(CliFormats, BinaryFormatsRefuseATerminal) {
    const vw3::Registry r = test_registry();
    const vw3::FormatInfo &fancy = r.get("fancy");
    EXPECT_NO_THROW(vw3conv::check_terminal(fancy, false));
    EXPECT_EQ(usage_message([&] { vw3conv::check_terminal(fancy, true); }),
              "format fancy is binary and standard output is a terminal; name a file with -o or redirect");
    EXPECT_NO_THROW(vw3conv::check_terminal(r.get("text"), true));
}

// The `nth` entry of --help whose first line starts with `left`, up to the
// next entry or the end of its section.
std::string help_entry(const std::string &help, const std::string &left, int nth) {
    // The newline in front ties the match to the start of a line, and `nth` counts from 0. `at`
    // stays on that newline, so the entry itself begins at at + 1.
    size_t at = help.find("\n" + left);
    for (; nth > 0 && at != std::string::npos; --nth) at = help.find("\n" + left, at + 1);
    if (at == std::string::npos) return "(no entry " + left + ")";
    // A line starting with two spaces and a dash (short option) or six spaces and a dash (long
    // option only) opens the next entry, and an empty line ends the section. Lines indented
    // otherwise belong to this entry. If the text runs out first, `end` is npos and substr takes
    // all that remains.
    size_t end = at + 1;
    while ((end = help.find('\n', end + 1)) != std::string::npos)
        if (help.compare(end + 1, 3, "  -") == 0 || help.compare(end + 1, 7, "      -") == 0 ||
            help.compare(end + 1, 1, "\n") == 0)
            break;
    return help.substr(at + 1, end - at - 1);
}

TEST(CliFormats, HelpListsEveryFormatAndEachFormatsOwnOptions) {
    const vw3::Registry r = test_registry();
    char *text = nullptr;
    size_t size = 0;
    std::FILE *f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    vw3conv::print_help(f, r);
    // The buffer and size of open_memstream are only settled by a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the caller, hence the free.
    std::fclose(f);
    const std::string help(text, size);
    std::free(text);
    for (const char *expected : {"  fancy     .fcy", "a binary format of the test (also fcy); binary", ".fcy); an output"})
        EXPECT_NE(help.find(expected), std::string::npos) << expected << "\n" << help;
    // An option each format defines its own way has an entry per
    // definition, with that definition's values, help and formats.
    struct Case {
        const char *left, *says, *takers;
        int nth = 0;
    };
    // Options of one name but different values, such as --wrap and --page-break, are told apart by
    // the value list in the first line.
    const Case cases[] = {
        {"  -e, --encoding=ENCODING", "code page", "[all formats]"},
        {"      --wrap=margins|none", "margins (default)", "[text only]"},
        {"      --wrap=yes|no", "wrap it", "[fancy only]"},
        {"  -w, --columns=COLUMNS", "wrap at N columns", "[text only]"},
        {"      --show-markup", "markup", "[text, html, rtf, markdown, odt, docx, pdf]"},
        {"      --page-break=ff|blank|none", "ff a form feed", "[text only]"},
        {"      --page-break=rule|comment|none", "rule a thematic break", "[markdown only]"},
        {"      --title=TITLE", "the document's title", "[html, odt, docx, pdf]"},
        {"      --font=FONT", "font face", "[odt, docx, pdf]"},
    };
    for (const Case &c : cases) {
        const std::string entry = help_entry(help, c.left, c.nth);
        EXPECT_NE(entry.find(c.says), std::string::npos) << entry;
        // A missing entry comes back as "(no entry ...)", which may still contain the words looked
        // for above, as with --show-markup, but has no bracketed list and so fails here.
        EXPECT_NE(entry.find(c.takers), std::string::npos) << entry;
    }
}

// What --help shows of an option is what the chosen format then accepts.
TEST(CliFormats, EachFormatChecksItsOwnValues) {
    const vw3::Registry r = test_registry();
    EXPECT_EQ(usage_message([&] { (void)vw3conv::format_options(r.get("markdown"), {{"page-break", "ff"}}); }),
              "invalid value 'ff' for page-break (rule, comment, none)");
    EXPECT_EQ(usage_message([&] { (void)vw3conv::format_options(r.get("text"), {{"page-break", "rule"}}); }),
              "invalid value 'rule' for page-break (ff, blank, none)");
    // The capital C shows that values are matched without regard to case.
    EXPECT_EQ(vw3conv::format_options(r.get("markdown"), {{"page-break", "Comment"}}).pageBreak,
              vw3::PageBreakStyle::Comment);
    EXPECT_TRUE(vw3conv::format_options(r.get("fancy"), {{"wrap", "yes"}}).wrap);
    EXPECT_FALSE(vw3conv::format_options(r.get("fancy"), {{"wrap", "no"}}).wrap);
}

// The format the command line chose converts, whichever registry it
// came from.
TEST(CliFormats, ConvertsWithTheEntryChosen) {
    const vw3::Registry r = test_registry();
    // The hex escape ends before L, which is no hex digit, so the text closes with two 0x1A bytes
    // and a letter.
    vw3::MemorySource source(std::string("Dear sir,\r\n\x1a\x1aL"));
    vw3::StringOutput out;
    vw3conv::convert(vw3::Module::linked(), source, vw3conv::choose_format(r, "fancy", ""), {}, out);
    // None of the letter's text may appear, since Fancy writes only in finish.
    EXPECT_EQ(out.text, "fancy\n");
}

// The man page's entry of each format option: "--name=values [formats]",
// the formats read from the entry's first words ("Text format only:",
// "ODT, DOCX and PDF:", "All formats.").
std::vector<std::string> man_page_options(const vw3::Registry &r, const std::vector<std::string> &names) {
    // A page that cannot be opened gives no lines and thus no entries, and the comparison in the
    // test fails.
    std::ifstream in(VW3CONV_MAN_PAGE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Font escapes are three characters and vanish whole, while an escaped dash loses only its
    // backslash: \fB\-\-wrap\fR becomes --wrap.
    const auto strip = [](std::string text) {
        for (const char *escape : {"\\fB", "\\fR", "\\fI", "\\fP"})
            for (size_t at; (at = text.find(escape)) != std::string::npos;) text.erase(at, 3);
        for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
        return text;
    };
    std::vector<std::string> entries;
    // An entry needs three lines: the .TP, its tag, and the first line of text that names the
    // formats.
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] != ".TP") continue;
        const std::string &tag = lines[i + 1];
        const size_t at = tag.find("\\-\\-");
        if (at == std::string::npos) continue;
        // The name ends at a space or an equals sign, or with the line. Cut and stripped, it still
        // carries its two dashes, which substr(2) drops.
        const size_t end = tag.find_first_of(" =", at);
        const std::string name = strip(tag.substr(at, end - at)).substr(2);
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        // No equals sign means a switch, an italic placeholder after it means any value, and
        // otherwise the rest of the tag is the value list. So \-\-title=\fITITLE\fR gives "(any)"
        // and \-\-wrap=yes|no gives "yes|no".
        const size_t eq = tag.find('=', at);
        const std::string values = eq == std::string::npos               ? "(switch)"
                                   : tag.compare(eq + 1, 3, "\\fI") == 0 ? "(any)"
                                                                         : strip(tag.substr(eq + 1));
        std::string lead = lines[i + 2].substr(0, lines[i + 2].find_first_of(":."));
        std::transform(lead.begin(), lead.end(), lead.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string takers;
        for (const vw3::FormatInfo &f : r.formats()) {
            const std::string n(f.name);
            bool named = lead == "all formats";
            // A name counts only as a whole word, so "text" is found in "text format only" but not
            // in "context". The search goes on after a partial hit.
            for (size_t w = lead.find(n); !named && w != std::string::npos; w = lead.find(n, w + 1))
                named = (w == 0 || !std::isalnum(static_cast<unsigned char>(lead[w - 1]))) &&
                        (w + n.size() == lead.size() || !std::isalnum(static_cast<unsigned char>(lead[w + n.size()])));
            // Takers are collected in registry order, whatever the order on the page, to match the
            // list the test builds.
            if (named) takers += (takers.empty() ? "" : ", ") + n;
        }
        entries.push_back("--" + name + "=" + values + " [" + takers + "]");
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The man page has an entry for each definition of a format option, with
// its values and the formats that take it, and names every format.
TEST(ManPage, FormatOptionsAreTheRegistrys) {
    const vw3::Registry &r = vw3::Registry::builtin();
    std::vector<std::string> names, expected;
    for (const vw3::FormatInfo &f : r.formats())
        for (const vw3::OptionInfo &o : f.options) {
            // These names limit the page reader to format options; entries for other options of
            // the program are passed over.
            if (std::find(names.begin(), names.end(), o.name) == names.end()) names.emplace_back(o.name);
            std::string values;
            // The markers must be spelled as man_page_options spells them: "(any)" for an option
            // without a value list, "(switch)" for one whose list contains the empty value.
            for (std::string_view v : o.values) values += (values.empty() ? "" : "|") + std::string(v);
            if (o.values.empty()) values = "(any)";
            else if (std::find(o.values.begin(), o.values.end(), "") != o.values.end()) values = "(switch)";
            std::string takers;
            // Two formats share a definition when name, help and values all agree; the same name
            // with other values gets an entry of its own.
            for (const vw3::FormatInfo &g : r.formats())
                for (const vw3::OptionInfo &go : g.options)
                    if (go.name == o.name && go.help == o.help && std::ranges::equal(go.values, o.values))
                        takers += (takers.empty() ? "" : ", ") + std::string(g.name);
            const std::string entry = "--" + std::string(o.name) + "=" + values + " [" + takers + "]";
            // A shared definition is met once per format that has it, so a title option common to
            // html, odt, docx and pdf is built four times and kept once.
            if (std::find(expected.begin(), expected.end(), entry) == expected.end()) expected.push_back(entry);
        }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(man_page_options(r, names), expected);

    std::ifstream in(VW3CONV_MAN_PAGE);
    // The extra parentheses keep this from being read as a function declaration.
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const vw3::FormatInfo &f : r.formats())
        EXPECT_NE(page.find("\n.B " + std::string(f.name) + "\n"), std::string::npos) << f.name;
}

} // namespace
