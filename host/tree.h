// Walking the directory trees of `vw3conv -r`.
#ifndef VW3CONV_TREE_H
#define VW3CONV_TREE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vw3conv {

struct TreeEntry {
    enum class Kind {
        File,    // a regular file (perhaps through a link inside the tree)
        Special, // a FIFO, device or socket: skipped, and a problem
        Skipped, // a link left alone: not a problem
        Failed,  // unreadable, vanished, a link loop: a problem
    };
    std::string path; // as opened: the root, a slash, `rel`
    std::string rel;  // relative to the root
    Kind kind = Kind::File;
    std::string note; // Special: the file type; Skipped: why; Failed: the cause
};

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &) const = default;
};

struct WalkOptions {
    bool followLinks = false; // -L: links are followed wherever they lead
    // Left out of the walk without a word: the output directory, the report.
    std::vector<FileId> leaveOut;
    // --include/--exclude: whether the entry at `rel` is left out.
    std::function<bool(const std::string &rel, bool directory)> excluded;
};

// Walks the tree under `root` (a directory), depth first, names in byte
// order. Calls `directory` once per directory with its non-directory
// entries (and a Failed entry for a directory that cannot be read), so
// that outputs can be checked against their neighbours; memory holds one
// directory's entries and the directories still to visit. Symbolic links
// are not followed out of the tree, nor into directories, unless
// followLinks; then a link back to a directory being walked is a loop.
// Stops early when `stop` returns true.
void walk_tree(const std::string &root, const WalkOptions &options,
               const std::function<void(std::vector<TreeEntry> &)> &directory,
               const std::function<bool()> &stop);

} // namespace vw3conv

#endif
