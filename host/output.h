// Where converted documents go: a buffered file descriptor, and output
// files that appear only when complete.
#ifndef VW3CONV_OUTPUT_H
#define VW3CONV_OUTPUT_H

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vw3hostfiles.hpp"
#include "vw3render.hpp"

namespace vw3conv {

// A failed write, close or rename; what() is the cause, code() its errno
// (0 when there is none).
class WriteError : public std::runtime_error {
public:
    explicit WriteError(const std::string &what, int code = 0) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Buffered writes to a descriptor it does not own. The first failure
// throws WriteError (which stops the conversion); later writes are dropped.
// A pipe `fd` writes into holds 1 MiB where the system allows it (it stays
// as it is otherwise): with the 64 KiB a pipe starts with, every block
// written fills it, and writer and reader take turns instead of running
// side by side.
inline constexpr int kWidePipe = 1 << 20;
void widen_pipe(int fd);

class FdOutput final : public vw3::Output {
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

// What an output name is now: looked at once, for the self-overwrite check
// and for OutputFile.
struct OutputTarget {
    bool exists = false;       // the name is there
    bool isLink = false;       // as a symbolic link
    bool targetExists = false; // and what it leads to is there:
    struct stat target {};
};
OutputTarget probe_output(const std::string &path);

// An output file named by the user, written so that a failed conversion
// leaves any old file as it was:
//  - a new name, or a regular file with one link: written under a
//    temporary name in its directory and renamed into place by commit();
//    a replaced file keeps its mode, and its owner and group where the
//    system permits (group permissions are dropped when the group cannot
//    be kept);
//  - a symbolic link, or a file with further hard links: the conversion
//    goes to an unlinked temporary file first, and commit() writes it
//    through the name as a shell's `>` does, so links stay links and the
//    file keeps its inode, owner and mode (a failure while copying can
//    leave that file short);
//  - a device or FIFO: written as it is.
// Without commit() nothing is left behind.
class OutputFile {
public:
    explicit OutputFile(std::string path); // throws WriteError
    OutputFile(std::string path, const OutputTarget &now); // `now`: probe_output(path)
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    int fd() const { return fd_; }
    void commit(); // throws WriteError

    // Permissions of new files (0666 less the umask), read once at start.
    static void set_mode(unsigned mode) { mode_ = mode; }

private:
    enum class Kind { Replace, ThroughLink, Device };
    void open_temporary(const struct stat *old);
    std::string path_;
    std::optional<vw3::TemporaryFile> temp_; // Replace: renamed into place by commit()
    Kind kind_ = Kind::Replace;
    int fd_ = -1;
    static unsigned mode_;
};

// Creates `dir` and its missing parents (as mkdir -p); 0 or an errno.
int make_directories(const std::string &dir);

} // namespace vw3conv

#endif
