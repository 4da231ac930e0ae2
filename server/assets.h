// The web page's files, built into the program from server/web.
#ifndef VW3SERVE_ASSETS_H
#define VW3SERVE_ASSETS_H

#include <string_view>

namespace vw3serve {

struct Asset {
    std::string_view path; // "/index.html"
    std::string_view type; // its Content-Type
    std::string_view body;
};

const Asset *find_asset(std::string_view path);

} // namespace vw3serve

#endif
