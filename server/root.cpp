/*
 * Turns a percent-encoded path into an open descriptor beneath one served folder, and lists a
 * folder through its descriptor. The constructor settles the folder's real path once, and the
 * later containment checks compare against it. A request is decoded and checked as text, resolved
 * through its links with realpath, compared with the root, and then opened relative to it. Listing
 * applies the same comparison to symbolic links. A bad path comes back as a Refusal with an HTTP
 * status, while an unusable root or a failed fdopendir throws vw3::Error.
 */
#include "root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util.h"
#include "vw3filter.hpp"

namespace vw3serve {
namespace {

// On failure errno is still the one realpath set, and callers read it to choose their message, so
// nothing may come between the failed call and the return.
std::optional<std::string> real_path(const std::string &path) {
    char *r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
}

// Open `relative` beneath `rootFd` with the kernel refusing any step out
// of it (symbolic links included); where openat2 is missing, the realpath
// check already made stands alone.
int open_beneath(int rootFd, const std::string &relative, const std::string &real) {
#ifdef SYS_openat2
    struct open_how how {};
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type is checked only
    // after the open.
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, rootFd, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
    // Only ENOSYS and EPERM lead to the plain open below. Any other failure is final, with errno
    // left for the caller.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
#else
    (void)rootFd;
    (void)relative;
#endif
    return ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

} // namespace

Root::Root(const std::string &dir) {
    const std::optional<std::string> r = real_path(dir);
    if (!r) throw vw3::Error(dir + ": " + std::strerror(errno));
    struct stat st {};
    if (::stat(r->c_str(), &st) != 0) throw vw3::Error(dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw vw3::Error(dir + ": not a folder");
    if (::access(r->c_str(), R_OK | X_OK) != 0) throw vw3::Error(dir + ": " + std::strerror(errno));
    real_ = *r;
}

bool Root::inside(const std::string &real) const {
    if (real == real_) return true;
    // The slash ends the prefix at a component: with root /srv/docs, /srv/docs/a matches but
    // /srv/docs2 does not. The root "/" already ends in one.
    const std::string prefix = real_ == "/" ? "/" : real_ + "/";
    return real.compare(0, prefix.size(), prefix) == 0;
}

// On success the open descriptor goes out in the result; refusals made after the open close it
// first.
std::variant<Resolved, Refusal> Root::resolve(std::string_view raw) const {
    // Decoding comes before every check, so an escaped slash or dot is judged like a literal one:
    // "%2e%2e" is refused as "..".
    const std::optional<std::string> decoded = percent_decode(raw);
    if (!decoded) return Refusal{400, "malformed percent escape in the path"};
    const std::string &path = *decoded;
    if (path.find('\0') != std::string::npos) return Refusal{400, "the path holds a NUL byte"};
    if (!valid_utf8(path)) return Refusal{400, "the path is not valid UTF-8"};
    if (!path.empty() && path.front() == '/') return Refusal{400, "absolute paths are refused"};
    std::string relative;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + at, end - at);
        // A trailing slash names the same folder; any other empty part,
        // "." or ".." is refused rather than interpreted.
        if (part.empty() && end == path.size()) break;
        if (part.empty() || part == "." || part == "..")
            return Refusal{400, "empty, '.' and '..' path components are refused"};
        if (!relative.empty()) relative += '/';
        relative.append(part);
        // For "a/b/" the parts start at 0 and 2, then `at` becomes 4, the path's size, and the
        // loop ends with "a/b".
        at = end + 1;
    }
    const std::string joined = relative.empty() ? real_ : real_ + "/" + relative;
    const std::optional<std::string> real = real_path(joined);
    if (!real) {
        if (errno == ENOENT || errno == ENOTDIR) return Refusal{404, "no such file or folder"};
        return Refusal{403, std::strerror(errno)};
    }
    if (!inside(*real)) return Refusal{403, "the path leads outside the served folder"};
    const int rootFd = ::open(real_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return Refusal{500, std::string("cannot open the served folder: ") + std::strerror(errno)};
    // Makes the path relative to the root: with root /srv/docs (9 characters), /srv/docs/a/b is
    // cut at 10 and gives "a/b". The root itself gives an empty string, which is opened as ".".
    const std::string below = *real == real_ ? std::string() : real->substr(real_ == "/" ? 1 : real_.size() + 1);
    const int fd = open_beneath(rootFd, below, *real);
    // Saved because closing the root's descriptor may change errno.
    const int openError = errno;
    ::close(rootFd);
    if (fd < 0) {
        // EXDEV is openat2's answer to a step out of the root; ELOOP also comes from O_NOFOLLOW
        // when the last component is a link.
        if (openError == EXDEV || openError == ELOOP) return Refusal{403, "the path leads outside the served folder"};
        return Refusal{openError == ENOENT ? 404 : 403, std::strerror(openError)};
    }
    Resolved r;
    r.relative = relative;
    r.real = *real;
    r.fd = fd;
    // Taken from the descriptor, so type and size describe what was opened even if the name has
    // since been replaced.
    if (fstat(fd, &r.st) != 0) {
        const int e = errno;
        ::close(fd);
        return Refusal{500, std::strerror(e)};
    }
    if (!S_ISDIR(r.st.st_mode) && !S_ISREG(r.st.st_mode)) {
        ::close(fd);
        return Refusal{403, std::string("not a regular file: ") + vw3::file_type_name(r.st.st_mode)};
    }
    return r;
}

// Takes over `fd`: closedir closes it at the end, or the error path does if fdopendir fails.
std::vector<Entry> Root::list(int fd) const {
    std::vector<Entry> entries;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        throw vw3::Error(std::string("cannot list the folder: ") + std::strerror(errno));
    }
    const int dfd = dirfd(dir);
    while (const dirent *d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        Entry e;
        e.name = name;
        if (!valid_utf8(name)) {
            e.kind = Entry::Kind::Unnamed;
            e.note = "the name is not valid UTF-8";
            entries.push_back(std::move(e));
            continue;
        }
        struct stat st {};
        // Without following links, so that a link is seen as one. An entry that cannot be
        // examined, such as one deleted since readdir, is left out.
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // A link is followed only where it stays inside.
            std::string target;
            // The /proc path names the entry through the open folder, so the folder's own path
            // isn't needed.
            if (const std::optional<std::string> r =
                    real_path(std::string("/proc/self/fd/") + std::to_string(dfd) + "/" + name))
                target = *r;
            // On success stat replaces the link's record with its target's, so a link inside the
            // root is listed below as the folder or file it leads to.
            if (target.empty() || !inside(target) || ::stat(target.c_str(), &st) != 0) {
                e.kind = Entry::Kind::Outside;
                e.note = target.empty() ? "a broken link" : "a link out of the served folder";
                entries.push_back(std::move(e));
                continue;
            }
        }
        if (S_ISDIR(st.st_mode)) {
            e.kind = Entry::Kind::Folder;
        } else if (S_ISREG(st.st_mode)) {
            e.kind = Entry::Kind::File;
            e.size = static_cast<uint64_t>(st.st_size);
            const int f = openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (f < 0) {
                e.note = std::strerror(errno);
            } else {
                // A file that cannot be identified stays in the list with the reason as its note.
                try {
                    e.identity = vw3::Identifier::for_this_thread().identify_fd(f);
                } catch (const std::exception &x) {
                    e.note = x.what();
                }
                ::close(f);
            }
        } else {
            e.kind = Entry::Kind::Other;
            e.note = vw3::file_type_name(st.st_mode);
        }
        entries.push_back(std::move(e));
    }
    closedir(dir);
    // Folders first, then names in byte order, so "Z" sorts before "a".
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        const bool fa = a.kind == Entry::Kind::Folder, fb = b.kind == Entry::Kind::Folder;
        if (fa != fb) return fa;
        return a.name < b.name;
    });
    return entries;
}

} // namespace vw3serve
