/*
 * Opens a path or standard input as a source that the module can rewind. Type, size and identity
 * come from fstat on the open descriptor, so they describe the very file that is read. A regular
 * file with content hands its descriptor to the FileSource; anything else is spooled, and Fd
 * closes the original on return or on an exception.
 */
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vw3hostfiles.hpp"

namespace vw3conv {
namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

} // namespace

Input open_input(const std::string &path) {
    const bool standardInput = path == "-";
    // Standard input is duplicated, so closing this descriptor leaves the original open.
    Fd f{standardInput ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw vw3::Error(std::strerror(errno));
    struct stat st {};
    if (fstat(f.fd, &st) != 0) throw vw3::Error(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw vw3::Error(std::strerror(EISDIR));
    // Further files of a document open next to a named one only.
    const std::string siblingBase = standardInput ? std::string() : path;
    Input in;
    in.device = st.st_dev;
    in.inode = st.st_ino;
    in.named = S_ISREG(st.st_mode);
    in.st = st;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        vw3::check_document_size(static_cast<uint64_t>(st.st_size));
        in.source = std::make_unique<vw3::FileSource>(f.release(), siblingBase, st);
        return in;
    }
    const int copy = vw3::spool_to_anonymous_file(f.fd);
    in.source = std::make_unique<vw3::FileSource>(copy, siblingBase);
    return in;
}

} // namespace vw3conv
