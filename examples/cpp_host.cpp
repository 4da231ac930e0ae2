// cpp_host.cpp - print the text of a Volkswriter 3 document through
// vw3filter.hpp, one paragraph per chunk, and keep a resume point per
// chunk the way a viewer would for paging back.
//
//   cpp_host FILE.vw3 [CHUNK]   all the text, or only chunk CHUNK (0-based)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vw3filter.hpp"

namespace {

class TextSink : public vw3::Sink {
public:
    void character(int32_t ch) override {
        text += ch < 128 ? static_cast<char>(ch) : '?'; // code page left to a real converter
    }
    void paragraph_break() override { text += '\n'; }
    void end_of_text() override { text += '\n'; }
    std::string text;
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: cpp_host FILE.vw3 [CHUNK]\n");
        return 2;
    }
    try {
        vw3::Module module = vw3::Module::linked(); // or vw3::Module::load()
        TextSink sink;
        vw3::Document doc(module, vw3::FileSource(argv[1]), sink);
        std::vector<vw3::ResumePoint> index{doc.mark()}; // index[k]: start of chunk k
        while (doc.next_chunk()) index.push_back(doc.mark());

        if (argc == 3) { // render one chunk again, straight from its resume point
            const unsigned long k = std::strtoul(argv[2], nullptr, 10);
            if (k >= index.size()) throw vw3::Error("no chunk " + std::string(argv[2]));
            sink.text.clear();
            doc.resume(index[k]);
            doc.next_chunk();
        }
        std::fputs(sink.text.c_str(), stdout);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cpp_host: %s: %s\n", argv[1], e.what());
        return 1;
    }
}
