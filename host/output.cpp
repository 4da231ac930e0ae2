#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace vw3conv {
namespace {

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool copy_all(int from, int to) {
    if (lseek(from, 0, SEEK_SET) != 0) return false;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            done += w;
        }
    }
}

} // namespace

void widen_pipe(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < kWidePipe) (void)fcntl(fd, F_SETPIPE_SZ, kWidePipe);
}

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
            throw WriteError(std::strerror(errno), errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int make_directories(const std::string &dir) {
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string prefix = dir.substr(0, at);
        if (prefix.empty() || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

unsigned OutputFile::mode_ = 0644;

OutputTarget probe_output(const std::string &path) {
    OutputTarget t;
    t.exists = lstat(path.c_str(), &t.target) == 0;
    t.isLink = t.exists && S_ISLNK(t.target.st_mode);
    // Only a link needs a second look.
    t.targetExists = t.exists && (!t.isLink || stat(path.c_str(), &t.target) == 0);
    return t;
}

OutputFile::OutputFile(std::string path) : OutputFile(path, probe_output(path)) {}

OutputFile::OutputFile(std::string path, const OutputTarget &now) : path_(std::move(path)) {
    const struct stat &target = now.target;
    const bool isLink = now.isLink;
    const bool targetExists = now.targetExists;
    if (targetExists && !S_ISREG(target.st_mode)) {
        // A device or FIFO (/dev/null, /dev/full, a pipe) is written as it
        // is; renaming a file over it would replace the device.
        kind_ = Kind::Device;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw WriteError(std::strerror(errno), errno);
        return;
    }
    if (isLink || (targetExists && target.st_nlink > 1)) {
        kind_ = Kind::ThroughLink;
        // Writable at all? Checked now (without creating anything), so that
        // no work is done in vain.
        if (targetExists) {
            const int probe = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            if (probe < 0) throw WriteError(std::strerror(errno), errno);
            ::close(probe);
        }
        try {
            fd_ = vw3::open_anonymous_file();
        } catch (const vw3::FileError &e) {
            throw WriteError(e.what(), e.code());
        }
        return;
    }
    open_temporary(targetExists ? &target : nullptr);
}

void OutputFile::open_temporary(const struct stat *old) {
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // ".NAME.XXXXXX", unless that would be too long a name.
    const std::string stem = dir + (base.size() + 8 <= NAME_MAX ? "." + base + "." : std::string(".vw3conv."));
    // A new file is made with the mode it keeps (the umask is already out
    // of mode_), so it needs no fchmod; one replacing an old file starts
    // private until it has the old file's mode.
    const mode_t createMode = old != nullptr ? 0600 : static_cast<mode_t>(mode_);
    try {
        // A new name needs nothing replaced: the file can stay unnamed
        // until it is complete.
        temp_.emplace(stem, createMode, old == nullptr ? vw3::TemporaryFile::Naming::WhenDone
                                                       : vw3::TemporaryFile::Naming::AtOnce);
    } catch (const vw3::FileError &e) {
        const int code = e.code();
        if (code == EACCES || code == EPERM || code == EROFS)
            throw WriteError("cannot create a file in directory " + directory_of(path_) + ": " + e.what(), code);
        throw WriteError(e.what(), code);
    }
    fd_ = temp_->fd();
    if (old == nullptr) return;
    // Give it the old file's mode and owner.
    {
        unsigned mode = old->st_mode & 0777u;
        if (fchown(fd_, old->st_uid, old->st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), old->st_gid) != 0) {
            // The group cannot be kept: its permissions would go to
            // another group.
            struct stat now {};
            if (fstat(fd_, &now) != 0 || now.st_gid != old->st_gid) mode &= ~070u;
        }
        if (fchmod(fd_, static_cast<mode_t>(mode)) != 0) throw WriteError(std::strerror(errno), errno);
    }
}

OutputFile::~OutputFile() {
    // The temporary file, if any, closes its own descriptor.
    if (fd_ >= 0 && !temp_) ::close(fd_);
}

void OutputFile::commit() {
    const int fd = std::exchange(fd_, -1);
    switch (kind_) {
    case Kind::Device:
        if (::close(fd) != 0) throw WriteError(std::strerror(errno), errno);
        break;
    case Kind::ThroughLink: {
        const int to = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode_));
        if (to < 0) {
            const int e = errno;
            ::close(fd);
            throw WriteError(std::strerror(e), e);
        }
        const bool copied = copy_all(fd, to);
        const int e = errno;
        ::close(fd);
        if (!copied) {
            ::close(to);
            throw WriteError(std::strerror(e), e);
        }
        if (::close(to) != 0) throw WriteError(std::strerror(errno), errno);
        break;
    }
    case Kind::Replace:
        try {
            temp_->rename_to(path_);
        } catch (const vw3::FileError &e) {
            throw WriteError(e.what(), e.code());
        }
        break;
    }
}

} // namespace vw3conv
