#include "output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <vector>

namespace vw3conv {
namespace {

// Temporary names in use; a dying process removes them all.
std::mutex temporariesMutex;
std::set<std::string> &temporaries() {
    static std::set<std::string> names;
    return names;
}

// Creating and renaming temporaries hold this shared, so that workers do
// those system calls side by side; a dying process takes it exclusively
// (and keeps it), so no temporary is being made while it removes them.
std::shared_mutex creatingMutex;
std::atomic<bool> dying{false};

// Holds `creatingMutex` shared, unless the process is dying: then this
// thread waits for its end, making nothing more.
class Creating {
public:
    Creating() {
        creatingMutex.lock_shared();
        if (dying.load()) {
            creatingMutex.unlock_shared();
            for (;;) pause();
        }
    }
    ~Creating() { creatingMutex.unlock_shared(); }
    Creating(const Creating &) = delete;
    Creating &operator=(const Creating &) = delete;
};

// Six name characters, distinct for each call in this process (a
// multiplication modulo 62^6 by a number prime to it is a bijection), from
// a random start so that other processes rarely meet them.
std::string unique_suffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr uint64_t kSpace = 62ull * 62 * 62 * 62 * 62 * 62;
    static const uint64_t start = [] {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<uint64_t>(getpid()) * 2654435761u ^ static_cast<uint64_t>(time(nullptr));
        return seed % kSpace;
    }();
    static std::atomic<uint64_t> counter{0};
    uint64_t v = ((start + counter.fetch_add(1)) % kSpace) * 16777619ull % kSpace;
    std::string out(6, 'A');
    for (char &c : out) {
        c = kChars[v % 62];
        v /= 62;
    }
    return out;
}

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

int open_anonymous_file() {
    const char *base = std::getenv("TMPDIR");
    const std::string dir = base != nullptr && *base != '\0' ? base : "/tmp";
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string name = dir + "/vw3conv.XXXXXX";
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

void remove_temporary_files_for_exit() {
    dying = true;
    creatingMutex.lock();    // kept: no new temporary file after this
    temporariesMutex.lock(); // kept too
    for (const std::string &name : temporaries()) ::unlink(name.c_str());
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
        fd_ = open_anonymous_file();
        if (fd_ < 0) throw WriteError(std::string("cannot make a temporary file: ") + std::strerror(errno), errno);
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
    std::string temp;
    {
        Creating creating;
        for (int attempt = 0; attempt < 100; ++attempt) {
            temp = stem + unique_suffix();
            {
                std::lock_guard lock(temporariesMutex);
                temporaries().insert(temp);
            }
            fd_ = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
            if (fd_ >= 0) break;
            const int e = errno;
            {
                std::lock_guard lock(temporariesMutex);
                temporaries().erase(temp);
            }
            errno = e;
            if (e != EEXIST) break;
        }
    }
    if (fd_ < 0) {
        const int e = errno;
        if (e == EACCES || e == EPERM || e == EROFS)
            throw WriteError("cannot create a file in directory " + directory_of(path_) + ": " + std::strerror(e), e);
        throw WriteError(std::strerror(e), e);
    }
    temp_ = temp;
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
    if (fd_ >= 0) ::close(fd_);
    if (kind_ == Kind::Replace && !temp_.empty()) {
        std::lock_guard lock(temporariesMutex);
        if (!committed_) ::unlink(temp_.c_str());
        temporaries().erase(temp_);
    }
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
    case Kind::Replace: {
        if (::close(fd) != 0) throw WriteError(std::strerror(errno), errno);
        Creating renaming;
        if (::rename(temp_.c_str(), path_.c_str()) != 0) throw WriteError(std::strerror(errno), errno);
        committed_ = true;
        break;
    }
    }
}

} // namespace vw3conv
