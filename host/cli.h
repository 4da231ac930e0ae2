// The command line of vw3conv.
#ifndef VW3CONV_CLI_H
#define VW3CONV_CLI_H

#include <cstdio>
#include <string>
#include <vector>

#include "renderer.h"

namespace vw3conv {

struct Options {
    Format format = Format::Text;
    std::string output;                // "" or "-": standard output
    std::string encoding = "CP437";
    bool wrap = true;
    PageBreak pageBreak = PageBreak::FormFeed;
    bool showMarkup = false;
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
    bool help = false;
    bool version = false;
    std::vector<std::string> inputs;
};

// A usage error: the message says what is wrong.
struct UsageError {
    std::string message;
};

// Throws UsageError.
Options parse_command_line(int argc, char **argv);

void print_help(std::FILE *to);

// `text` fit for a terminal: control characters (C0, DEL, C1) and the
// backslash escaped as \n, \x1b, \u009b, \\; each byte of invalid
// UTF-8 as \xNN. For file names in messages.
std::string printable(const std::string &text);

} // namespace vw3conv

#endif
