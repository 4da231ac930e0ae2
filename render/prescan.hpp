// The pass render() makes before a generator's own when the generator asks
// for one (Generator::prescan).
#ifndef VW3_RENDER_PRESCAN_HPP
#define VW3_RENDER_PRESCAN_HPP

#include "vw3render.hpp"

namespace vw3::detail {

// Runs the document through `generator`'s prescan handler, if it has one,
// and rewinds `source` for the pass that writes.
void prescan(const Module &module, Source &source, Generator &generator, const ReaderOptions &options);

} // namespace vw3::detail

#endif
