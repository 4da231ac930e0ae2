// The folder served with --root: every name a client gives is checked and
// resolved inside it, and nothing outside it is opened or listed.
#ifndef VW3SERVE_ROOT_H
#define VW3SERVE_ROOT_H

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vw3identify.hpp"

namespace vw3serve {

// Why a path was refused, with the HTTP status it earns.
struct Refusal {
    int status;
    std::string message;
};

struct Resolved {
    std::string relative; // "a/b.vw3", "" for the root itself
    std::string real;     // the real path, inside the root
    int fd = -1;          // open for reading (O_CLOEXEC), the caller's to close
    struct stat st {};
};

struct Entry {
    std::string name;     // as the folder has it (maybe not UTF-8)
    enum class Kind { Folder, File, Other, Outside, Unnamed } kind = Kind::Other;
    uint64_t size = 0;
    std::optional<vw3::Identity> identity; // files
    std::string note;     // why it has no identification
};

class Root {
public:
    // Throws vw3::Error when `dir` is no readable folder.
    explicit Root(const std::string &dir);
    const std::string &real() const { return real_; }

    // `raw` is the path of the URL after its prefix, still percent-encoded.
    // Refused: bad escapes, NUL, invalid UTF-8, absolute paths, empty, "."
    // and ".." components (in any spelling, since they are checked after
    // decoding), and anything whose real path leaves the root.
    std::variant<Resolved, Refusal> resolve(std::string_view raw) const;
    // The entries of an opened folder (takes over `fd`), folders first.
    std::vector<Entry> list(int fd) const;

private:
    bool inside(const std::string &real) const;
    std::string real_;
};

} // namespace vw3serve

#endif
