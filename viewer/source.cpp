#include "source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vw3view {
namespace {

constexpr unsigned char kRulerMarker = VW3_LAYOUT_MARKER;
constexpr uint64_t kProgressStep = 1u << 20;

std::string why(const std::string &name, int err) { return name + ": " + std::strerror(err); }

// Standard input as a seekable file: itself when it is one, else a copy.
int seekable_stdin() {
    struct stat st {};
    if (fstat(0, &st) != 0) throw vw3::Error(why("standard input", errno));
    if (S_ISREG(st.st_mode)) return dup(0);
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vw3view.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw vw3::Error(why("temporary copy of standard input (" + path + ")", errno));
    unlink(path.c_str());
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw vw3::Error(why("standard input", err));
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                const int err = errno;
                ::close(fd);
                throw vw3::Error(why("temporary copy of standard input", err));
            }
            done += w;
        }
    }
    return fd;
}

} // namespace

std::shared_ptr<ViewFile> ViewFile::open(const std::string &path) {
    if (path == "-") {
        const int fd = seekable_stdin();
        if (fd < 0) throw vw3::Error(why("standard input", errno));
        return std::shared_ptr<ViewFile>(new ViewFile(fd, "(standard input)"));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw vw3::Error(why(path, errno));
    struct stat st {};
    std::string refused;
    if (fstat(fd, &st) != 0) refused = std::strerror(errno);
    else if (S_ISDIR(st.st_mode)) refused = "is a directory";
    else if (!S_ISREG(st.st_mode)) refused = "not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull)
        refused = "document is 4 GiB or larger; positions are 32-bit";
    if (!refused.empty()) {
        ::close(fd);
        throw vw3::Error(path + ": " + refused);
    }
    return std::shared_ptr<ViewFile>(new ViewFile(fd, path));
}

ViewFile::~ViewFile() { ::close(fd_); }

uint64_t ViewFile::size() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

ViewSource::ViewSource(std::shared_ptr<ViewFile> file)
    : file_(std::move(file)), block_{VwBlockFile{close, read, nullptr, seek, tell, nullptr, open}, this},
      window_(new unsigned char[kWindow]) {}

bool ViewSource::fill(uint64_t at) {
    windowStart_ = at;
    windowLength_ = 0;
    while (windowLength_ < kWindow) {
        const ssize_t n = pread(file_->fd(), window_.get() + windowLength_, kWindow - windowLength_,
                                static_cast<off_t>(at + windowLength_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error_ == 0) error_ = errno;
            return false;
        }
        if (n == 0) break;
        windowLength_ += static_cast<size_t>(n);
    }
    if (watchFrom_ != UINT64_MAX && windowLength_ != 0 && at + windowLength_ > watchFrom_) {
        const size_t from = at >= watchFrom_ ? 0 : static_cast<size_t>(watchFrom_ - at);
        if (std::memchr(window_.get() + from, kRulerMarker, windowLength_ - from) != nullptr) markerSeen_ = true;
    }
    return true;
}

int32_t ViewSource::read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
    ViewSource *s = of(b);
    *got = 0;
    if (s->stop_ != nullptr && s->stop_->load(std::memory_order_relaxed)) {
        s->stopped_ = true;
        return 0;
    }
    uint64_t end = UINT64_MAX;
    if (s->limit_ != 0) end = s->limit_;
    if (s->pos_ >= end) return 0;
    wanted = static_cast<uint32_t>(std::min<uint64_t>(wanted, end - s->pos_));
    auto *out = static_cast<unsigned char *>(dest);
    while (*got < wanted) {
        const uint64_t at = uint64_t{s->pos_} + *got;
        if (at < s->windowStart_ || at >= s->windowStart_ + s->windowLength_) {
            if (!s->fill(at)) return -1;
            if (s->windowLength_ == 0) break;
        }
        const size_t offset = static_cast<size_t>(at - s->windowStart_);
        const size_t n = std::min<size_t>(s->windowLength_ - offset, wanted - *got);
        std::memcpy(out + *got, s->window_.get() + offset, n);
        *got += static_cast<uint32_t>(n);
    }
    s->pos_ += *got;
    s->sinceProgress_ += *got;
    if (s->progress_ && s->sinceProgress_ >= kProgressStep) {
        s->sinceProgress_ = 0;
        s->progress_(s->pos_);
    }
    return 0;
}

std::string ViewSource::read_error() const { return error_ == 0 ? std::string() : std::strerror(error_); }

int32_t ViewSource::seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
    ViewSource *s = of(b);
    return vw3::seek_target(mode, pos, mode == 2 ? s->file_->size() : 0, s->pos_) ? 0 : -1;
}

int32_t ViewSource::tell(VwBlockFile *b, uint32_t *pos) {
    *pos = of(b)->pos_;
    return 0;
}

} // namespace vw3view
