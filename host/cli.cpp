/*
 * Turns argv into an Options record and prints the help, both driven by the vw3::Registry that the
 * caller passes in. Parsing merges the program's fixed options with those the formats declare into
 * one getopt_long table, then runs one loop that fills Options or throws UsageError at the first
 * bad word. Format options are only collected as name and value pairs in command-line order;
 * nothing here checks a value against its format. Both jobs go through listed_options, so the
 * names accepted and the names shown leave out the same reserved ones. getopt keeps its position
 * in process globals, so parsing is not reentrant.
 */
#include "cli.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

namespace vw3conv {
namespace {

// Return values for long options without a letter. They share the integer that getopt_long returns
// with the short option characters, so they start above the range of a character. kFormatOption
// has to stay last: any value from it upward is read as an index into the format options.
enum LongOnly {
    kFilter = 256,
    kInfo,
    kIdentify,
    kJson,
    kForce,
    kUpdate,
    kReport,
    kAppendReport,
    kKeepExtension,
    kConfidence,
    kInclude,
    kExclude,
    kFilesFrom,
    kDryRun,
    kListFormats,
    kFormatOption, // kFormatOption + i: the i-th name of listed_options(registry, same_name)
};

// Short forms of format options, where a format has them.
struct ShortForm {
    char letter;
    std::string_view option;
};
// These letters are looked up before the main switch, so a letter already used there, such as 't'
// or 'r', would take over that option. A letter is offered only if some format in the registry has
// the option it stands for.
constexpr ShortForm kShortForms[] = {{'e', "encoding"}, {'w', "columns"}};

// Names the program's own options take; a format option of the same name
// is not offered.
constexpr std::string_view kOwnNames[] = {"to",       "output",     "jobs",   "filter", "info",   "identify",
                                          "json",     "force",      "recursive", "dereference", "update", "report",
                                          "append-report", "keep-extension", "confidence", "include", "exclude",
                                          "files-from", "null", "dry-run", "list-formats", "help", "version"};

bool same_name(const vw3::OptionInfo &a, const vw3::OptionInfo &b) { return a.name == b.name; }

// Two formats share a definition when they show the user the same option.
bool same_definition(const vw3::OptionInfo &a, const vw3::OptionInfo &b) {
    // The values are compared in order, so two formats that list the same values in a different
    // order count as two definitions and get separate help entries.
    return a.name == b.name && a.help == b.help && std::ranges::equal(a.values, b.values);
}

// Every format's options, each once as `same` tells, in the order the
// registry first lists them.
std::vector<const vw3::OptionInfo *> listed_options(const vw3::Registry &registry,
                                                    bool (*same)(const vw3::OptionInfo &, const vw3::OptionInfo &)) {
    // The result points at the registry's own entries instead of copying them, so it can be used
    // only while those entries stay in place.
    std::vector<const vw3::OptionInfo *> all;
    for (const vw3::FormatInfo &f : registry.formats())
        for (const vw3::OptionInfo &o : f.options) {
            // A reserved name is dropped here for the parser and the help alike, so a format that
            // declares "output", say, cannot shadow -o.
            const bool own = std::find(std::begin(kOwnNames), std::end(kOwnNames), o.name) != std::end(kOwnNames);
            // The first entry wins. If two formats have an option of one name with different help,
            // same_name keeps one entry and same_definition keeps both.
            if (!own && std::none_of(all.begin(), all.end(), [&](const vw3::OptionInfo *p) { return same(*p, o); }))
                all.push_back(&o);
        }
    return all;
}

// An option whose values include "" is a switch: --show-markup.
bool is_switch(const vw3::OptionInfo &o) {
    // Comparison is by content, so the default-constructed view equals any empty entry in the
    // list.
    return std::find(o.values.begin(), o.values.end(), std::string_view()) != o.values.end();
}

unsigned parse_jobs(const char *text) {
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number look bad.
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    // Each test catches a different input: no digits at all (""), trailing text ("4x"), overflow,
    // and a number out of range. The minus sign needs its own test because strtoul accepts it and
    // wraps the result to an unsigned value, which can land inside 1 to 1024.
    if (end == text || *end != '\0' || errno != 0 || n < 1 || n > 1024 || text[0] == '-')
        throw UsageError{"invalid job count '" + std::string(text) + "' (1 to 1024)"};
    // The cast cannot lose anything, since n is at most 1024 here.
    return static_cast<unsigned>(n);
}

} // namespace

// Scans the command line once. Most repeated options overwrite the earlier value, while -t,
// --include, --exclude and the format options accumulate. --help and --version only set flags, so
// a bad option after them still throws.
Options parse_command_line(int argc, char **argv, const vw3::Registry &registry) {
    // getopt knows each name once; the chosen format checks the value.
    const std::vector<const vw3::OptionInfo *> formatOptions = listed_options(registry, same_name);
    // The null third field makes getopt_long return the fourth. An option with a short form
    // returns its letter, so both spellings reach the same case below.
    std::vector<option> longOptions = {
        {"to", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"jobs", required_argument, nullptr, 'j'},
        {"filter", required_argument, nullptr, kFilter},
        {"info", no_argument, nullptr, kInfo},
        {"identify", no_argument, nullptr, kIdentify},
        {"json", no_argument, nullptr, kJson},
        {"force", no_argument, nullptr, kForce},
        {"recursive", no_argument, nullptr, 'r'},
        {"dereference", no_argument, nullptr, 'L'},
        {"update", no_argument, nullptr, kUpdate},
        {"report", required_argument, nullptr, kReport},
        {"append-report", no_argument, nullptr, kAppendReport},
        {"keep-extension", no_argument, nullptr, kKeepExtension},
        {"confidence", required_argument, nullptr, kConfidence},
        {"include", required_argument, nullptr, kInclude},
        {"exclude", required_argument, nullptr, kExclude},
        {"files-from", required_argument, nullptr, kFilesFrom},
        {"null", no_argument, nullptr, '0'},
        {"dry-run", no_argument, nullptr, kDryRun},
        {"list-formats", no_argument, nullptr, kListFormats},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
    };
    std::vector<std::string> names; // kept alive for getopt
    // longOptions keeps c_str() pointers into these strings. Without the reserve, a growing vector
    // would move them and leave pointers to short names dangling; the loop adds exactly one name
    // per option, so this capacity is enough.
    names.reserve(formatOptions.size());
    // The leading colon makes getopt return ':' for a missing argument instead of '?', which lets
    // the two errors have different messages.
    std::string shortOptions = ":t:o:j:rL0hV";
    for (size_t i = 0; i < formatOptions.size(); ++i) {
        const vw3::OptionInfo &o = *formatOptions[i];
        names.emplace_back(o.name);
        // With optional_argument, getopt takes a value only when it is attached with '='. In
        // "--show-markup FILE" the file therefore stays an input, and the switch is recorded with
        // an empty value.
        const int has = is_switch(o) ? optional_argument : required_argument;
        // The offset i is turned back into an option by indexing formatOptions in the loop below,
        // so that list must not change in between.
        longOptions.push_back({names.back().c_str(), has, nullptr, kFormatOption + static_cast<int>(i)});
        for (const ShortForm &sf : kShortForms)
            if (sf.option == o.name) shortOptions += std::string(1, sf.letter) + (is_switch(o) ? "" : ":");
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    Options o;
    // Copied before the scan because GNU getopt_long may reorder argv, moving the inputs behind
    // the options.
    for (int i = 1; i < argc; ++i) o.arguments.emplace_back(argv[i]);
    opterr = 0; // messages of our own, in our format
    optind = 1;
    for (;;) {
        // The word about to be scanned, kept for error messages because getopt moves optind on.
        // For "vw3conv --to" it is 1, and the message names "--to".
        const int previous = optind;
        const int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (c == -1) break;
        // optarg is null for an option that came without an argument, and a string_view must not
        // be built from a null pointer.
        const std::string_view arg = optarg != nullptr ? optarg : "";
        if (c >= kFormatOption) {
            // The name comes from the table and not from argv, so a long option abbreviated as
            // getopt_long allows is still recorded in full.
            o.formatOptions.emplace_back(formatOptions[static_cast<size_t>(c - kFormatOption)]->name, arg);
            continue;
        }
        const auto shortForm = std::find_if(std::begin(kShortForms), std::end(kShortForms),
                                            [&](const ShortForm &sf) { return sf.letter == c; });
        if (shortForm != std::end(kShortForms)) {
            // Stored under the long name: "-e CP850" becomes the pair ("encoding", "CP850"), the
            // same as "--encoding=CP850". Repeats are kept in order, not merged.
            o.formatOptions.emplace_back(shortForm->option, arg);
            continue;
        }
        switch (c) {
        case 't':
            if (arg.empty()) throw UsageError{"-t needs a format name"};
            // Repeated -t options join into one list, so "-t docx -t pdf" gives the same string as
            // "-t docx,pdf". The names are not checked here.
            o.format = o.format.empty() ? std::string(arg) : o.format + "," + std::string(arg);
            break;
        case 'o': o.output = arg; break;
        case 'j': o.jobs = parse_jobs(optarg); break;
        case kFilter:
            if (arg.empty()) throw UsageError{"--filter needs a path"};
            o.filter = arg;
            break;
        case kInfo: o.info = true; break;
        case kIdentify: o.identify = true; break;
        case kJson: o.json = true; break;
        case kForce: o.force = true; break;
        case 'r': o.recursive = true; break;
        case 'L': o.followLinks = true; break;
        case kUpdate: o.update = true; break;
        case kReport:
            if (arg.empty()) throw UsageError{"--report needs a file name"};
            o.report = arg;
            break;
        case kAppendReport: o.appendReport = true; break;
        case kKeepExtension: o.keepExtension = true; break;
        case kConfidence:
            if (arg != "certain" && arg != "likely")
                throw UsageError{"invalid confidence '" + std::string(arg) + "' (certain or likely)"};
            // Assigned rather than only set, so a later --confidence=likely undoes an earlier
            // --confidence=certain.
            o.certainOnly = arg == "certain";
            break;
        case kInclude:
        case kExclude:
            if (arg.empty()) throw UsageError{std::string(c == kInclude ? "--include" : "--exclude") + " needs a pattern"};
            // Both kinds go into one list because their relative order matters: the first matching
            // rule decides.
            o.filters.emplace_back(c == kInclude, std::string(arg));
            break;
        case kFilesFrom:
            if (arg.empty()) throw UsageError{"--files-from needs a file name"};
            o.filesFrom = arg;
            break;
        case '0': o.nullSeparated = true; break;
        case kDryRun: o.dryRun = true; break;
        case kListFormats: o.listFormats = true; break;
        case 'h': o.help = true; break;
        case 'V': o.version = true; break;
        case ':': {
            const std::string name = previous < argc ? argv[previous] : "";
            throw UsageError{"option '" + name + "' needs an argument"};
        }
        default: {
            // For an unknown letter getopt sets optopt, so "-rx" is reported as '-x' and not as
            // the whole cluster. For an unknown long name optopt is 0, and the word remembered in
            // previous is shown instead.
            const std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                 : std::string(previous < argc ? argv[previous] : "");
            throw UsageError{"unknown option '" + name + "'"};
        }
        }
    }
    // After the scan the words that are not options stand together from optind on, including those
    // after "--". A lone "-" counts as such a word and is kept as an input.
    for (int i = optind; i < argc; ++i) o.inputs.emplace_back(argv[i]);
    return o;
}

namespace {

// `text` wrapped to lines of at most `width` characters after `indent`
// spaces (the first line's indent written by the caller).
std::string wrapped(std::string_view text, size_t indent, size_t width) {
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(start, end - start);
        // The 1 is the space that would join the word to the line. With a width of 10, "the
        // output" fits exactly (3 + 1 + 6), and "format" starts a new line. A word longer than the
        // width is not split; it gets a line to itself and runs over.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
        start = end + 1;
    }
    // The last line is still pending when the loop ends. Empty text gives just a newline, so an
    // entry always ends its line.
    return out + line + "\n";
}

// "  -x, --name=VALUE" padded to the help column, then the text.
std::string help_entry(const std::string &left, std::string_view text) {
    constexpr size_t kColumn = 26, kWidth = 78 - kColumn;
    std::string out = left;
    // At least one space must separate the option from its text. A left part of 25 characters
    // still fits on the line; from 26 on, the text starts on the next line at the help column.
    if (out.size() + 1 > kColumn) out += "\n" + std::string(kColumn, ' ');
    else out += std::string(kColumn - out.size(), ' ');
    return out + wrapped(text, kColumn, kWidth);
}

// Makes the placeholder for an option without listed values, so "columns" would show as
// --columns=COLUMNS. It changes ASCII letters only, whatever the locale, and turns '-' into '_'.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (c == '-') c = '_';
    return out;
}

} // namespace

// Collects the whole help in one string and writes it with a single call at the end. The fixed
// options are spelled out by hand here, so a change to the parser's table needs a matching entry;
// format options and formats are read from the registry.
void print_help(std::FILE *to, const vw3::Registry &registry) {
    std::string text =
        "Usage: vw3conv [OPTION]... [FILE|-]...\n"
        "       vw3conv --info [FILE]...\n"
        "Convert Volkswriter 3 documents through the filter module to one of the\n"
        "formats listed below. With no FILE, or when FILE is -, read standard input.\n"
        "\n";
    std::string extensions;
    // Collected first because the text for -o quotes the list of extensions.
    for (const vw3::FormatInfo &f : registry.formats()) extensions += (extensions.empty() ? "" : " ") + std::string(f.extension);
    text += help_entry("  -t, --to=FORMAT", "the output format (names ignore case); without -t, the output file's "
                                            "extension chooses it, and text is written to standard output or a "
                                            "directory; into -o DIR/, several formats (-t docx,pdf,md or -t "
                                            "again) are written from one read of each input");
    text += help_entry("  -o, --output=OUT",
                       "write to OUT; - means standard output (default); DIR/ or an existing directory (made if "
                       "missing, with its parents) gets one file per input, named after it with the format's "
                       "extension (" + extensions + "); an output that is an input is refused; a replaced file "
                       "keeps its mode, a link is written through as with '>'; a binary format is not written "
                       "to a terminal");
    text += help_entry("  -j, --jobs=N", "convert N files at a time (default: one per core)");
    text += help_entry("      --filter=PATH", "load the filter module from PATH");
    text += help_entry("      --info", "print the filter module's identification; with FILEs, report what each "
                                       "document holds instead");
    text += help_entry("      --identify", "say what each FILE is instead of converting: 'FILE: volkswriter3 "
                                           "certain', 'FILE: volkswriter3 likely (REASON)', or 'FILE: other "
                                           "(TYPE)', in the order of the inputs");
    text += help_entry("      --json", "--identify: JSON Lines instead");
    text += help_entry("      --force", "convert files that are not documents as well");
    text += help_entry("  -r, --recursive", "walk directories: convert every document in them into the same "
                                            "relative paths under -o DIR/; other files are skipped, FIFOs and "
                                            "devices fail; the output directory and the report are left out");
    text += help_entry("  -L, --dereference", "-r: follow symbolic links out of the tree");
    text += help_entry("      --keep-extension", "name each output after its input's whole name "
                                                 "(LETTER.VW -> LETTER.VW.txt); without it only inputs whose "
                                                 "outputs would clash are named so");
    text += help_entry("      --confidence=certain|likely", "convert only what identification is certain of, "
                                                             "or also what is likely a document (default)");
    text += help_entry("      --include=GLOB", "-r: walk what GLOB matches even if a later --exclude matches it");
    text += help_entry("      --exclude=GLOB", "-r: leave out what GLOB matches (a pattern with a slash matches "
                                               "the path under the root, else the name; * and ? stop at a slash, "
                                               "** does not; a trailing / matches only directories; the first "
                                               "matching rule wins)");
    text += help_entry("      --files-from=FILE", "convert the paths FILE lists, one a line (- for standard "
                                                  "input), under the one directory given, each to the same "
                                                  "relative path under -o DIR/");
    text += help_entry("  -0, --null", "--files-from: the paths end with NUL bytes, not newlines");
    text += help_entry("      --dry-run", "print the plan (each output, each skip and why, each clash) on "
                                          "standard output and write nothing");
    text += help_entry("      --update", "skip inputs whose output is newer than they are; the report is "
                                         "appended to");
    text += help_entry("      --report=FILE", "write a line for the run (versions, options, directory, start "
                                              "time), then one JSON line per input to FILE as it finishes (path, "
                                              "size, mtime, sha256, identification, outputs with size and "
                                              "sha256, status, error, document facts), then a line of totals "
                                              "with the end time");
    text += help_entry("      --append-report", "add to the report instead of replacing it");
    text += help_entry("      --list-formats", "print the names of the formats, one a line");
    text += help_entry("  -h, --help", "print this help and exit");
    text += help_entry("  -V, --version", "print the version and exit");

    text += "\nFormat options (each applies to the formats named after it; another format\nrefuses it):\n";
    // One entry per definition: formats that give a name values or help
    // of their own get an entry each, beside the name's others.
    const std::vector<const vw3::OptionInfo *> names = listed_options(registry, same_name);
    std::vector<const vw3::OptionInfo *> definitions = listed_options(registry, same_definition);
    const auto rank = [&](const vw3::OptionInfo *o) {
        // The iterator itself is the rank, as iterators into one vector compare by position. Each
        // definition's name is found, because both lists come from the same registry with the same
        // names left out.
        return std::find_if(names.begin(), names.end(), [&](const vw3::OptionInfo *n) { return n->name == o->name; });
    };
    // Brings definitions of one name together. If the first format lists wrap and columns and the
    // second its own wrap, the order becomes wrap, wrap, columns. The sort must be stable to keep
    // registry order among those of one name.
    std::stable_sort(definitions.begin(), definitions.end(),
                     [&](const vw3::OptionInfo *a, const vw3::OptionInfo *b) { return rank(a) < rank(b); });
    for (const vw3::OptionInfo *o : definitions) {
        // Six spaces are as wide as "  -x, ", so the long names line up whether or not there is a
        // letter.
        std::string left = "      ";
        for (const ShortForm &sf : kShortForms)
            if (sf.option == o->name) left = std::string("  -") + sf.letter + ", ";
        left += "--" + std::string(o->name);
        if (!is_switch(*o)) {
            std::string values;
            for (std::string_view v : o->values) values += (values.empty() ? "" : "|") + std::string(v);
            // Listed values are shown as choices joined by '|'; an option that lists none gets its
            // own name in capitals as the placeholder.
            left += "=" + (values.empty() ? upper(o->name) : values);
        }
        // Matched by definition and not by name, so a format with the same option but other help
        // or values appears under its own entry only.
        std::vector<std::string_view> takers;
        for (const vw3::FormatInfo &f : registry.formats())
            if (std::any_of(f.options.begin(), f.options.end(),
                            [&](const vw3::OptionInfo &fo) { return same_definition(fo, *o); }))
                takers.push_back(f.name);
        std::string which;
        if (takers.size() == registry.formats().size()) which = "all formats";
        else {
            for (std::string_view t : takers) which += (which.empty() ? "" : ", ") + std::string(t);
            if (takers.size() == 1) which += " only";
        }
        // The list of formats stays on one line.
        std::replace(which.begin(), which.end(), ' ', '\x01');
        // wrapped breaks only at spaces, so with its spaces replaced the bracketed list counts as
        // one word and moves to the next line as a whole. A list wider than the column runs over
        // the edge.
        std::string entry = help_entry(left, std::string(o->help) + " [" + which + "]");
        // Puts the spaces back once the line breaks are settled; doing it earlier would let the
        // list be split.
        std::replace(entry.begin(), entry.end(), '\x01', ' ');
        text += entry;
    }

    text += "\nFormats (-t NAME, or an output file with the extension):\n";
    for (const vw3::FormatInfo &f : registry.formats()) {
        std::string about(f.description);
        if (!f.aliases.empty()) {
            about += " (also";
            for (std::string_view a : f.aliases) about += " " + std::string(a);
            about += ")";
        }
        if (f.binary) about += "; binary";
        std::string left = "  " + std::string(f.name);
        // Extensions start at column 12: "  pdf" is 5 characters and gets 7 spaces. A name that
        // already reaches the column gets one space, which also keeps the subtraction from
        // wrapping below zero.
        left += std::string(left.size() < 12 ? 12 - left.size() : 1, ' ') + std::string(f.extension);
        text += help_entry(left, about);
    }
    text += "\nExit status: 0 if every input converted (or was rightly skipped), 1 if any\n"
            "failed or was refused, 2 on a usage error; a first SIGINT or SIGTERM stops a\n"
            "batch after the running conversions, with the summary and report totals,\n"
            "then 128+N for signal N (141: the reader of standard output went away).\n";
    std::fputs(text.c_str(), to);
}

} // namespace vw3conv
