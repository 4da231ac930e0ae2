// Factories of the generators this library builds in.
#ifndef VW3RENDER_GENERATORS_H
#define VW3RENDER_GENERATORS_H

#include <memory>

#include "vw3render.hpp"

namespace vw3::generators {

std::unique_ptr<Generator> make_text(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_html(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_rtf(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_trace(Output &out, const RenderOptions &options);

} // namespace vw3::generators

#endif
