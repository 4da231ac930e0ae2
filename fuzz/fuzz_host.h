// What both fuzz targets share: a failed invariant aborts with a message,
// and a block file over the input's bytes that can return short reads and
// fail its calls.
#ifndef VW3_FUZZ_FUZZ_HOST_H
#define VW3_FUZZ_FUZZ_HOST_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/char_stream.h"
#include "vw3filter.h"

[[noreturn]] inline void fail(const char *what, long a = 0, long b = 0) {
    std::fprintf(stderr, "invariant violated: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

#define REQUIRE(cond, ...)                                                                     \
    do {                                                                                       \
        if (!(cond)) fail(#cond __VA_OPT__(, ) __VA_ARGS__);                                   \
    } while (0)

// `block` first: the module's handle is the record's address.
struct FuzzHost {
    VwBlockFile block;
    const std::uint8_t *data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t pos = 0;
    std::uint32_t maxRead = kStreamBufferSize;
    long failAt = -1, failFrom = -1, calls = 0; // the Nth read, seek or tell fails
    std::uint64_t *work = nullptr;              // counts every host call when set

    FuzzHost();
    bool fails() {
        if (work != nullptr) ++*work;
        const long n = calls++;
        return n == failAt || (failFrom >= 0 && n >= failFrom);
    }
};

namespace fuzz_host_detail {

inline FuzzHost *host_of(VwBlockFile *b) { return reinterpret_cast<FuzzHost *>(b); }

inline std::int32_t close(VwBlockFile *) { return 0; }
inline std::int32_t read(VwBlockFile *b, void *dest, std::uint32_t wanted, std::uint32_t *got) {
    FuzzHost *h = host_of(b);
    if (h->fails()) return -1;
    std::uint32_t n = h->pos < h->size ? h->size - h->pos : 0;
    if (n > wanted) n = wanted;
    if (n > h->maxRead) n = h->maxRead;
    if (n != 0) std::memcpy(dest, h->data + h->pos, n);
    h->pos += n;
    *got = n;
    return 0;
}
inline std::int32_t seek(VwBlockFile *b, std::int32_t mode, std::uint32_t pos) {
    FuzzHost *h = host_of(b);
    if (h->fails()) return -1;
    return VwSeekTarget(mode, pos, h->size, &h->pos);
}
inline std::int32_t tell(VwBlockFile *b, std::uint32_t *pos) {
    FuzzHost *h = host_of(b);
    if (h->fails()) return -1;
    *pos = h->pos;
    return 0;
}
inline std::int32_t open(VwBlockFile **, std::int32_t, const void *, std::int32_t) { return -1; }

} // namespace fuzz_host_detail

inline FuzzHost::FuzzHost() {
    namespace d = fuzz_host_detail;
    block = VwBlockFile{d::close, d::read, nullptr, d::seek, d::tell, nullptr, d::open};
}

#endif
