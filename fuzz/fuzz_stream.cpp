// Fuzz target for the character stream alone: a random sequence of
// fetches, push backs, seeks in all three modes and tells, checked against
// a model that only knows the document and a position.
//
// Input: h0 h1 give the host read size, 1 + (h0 << 8 | h1) % 2048; h2 h3
// the document length (mod the bytes left); then the document; the rest
// is the operations, one byte each (plus operand bytes):
//   0..159    fetch            160..191  push back (only right after a fetch)
//   192..223  seek mode 0, 2-byte position    224..239  seek mode 1, 2-byte
//   signed offset             240..255  seek mode 2, 1-byte signed offset
//
// The model: a fetch at position p yields document byte p, or -1 at and
// after the end, and moves p on by one either way; a push back moves it
// back by one. After every operation VwCharTell must equal p, the stream
// record must be consistent (position = bufPos + valid - count, next in
// step with count) and the byte at next must be the document's byte there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_host.h"
#include "input/char_stream.h"
#include "vw3filter.h"

namespace {

void check(const VwCharFile *cs, const FuzzHost &h, std::uint32_t model) {
    REQUIRE(cs->valid <= kStreamBufferSize, static_cast<long>(cs->valid));
    const std::int32_t count = cs->count;
    REQUIRE(count <= static_cast<std::int32_t>(cs->valid), count);
    const std::uint32_t tell = VwCharTell(const_cast<VwCharFile *>(cs));
    REQUIRE(tell == model, static_cast<long>(tell), static_cast<long>(model));
    REQUIRE(tell == cs->bufPos + cs->valid - static_cast<std::uint32_t>(count));
    if (count >= 0) REQUIRE(cs->next == cs->buf + (cs->valid - static_cast<std::uint32_t>(count)));
    if (count > 0) REQUIRE(tell < h.size && *cs->next == h.data[tell], static_cast<long>(tell));
    if (cs->valid != 0) {
        REQUIRE(cs->bufPos + cs->valid <= h.size);
        REQUIRE(std::memcmp(cs->buf, h.data + cs->bufPos, cs->valid) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 4) return 0;
    FuzzHost h;
    h.maxRead = 1 + ((static_cast<std::uint32_t>(data[0]) << 8 | data[1]) % kStreamBufferSize);
    const std::size_t left = size - 4;
    const std::size_t docLen = left == 0 ? 0 : (static_cast<std::size_t>(data[2]) << 8 | data[3]) % (left + 1);
    h.data = data + 4;
    h.size = static_cast<std::uint32_t>(docLen);
    const std::uint8_t *op = data + 4 + docLen;
    const std::uint8_t *end = data + size;

    VwCharFile *cs = VwBlockToChar(&h.block);
    REQUIRE(cs != nullptr);
    std::uint32_t model = 0;
    bool fetchedLast = false;
    check(cs, h, model);
    while (op < end) {
        const std::uint8_t o = *op++;
        if (o < 160) {
            const int c = stream_get(cs);
            const int expected = model < h.size ? h.data[model] : kEndOfData;
            REQUIRE(c == expected, c, expected);
            ++model;
            fetchedLast = true;
        } else if (o < 192) {
            if (!fetchedLast) continue;
            stream_unget(cs);
            --model;
            fetchedLast = false;
        } else {
            fetchedLast = false;
            if (o < 224) {
                if (end - op < 2) break;
                const std::uint32_t pos = static_cast<std::uint32_t>(op[0] << 8 | op[1]) %
                                          (h.size + 64);
                op += 2;
                REQUIRE(VwCharSeek(cs, pos, 0) == 0);
                model = pos;
            } else if (o < 240) {
                if (end - op < 2) break;
                const auto delta = static_cast<std::int16_t>(op[0] << 8 | op[1]);
                op += 2;
                const std::uint32_t target = model + static_cast<std::uint32_t>(std::int32_t{delta});
                // Only targets a real caller could mean: not below 0.
                if (static_cast<std::int64_t>(model) + delta < 0) continue;
                REQUIRE(VwCharSeek(cs, static_cast<std::uint32_t>(std::int32_t{delta}), 1) == 0);
                model = target;
            } else {
                if (op == end) break;
                const auto delta = static_cast<std::int8_t>(*op++);
                if (static_cast<std::int64_t>(h.size) + delta < 0) continue;
                REQUIRE(VwCharSeek(cs, static_cast<std::uint32_t>(std::int32_t{delta}), 2) == 0);
                model = h.size + static_cast<std::uint32_t>(std::int32_t{delta});
            }
        }
        check(cs, h, model);
    }
    VwCharToBlock(cs);
    return 0;
}
