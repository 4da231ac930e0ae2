// Choosing a format from the registry and converting one document with it.
#ifndef VW3CONV_CONVERT_H
#define VW3CONV_CONVERT_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.h"
#include "vw3filter.hpp"
#include "vw3render.hpp"

namespace vw3conv {

// The format to write: `name` (-t) when given, else the one whose
// extension `outputFile` has ("" when the output is no single file), else
// text. Throws UsageError for an unknown name or extension, listing the
// known ones.
const vw3::FormatInfo &choose_format(const vw3::Registry &registry, std::string_view name,
                                     const std::string &outputFile);

// The format's options from the command line's, in order. Throws
// UsageError for an option the format does not take or a bad value.
vw3::RenderOptions format_options(const vw3::FormatInfo &format,
                                  const std::vector<std::pair<std::string, std::string>> &given);

// A binary format is not written to a terminal. Throws UsageError.
void check_terminal(const vw3::FormatInfo &format, bool toTerminal);

// Convert the whole document to `format`, an entry of whichever registry
// chose it, into `out` through the library's render path, and finish it. Throws
// on any failure: vw3::Error (module or input), WriteError (output),
// std::bad_alloc.
void convert(const vw3::Module &module, vw3::Source &source, const vw3::FormatInfo &format,
             const vw3::RenderOptions &options, vw3::Output &out);

} // namespace vw3conv

#endif
