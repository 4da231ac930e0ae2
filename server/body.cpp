/*
 * Collects a request body piece by piece, in memory up to a limit and in an unnamed temporary file
 * beyond it, optionally hashing the bytes as they come. Once fd_ is open the body lives in the
 * file, and small pieces gather in pending_ before they are written. complete() must therefore run
 * after the last append() and before source() or identify(), which read the file and do not look
 * at pending_. take_file() flushes by itself and hands the descriptor over.
 */
#include "body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <algorithm>
#include <utility>

#include <nettle/sha2.h>

#include "vw3hostfiles.hpp"

namespace vw3serve {

struct RequestBody::Hash {
    sha256_ctx ctx;
};

RequestBody::RequestBody(std::size_t memoryLimit, bool hashed, uint64_t expected) : memoryLimit_(memoryLimit) {
    if (hashed) {
        hash_ = std::make_unique<Hash>();
        sha256_init(&hash_->ctx);
    }
    // A body announced as too large skips memory altogether, which saves copying it to the file
    // later.
    if (expected > memoryLimit_) fd_ = vw3::open_anonymous_file();
}

RequestBody::~RequestBody() {
    if (fd_ >= 0) ::close(fd_);
}

void RequestBody::complete() {
    if (fd_ < 0 || pending_.empty()) return;
    write_file(pending_.data(), pending_.size());
    pending_.clear();
}

// Call it once, after the last append(): nettle resets the context when it gives the digest, so a
// second call would hash no bytes.
std::string RequestBody::digest() {
    if (!hash_) return {};
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&hash_->ctx, sizeof d, d);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : d) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

int RequestBody::take_file() {
    if (fd_ < 0) {
        fd_ = vw3::open_anonymous_file();
        write_file(memory_.data(), memory_.size());
        // Swapping with an empty string frees the buffer, where clear() could keep its capacity.
        std::string().swap(memory_);
    }
    complete();
    size_ = 0;
    // With fd_ back at -1 the destructor leaves the caller's descriptor open. Its offset stands
    // after the last byte written.
    return std::exchange(fd_, -1);
}

void RequestBody::append(const char *data, std::size_t size) {
    if (hash_) sha256_update(&hash_->ctx, size, reinterpret_cast<const uint8_t *>(data));
    size_ += size;
    // With the default limit of 1048576, 1000000 bytes held and 50000 arriving make 1050000, so
    // everything moves to the file.
    if (fd_ < 0 && memory_.size() + size <= memoryLimit_) {
        memory_.append(data, size);
        return;
    }
    if (fd_ < 0) {
        fd_ = vw3::open_anonymous_file();
        write_file(memory_.data(), memory_.size());
        std::string().swap(memory_);
    }
    // What waits goes out first, so that a large piece written directly below still lands after
    // the bytes that came before it.
    if (pending_.size() + size > kWriteSize) complete();
    if (size >= kWriteSize) {
        write_file(data, size);
        return;
    }
    if (pending_.capacity() < kWriteSize) pending_.reserve(kWriteSize);
    pending_.append(data, size);
}

void RequestBody::write_file(const char *data, std::size_t size) {
    while (size != 0) {
        // write() may take only part of the data; the loop goes on from where it stopped.
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw vw3::Error(std::string("cannot keep the request body: ") + std::strerror(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::unique_ptr<vw3::Source> RequestBody::source() const {
    if (fd_ < 0) return std::make_unique<vw3::MemorySource>(memory_);
    // The source gets a descriptor of its own, but a duplicate shares its file offset with fd_.
    const int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw vw3::Error(std::string("cannot read the request body: ") + std::strerror(errno));
    // No name: the document cannot open files beside itself.
    return std::make_unique<vw3::FileSource>(copy, std::string());
}

// From the first bytes, as vw3conv identifies standard input.
vw3::Identity RequestBody::identify() const {
    if (fd_ < 0) {
        const std::size_t n = std::min(memory_.size(), vw3::kIdentifyHead);
        return vw3::identify(std::span(reinterpret_cast<const unsigned char *>(memory_.data()), n));
    }
    std::vector<unsigned char> head(vw3::kIdentifyHead);
    std::size_t got = 0;
    while (got < head.size()) {
        // pread leaves the shared offset alone, so identifying does not disturb other users of the
        // file.
        const ssize_t n = ::pread(fd_, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw vw3::Error(std::string("cannot read the request body: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    return vw3::identify(std::span<const unsigned char>(head));
}

} // namespace vw3serve
