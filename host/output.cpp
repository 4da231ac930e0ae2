#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vw3conv {

void FdOutput::write(std::string_view bytes) {
    if (failed_) return;
    if (buffer_.size() + bytes.size() > kBufferSize) {
        flush();
        if (bytes.size() >= kBufferSize) {
            write_out(bytes.data(), bytes.size());
            return;
        }
    }
    buffer_.append(bytes);
}

void FdOutput::flush() {
    if (failed_) return;
    write_out(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void FdOutput::write_out(const char *data, size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            throw WriteError(std::strerror(errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

unsigned AtomicFile::mode_ = 0644;

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    temp_ = dir + "." + base + ".XXXXXX";
    std::vector<char> name(temp_.begin(), temp_.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw WriteError(std::strerror(errno));
    temp_.assign(name.data());
    // mkstemp makes the file private; give it the mode a new file gets.
    if (fchmod(fd_, static_cast<mode_t>(mode_)) != 0) {
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        ::unlink(temp_.c_str());
        throw WriteError(std::strerror(e));
    }
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

void AtomicFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw WriteError(std::strerror(errno));
    if (::rename(temp_.c_str(), path_.c_str()) != 0) throw WriteError(std::strerror(errno));
    committed_ = true;
}

} // namespace vw3conv
