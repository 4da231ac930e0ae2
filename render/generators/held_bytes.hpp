// held_bytes.hpp - output held back until what it depends on is known (the
// headers met inside a paragraph, the pitch of a document's widest line):
// the first 64 KiB in memory, the rest in an anonymous file written in
// blocks of 256 KiB, so that holding costs disk, not memory, and few
// system calls.
#ifndef VW3_HELD_BYTES_HPP
#define VW3_HELD_BYTES_HPP

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vw3hostfiles.hpp"
#include "vw3render.hpp"

namespace vw3::generators {

class HeldBytes {
public:
    HeldBytes() = default;
    ~HeldBytes() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldBytes(const HeldBytes &) = delete;
    HeldBytes &operator=(const HeldBytes &) = delete;

    bool empty() const { return memory_.empty() && spilled_ == 0 && block_.empty(); }

    void append(std::string_view bytes) {
        if (spilled_ == 0 && block_.empty() && memory_.size() + bytes.size() <= kInMemory) {
            memory_ += bytes;
            return;
        }
        if (block_.empty() && bytes.size() >= kBlock) {
            spill(bytes); // large enough to go as it is
            return;
        }
        block_ += bytes;
        if (block_.size() >= kBlock) {
            spill(block_);
            block_.clear();
        }
    }

    // Writes everything held, in order, and empties it.
    void write_to(Output &out) {
        if (!memory_.empty()) out.write(memory_);
        memory_.clear();
        if (spilled_ != 0) {
            std::string chunk(kChunk, '\0');
            for (uint64_t at = 0; at < spilled_;) {
                const ssize_t n = ::pread(fd_, chunk.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, spilled_ - at)),
                                          static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throw FileError(std::string("cannot read held output back: ") + std::strerror(errno), errno);
                out.write(std::string_view(chunk.data(), static_cast<size_t>(n)));
                at += static_cast<uint64_t>(n);
            }
            spilled_ = 0;
            if (::ftruncate(fd_, 0) != 0) {
                ::close(fd_); // a fresh one next time
                fd_ = -1;
            }
        }
        if (!block_.empty()) out.write(block_);
        block_.clear();
    }

private:
    static constexpr size_t kInMemory = 64 * 1024;
    static constexpr size_t kBlock = 256 * 1024;
    static constexpr size_t kChunk = 256 * 1024;

    // `bytes` to the file, after what it holds.
    void spill(std::string_view bytes) {
        if (fd_ < 0) fd_ = open_anonymous_file();
        while (!bytes.empty()) {
            const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(spilled_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw FileError(std::string("cannot hold output in a temporary file: ") + std::strerror(errno), errno);
            spilled_ += static_cast<uint64_t>(n);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    std::string memory_; // the first bytes held
    int fd_ = -1;
    uint64_t spilled_ = 0; // bytes in the file, after memory_'s
    std::string block_;    // the bytes after the file's
};

} // namespace vw3::generators

#endif
