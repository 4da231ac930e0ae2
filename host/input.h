// Opening a document for the module.
#ifndef VW3CONV_INPUT_H
#define VW3CONV_INPUT_H

#include <memory>
#include <string>

#include "vw3filter.hpp"

namespace vw3conv {

// "-" is standard input. A regular file is read through a 256 KiB window;
// standard input, pipes, devices and files that claim to be empty (as /proc
// files do) are read into memory, since the module rewinds after its prescan. Documents of
// 4 GiB or more are refused. Throws vw3::Error naming the cause.
std::unique_ptr<vw3::Source> open_input(const std::string &path);

} // namespace vw3conv

#endif
