// vw3_render_sample FORMAT IN OUT: render one document with the linked
// module for the browser and RTF read-back tests. FORMAT is html, rtf or
// plain (the text a reader sees, one paragraph a line).
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "render_support.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vw3_render_sample html|rtf|plain IN OUT\n");
        return 2;
    }
    try {
        const std::string format = argv[1];
        using vw3render_test::Kind;
        const Kind kind = format == "html" ? Kind::Html : format == "rtf" ? Kind::Rtf : Kind::Plain;
        if (kind == Kind::Plain && format != "plain") throw std::runtime_error("unknown format " + format);
        vw3::RenderOptions options;
        const std::string in = argv[2];
        options.title = in.substr(in.find_last_of('/') + 1);
        const std::string text = vw3render_test::render(kind, vw3render_test::read_file(argv[2]), options);
        std::ofstream out(argv[3], std::ios::binary);
        out << text;
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vw3_render_sample: %s\n", e.what());
        return 1;
    }
    return 0;
}
