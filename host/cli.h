// The command line of vw3conv. Formats and their options come from a
// vw3::Registry (the library's builtin one in the program), so a format
// registered there is on the command line without a change here.
#ifndef VW3CONV_CLI_H
#define VW3CONV_CLI_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vw3render.hpp"

namespace vw3conv {

struct Options {
    std::string format;                // -t, comma-separated; "": from the output's extension, else text
    std::string output;                // "" or "-": standard output
    // Format options (--wrap=none, -e CP850, ...) in the order given; the
    // chosen format checks them.
    std::vector<std::pair<std::string, std::string>> formatOptions;
    std::string filter;                // "" : the default module
    unsigned jobs = 0;                 // 0: one per core
    bool info = false;
    bool identify = false;             // --identify
    bool json = false;                 // --identify --json
    bool force = false;                // convert other files too
    bool recursive = false;            // -r
    bool followLinks = false;          // -L
    bool update = false;               // --update
    std::string report;                // --report FILE
    bool appendReport = false;         // --append-report (also implied by --update)
    bool keepExtension = false;        // --keep-extension: LETTER.VW -> LETTER.VW.txt
    bool certainOnly = false;          // --confidence=certain
    bool dryRun = false;               // --dry-run
    std::string filesFrom;             // --files-from FILE
    bool nullSeparated = false;        // -0: --files-from is NUL-separated
    // --include/--exclude in the order given: (true for include, glob).
    std::vector<std::pair<bool, std::string>> filters;
    std::vector<std::string> arguments; // the command line as given, for the report
    bool listFormats = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> inputs;
};

// A usage error: the message says what is wrong.
struct UsageError {
    std::string message;
};

// Throws UsageError. The options of every format in `registry` are
// accepted here; whether the chosen format takes them is checked later.
Options parse_command_line(int argc, char **argv, const vw3::Registry &registry);

void print_help(std::FILE *to, const vw3::Registry &registry);

} // namespace vw3conv

#endif
