// default_module.cpp - FILE.vw3 as text through the render() that loads the
// installed filter module itself (no Module named), as a program built
// against an installed prefix runs it.
#include <cstdio>
#include <exception>
#include <string>

#include "vw3render.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: default_module FILE.vw3\n");
        return 2;
    }
    try {
        vw3::FileSource source(argv[1]);
        const std::string text = vw3::render_to_string(source, "text", vw3::RenderOptions{});
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "default_module: %s\n", e.what());
        return 1;
    }
}
