// vw3view_manual TEMPLATE OUTPUT: the manual page with its KEYS entries
// written from the viewer's key table, at the template's @VW3VIEW_KEYS@ line.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "pager.hpp"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: vw3view_manual TEMPLATE OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "vw3view_manual: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream page;
    bool placed = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "@VW3VIEW_KEYS@") {
            page << vw3view::key_manual();
            placed = true;
        } else {
            page << line << "\n";
        }
    }
    if (!placed) {
        std::cerr << "vw3view_manual: " << argv[1] << " has no @VW3VIEW_KEYS@ line\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << page.str();
    out.close();
    if (!out) {
        std::cerr << "vw3view_manual: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
