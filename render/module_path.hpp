// module_path.hpp - the filter module the render library loads by default.
#ifndef VW3RENDER_MODULE_PATH_HPP
#define VW3RENDER_MODULE_PATH_HPP

#include <string>

namespace vw3::detail {

// Beside libvw3render; in the build tree, the module built there; then the
// configured library directory; last the bare name for the loader.
std::string default_module_path();

} // namespace vw3::detail

#endif
