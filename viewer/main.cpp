// vw3view: a terminal viewer for Volkswriter 3 documents.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "pager.hpp"
#include "source.hpp"
#include "vw3render.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFile = 1;  // the document cannot be read
constexpr int kExitUsage = 2; // bad command line

const char kUsage[] =
    "Usage: vw3view [OPTION]... FILE\n"
    "Show a Volkswriter 3 document in the terminal, converting only what is on\n"
    "screen. FILE - reads standard input. When standard output is not a\n"
    "terminal, the document is written as plain text (like vw3conv -t text).\n"
    "\n"
    "  -w, --window-width   wrap at the window's width, not the document's margins\n"
    "  -m, --markup         show rulers and dot commands (also in the text written\n"
    "                       when standard output is not a terminal)\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n";
const char kExitStatus[] = "Exit status: 0 success, 1 the document cannot be read, 2 bad usage.\n";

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

} // namespace

int main(int argc, char **argv) {
    std::string path;
    bool havePath = false;
    vw3view::ViewOptions options;
    bool windowWidth = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_done && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") options_done = true;
            else if (arg == "-h" || arg == "--help") {
                std::cout << kUsage << "\nKeys:\n";
                for (const std::string &line : vw3view::key_help(80)) std::cout << line << "\n";
                std::cout << "\n" << kExitStatus;
                return kExitOk;
            } else if (arg == "--version") {
                std::cout << "vw3view " VW3VIEW_VERSION "\n";
                return kExitOk;
            } else if (arg == "-w" || arg == "--window-width") windowWidth = true;
            else if (arg == "-m" || arg == "--markup") options.showMarkup = true;
            else return usage_error("unknown option " + vw3::printable_name(arg));
            continue;
        }
        if (havePath) return usage_error("one document at a time");
        path = arg;
        havePath = true;
    }
    if (!havePath) return usage_error("no document named (FILE, or - for standard input)");

    const std::string shown = path == "-" ? "standard input" : vw3::printable_name(path);
    try {
        auto file = vw3view::ViewFile::open(path);
        const vw3::Module module = vw3::Module::linked();
        if (!isatty(1)) {
            vw3view::ViewSource source(file);
            vw3::RenderOptions render;
            render.showMarkup = options.showMarkup;
            StdoutOutput out;
            vw3::render(module, source, "text", render, out);
            if (std::fflush(stdout) != 0) throw vw3::Error(std::string("standard output: ") + std::strerror(errno));
            if (source.read_errno() != 0) throw vw3::Error(shown + ": read error: " + source.read_error());
            return kExitOk;
        }
        vw3view::Pager pager(module, file, options);
        return pager.run(windowWidth);
    } catch (const std::exception &e) {
        std::fflush(stdout);
        const std::string what = e.what();
        // File errors already name the file.
        std::cerr << "vw3view: " << (what.rfind(shown, 0) == 0 || what.rfind(path, 0) == 0 ? what : shown + ": " + what)
                  << "\n";
        return kExitFile;
    }
}
