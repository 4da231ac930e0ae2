/*
 * Works out where the filter module may lie, from the running executable's directory and from
 * paths fixed at build time, then settles on the first candidate that access() finds.
 */
#include "module_path.h"

#include <unistd.h>

#include <climits>
#include <string_view>

namespace vw3conv {
namespace {

std::string own_directory() {
    char buf[PATH_MAX];
    // readlink() adds no terminating null, so the string is built from the count it returns.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

bool ends_with_component(std::string_view dir, std::string_view tail) {
    // With tail "bin", "/usr/bin" passes because dir[4] is '/', while "/usr/sbin" fails on the 's'
    // at dir[5].
    return dir.size() > tail.size() && dir.ends_with(tail) && dir[dir.size() - tail.size() - 1] == '/';
}

} // namespace

std::vector<std::string> module_candidates() {
    std::vector<std::string> list;
    const std::string dir = own_directory();
    if (!dir.empty() && dir == VW3CONV_BUILD_BINDIR) {
        list.emplace_back(VW3CONV_BUILD_MODULE);
        return list;
    }
    const std::string_view bindir = VW3CONV_INSTALL_BINDIR;
    if (!dir.empty() && ends_with_component(dir, bindir)) {
        // "/usr/bin" with "bin" keeps 8 - 3 - 1 = 4 characters, "/usr".
        const std::string prefix = dir.substr(0, dir.size() - bindir.size() - 1);
        list.push_back(prefix + "/" VW3CONV_INSTALL_LIBDIR "/" VW3CONV_MODULE_NAME);
    }
    const std::string configured = VW3CONV_INSTALL_FULL_LIBDIR "/" VW3CONV_MODULE_NAME;
    // An installation still at its configured place yields the same path twice; one is enough.
    if (list.empty() || list.front() != configured) list.push_back(configured);
    return list;
}

std::string default_module_path() {
    for (const std::string &path : module_candidates())
        if (access(path.c_str(), F_OK) == 0) return path;
    return VW3CONV_MODULE_NAME;
}

} // namespace vw3conv
