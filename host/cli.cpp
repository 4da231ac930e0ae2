#include "cli.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "convert.h"

namespace vw3conv {
namespace {

enum LongOnly {
    kWrap = 256,
    kPageBreak,
    kShowMarkup,
    kFilter,
    kInfo,
    kIdentify,
    kJson,
    kForce,
    kUpdate,
    kReport,
};

unsigned parse_jobs(const char *text) {
    char *end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || n < 1 || n > 1024 || text[0] == '-')
        throw UsageError{"invalid job count '" + std::string(text) + "' (1 to 1024)"};
    return static_cast<unsigned>(n);
}

} // namespace

Options parse_command_line(int argc, char **argv) {
    static const option longOptions[] = {
        {"to", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"encoding", required_argument, nullptr, 'e'},
        {"jobs", required_argument, nullptr, 'j'},
        {"wrap", required_argument, nullptr, kWrap},
        {"page-break", required_argument, nullptr, kPageBreak},
        {"show-markup", no_argument, nullptr, kShowMarkup},
        {"filter", required_argument, nullptr, kFilter},
        {"info", no_argument, nullptr, kInfo},
        {"identify", no_argument, nullptr, kIdentify},
        {"json", no_argument, nullptr, kJson},
        {"force", no_argument, nullptr, kForce},
        {"recursive", no_argument, nullptr, 'r'},
        {"dereference", no_argument, nullptr, 'L'},
        {"update", no_argument, nullptr, kUpdate},
        {"report", required_argument, nullptr, kReport},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0; // messages of our own, in our format
    optind = 1;
    for (;;) {
        const int previous = optind;
        const int c = getopt_long(argc, argv, ":t:o:e:j:rLhV", longOptions, nullptr);
        if (c == -1) break;
        const std::string_view arg = optarg != nullptr ? optarg : "";
        switch (c) {
        case 't': {
            const auto f = parse_format(arg);
            if (!f) throw UsageError{"unknown format '" + std::string(arg) + "' (text, html, rtf, trace)"};
            o.format = *f;
            break;
        }
        case 'o': o.output = arg; break;
        case 'e': o.encoding = arg; break;
        case 'j': o.jobs = parse_jobs(optarg); break;
        case kWrap:
            if (arg == "none") o.wrap = false;
            else if (arg == "margins") o.wrap = true;
            else throw UsageError{"invalid --wrap '" + std::string(arg) + "' (none, margins)"};
            break;
        case kPageBreak:
            if (arg == "ff") o.pageBreak = PageBreak::FormFeed;
            else if (arg == "blank") o.pageBreak = PageBreak::Blank;
            else if (arg == "none") o.pageBreak = PageBreak::None;
            else throw UsageError{"invalid --page-break '" + std::string(arg) + "' (ff, blank, none)"};
            break;
        case kShowMarkup: o.showMarkup = true; break;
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
        case 'h': o.help = true; break;
        case 'V': o.version = true; break;
        case ':': {
            const std::string name = previous < argc ? argv[previous] : "";
            throw UsageError{"option '" + name + "' needs an argument"};
        }
        default: {
            const std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                 : std::string(previous < argc ? argv[previous] : "");
            throw UsageError{"unknown option '" + name + "'"};
        }
        }
    }
    for (int i = optind; i < argc; ++i) o.inputs.emplace_back(argv[i]);
    return o;
}

std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [&](const char *format, unsigned value) {
        char buf[8];
        std::snprintf(buf, sizeof buf, format, value);
        out += buf;
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            static const char names[] = "abtnvfr";
            if (c == '\\') out += "\\\\";
            else if (c >= 7 && c <= 13) out += std::string("\\") + names[c - 7];
            else if (c < 0x20 || c == 0x7F) hex("\\x%02x", c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One UTF-8 sequence: its length, its smallest value, and its value.
        const size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        uint32_t cp = c & (0x3Fu >> n);
        bool ok = n != 0 && c <= 0xF4 && i + n < text.size();
        for (size_t k = 1; ok && k <= n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = cp << 6 | (d & 0x3Fu);
        }
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            hex("\\x%02x", c); // a byte of no UTF-8 sequence, as it is
            ++i;
            continue;
        }
        if (cp < 0xA0) hex("\\u%04x", cp);
        else out.append(text, i, n + 1);
        i += n + 1;
    }
    return out;
}

void print_help(std::FILE *to) {
    std::fputs(
        "Usage: vw3conv [OPTION]... [FILE|-]...\n"
        "Convert Volkswriter 3 documents to UTF-8 text, HTML, RTF or an event trace.\n"
        "With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        "  -t, --to=FORMAT         text (default), html, rtf or trace\n"
        "  -o, --output=OUT        write to OUT; - means standard output (default);\n"
        "                          DIR/ (made if missing) writes one file per input,\n"
        "                          named after it with the format's extension\n"
        "                          (.txt .html .rtf .jsonl); an output that is an\n"
        "                          input is refused; a replaced file keeps its mode,\n"
        "                          a link is written through as with '>'\n"
        "  -e, --encoding=NAME     code page of the documents (default CP437); any\n"
        "                          single-byte name iconv knows, such as CP850\n"
        "      --wrap=MODE         text: margins (default) wraps paragraphs to the\n"
        "                          document's margins; none writes one line each\n"
        "      --page-break=KIND   text: ff (form feed, default), blank or none\n"
        "      --show-markup       keep the document's own markup (dot commands,\n"
        "                          layout keywords and layout lines) in the text\n"
        "      --filter=PATH       load the filter module from PATH\n"
        "  -j, --jobs=N            convert N files at a time (default: one per core)\n"
        "      --info              print the filter module's identification\n"
        "      --identify          say what each FILE is instead of converting:\n"
        "                          'FILE: volkswriter3 certain' (or likely), or\n"
        "                          'FILE: other (TYPE)'; with -j above 1, lines come\n"
        "                          in the order files finish\n"
        "      --json              --identify: JSON Lines instead\n"
        "      --force             convert files that are not documents as well\n"
        "  -r, --recursive         walk directories: convert every document in them\n"
        "                          into the same relative paths under -o DIR/; other\n"
        "                          files are skipped, FIFOs and devices reported\n"
        "  -L, --dereference       -r: follow symbolic links out of the tree\n"
        "      --update            skip inputs whose output is newer than they are\n"
        "      --report=FILE       write one JSON line per input to FILE as it\n"
        "                          finishes (path, size, sha256, identification,\n"
        "                          output, status, error, document facts), then\n"
        "                          a line of totals\n"
        "  -h, --help              print this help and exit\n"
        "  -V, --version           print the version and exit\n"
        "\n"
        "Exit status: 0 if every input converted (or was rightly skipped), 1 if any\n"
        "failed or was refused, 2 on a usage error; a first SIGINT or SIGTERM stops a\n"
        "batch after the running conversions, with the summary and report totals,\n"
        "then 128+N for signal N (141: the reader of standard output went away).\n",
        to);
}

} // namespace vw3conv
