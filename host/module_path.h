// Where vw3conv finds the filter module when --filter is not given.
#ifndef VW3CONV_MODULE_PATH_H
#define VW3CONV_MODULE_PATH_H

#include <string>
#include <vector>

namespace vw3conv {

// Candidates in the order tried: the module built beside a vw3conv that
// runs from its build tree; for an installed vw3conv, the library directory
// of its own prefix, then the configured library directory.
std::vector<std::string> module_candidates();

// The first candidate that exists, else the bare library name, which the
// dynamic loader looks up on its search path.
std::string default_module_path();

} // namespace vw3conv

#endif
