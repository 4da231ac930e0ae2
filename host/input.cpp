#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vw3conv {
namespace {

constexpr uint64_t kMaxDocument = 0xFFFFFFFFull; // positions are 32-bit
const char *const kTooLarge = "document is 4 GiB or larger; positions are 32-bit";

std::vector<std::byte> read_all(int fd) {
    std::vector<std::byte> data;
    size_t used = 0;
    for (;;) {
        if (data.size() - used < 65536) data.resize(used + 262144);
        const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw vw3::Error(std::strerror(errno));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        if (used > kMaxDocument) throw vw3::Error(kTooLarge);
    }
    data.resize(used);
    return data;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

std::unique_ptr<vw3::Source> open_input(const std::string &path) {
    if (path == "-") return std::make_unique<vw3::MemorySource>(read_all(STDIN_FILENO));
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw vw3::Error(std::strerror(errno));
    struct stat st {};
    if (fstat(f.fd, &st) != 0) throw vw3::Error(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw vw3::Error(std::strerror(EISDIR));
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<uint64_t>(st.st_size) > kMaxDocument) throw vw3::Error(kTooLarge);
        return std::make_unique<vw3::FileSource>(path);
    }
    return std::make_unique<vw3::MemorySource>(read_all(f.fd));
}

} // namespace vw3conv
