// result.cpp - a conversion's output as it becomes a Python str or bytes:
// written once, and made into the object with one copy, or for a large
// one-byte str by moving its pages.
#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VW3PY_AVX2 1
#endif

#include <sched.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "binding.hpp"

namespace vw3py {
namespace {

constexpr size_t kSmallStart = 16 * 1024;
// Above this the buffer is a mapping of its own: it grows by remapping its
// pages, never by copying, and is given back as it is copied out.
constexpr size_t kMapAbove = 1 << 20;
// The grain of a mapping, of faulting its pages in ahead of the writes and
// of giving them back.
constexpr size_t kGrain = 2 << 20;
// From this size on a result's str or bytes lies in a mapping of its own
// (the C library maps an object this large by itself): it is asked to lie
// in huge pages, and a text held as units has its pages moved into it.
// Smaller objects may share the allocator's heap, which these must not
// change.
constexpr size_t kOwnMappingAbove = 32 << 20;
// Where within its page the first character of a large one-byte str lies,
// ASCII and not, as this process's allocator places it (learnt before the
// first conversion): a large text held as units is written at that place
// in its mapping, so that its pages move into the str as they are.
size_t g_placement[2] = {0, 0};

// How far ahead of the writes a mapping's pages are faulted in.
constexpr size_t kAhead = 4 * kGrain;

// Results from this size on are made without the GIL.
constexpr size_t kReleaseGilAbove = 1 << 20;

size_t round_up(size_t n, size_t grain) { return (n + grain - 1) / grain * grain; }

// Fault in the whole pages of [p, p + n) at once, which costs the system
// half what a fault a page does; the contents stay as they are. A hint: a
// system without it faults them in as they are written.
void populate(void *p, size_t n) noexcept {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    const uintptr_t stop = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
    if (stop > start) madvise(reinterpret_cast<void *>(start), stop - start, MADV_POPULATE_WRITE);
}

// Asks for huge pages over the whole huge pages inside [p, p + n): a large
// result faulted in 4 KiB at a time spends more in the kernel than in
// being copied. A hint: where transparent huge pages are off, or only
// asked for, nothing changes but the time.
void want_huge_pages(void *p, size_t n) noexcept {
    const uintptr_t start = round_up(reinterpret_cast<uintptr_t>(p), kGrain);
    const uintptr_t stop = (reinterpret_cast<uintptr_t>(p) + n) / kGrain * kGrain;
    if (stop > start) madvise(reinterpret_cast<void *>(start), stop - start, MADV_HUGEPAGE);
}

// A mapping of `n` bytes (a multiple of kGrain) that starts on a huge page,
// so that each grain of it is one.
void *map_aligned(size_t n) {
    void *area = mmap(nullptr, n + kGrain, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t at = reinterpret_cast<uintptr_t>(area);
    const uintptr_t start = round_up(at, kGrain);
    if (start != at) munmap(area, start - at);
    if (start + n != at + n + kGrain) munmap(reinterpret_cast<void *>(start + n), at + kGrain - start);
    want_huge_pages(reinterpret_cast<void *>(start), n);
    return reinterpret_cast<void *>(start);
}

// The largest code point of each width ResultBuffer tells apart.
constexpr Py_UCS4 kWidest[] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The ASCII bytes at the start of [p, end): whole words at a time.
const unsigned char *skip_ascii(const unsigned char *p, const unsigned char *end) {
    while (end - p >= 8) {
        uint64_t word = 0;
        std::memcpy(&word, p, 8);
        word &= kHighBits;
        if (word != 0) return p + (__builtin_ctzll(word) >> 3); // the first byte of the word is the lowest
        p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    return p;
}

#ifdef VW3PY_AVX2
// For each 8-bit mask of continuation bytes: the positions of the other
// bytes of the 8, in order (0x80 past them: a zero), and their count.
struct DropTable {
    uint8_t keep[256][8];
    uint8_t kept[256];
    constexpr DropTable() : keep(), kept() {
        for (unsigned m = 0; m < 256; ++m) {
            unsigned k = 0;
            for (unsigned i = 0; i < 8; ++i)
                if (((m >> i) & 1u) == 0) keep[m][k++] = static_cast<uint8_t>(i);
            kept[m] = static_cast<uint8_t>(k);
            while (k < 8) keep[m][k++] = 0x80;
        }
    }
};
constexpr DropTable kDrop;

// The units of [p, end) while they are ASCII or two-byte characters of
// U+0080 to U+00FF, 32 bytes a step without a branch on the text: each lead
// byte takes the value of its character, each continuation byte is dropped.
// Stops before the first 32 that hold anything else (or a character cut by
// their end whose second byte is no continuation), and 33 bytes before the
// end; `p`, `out` and `seen` (the lead bytes met) move on. Writes up to 32
// bytes past the units it makes, never past as many as it reads.
__attribute__((target("avx2"))) void units_avx2(const unsigned char *&p, const unsigned char *end,
                                                unsigned char *&out, unsigned &seen) noexcept {
    const __m256i low6 = _mm256_set1_epi8(0x3F), top2 = _mm256_set1_epi8(static_cast<char>(0xC0));
    const __m256i leadBits = _mm256_set1_epi8(static_cast<char>(0xFE));
    const __m256i leads = _mm256_set1_epi8(static_cast<char>(0xC2));
    const __m256i contBits = _mm256_set1_epi8(static_cast<char>(0x80));
    // The second 8 of each 16 take their bytes from there.
    const __m256i secondHalf = _mm256_set_epi64x(0x0808080808080808ll, 0, 0x0808080808080808ll, 0);
    const unsigned char *in = p;
    unsigned char *to = out;
    unsigned carry = 0; // the last 32 ended in a lead byte, whose continuation is this 32's first
    unsigned met = 0;
    while (end - in >= 33) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 1));
        const __m256i isLead = _mm256_cmpeq_epi8(_mm256_and_si256(x, leadBits), leads);
        const auto high = static_cast<unsigned>(_mm256_movemask_epi8(x));
        const auto lead = static_cast<unsigned>(_mm256_movemask_epi8(isLead));
        const auto cont =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(x, top2), contBits)));
        if ((lead | cont) != high || cont != ((lead << 1) | carry)) break;
        carry = lead >> 31;
        met |= lead;
        // C2 or C3 gives the top two bits, the continuation the rest.
        const __m256i merged =
            _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(x, 6), top2), _mm256_and_si256(next, low6));
        const __m256i units = _mm256_blendv_epi8(x, merged, isLead);
        const unsigned m0 = cont & 0xFFu, m1 = (cont >> 8) & 0xFFu, m2 = (cont >> 16) & 0xFFu, m3 = cont >> 24;
        uint64_t k0 = 0, k1 = 0, k2 = 0, k3 = 0;
        std::memcpy(&k0, kDrop.keep[m0], 8);
        std::memcpy(&k1, kDrop.keep[m1], 8);
        std::memcpy(&k2, kDrop.keep[m2], 8);
        std::memcpy(&k3, kDrop.keep[m3], 8);
        const __m256i order = _mm256_or_si256(
            _mm256_set_epi64x(static_cast<long long>(k3), static_cast<long long>(k2), static_cast<long long>(k1),
                              static_cast<long long>(k0)),
            secondHalf);
        const __m256i packed = _mm256_shuffle_epi8(units, order);
        const __m128i first = _mm256_castsi256_si128(packed), second = _mm256_extracti128_si256(packed, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to), first);
        to += kDrop.kept[m0];
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_unpackhi_epi64(first, first));
        to += kDrop.kept[m1];
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to), second);
        to += kDrop.kept[m2];
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_unpackhi_epi64(second, second));
        to += kDrop.kept[m3];
        in += 32;
    }
    if (carry != 0) {
        // The character across the last step's end is left whole to the caller.
        --in;
        --to;
    }
    p = in;
    out = to;
    seen |= met;
}

bool have_avx2() noexcept {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// Valid UTF-8 (checked as it was written) into [out, outEnd), one unit a
// code point. Returns the end of what it wrote.
template <typename Unit> Unit *decode(const unsigned char *p, const unsigned char *end, Unit *out, Unit *outEnd) {
    while (p < end) {
        if constexpr (sizeof(Unit) == 1) {
            // A word is stored whole and the ASCII bytes at its start kept.
            if (end - p >= 8 && outEnd - out >= 8) {
                uint64_t word = 0;
                std::memcpy(&word, p, 8);
                std::memcpy(out, &word, 8);
                const uint64_t high = word & kHighBits;
                const size_t ascii = high == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(high) >> 3);
                p += ascii;
                out += ascii;
                if (ascii == 8) continue;
            } else if (*p < 0x80) {
                *out++ = *p++;
                continue;
            }
        } else {
            const unsigned char *run = p;
            p = skip_ascii(p, end);
            out = std::copy(run, p, out);
            if (p == end) break;
        }
        uint32_t c = *p;
        if (c < 0xE0) {
            c = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            p += 2;
        } else if (c < 0xF0) {
            c = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
            p += 3;
        } else {
            c = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
            p += 4;
        }
        *out++ = static_cast<Unit>(c);
    }
    return out;
}

// Whether [start, stop) lies in one private mapping of anonymous memory:
// pages moved there are then as good as the bytes written, and nobody else
// sees them.
bool private_anonymous(uintptr_t start, uintptr_t stop) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string maps;
    char piece[16384];
    for (;;) {
        const ssize_t n = read(fd, piece, sizeof piece);
        if (n <= 0) break;
        maps.append(piece, static_cast<size_t>(n));
    }
    close(fd);
    size_t at = 0;
    while (at < maps.size()) {
        size_t end = maps.find('\n', at);
        if (end == std::string::npos) end = maps.size();
        const std::string line = maps.substr(at, end - at);
        at = end + 1;
        uintptr_t from = 0, to = 0;
        unsigned long long offset = 0, inode = 0;
        char perms[5] = {};
        int used = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s %llx %*s %llu %n", &from, &to, perms, &offset,
                        &inode, &used) < 5)
            continue;
        if (start < from || start >= to) continue;
        const bool nameless = line.find_first_not_of(' ', static_cast<size_t>(used)) == std::string::npos;
        return stop <= to && std::string_view(perms) == "rw-p" && inode == 0 && nameless;
    }
    return false;
}

// Whether this process may run on more than one processor: a thread that
// faults pages in then runs beside the conversion.
bool beside() noexcept {
    static const bool many = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    }();
    return many;
}

} // namespace

// Faults in a mapping's pages on a thread of its own, a grain at a time up
// to where the writer asks, so that the system's zeroing of fresh pages is
// done beside the conversion rather than in its writes. Stopped before the
// mapping changes; it never alters what the pages hold.
class PageFiller {
public:
    PageFiller(char *base, size_t length, size_t from)
        : base_(base), length_(length), done_(from / kGrain * kGrain), thread_([this] { run(); }) {}
    ~PageFiller() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    PageFiller(const PageFiller &) = delete;
    PageFiller &operator=(const PageFiller &) = delete;

    // The bytes of the mapping before `upTo` are wanted soon.
    void want(size_t upTo) {
        upTo = std::min(round_up(upTo, kGrain), length_);
        {
            std::lock_guard lock(mutex_);
            if (upTo <= wanted_) return;
            wanted_ = upTo;
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || wanted_ > done_; });
            if (stop_) return;
            const size_t at = done_;
            lock.unlock();
            populate(base_ + at, kGrain);
            lock.lock();
            done_ = at + kGrain;
        }
    }

    char *const base_;
    const size_t length_;
    std::mutex mutex_;
    std::condition_variable wake_;
    size_t wanted_ = 0, done_; // with the mutex
    bool stop_ = false;
    std::thread thread_; // last: it starts with the rest in place
};

ResultBuffer::ResultBuffer(bool text) : text_(text), units_(text) {}

ResultBuffer::~ResultBuffer() { release(); }

ResultBuffer::ResultBuffer(ResultBuffer &&other) noexcept { swap(other); }

ResultBuffer &ResultBuffer::operator=(ResultBuffer &&other) noexcept {
    if (this != &other) {
        ResultBuffer gone(std::move(other));
        swap(gone);
    }
    return *this;
}

void ResultBuffer::swap(ResultBuffer &o) noexcept {
    std::swap(data_, o.data_);
    std::swap(offset_, o.offset_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(populated_, o.populated_);
    std::swap(filler_, o.filler_);
    std::swap(mapped_, o.mapped_);
    std::swap(text_, o.text_);
    std::swap(valid_, o.valid_);
    std::swap(widest_, o.widest_);
    std::swap(need_, o.need_);
    std::swap(low_, o.low_);
    std::swap(high_, o.high_);
    std::swap(continuation_, o.continuation_);
    std::swap(units_, o.units_);
    std::swap(lead_, o.lead_);
}

void ResultBuffer::release() noexcept {
    filler_.reset();
    if (mapped_) munmap(data_ - offset_, offset_ + capacity_);
    else std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = populated_ = offset_ = 0;
    mapped_ = false;
}

void ResultBuffer::reserve(size_t needed) {
    if (needed <= capacity_) return;
    if (needed > SIZE_MAX / 2) throw std::bad_alloc();
    if (!mapped_ && needed <= kMapAbove) {
        const size_t capacity = std::max({needed, kSmallStart, capacity_ * 2});
        void *grown = std::realloc(data_, capacity);
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<char *>(grown);
        capacity_ = capacity;
        return;
    }
    // Text held as units starts where a str's characters will.
    const size_t offset = mapped_ ? offset_ : units_ ? g_placement[widest_ != 0] : 0;
    // Untouched pages cost nothing, so doubling the mapping wastes no memory.
    const size_t length = round_up(std::max(offset + needed, (offset_ + capacity_) * 2), kGrain);
    if (mapped_) {
        // Grown where it lies, else its pages moved (not copied) to the start
        // of a new aligned mapping, which keeps them huge.
        char *base = data_ - offset_;
        filler_.reset();
        void *area = mremap(base, offset_ + capacity_, length, 0);
        if (area == MAP_FAILED) {
            void *moved = map_aligned(length);
            area = mremap(base, offset_ + capacity_, offset_ + capacity_, MREMAP_MAYMOVE | MREMAP_FIXED, moved);
            if (area == MAP_FAILED) {
                munmap(moved, length);
                throw std::bad_alloc();
            }
        }
        data_ = static_cast<char *>(area) + offset_;
        capacity_ = length - offset_;
        fill_ahead();
        return;
    }
    char *area = static_cast<char *>(map_aligned(length));
    if (size_ != 0) std::memcpy(area + offset, data_, size_);
    std::free(data_);
    mapped_ = true;
    data_ = area + offset;
    offset_ = offset;
    capacity_ = length - offset;
    fill_ahead();
}

void ResultBuffer::fill_ahead() noexcept {
    populated_ = size_;
    if (!beside()) return;
    try {
        filler_ = std::make_unique<PageFiller>(data_ - offset_, offset_ + capacity_, offset_ + size_);
    } catch (const std::exception &) {
        filler_.reset(); // no thread: make_room faults them in
    }
}

void ResultBuffer::make_room(size_t n) {
    reserve(size_ + n);
    if (filler_) {
        filler_->want(offset_ + size_ + n + kAhead);
    } else if (mapped_ && size_ + n > populated_) {
        const size_t stop = std::min(capacity_, round_up(offset_ + size_ + n, kGrain) - offset_);
        populate(data_ + populated_, stop - populated_);
        populated_ = stop;
    }
}

void ResultBuffer::write(std::string_view bytes) {
    if (bytes.empty()) return;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    if (units_) write_units(p, p + bytes.size());
    else write_utf8(p, bytes.size());
}

void ResultBuffer::write_utf8(const unsigned char *p, size_t n) {
    make_room(n);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
    if (text_ && valid_) scan(p, n);
}

// Decodes UTF-8 that holds no character beyond U+00FF into the str's own
// units as it arrives: the str is then a copy of the buffer, and the
// bytes are read once. Anything else ends this at the byte it starts on.
void ResultBuffer::write_units(const unsigned char *p, const unsigned char *end) {
    make_room(static_cast<size_t>(end - p) + 8); // whole words are stored
    auto *out = reinterpret_cast<unsigned char *>(data_) + size_;
    if (lead_ != 0) {
        // The second byte of a character the last piece ended in.
        if ((*p & 0xC0) != 0x80) return to_utf8(p, end);
        *out++ = static_cast<unsigned char>(((lead_ & 0x03u) << 6) | (*p++ & 0x3Fu));
        lead_ = 0;
        widest_ = 1;
    }
#ifdef VW3PY_AVX2
    if (have_avx2()) {
        unsigned seen = 0;
        units_avx2(p, end, out, seen);
        if (seen != 0) widest_ = 1;
    }
#endif
    while (p < end) {
        if (end - p >= 8) {
            uint64_t word = 0;
            std::memcpy(&word, p, 8);
            std::memcpy(out, &word, 8);
            const uint64_t high = word & kHighBits;
            if (high == 0) {
                p += 8;
                out += 8;
                continue;
            }
            const size_t ascii = static_cast<size_t>(__builtin_ctzll(high) >> 3);
            p += ascii;
            out += ascii;
        } else if (*p < 0x80) {
            *out++ = *p++;
            continue;
        }
        const unsigned c = *p;
        if (c != 0xC2 && c != 0xC3) {
            size_ = static_cast<size_t>(out - reinterpret_cast<unsigned char *>(data_));
            return to_utf8(p, end);
        }
        if (end - p == 1) {
            lead_ = static_cast<uint8_t>(c);
            ++p;
            break;
        }
        if ((p[1] & 0xC0) != 0x80) {
            size_ = static_cast<size_t>(out - reinterpret_cast<unsigned char *>(data_));
            return to_utf8(p, end);
        }
        *out++ = static_cast<unsigned char>(((c & 0x03u) << 6) | (p[1] & 0x3Fu));
        p += 2;
        widest_ = 1;
    }
    size_ = static_cast<size_t>(out - reinterpret_cast<unsigned char *>(data_));
}

// From units back to UTF-8, the bytes as they were written, for output
// with a wider character (or none valid); the rest, [p, end), follows.
void ResultBuffer::to_utf8(const unsigned char *p, const unsigned char *end) {
    filler_.reset(); // its pages go back as they are copied
    ResultBuffer utf8(true);
    utf8.units_ = false;
    const auto *units = reinterpret_cast<const unsigned char *>(data_);
    unsigned char piece[2 * 16384];
    size_t done = 0, held = 0;
    while (done < size_) {
        const size_t stop = std::min(size_, done + sizeof piece / 2);
        size_t n = 0;
        for (size_t i = done; i < stop; ++i) {
            const unsigned char c = units[i];
            if (c < 0x80) {
                piece[n++] = c;
            } else {
                piece[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
                piece[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
        }
        utf8.write_utf8(piece, n);
        give_back(held, stop);
        done = stop;
    }
    if (lead_ != 0) utf8.write_utf8(&lead_, 1);
    swap(utf8);
    if (p != end) write_utf8(p, static_cast<size_t>(end - p));
}

// Checks the UTF-8 while the piece is at hand, and counts what the str
// needs: its length (the bytes less the continuation bytes) and the width
// of its widest character, which the lead byte alone tells.
void ResultBuffer::scan(const unsigned char *p, size_t n) {
    const unsigned char *end = p + n;
    while (p < end) {
        if (need_ != 0) {
            const unsigned c = *p++;
            if (c < low_ || c > high_) {
                valid_ = false;
                return;
            }
            low_ = 0x80;
            high_ = 0xBF;
            --need_;
            ++continuation_;
            continue;
        }
        p = skip_ascii(p, end);
        if (p == end) break;
        const unsigned c = *p++;
        uint8_t width = 0;
        if (c < 0xC2) {
            valid_ = false; // a continuation byte out of place, or an overlong form
            return;
        } else if (c < 0xE0) {
            need_ = 1;
            width = c < 0xC4 ? 1 : 2;
        } else if (c < 0xF0) {
            need_ = 2;
            width = 2;
            if (c == 0xE0) low_ = 0xA0;  // overlong
            if (c == 0xED) high_ = 0x9F; // surrogates
        } else if (c < 0xF5) {
            need_ = 3;
            width = 3;
            if (c == 0xF0) low_ = 0x90; // overlong
            if (c == 0xF4) high_ = 0x8F; // beyond U+10FFFF
        } else {
            valid_ = false;
            return;
        }
        widest_ = std::max(widest_, width);
    }
}

// The bytes before `to` are copied out: the whole pages among them that are
// still held, from `from` on, go back to the system.
void ResultBuffer::give_back(size_t &from, size_t to) noexcept {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // In the mapping's terms: its grains, and the page that holds bytes before `from`.
    const size_t start = round_up(offset_ + from, page), stop = (offset_ + to) / kGrain * kGrain;
    if (!mapped_ || stop <= start) return;
    madvise(data_ - offset_ + start, stop - start, MADV_DONTNEED);
    from = stop - offset_;
}

// Copies the bytes into `out` (bytes, and text held as units or ASCII) or
// decodes them into `Unit`s, a slice at a time, giving each slice's pages
// back once it is copied; peak memory stays near the result's size.
template <typename Unit> void ResultBuffer::copy_out(Unit *out, Unit *end) noexcept {
    const auto *bytes = reinterpret_cast<const unsigned char *>(data_);
    constexpr size_t kSlice = 2 * kGrain;
    const bool copied = sizeof(Unit) == 1 && (!text_ || units_ || widest_ == 0);
    size_t done = 0, held = 0;
    if (size_ >= kOwnMappingAbove) want_huge_pages(out, static_cast<size_t>(end - out) * sizeof(Unit));
    while (done < size_) {
        size_t stop = std::min(size_, done + kSlice);
        // A slice of UTF-8 ends between two characters.
        if (!copied)
            while (stop < size_ && (bytes[stop] & 0xC0) == 0x80) ++stop;
        populate(out, std::min<size_t>(static_cast<size_t>(end - out), stop - done) * sizeof(Unit));
        if (copied) {
            std::memcpy(out, bytes + done, stop - done);
            out += stop - done;
        } else {
            out = decode(bytes + done, bytes + stop, out, end);
        }
        give_back(held, stop);
        done = stop;
    }
}

// Hands a large text held as units to the str's bytes at `chars` by moving
// its pages there rather than copying them into fresh ones: the result then
// takes one region of memory, not two. The bytes are first shifted to the
// place within their pages that the str's have; the pieces of pages at
// either end are copied. False where that cannot be done.
bool ResultBuffer::move_into(unsigned char *chars) noexcept {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(chars);
    const uintptr_t first = round_up(at, page), last = (at + size_) / page * page;
    const size_t shift = at % page;
    if (!mapped_ || size_ < kOwnMappingAbove || last <= first || offset_ + capacity_ < shift + size_) return false;
    try {
        if (!private_anonymous(first, last)) return false;
    } catch (const std::exception &) {
        return false;
    }
    char *from = data_ - offset_ + shift; // at the same place within its page as `chars`
    if (from != data_) std::memmove(from, data_, size_); // placed for a str of the other kind
    std::memcpy(chars, from, first - at);
    const size_t whole = last - first;
    void *moved = mremap(from + (first - at), whole, whole, MREMAP_MAYMOVE | MREMAP_FIXED,
                         reinterpret_cast<void *>(first));
    if (moved == MAP_FAILED) std::memcpy(reinterpret_cast<char *>(first), from + (first - at), whole);
    std::memcpy(reinterpret_cast<char *>(last), from + (last - at), at + size_ - last);
    return true;
}

void ResultBuffer::finish() noexcept { filler_.reset(); }

py::object ResultBuffer::take() {
    filler_.reset();
    py::object result;
    if (!text_) {
        result = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size_)));
        if (!result) throw py::error_already_set();
        auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(result.ptr()));
        fill([&] { copy_out(out, out + size_); });
    } else if (units_ && lead_ == 0) {
        result = py::reinterpret_steal<py::object>(
            PyUnicode_New(static_cast<py::ssize_t>(size_), kWidest[widest_]));
        if (!result) throw py::error_already_set();
        auto *chars = static_cast<Py_UCS1 *>(PyUnicode_DATA(result.ptr()));
        fill([&] {
            if (!move_into(chars)) copy_out(chars, chars + size_);
        });
    } else if (units_ || !valid_ || need_ != 0) {
        if (units_) to_utf8(nullptr, nullptr); // ends inside a character
        // Not UTF-8: the decoder says where, in its own words.
        result = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(data_, static_cast<py::ssize_t>(size_), nullptr));
        if (!result) throw py::error_already_set();
    } else {
        result = py::reinterpret_steal<py::object>(
            PyUnicode_New(static_cast<py::ssize_t>(size_ - continuation_), kWidest[widest_]));
        if (!result) throw py::error_already_set();
        // Nobody else holds the new str: it may be filled without the GIL.
        void *chars = PyUnicode_DATA(result.ptr());
        const size_t length = size_ - continuation_;
        switch (PyUnicode_KIND(result.ptr())) {
        case PyUnicode_1BYTE_KIND: fill([&] { copy_out(static_cast<Py_UCS1 *>(chars), static_cast<Py_UCS1 *>(chars) + length); }); break;
        case PyUnicode_2BYTE_KIND: fill([&] { copy_out(static_cast<Py_UCS2 *>(chars), static_cast<Py_UCS2 *>(chars) + length); }); break;
        default: fill([&] { copy_out(static_cast<Py_UCS4 *>(chars), static_cast<Py_UCS4 *>(chars) + length); }); break;
        }
    }
    release();
    return result;
}

void ResultBuffer::learn_placement() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    static bool learnt = false; // with the GIL
    if (learnt) return;
    learnt = true;
    for (const int wide : {0, 1}) {
        // Never touched beyond its head: the mapping costs no pages.
        const py::object probe = py::reinterpret_steal<py::object>(
            PyUnicode_New(static_cast<py::ssize_t>(kOwnMappingAbove), kWidest[wide]));
        if (!probe) throw py::error_already_set();
        g_placement[wide] = reinterpret_cast<uintptr_t>(PyUnicode_DATA(probe.ptr())) % page;
    }
}

template <typename F> void ResultBuffer::fill(F &&copy) {
    if (size_ < kReleaseGilAbove) {
        copy();
        return;
    }
    py::gil_scoped_release nogil;
    copy();
}

} // namespace vw3py
