/*
 * Computes a SHA-256 digest over data that arrives in pieces. update() cuts the input into 64-byte
 * blocks and keeps an incomplete one for the next call; blocks() folds complete ones into the
 * eight words of h_, with the CPU's SHA instructions or with the portable block(). hex_digest()
 * feeds the padding through the same update() and prints h_, so it ends the computation: call it
 * once, after the last update().
 */
#include "sha256.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
// Says only that the compiler can build the fast path; whether the CPU can run it is asked at run
// time.
#define VW3_SHA_NI 1
#endif

namespace vw3conv {
namespace {

constexpr std::array<std::uint32_t, 64> kRound{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie in 1..31, because 0 would shift by 32, which is undefined. The callers pass constants
// from 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef VW3_SHA_NI
bool cpu_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    // Taken now because the next query overwrites c. SSSE3 and SSE4.1 are needed too, for the byte
    // shuffles, alignr and blend around the SHA instructions.
    const bool sse41 = (c & bit_SSE4_1) != 0 && (c & bit_SSSE3) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return sse41 && (b & bit_SHA) != 0;
}

// The rounds with the SHA extensions: state as ABEF and CDGH, four rounds
// per group of message words, the schedule two groups ahead.
__attribute__((target("sha,sse4.1,ssse3"))) void sha_ni_blocks(std::uint32_t *state, const unsigned char *data,
                                                                 std::size_t count) {
    // Reverses the bytes within each 32-bit lane, since message words are big-endian: bytes 00 01
    // 02 03 load as 0x00010203.
    const __m128i kSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    // From the lowest lane up, h_ loads as a b c d and e f g h. The shuffles, alignr and blend
    // regroup it as f e b a in state0 and h g d c in state1, the order the round instruction
    // expects.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    state1 = _mm_shuffle_epi32(state1, 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);
    for (; count != 0; --count, data += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i m[4];
        for (int g = 0; g < 16; ++g) {
            __m128i &cur = m[g % 4];
            if (g < 4) cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)), kSwap);
            __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRound.data() + 4 * g)));
            // Two rounds use the low two lanes of msg, and the shuffle below brings down the other
            // two. Each call puts the new ABEF in the register that held CDGH, so the roles swap
            // and are back in place after four rounds.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Finishes the words of group g + 1, from 4 to 15. At g = 3 it makes w[16..19] in
            // m[0], adding w[9..12] from m[2] and m[3]. It must read m[(g + 3) % 4] before the
            // msg1 step below overwrites that slot.
            if (g >= 3 && g <= 14) {
                __m128i &next = m[(g + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            if (g >= 1 && g <= 12) m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], cur);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    // Undoes the regrouping, so h_ is again a to h in memory as block() and hex_digest() read it.
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), state1);
}
#endif

} // namespace

bool Sha256::hardware() {
#ifdef VW3_SHA_NI
    // A static local, so the CPU is queried once and the first call is thread-safe.
    static const bool has = cpu_has_sha();
    return has;
#else
    return false;
#endif
}

Sha256::Sha256(Engine engine)
    : hardware_(engine == Engine::Best && hardware()), h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::blocks(const unsigned char *p, std::size_t count) {
#ifdef VW3_SHA_NI
    if (hardware_) return sha_ni_blocks(h_.data(), p, count);
#endif
    for (; count != 0; --count, p += 64) block(p);
}

void Sha256::block(const unsigned char *p) {
    std::array<std::uint32_t, 64> w{};
    // Each byte is widened to 32 unsigned bits before the shift; a plain byte would promote to
    // signed int, where a high byte shifted by 24 overflows.
    for (int i = 0; i < 16; ++i)
        w[static_cast<size_t>(i)] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
                                    std::uint32_t{p[4 * i + 2]} << 8 | std::uint32_t{p[4 * i + 3]};
    for (size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (size_t i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable is copied onward before it is overwritten, and e takes
        // d + t1 while d still holds its old value.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d;
    h_[4] += e; h_[5] += f; h_[6] += g; h_[7] += h;
}

void Sha256::update(std::span<const unsigned char> bytes) {
    length_ += bytes.size();
    size_t i = 0;
    // Between calls buffered_ stays below 64. With 10 bytes held, an update of 130 takes 54 to
    // complete the block, hashes 64 straight from the caller's memory and keeps 12.
    if (buffered_ != 0) {
        const size_t n = std::min(bytes.size(), buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, bytes.data(), n);
        buffered_ += n;
        i = n;
        if (buffered_ < buffer_.size()) return;
        blocks(buffer_.data(), 1);
        buffered_ = 0;
    }
    const size_t whole = (bytes.size() - i) / 64;
    blocks(bytes.data() + i, whole);
    i += whole * 64;
    if (i < bytes.size()) {
        std::memcpy(buffer_.data(), bytes.data() + i, bytes.size() - i);
        buffered_ = bytes.size() - i;
    }
}

std::string Sha256::hex_digest() {
    // Read first, because the update() below adds the padding to length_.
    const std::uint64_t bits = length_ * 8;
    unsigned char pad[72] = {0x80};
    // Brings the fill to 56 bytes, leaving 8 for the bit count. With 3 bytes buffered it is 53;
    // with 56 there is no room left, so it is 64 and the padding runs into a second block, using
    // all 72 bytes of pad.
    const size_t padLength = (buffered_ < 56 ? 56 - buffered_ : 120 - buffered_);
    for (int i = 0; i < 8; ++i) pad[padLength + static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(std::span(pad, padLength + 8));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint32_t v : h_)
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
    return out;
}

} // namespace vw3conv
