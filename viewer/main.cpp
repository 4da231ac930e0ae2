// vw3view: a terminal viewer for Volkswriter 3 documents.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "pager.hpp"
#include "source.hpp"
#include "vw3identify.hpp"
#include "vw3render.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFile = 1;  // a document cannot be read
constexpr int kExitUsage = 2; // bad command line

const char kUsage[] =
    "Usage: vw3view [OPTION]... [FILE|FOLDER]...\n"
    "Show Volkswriter 3 documents in the terminal, converting only what is on\n"
    "screen; a folder shows a list of its entries to open. FILE - reads standard\n"
    "input, as does no FILE when standard input is not a terminal. When standard\n"
    "output is not a terminal, the documents are written as plain text (like\n"
    "vw3conv -t text).\n"
    "\n"
    "  -e, --encoding=NAME  the documents' code page (default CP437): a single-byte\n"
    "                       encoding iconv knows, such as CP850 or ISO-8859-1\n"
    "  -f, --force          show a file identified as no document without asking\n"
    "                       (and write it when standard output is not a terminal)\n"
    "  -S, --chop-long-lines  cut lines wider than the window instead of folding them\n"
    "  -w, --window-width   wrap at the window's width, not the document's margins\n"
    "  -m, --markup         show rulers and dot commands (also in the text written\n"
    "                       when standard output is not a terminal)\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n";
const char kExitStatus[] =
    "Exit status: 0 success, 1 a document cannot be read (or is none), 2 bad usage.\n"
    "Environment: ESCDELAY, the milliseconds ESC waits for a key after it (25).\n";

// Writes to standard output; a failed write stops the conversion.
class StdoutOutput final : public vw3::Output {
public:
    void write(std::string_view bytes) override {
        if (bytes.empty()) return;
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
            throw vw3::Error(std::string("standard output: ") + std::strerror(errno));
    }
};

int usage_error(const std::string &message) {
    std::cerr << "vw3view: " << message << "\nTry 'vw3view --help' for more information.\n";
    return kExitUsage;
}

std::string shown_name(const std::string &path) {
    return path == "-" ? "standard input" : vw3::printable_name(path);
}

// Not a terminal: one document written as text, as vw3conv writes it.
void write_text(const vw3::Module &module, const std::string &path, const vw3view::ViewOptions &options,
                bool force) {
    const std::string shown = shown_name(path);
    if (path != "-") {
        // A fifo or a device is refused before it is opened: opening can block.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            throw vw3::Error(shown + ": " + vw3::file_type_name(st.st_mode) + ", not a regular file");
    }
    auto file = vw3view::ViewFile::open(path);
    if (!force) {
        const vw3::Identity id = vw3::Identifier::for_this_thread().identify_fd(file->fd());
        if (!id.document)
            throw vw3::Error(shown + ": not a Volkswriter 3 document (" + vw3::printable_name(id.short_type()) +
                             "); --force shows it anyway");
    }
    vw3view::ViewSource source(file);
    vw3::RenderOptions render;
    render.showMarkup = options.showMarkup;
    render.codePage = options.codePage;
    StdoutOutput out;
    vw3::render(module, source, "text", render, out);
    if (std::fflush(stdout) != 0) throw vw3::Error(std::string("standard output: ") + std::strerror(errno));
    if (source.read_errno() != 0) throw vw3::Error(shown + ": read error: " + source.read_error());
}

void report(const std::string &path, const std::exception &e) {
    std::fflush(stdout);
    const std::string shown = shown_name(path);
    const std::string what = e.what();
    // File errors already name the file.
    std::cerr << "vw3view: " << (what.rfind(shown, 0) == 0 || what.rfind(path, 0) == 0 ? what : shown + ": " + what)
              << "\n";
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> paths;
    vw3view::ViewOptions options;
    vw3view::PagerOptions pagerOptions;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            paths.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // -e NAME, -eNAME, --encoding NAME, --encoding=NAME
        std::string_view encoding;
        bool haveEncoding = false;
        if (arg == "-e" || arg == "--encoding") {
            if (i + 1 >= argc) return usage_error(std::string(arg) + " needs an encoding name");
            encoding = argv[++i];
            haveEncoding = true;
        } else if (arg.rfind("--encoding=", 0) == 0) {
            encoding = arg.substr(11);
            haveEncoding = true;
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] == 'e') {
            encoding = arg.substr(2);
            haveEncoding = true;
        }
        if (haveEncoding) {
            try {
                options.codePage = vw3::CodePage::from_name(std::string(encoding));
            } catch (const vw3::UnknownEncoding &e) {
                return usage_error(e.what());
            }
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage << "\nKeys:\n";
            for (const std::string &line : vw3view::key_help(80)) std::cout << line << "\n";
            std::cout << "\n" << kExitStatus;
            return kExitOk;
        }
        if (arg == "-V" || arg == "--version") {
            std::cout << "vw3view " VW3VIEW_VERSION "\n";
            return kExitOk;
        }
        if (arg == "-w" || arg == "--window-width") pagerOptions.windowWidth = true;
        else if (arg == "-m" || arg == "--markup") options.showMarkup = true;
        else if (arg == "-S" || arg == "--chop-long-lines") pagerOptions.chop = true;
        else if (arg == "-f" || arg == "--force") pagerOptions.force = true;
        else return usage_error("unknown option " + vw3::printable_name(arg));
    }
    if (paths.empty()) {
        if (isatty(0)) return usage_error("no document named (FILE, FOLDER, or - for standard input)");
        paths.emplace_back("-"); // piped in
    }
    std::size_t stdinCount = 0;
    for (const std::string &p : paths) stdinCount += p == "-";
    if (stdinCount > 1) return usage_error("standard input (-) named more than once");

    const vw3::Module module = vw3::Module::linked();
    if (!isatty(1)) {
        int status = kExitOk;
        for (const std::string &path : paths) {
            try {
                write_text(module, path, options, pagerOptions.force);
            } catch (const std::exception &e) {
                report(path, e);
                status = kExitFile;
            }
        }
        return status;
    }
    // One file that cannot be read is an error before the screen is set up.
    if (paths.size() == 1 && paths[0] != "-") {
        struct stat st {};
        if (::stat(paths[0].c_str(), &st) != 0) {
            std::cerr << "vw3view: " << vw3::printable_name(paths[0]) << ": " << std::strerror(errno) << "\n";
            return kExitFile;
        }
    }
    try {
        vw3view::Pager pager(module, std::move(paths), options, pagerOptions);
        return pager.run();
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::cerr << "vw3view: " << e.what() << "\n";
        return kExitFile;
    }
}
