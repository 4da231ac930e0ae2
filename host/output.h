// Where converted documents go: a buffered file descriptor, and output
// files that appear only when complete.
#ifndef VW3CONV_OUTPUT_H
#define VW3CONV_OUTPUT_H

#include <stdexcept>
#include <string>
#include <string_view>

#include "renderer.h"

namespace vw3conv {

// A failed write, close or rename; what() is the cause.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Buffered writes to a descriptor it does not own. The first failure
// throws WriteError (which stops the conversion); later writes are dropped.
class FdOutput final : public Output {
public:
    explicit FdOutput(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
    void write(std::string_view bytes) override;
    void flush(); // throws WriteError
    bool failed() const { return failed_; }

private:
    static constexpr size_t kBufferSize = 64 * 1024;
    void write_out(const char *data, size_t size);
    int fd_;
    bool failed_ = false;
    std::string buffer_;
};

// A file written under a temporary name in its final directory and renamed
// into place by commit(). Until then any existing file of that name is
// left alone; without commit() the temporary file is removed.
class AtomicFile {
public:
    explicit AtomicFile(std::string path); // throws WriteError
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    int fd() const { return fd_; }
    void commit(); // throws WriteError

    // Permissions of new files (0666 less the umask), read once at start.
    static void set_mode(unsigned mode) { mode_ = mode; }

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
    static unsigned mode_;
};

} // namespace vw3conv

#endif
