/*
 * Walks a directory tree with an explicit stack instead of recursion and hands the entries found
 * to a callback, one directory at a time. Each turn pops a directory, reads all its names, closes
 * it, sorts the names and classifies each by lstat, and by stat for links. Subdirectories go onto
 * the stack after the callback has run, so a directory is reported before anything below it.
 * Failures become entries with the system's error text, and the walk goes on with the rest.
 */
#include "tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "vw3identify.hpp"

namespace vw3conv {
namespace {

struct Pending {
    std::string path;
    std::string rel;
    std::vector<FileId> ancestors; // with -L only: the directories above, and this one
};

// An empty `dir` gives the bare name, so paths relative to the root get no leading slash; "/" and
// "a" give "/a", not "//a".
std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// `error` is set on success too, so a caller can reuse one variable without seeing an earlier
// failure.
std::string real_path(const std::string &path, int &error) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) {
        error = errno;
        return {};
    }
    error = 0;
    return buf;
}

// The slash test keeps a sibling out: with root "/a/b", "/a/b/c" is inside but "/a/bc" is not.
// Indexing at root.size() stays within `path`, which is longer than `root` once it starts with it
// and differs from it.
bool inside(const std::string &path, const std::string &root) {
    return path == root || (path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/'));
}

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

} // namespace

void walk_tree(const std::string &root, const WalkOptions &options,
               const std::function<void(std::vector<TreeEntry> &)> &directory,
               const std::function<bool()> &stop) {
    int error = 0;
    const std::string rootReal = real_path(root, error);
    std::vector<Pending> stack;
    {
        Pending top{root, "", {}};
        struct stat st {};
        // The root's own identity starts the chain, so a link back to the root counts as a loop.
        if (options.followLinks && stat(root.c_str(), &st) == 0) top.ancestors.push_back({st.st_dev, st.st_ino});
        stack.push_back(std::move(top));
    }
    while (!stack.empty() && !stop()) {
        Pending dir = std::move(stack.back());
        stack.pop_back();
        std::vector<TreeEntry> entries;
        std::vector<std::string> names;
        errno = 0;
        std::unique_ptr<DIR, DirCloser> d(opendir(dir.path.c_str()));
        if (!d) {
            entries.push_back({dir.path, dir.rel, TreeEntry::Kind::Failed, std::strerror(errno)});
            directory(entries);
            continue;
        }
        for (;;) {
            // readdir() returns null both at the end and on failure; only a cleared errno tells
            // them apart. Names read before a failure are still walked.
            errno = 0;
            const dirent *e = readdir(d.get());
            if (e == nullptr) {
                if (errno != 0) entries.push_back({dir.path, dir.rel, TreeEntry::Kind::Failed, std::strerror(errno)});
                break;
            }
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        // Closed before the callback and the descent, so the walk holds at most one directory open
        // however deep the tree is.
        d.reset();
        std::sort(names.begin(), names.end());
        std::vector<Pending> subdirs;
        for (const std::string &name : names) {
            TreeEntry entry{join(dir.path, name), join(dir.rel, name), TreeEntry::Kind::File, {}};
            struct stat st {};
            if (lstat(entry.path.c_str(), &st) != 0) {
                entry.kind = TreeEntry::Kind::Failed; // vanished since the listing, or unreachable
                entry.note = std::strerror(errno);
                entries.push_back(std::move(entry));
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                // Where the link leads decides; stat() reports loops and
                // dangling links.
                if (stat(entry.path.c_str(), &st) != 0) {
                    entry.kind = TreeEntry::Kind::Failed;
                    entry.note = std::strerror(errno);
                    entries.push_back(std::move(entry));
                    continue;
                }
                // From here `st` describes the link's target, so the tests below treat a followed
                // link like what it leads to.
                if (!options.followLinks) {
                    const std::string target = real_path(entry.path, error);
                    // If the root itself could not be resolved, no target can be shown to lie
                    // inside it, and the link is skipped.
                    if (error != 0 || rootReal.empty() || !inside(target, rootReal)) {
                        entry.kind = TreeEntry::Kind::Skipped;
                        entry.note = "symbolic link out of the tree";
                        entries.push_back(std::move(entry));
                        continue;
                    }
                    if (S_ISDIR(st.st_mode)) {
                        entry.kind = TreeEntry::Kind::Skipped;
                        entry.note = "symbolic link to a directory of the tree";
                        entries.push_back(std::move(entry));
                        continue;
                    }
                }
            }
            // Compared by device and inode, so a left-out file or directory is recognised under
            // another name or through a link.
            if (std::find(options.leaveOut.begin(), options.leaveOut.end(), FileId{st.st_dev, st.st_ino}) !=
                    options.leaveOut.end())
                continue;
            // An excluded directory is never queued, so nothing below it is visited through it.
            if (options.excluded && options.excluded(entry.rel, S_ISDIR(st.st_mode))) continue;
            if (S_ISDIR(st.st_mode)) {
                Pending sub{entry.path, entry.rel, {}};
                if (options.followLinks) {
                    const FileId id{st.st_dev, st.st_ino};
                    // Only the chain above counts: two links to one directory from separate
                    // branches are both walked, while a link in a/b back to a is a loop.
                    if (std::find(dir.ancestors.begin(), dir.ancestors.end(), id) != dir.ancestors.end()) {
                        entry.kind = TreeEntry::Kind::Failed;
                        entry.note = "symbolic link loop: leads back to a directory above it";
                        entries.push_back(std::move(entry));
                        continue;
                    }
                    sub.ancestors = dir.ancestors;
                    sub.ancestors.push_back(id);
                }
                subdirs.push_back(std::move(sub));
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                entry.kind = TreeEntry::Kind::Special;
                entry.note = vw3::file_type_name(st.st_mode);
            }
            entries.push_back(std::move(entry));
        }
        // A directory with nothing to report, such as one holding only subdirectories, makes no
        // call.
        if (!entries.empty()) directory(entries);
        // Visited in name order: the first pushed last.
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
}

} // namespace vw3conv
