// A conversion in a thread of its own writing into a bounded buffer that
// the HTTP response drains: the answer starts before the conversion ends,
// and a slow reader holds the generator back instead of memory growing.
#ifndef VW3SERVE_STREAM_H
#define VW3SERVE_STREAM_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vw3render.hpp"

namespace vw3serve {

// A source whose reads fail once `stop` is set, so that a conversion
// nobody waits for any more ends at its next read. It opens no further
// files: a document from a client or a served folder reaches nothing else.
class GuardedSource final : public vw3::Source {
public:
    GuardedSource(std::unique_ptr<vw3::Source> inner, const std::atomic<bool> &stop);
    VwBlockFile *block() override { return &guard_.block; }
    std::string read_error() const override;

private:
    struct Guard {
        VwBlockFile block; // first: the module's handle is this record
        VwBlockFile *inner;
        const std::atomic<bool> *stop;
        bool stopped = false;
    };
    static Guard *self(VwBlockFile *b) { return reinterpret_cast<Guard *>(b); }
    static int32_t close(VwBlockFile *b);
    static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got);
    static int32_t seek(VwBlockFile *b, int32_t mode, uint32_t pos);
    static int32_t tell(VwBlockFile *b, uint32_t *pos);
    static int32_t open(VwBlockFile **out, int32_t code, const void *spec, int32_t flags);

    std::unique_ptr<vw3::Source> innerSource_;
    Guard guard_;
};

class Conversion {
public:
    // `work` writes the answer into the Output it is given; it runs at
    // once in a thread of its own. `onEnd` runs in that thread when the
    // work has ended, before wait_for or read can tell (the server's count
    // of conversions).
    Conversion(std::function<void(vw3::Output &, const std::atomic<bool> &stop)> work, std::size_t capacity,
               std::function<void()> onEnd);
    ~Conversion(); // stops the work and waits for it
    Conversion(const Conversion &) = delete;
    Conversion &operator=(const Conversion &) = delete;

    // Waits until `bytes` are buffered or the work has ended; true if it
    // has ended.
    bool wait_for(std::size_t bytes);
    // After the end: the failure's message, empty if it succeeded.
    std::string error() const;
    // After a successful end: everything the work wrote.
    std::string take_all();
    // Up to `max` bytes, waiting for some: 0 at a successful end, -1 after
    // a failure or stop().
    long read(char *dest, std::size_t max);
    // Ask the work to end, and wake every waiter.
    void stop();

private:
    class Pipe;
    void run();

    std::function<void(vw3::Output &, const std::atomic<bool> &)> work_;
    std::function<void()> onEnd_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;
    std::size_t readAt_ = 0;
    bool ended_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vw3serve

#endif
