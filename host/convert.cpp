/*
 * Turns the command line's wishes into what the library's renderer needs. A caller picks a
 * registry entry with choose_format, fills that entry's options with format_options, lets
 * check_terminal refuse a bad destination, and then calls convert. Refusals in the first three
 * steps leave as UsageError, while errors raised during rendering pass through convert untouched.
 */
#include "convert.h"

namespace vw3conv {
namespace {

std::string known_extensions(const vw3::Registry &registry) {
    std::string names;
    for (const vw3::FormatInfo &f : registry.formats())
        names += (names.empty() ? "" : ", ") + std::string(f.extension);
    return names;
}

// The extension of the last component of `path`, with its dot; "" for
// none (a leading dot starts a name, not an extension).
std::string extension_of(const std::string &path) {
    // Cutting at the last slash first keeps a dot in a directory name out: "a.d/README" has no
    // extension, and "b/x.tar.gz" has ".gz".
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

} // namespace

const vw3::FormatInfo &choose_format(const vw3::Registry &registry, std::string_view name,
                                     const std::string &outputFile) {
    try {
        if (!name.empty()) return registry.get(name);
    } catch (const vw3::UnknownFormat &e) {
        throw UsageError{e.what()};
    }
    const std::string extension = extension_of(outputFile);
    if (!extension.empty()) {
        // Only a name without an extension falls through to text; one that no format claims is
        // refused here.
        if (const vw3::FormatInfo *f = registry.find_by_extension(extension)) return *f;
        throw UsageError{"no format writes '" + extension + "' files (known: " + known_extensions(registry) +
                         "); name one with -t"};
    }
    if (const vw3::FormatInfo *f = registry.find("text")) return *f;
    throw UsageError{"no default format (text); name one with -t"};
}

vw3::RenderOptions format_options(const vw3::FormatInfo &format,
                                  const std::vector<std::pair<std::string, std::string>> &given) {
    vw3::RenderOptions options;
    for (const auto &[name, value] : given) {
        try {
            // Options are applied one after another to the same record, and the first one refused
            // ends the loop, so a partly filled record is never returned.
            vw3::Registry::set_option(format, options, name, value);
        } catch (const vw3::Error &e) {
            throw UsageError{e.what()};
        }
    }
    return options;
}

void check_terminal(const vw3::FormatInfo &format, bool toTerminal) {
    if (format.binary && toTerminal)
        throw UsageError{"format " + std::string(format.name) +
                         " is binary and standard output is a terminal; name a file with -o or redirect"};
}

void convert(const vw3::Module &module, vw3::Source &source, const vw3::FormatInfo &format,
             const vw3::RenderOptions &options, vw3::Output &out) {
    vw3::render(module, source, format, options, out);
}

} // namespace vw3conv
