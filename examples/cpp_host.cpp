// cpp_host.cpp - a Volkswriter 3 document through libvw3render.
//
//   cpp_host FILE.vw3 [FORMAT]   the document as vw3conv -t FORMAT prints it
//                                (default text): vw3::render_to_string
//   cpp_host --events FILE.vw3   its decoded text, one paragraph a line,
//                                from a DocumentHandler of your own
//   cpp_host --chunk K FILE.vw3  paragraph chunk K (0-based) on its own:
//                                the Reader's mark() and resume(), as a
//                                viewer pages back
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "vw3render.hpp"

namespace {

// The whole string: ODT, DOCX and PDF are bytes with NULs in them, which
// fputs(s.c_str()) would cut at the first. A failed write shows in
// ferror() at the end.
void write_all(const std::string &bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

// Prints the decoded text: a paragraph a line, a hard space as a space.
class PlainText : public vw3::DocumentHandler {
public:
    void text(const vw3::TextRun &run) override { run.append_utf8(out); } // decoded by the code page
    void hard_space() override { out += ' '; }
    void hard_hyphen() override { out += '-'; }
    void paragraph_end(vw3::ParagraphEnd) override { out += '\n'; }
    std::string out;
};

int usage() {
    std::fprintf(stderr, "usage: cpp_host FILE.vw3 [FORMAT] | --events FILE.vw3 | --chunk K FILE.vw3\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) return usage();
    const std::string first = argv[1];
    try {
        const vw3::Module module = vw3::Module::linked(); // or Module::load() to dlopen it
        if (first == "--events" && argc == 3) {
            vw3::FileSource source(argv[2]);
            PlainText handler;
            vw3::Reader reader(module, source, handler);
            reader.read_all();
            write_all(handler.out);
        } else if (first == "--chunk" && argc == 4) {
            const std::size_t k = std::strtoul(argv[2], nullptr, 10);
            vw3::FileSource source(argv[3]);
            PlainText handler;
            vw3::Reader reader(module, source, handler);
            // Where each chunk starts; the last is the one that reaches the end.
            std::vector<vw3::ReaderPoint> index{reader.mark()};
            while (reader.next_chunk()) index.push_back(reader.mark());
            if (k >= index.size()) {
                std::fprintf(stderr, "cpp_host: no chunk %zu (the document has %zu)\n", k, index.size());
                return 1;
            }
            handler.out.clear();
            reader.resume(index[k]); // back to chunk k, without reading what lies before it
            reader.next_chunk();
            write_all(handler.out);
        } else if (first.rfind("--", 0) != 0 && argc <= 3) {
            vw3::FileSource source(first);
            const std::string format = argc == 3 ? argv[2] : "text";
            vw3::RenderOptions options;                    // CP437, wrapped at the margins
            options.title = std::filesystem::path(first).filename().string(); // of an HTML page
            struct stat st {};
            if (stat(first.c_str(), &st) == 0) options.date = st.st_mtime; // the document's date, as vw3conv -o has it
            write_all(vw3::render_to_string(module, source, format, options));
        } else {
            return usage();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cpp_host: %s\n", e.what());
        return 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "cpp_host: cannot write the output\n");
        return 1;
    }
    return 0;
}
