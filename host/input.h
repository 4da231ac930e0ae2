// Opening a document for the module.
#ifndef VW3CONV_INPUT_H
#define VW3CONV_INPUT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "vw3filter.hpp"

namespace vw3conv {

struct Input {
    std::unique_ptr<vw3::Source> source;
    // The file read, so that an output naming the same file is refused.
    dev_t device = 0;
    ino_t inode = 0;
    bool named = false; // a regular file (device and inode are valid)
    struct stat st {};  // of what was opened
};

// "-" is standard input. A regular file (named, or as standard input) is
// read through a 256 KiB window, no further than its size at open. Pipes,
// devices and files that claim to be empty (as /proc files do) are first
// copied to an unlinked temporary file, since the module rewinds after its
// prescan. Documents of 4 GiB or more are refused. Throws vw3::Error
// naming the cause.
Input open_input(const std::string &path);

} // namespace vw3conv

#endif
