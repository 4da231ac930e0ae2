/*
 * Opens a document as a seekable descriptor held by a shared ViewFile and serves its bytes to a
 * module through a table of C-style callbacks. A named file is checked after it is opened;
 * standard input is duplicated when it is a regular file and otherwise copied, either at once by
 * open() or on a thread by StdinSpool. file() on the spool may be called only once done() is true,
 * and it hands the copy over a single time. Each ViewSource keeps its own position and window over
 * the shared descriptor.
 */
#include "source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "vw3hostfiles.hpp"
#include "vw3identify.hpp"

namespace vw3view {
namespace {

constexpr unsigned char kRulerMarker = VW3_LAYOUT_MARKER;
constexpr uint64_t kProgressStep = 1u << 20;

std::string why(const std::string &name, int err) { return name + ": " + std::strerror(err); }

// Standard input as a seekable file: itself when it is one, else a copy.
int seekable_stdin() {
    struct stat st {};
    if (fstat(0, &st) != 0) throw vw3::Error(why("standard input", errno));
    if (S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > vw3::kMaxDocumentSize)
            throw vw3::Error(std::string("standard input: ") + vw3::kDocumentTooLarge);
        // The duplicate gives ViewFile a descriptor it can close while descriptor 0 stays open. A
        // failure returns -1 with errno set, which open() turns into an error.
        return fcntl(0, F_DUPFD_CLOEXEC, 0);
    }
    try {
        return vw3::spool_to_anonymous_file(0);
    } catch (const vw3::Error &e) {
        throw vw3::Error(std::string("standard input: ") + e.what());
    }
}

} // namespace

std::shared_ptr<ViewFile> ViewFile::open(const std::string &path) {
    if (path == "-") {
        const int fd = seekable_stdin();
        if (fd < 0) throw vw3::Error(why("standard input", errno));
        return adopt(fd, "(standard input)");
    }
    // Not blocking: opening a fifo without a writer, or some devices, would.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw vw3::Error(why(path, errno));
    struct stat st {};
    std::string refused;
    // The tests run on the open descriptor, not the path, so the file checked is the file read.
    // The last branch clears O_NONBLOCK, needed only for the opening itself.
    if (fstat(fd, &st) != 0) refused = std::strerror(errno);
    else if (S_ISDIR(st.st_mode)) refused = "is a directory";
    else if (!S_ISREG(st.st_mode)) refused = std::string(vw3::file_type_name(st.st_mode)) + ", not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > vw3::kMaxDocumentSize) refused = vw3::kDocumentTooLarge;
    else if (const int flags = fcntl(fd, F_GETFL); flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refused = std::strerror(errno);
    // The cause was turned into text earlier, so close() cannot overwrite the errno it came from.
    if (!refused.empty()) {
        ::close(fd);
        throw vw3::Error(path + ": " + refused);
    }
    return adopt(fd, path);
}

std::shared_ptr<ViewFile> ViewFile::adopt(int fd, std::string name) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<ViewFile>(new ViewFile(fd, std::move(name)));
}

ViewFile::~ViewFile() { ::close(fd_); }

uint64_t ViewFile::size() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

StdinSpool::StdinSpool() {
    to_ = vw3::open_anonymous_file();
    thread_ = std::thread([this] { run(); });
}

// The flag must be set before the join, or an idle writer would keep the loop running. The
// descriptor is closed only after the join because the thread writes to it; -1 means file() has
// passed it on.
StdinSpool::~StdinSpool() {
    stop_.store(true);
    thread_.join();
    if (to_ >= 0) ::close(to_);
}

void StdinSpool::run() {
    std::string error;
    try {
        std::vector<std::byte> buffer(256 * 1024);
        uint64_t total = 0;
        // Waits in poll() with a timeout, so that a writer that never
        // comes does not keep the thread from stopping.
        while (!stop_.load()) {
            pollfd p{0, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) throw vw3::Error(std::strerror(errno));
            // A timeout and an interrupted poll both go back to the stop_ test.
            if (ready <= 0) continue;
            const ssize_t n = ::read(0, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                throw vw3::Error(std::strerror(errno));
            }
            if (n == 0) break;
            total += static_cast<uint64_t>(n);
            if (total > vw3::kMaxDocumentSize) throw vw3::Error(vw3::kDocumentTooLarge);
            // write() may take only part of the buffer: if 1000 of 4096 bytes go out, off becomes
            // 1000 and the next call offers the other 3096.
            for (std::size_t off = 0; off < static_cast<std::size_t>(n);) {
                const ssize_t w = ::write(to_, buffer.data() + off, static_cast<std::size_t>(n) - off);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw vw3::Error(std::string("temporary copy: ") + std::strerror(errno));
                off += static_cast<std::size_t>(w);
            }
            copied_.store(total, std::memory_order_relaxed);
        }
    } catch (const std::exception &e) {
        error = e.what();
    }
    error_ = std::move(error);
    // The release store pairs with the acquire load in done(), so a caller that sees true can read
    // error_ without a lock.
    done_.store(true, std::memory_order_release);
}

std::shared_ptr<ViewFile> StdinSpool::file() {
    if (!done()) throw vw3::Error("standard input: still being read");
    if (!error_.empty()) throw vw3::Error("standard input: " + error_);
    if (to_ < 0) throw vw3::Error("standard input: already taken");
    // Leaving -1 behind keeps the destructor from closing a descriptor that ViewFile now owns, and
    // makes a second call throw.
    const int fd = std::exchange(to_, -1);
    return ViewFile::adopt(fd, "(standard input)");
}

ViewSource::ViewSource(std::shared_ptr<ViewFile> file)
    : file_(std::move(file)), block_{VwBlockFile{close, read, nullptr, seek, tell, nullptr, open}, this},
      window_(kWindow) {}

int32_t ViewSource::read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
    ViewSource *s = of(b);
    *got = 0;
    // A stop is reported as success with zero bytes, which is how the end of the text looks;
    // stopped_ lets the owner tell the two apart.
    if (s->stop_ != nullptr && s->stop_->load(std::memory_order_relaxed)) {
        s->stopped_ = true;
        return 0;
    }
    // No end but the limit: the file may grow while it is shown.
    const uint64_t end = s->limit_ != 0 ? s->limit_ : UINT64_MAX;
    auto fill = [s, pread = vw3::pread_fill(s->file_->fd(), s->error_)](uint64_t at, std::byte *to, size_t room) {
        const int64_t n = pread(at, to, room);
        if (n > 0 && s->watchFrom_ != UINT64_MAX && at + static_cast<uint64_t>(n) > s->watchFrom_) {
            // Skips bytes before the watched offset. With at 1000, n 500 and watchFrom_ 1200, from
            // is 200 and the last 300 bytes are searched.
            const size_t from = at >= s->watchFrom_ ? 0 : static_cast<size_t>(s->watchFrom_ - at);
            if (std::memchr(to + from, kRulerMarker, static_cast<size_t>(n) - from) != nullptr) s->markerSeen_ = true;
        }
        return n;
    };
    const int64_t n = s->window_.copy(s->pos_, wanted, dest, fill, end);
    // A failed read leaves pos_ and the progress count as they were.
    if (n < 0) return -1;
    *got = static_cast<uint32_t>(n);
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
    // Only mode 2 uses the file size, so other seeks avoid an fstat.
    return vw3::seek_target(mode, pos, mode == 2 ? s->file_->size() : 0, s->pos_) ? 0 : -1;
}

int32_t ViewSource::tell(VwBlockFile *b, uint32_t *pos) {
    *pos = of(b)->pos_;
    return 0;
}

} // namespace vw3view
