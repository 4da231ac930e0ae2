// source.hpp - the viewer's document bytes: one open file shared by the
// viewer's module instances, each reading it through its own window.
#ifndef VW3VIEW_SOURCE_HPP
#define VW3VIEW_SOURCE_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "vw3filter.hpp"

namespace vw3view {

// An open document file. Standard input that is not a regular file is
// copied to an unlinked temporary file first, since going back needs seeks.
class ViewFile {
public:
    // Throws vw3::Error naming the file and the cause. A name is opened
    // without blocking and refused unless it is a regular file, so a fifo
    // or a device swapped in after a look at it never holds the caller.
    // "-" copies a pipe to its end first: the screen uses StdinSpool.
    static std::shared_ptr<ViewFile> open(const std::string &path);
    // An open descriptor, taken over.
    static std::shared_ptr<ViewFile> adopt(int fd, std::string name);
    ~ViewFile();
    ViewFile(const ViewFile &) = delete;
    ViewFile &operator=(const ViewFile &) = delete;

    int fd() const { return fd_; }
    const std::string &name() const { return name_; } // as shown to the user
    uint64_t size() const;                             // now: the file may grow

private:
    ViewFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_;
    std::string name_;
};

// Standard input that is not a regular file, copied to an unlinked file
// on a thread of its own, so that the keys are answered while a slow (or
// absent) writer keeps it waiting.
class StdinSpool {
public:
    StdinSpool(); // starts copying descriptor 0
    ~StdinSpool(); // stops the copy and waits for its thread
    StdinSpool(const StdinSpool &) = delete;
    StdinSpool &operator=(const StdinSpool &) = delete;

    uint64_t copied() const { return copied_.load(std::memory_order_relaxed); }
    bool done() const { return done_.load(std::memory_order_acquire); }
    // Once done: the copy, or vw3::Error with the cause.
    std::shared_ptr<ViewFile> file();

private:
    void run();
    int to_ = -1;
    std::atomic<uint64_t> copied_{0};
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};
    std::string error_; // written before done_
    std::thread thread_;
};

// One module instance's view of the file. Reads can be made to end early:
// at `limit` bytes (the quick opening pass), or as soon as `stop` is set
// (a cancelled conversion); the module then sees the end of the text.
class ViewSource final : public vw3::Source {
public:
    explicit ViewSource(std::shared_ptr<ViewFile> file);
    VwBlockFile *block() override { return &block_.block; }

    void set_limit(uint64_t limit) { limit_ = limit; }      // 0: none
    void set_stop(const std::atomic<bool> *stop) { stop_ = stop; }
    // Set when a read returned a layout-line marker byte at or after
    // `from` (-1: not watched).
    void watch_marker_from(uint64_t from) { watchFrom_ = from; }
    bool marker_seen() const { return markerSeen_; }
    // Called about every MiB read, with the position.
    void set_progress(std::function<void(uint64_t)> progress) { progress_ = std::move(progress); }

    uint64_t position() const { return pos_; } // where the module reads next
    bool stopped() const { return stopped_; } // a read ended early since clear()
    void clear_stopped() { stopped_ = false; }
    int read_errno() const { return error_; } // errno of the first failed read, 0 none
    std::string read_error() const override;
    const ViewFile &file() const { return *file_; }

private:
    struct Block {
        VwBlockFile block; // first: the module's handle is this record
        ViewSource *self;
    };
    static ViewSource *of(VwBlockFile *b) { return reinterpret_cast<Block *>(b)->self; }
    static int32_t close(VwBlockFile *) { return 0; }
    static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got);
    static int32_t seek(VwBlockFile *b, int32_t mode, uint32_t pos);
    static int32_t tell(VwBlockFile *b, uint32_t *pos);
    static int32_t open(VwBlockFile **, int32_t, const void *, int32_t) { return -1; }

    static constexpr size_t kWindow = 64 * 1024;
    std::shared_ptr<ViewFile> file_;
    Block block_;
    uint32_t pos_ = 0;
    vw3::ReadWindow window_;
    uint64_t limit_ = 0;
    const std::atomic<bool> *stop_ = nullptr;
    uint64_t watchFrom_ = UINT64_MAX;
    bool markerSeen_ = false;
    bool stopped_ = false;
    int error_ = 0;
    uint64_t sinceProgress_ = 0;
    std::function<void(uint64_t)> progress_;
};

} // namespace vw3view

#endif
