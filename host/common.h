// What every part of vw3conv says the same way: its exit statuses, the
// name of an input in messages, what counts as a directory.
#ifndef VW3CONV_COMMON_H
#define VW3CONV_COMMON_H

#include <string>

namespace vw3conv {

constexpr int kExitFailure = 1; // an input, an output or the module failed
constexpr int kExitUsage = 2;   // the command line is wrong

// "-" is standard input; any other input is its path.
std::string display_name(const std::string &input);

// A directory, or a link to one.
bool is_directory(const std::string &path);

} // namespace vw3conv

#endif
