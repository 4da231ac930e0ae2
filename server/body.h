// A request body as it arrives: in memory while small, spooled to an
// unlinked temporary file in TMPDIR beyond that, so that a large upload
// costs disk, not memory, and leaves nothing behind on any path (the file
// has no name from the moment it exists).
#ifndef VW3SERVE_BODY_H
#define VW3SERVE_BODY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vw3filter.hpp"
#include "vw3identify.hpp"

namespace vw3serve {

class RequestBody {
public:
    // `expected`: the Content-Length, when given; a body that will not fit
    // in memory goes straight to its file.
    explicit RequestBody(std::size_t memoryLimit = 1u << 20, bool hashed = false, uint64_t expected = 0);
    ~RequestBody();
    RequestBody(const RequestBody &) = delete;
    RequestBody &operator=(const RequestBody &) = delete;

    // Throws vw3::Error when the temporary file cannot be written.
    void append(const char *data, std::size_t size);
    // The body is in: what waits to be written is written.
    void complete();
    uint64_t size() const { return size_; }
    bool spooled() const { return fd_ >= 0; }

    // A source over the body; the body must outlive it.
    std::unique_ptr<vw3::Source> source() const;
    // From the first bytes, as vw3conv identifies standard input.
    vw3::Identity identify() const;

    // A hashed body: the SHA-256 of its bytes in hex, once it is in.
    std::string digest();
    // The body as a file of its own, read from its start (taken over by
    // the caller; the body is empty afterwards). Throws vw3::Error.
    int take_file();

private:
    void write_file(const char *data, std::size_t size);
    // Pieces bound for the file, gathered into writes of this size: the
    // HTTP library hands a body on in pieces of its connection buffer.
    static constexpr std::size_t kWriteSize = 1u << 20;
    std::string pending_;
    std::size_t memoryLimit_;
    std::string memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
    struct Hash;
    std::unique_ptr<Hash> hash_;
};

} // namespace vw3serve

#endif
