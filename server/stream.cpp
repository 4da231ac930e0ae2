/*
 * Runs a conversion's work on its own thread and hands the output to a reader through a bounded
 * buffer. The work writes into a Pipe, which blocks while capacity_ bytes lie unread; read()
 * drains them from readAt_ on and wakes the writer. Both sides share mutex_ and changed_. Setting
 * stop_ ends their waits, and a GuardedSource given the same flag fails its next read, so work
 * that is reading rather than writing ends too.
 */
#include "stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vw3serve {

GuardedSource::GuardedSource(std::unique_ptr<vw3::Source> inner, const std::atomic<bool> &stop)
    : innerSource_(std::move(inner)) {
    guard_.block = VwBlockFile{close, read, nullptr, seek, tell, nullptr, open};
    guard_.inner = innerSource_->block();
    // Only the address is kept, so the flag must outlive this source.
    guard_.stop = &stop;
}

std::string GuardedSource::read_error() const {
    if (guard_.stopped) return "conversion stopped";
    return innerSource_->read_error();
}

// Closes nothing: the inner block belongs to innerSource_.
int32_t GuardedSource::close(VwBlockFile *) { return 0; }

int32_t GuardedSource::read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
    Guard *g = self(b);
    if (g->stop->load(std::memory_order_relaxed)) {
        // Remembered so that read_error() can tell a stop from a real failure of the inner source.
        g->stopped = true;
        *got = 0;
        return -1;
    }
    return g->inner->read(g->inner, dest, wanted, got);
}

int32_t GuardedSource::seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
    return self(b)->inner->seek(self(b)->inner, mode, pos);
}

int32_t GuardedSource::tell(VwBlockFile *b, uint32_t *pos) { return self(b)->inner->tell(self(b)->inner, pos); }

int32_t GuardedSource::open(VwBlockFile **, int32_t, const void *, int32_t) { return -1; }

namespace {
// Thrown out of Pipe to unwind the work. It does not derive from std::exception, so a handler for
// that type inside the work cannot swallow it.
struct Stopped {};
} // namespace

// The Output the work writes to: blocks while the buffer is full. Writes
// are gathered here first, so that a generator writing a line at a time
// takes the lock and wakes the reader once per piece, not once per line.
class Conversion::Pipe final : public vw3::Output {
public:
    explicit Pipe(Conversion &c) : c_(c) {}
    void write(std::string_view bytes) override {
        // With 60 KiB pending, a 10 KiB write would reach kPiece, so the 60 KiB go out first,
        // keeping the order, and the 10 KiB become the new pending. A write of kPiece or more
        // skips pending_ altogether.
        if (pending_.size() + bytes.size() < kPiece) {
            pending_.append(bytes);
            return;
        }
        if (!pending_.empty()) {
            pass(pending_);
            pending_.clear();
        }
        if (bytes.size() >= kPiece) pass(bytes);
        else pending_.append(bytes);
    }
    void flush() {
        pass(pending_);
        pending_.clear();
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024;

    void pass(std::string_view bytes) {
        while (!bytes.empty()) {
            std::unique_lock lock(c_.mutex_);
            c_.changed_.wait(lock, [&] { return c_.stop_ || c_.buffer_.size() - c_.readAt_ < c_.capacity_; });
            if (c_.stop_) throw Stopped{};
            // Read bytes are dropped only once they make up half the buffer, so the erase does not
            // move the remainder after every small read.
            if (c_.readAt_ != 0 && c_.readAt_ >= c_.buffer_.size() / 2) {
                c_.buffer_.erase(0, c_.readAt_);
                c_.readAt_ = 0;
            }
            const std::size_t room = c_.capacity_ - (c_.buffer_.size() - c_.readAt_);
            const std::size_t n = std::min(room, bytes.size());
            c_.buffer_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            c_.changed_.notify_all();
        }
    }

    Conversion &c_;
    std::string pending_;
};

Conversion::Conversion(std::function<void(vw3::Output &, const std::atomic<bool> &)> work, std::size_t capacity,
                       std::function<void()> onEnd)
    : work_(std::move(work)), onEnd_(std::move(onEnd)), capacity_(std::max<std::size_t>(capacity, 1)) {
    thread_ = std::thread([this] { run(); });
}

Conversion::~Conversion() {
    // Must come before the join: a writer waiting for room would otherwise never end.
    stop();
    if (thread_.joinable()) thread_.join();
}

void Conversion::run() {
    std::string error;
    try {
        Pipe pipe(*this);
        work_(pipe, stop_);
        pipe.flush();
    } catch (const Stopped &) {
        error = "conversion stopped";
    } catch (const std::bad_alloc &) {
        error = "out of memory";
    } catch (const std::exception &e) {
        error = e.what();
    } catch (...) {
        error = "conversion failed";
    }
    // Catches work that returned normally although its input was cut short by the stop.
    if (error.empty() && stop_) error = "conversion stopped";
    // Counted down before the end shows: the client may have its whole
    // answer and ask again before this thread runs on.
    if (onEnd_) onEnd_();
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

bool Conversion::wait_for(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // `bytes` must not exceed capacity_: the writer never holds more unread, so the wait would
    // last until the end or a stop.
    changed_.wait(lock, [&] { return ended_ || stop_ || buffer_.size() - readAt_ >= bytes; });
    return ended_;
}

std::string Conversion::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::string Conversion::take_all() {
    std::lock_guard lock(mutex_);
    std::string out = buffer_.substr(readAt_);
    buffer_.clear();
    readAt_ = 0;
    return out;
}

long Conversion::read(char *dest, std::size_t max) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || stop_ || buffer_.size() > readAt_; });
    const std::size_t held = buffer_.size() - readAt_;
    // After a failure the bytes already buffered are still delivered, and -1 follows once they are
    // used up; a stop discards them at once.
    if (held == 0 || stop_) {
        if (stop_ || !error_.empty()) return -1;
        return 0;
    }
    const std::size_t n = std::min(held, max);
    std::memcpy(dest, buffer_.data() + readAt_, n);
    readAt_ += n;
    changed_.notify_all();
    return static_cast<long>(n);
}

void Conversion::stop() {
    {
        // Set under the lock so that a waiter between testing its condition and sleeping cannot
        // miss the wake-up.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

} // namespace vw3serve
