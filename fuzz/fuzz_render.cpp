// Fuzz target for the generators: a document and option values through
// one format, its file checked as the format requires (format_check.h:
// XML parts with libxml2, the zip with libzip, the PDF with qpdf, the
// Markdown with cmark, the rest by their syntax).
//
// Input: a header, then the document.
//   h0     the format: index into the registry (mod its size)
//   h1     bit 0 show-markup; bit 1 wrap none; bits 2-3 the page-break
//          value (mod the format's values); bit 4 options set in
//          RenderOptions directly instead of by name; bits 5-7 columns
//          (0: none given, else 8 << (n - 1))
//   h2     the write at which the output throws (0: never)
//   h3     font length F, then F bytes of font
//   then   title length T, then T bytes of title
//
// Aborts when a file fails its check, when an option value is refused
// other than by UnknownOption, when a conversion fails other than by
// the output's own exception, or when the output is written to after
// it has thrown.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "format_check.h"
#include "generators/generators.h"
#include "vw3render.hpp"

namespace {

struct OutputFailed : std::runtime_error {
    OutputFailed() : std::runtime_error("the output failed") {}
};

class FuzzOutput final : public vw3::Output {
public:
    explicit FuzzOutput(unsigned failAt) : failAt_(failAt) {}
    void write(std::string_view bytes) override {
        if (failed_) die("written to after it threw");
        ++writes_;
        if (failAt_ != 0 && writes_ >= failAt_) {
            failed_ = true;
            throw OutputFailed();
        }
        text.append(bytes);
    }
    std::string text;

private:
    [[noreturn]] static void die(const char *why) {
        std::fprintf(stderr, "fuzz_render: the output was %s\n", why);
        std::abort();
    }
    unsigned failAt_;
    unsigned writes_ = 0;
    bool failed_ = false;
};

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "fuzz_render: %s\n", why.c_str());
    std::abort();
}

bool takes(const vw3::FormatInfo &format, std::string_view option) {
    for (const vw3::OptionInfo &o : format.options)
        if (o.name == option) return true;
    return false;
}

// The option, if the format takes it: false when its value was refused.
bool set(const vw3::FormatInfo &format, vw3::RenderOptions &options, std::string_view name, std::string_view value) {
    if (!takes(format, name)) return true;
    try {
        vw3::Registry::set_option(format, options, name, value);
        return true;
    } catch (const vw3::UnknownOption &) {
        return false;
    }
}

std::string_view value_of(const vw3::FormatInfo &format, std::string_view name, unsigned pick) {
    for (const vw3::OptionInfo &o : format.options)
        if (o.name == name && !o.values.empty()) return o.values[pick % o.values.size()];
    return {};
}

// The library's formats, those of its plugins made by the generators
// compiled into this target: a fuzz build has no plugin files beside it.
std::vector<vw3::FormatInfo> linked_formats() {
    std::vector<vw3::FormatInfo> formats;
    for (vw3::FormatInfo f : vw3::Registry::builtin().formats()) {
        if (f.name == "odt") f.make = &vw3::generators::make_odt;
        if (f.name == "docx") f.make = &vw3::generators::make_docx;
        if (f.name == "pdf") f.make = &vw3::generators::make_pdf;
        formats.push_back(f);
    }
    return formats;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    if (in.size() < 4 || in.size() > 1u << 16) return 0;
    static const vw3::Module module = vw3::Module::linked();
    static const std::vector<vw3::FormatInfo> formats = linked_formats();
    const vw3::FormatInfo &format = formats[static_cast<unsigned char>(in[0]) % formats.size()];
    const auto flags = static_cast<unsigned char>(in[1]);
    const auto failAt = static_cast<unsigned char>(in[2]);
    in.remove_prefix(3);
    const auto field = [&in]() {
        const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
        const std::string_view v = in.substr(1, n);
        in.remove_prefix(n + 1);
        return v;
    };
    const std::string_view font = field();
    const std::string_view title = in.empty() ? std::string_view() : field();
    const std::string document(in);

    vw3::RenderOptions options;
    bool refused = false;
    if (flags & 0x10) {
        options.font = std::string(font);
        options.title = std::string(title);
    } else {
        if (!font.empty()) refused |= !set(format, options, "font", font);
        if (!title.empty()) refused |= !set(format, options, "title", title);
    }
    if (!set(format, options, "show-markup", flags & 1 ? "true" : "false") ||
        !set(format, options, "wrap", flags & 2 ? "none" : "margins") ||
        !set(format, options, "page-break", value_of(format, "page-break", (flags >> 2) & 3)))
        fail("a listed value was refused");
    if (const unsigned c = flags >> 5; c != 0 && !set(format, options, "columns", std::to_string(8u << (c - 1))))
        fail("a column count in range was refused");
    if (refused) return 0; // an option error, as it should be

    FuzzOutput out(failAt);
    vw3::MemorySource source(document);
    try {
        vw3::render(module, source, format, options, out);
    } catch (const OutputFailed &) {
        return 0; // stopped where the output failed, and destroyed cleanly
    } catch (const vw3::UnknownOption &e) {
        if (!(flags & 0x10)) fail(std::string("refused at conversion, not by name: ") + e.what());
        return 0;
    } catch (const std::exception &e) {
        fail(std::string(format.name) + " failed: " + e.what());
    }
    if (const std::string why = vw3check::check_output(format.name, out.text); !why.empty())
        fail(std::string(format.name) + " output is not valid: " + why);
    return 0;
}
