// Where the render library finds the filter module when a caller names
// none: beside itself first, so an installed prefix works wherever it was
// unpacked. A dlopen by bare name from here would not see the program's
// RUNPATH, only this library's.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "module_path.hpp"

namespace vw3::detail {
namespace {

const char kAnchor = 0; // an address inside this library, for dladdr

std::string own_directory() {
    Dl_info info{};
    if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

} // namespace

std::string default_module_path() {
    const std::string dir = own_directory();
    std::string candidates[3];
    std::size_t n = 0;
    if (!dir.empty()) candidates[n++] = dir + "/" VW3RENDER_MODULE_NAME;
    if (dir == VW3RENDER_BUILD_DIR) candidates[n++] = VW3RENDER_BUILD_MODULE;
    candidates[n++] = VW3RENDER_INSTALL_FULL_LIBDIR "/" VW3RENDER_MODULE_NAME;
    for (std::size_t i = 0; i < n; ++i)
        if (access(candidates[i].c_str(), F_OK) == 0) return candidates[i];
    return VW3RENDER_MODULE_NAME; // the loader's search path
}

} // namespace vw3::detail
