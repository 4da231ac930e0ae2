/*
 * Names an input for messages and tests for directories; a path that stat cannot reach counts as
 * none.
 */
#include "common.h"

#include <sys/stat.h>

namespace vw3conv {

std::string display_name(const std::string &input) { return input == "-" ? "standard input" : input; }

bool is_directory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace vw3conv
