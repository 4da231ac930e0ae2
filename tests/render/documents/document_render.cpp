// vw3_document_render FORMAT IN OUT [OPTION=VALUE...]: render a document
// with the linked module through the registry, for the checker scripts.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "vw3render.hpp"

namespace {
class FileOutput final : public vw3::Output {
public:
    explicit FileOutput(const char *path) : out_(path, std::ios::binary) {
        // An ofstream that fails to open only sets a flag, so it is tested here and turned into an
        // exception that main reports.
        if (!out_) throw vw3::Error(std::string("cannot write ") + path);
    }
    void write(std::string_view bytes) override {
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out_) throw vw3::Error("write error");
    }

private:
    std::ofstream out_;
};
} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: vw3_document_render FORMAT IN OUT [OPTION=VALUE...]\n");
        return 2;
    }
    try {
        const vw3::FormatInfo &format = vw3::Registry::builtin().get(argv[1]);
        vw3::RenderOptions options;
        for (int i = 4; i < argc; ++i) {
            const std::string a = argv[i];
            const auto eq = a.find('=');
            // Only the first '=' splits: "a=b=c" gives name "a" and value "b=c". Without one, eq
            // is npos, so substr takes the whole argument as the name and the value is empty.
            vw3::Registry::set_option(format, options, a.substr(0, eq), eq == std::string::npos ? "" : a.substr(eq + 1));
        }
        vw3::FileSource source(argv[2]);
        // Opening truncates an existing file, so this comes after the format, options and source:
        // an exception from those leaves OUT untouched.
        FileOutput out(argv[3]);
        vw3::render(vw3::Module::linked(), source, format.name, options, out);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vw3_document_render: %s\n", e.what());
        return 1;
    }
    return 0;
}
