// Converting one document with one renderer.
#ifndef VW3CONV_CONVERT_H
#define VW3CONV_CONVERT_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "renderer.h"
#include "vw3filter.hpp"

namespace vw3conv {

std::optional<Format> parse_format(std::string_view name);
const char *format_name(Format format);
const char *format_extension(Format format); // ".txt" ...

// The renderer of `format`, writing to `out`.
std::unique_ptr<Renderer> make_renderer(Format format, Output &out, const RenderOptions &options);

// Convert the whole document through the module and finish the renderer.
// Throws on any failure: vw3::Error (module or input), WriteError (output),
// std::bad_alloc.
void convert(const vw3::Module &module, vw3::Source &source, Renderer &renderer);

} // namespace vw3conv

#endif
