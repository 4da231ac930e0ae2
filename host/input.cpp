#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "output.h"

namespace vw3conv {
namespace {

constexpr uint64_t kMaxDocument = 0xFFFFFFFFull; // positions are 32-bit
const char *const kTooLarge = "document is 4 GiB or larger; positions are 32-bit";

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

void write_all(int fd, const std::byte *data, size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw vw3::Error(std::string("cannot keep a temporary copy: ") + std::strerror(errno));
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Copy what `from` has to an unlinked temporary file; refused as soon as it
// passes the size limit.
int spool(int from) {
    Fd to{open_anonymous_file()};
    if (to.fd < 0) throw vw3::Error(std::string("cannot keep a temporary copy: ") + std::strerror(errno));
    std::vector<std::byte> buffer(256 * 1024);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw vw3::Error(std::strerror(errno));
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (total > kMaxDocument) throw vw3::Error(kTooLarge);
        write_all(to.fd, buffer.data(), static_cast<size_t>(n));
    }
    return to.release();
}

} // namespace

Input open_input(const std::string &path) {
    const bool standardInput = path == "-";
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
        if (static_cast<uint64_t>(st.st_size) > kMaxDocument) throw vw3::Error(kTooLarge);
        in.source = std::make_unique<vw3::FileSource>(f.release(), siblingBase, st);
        return in;
    }
    const int copy = spool(f.fd);
    in.source = std::make_unique<vw3::FileSource>(copy, siblingBase);
    return in;
}

} // namespace vw3conv
