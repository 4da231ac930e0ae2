// Buffered character stream over a host block file.
//
// The reader takes the document one byte at a time. A fetch costs a
// decrement, a test and a pointer step while the 2048-byte buffer lasts and
// calls vxfilbuf only when it is used up; the position of the next byte is
// always bufPos + valid - count, with count taken as signed.
#ifndef VW3_INPUT_CHAR_STREAM_H
#define VW3_INPUT_CHAR_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vw3filter.h"

// The stream record, VwCharFile (count, valid, bufPos, buf, next, block),
// is the one that vw3filter.h publishes to hosts, and vxfilbuf, the refill,
// is exported with it.
inline constexpr std::uint32_t kStreamBufferSize = VW_CHARFILE_BUFFER_SIZE;

// A fetch yields 0..255 for a byte and kEndOfData when no byte is left.
inline constexpr int kEndOfData = -1;

// Fetch one byte.
[[gnu::always_inline]] inline int stream_get(VwCharFile *cs) {
    if (--cs->count >= 0) return *cs->next++;
    return vxfilbuf(cs);
}

// The position of the next byte a fetch returns.
[[gnu::always_inline]] inline std::uint32_t stream_tell(const VwCharFile *cs) {
    // count below 0 moves the position past the end of the data, as the
    // format's positions have always done; unsigned arithmetic wraps.
    return cs->bufPos + cs->valid - static_cast<std::uint32_t>(static_cast<std::int32_t>(cs->count));
}

// Return to `pos` if it still lies in the buffer, without a host call;
// false if it does not.
[[gnu::always_inline]] inline bool stream_seek_in_buffer(VwCharFile *cs, std::uint32_t pos) {
    const std::uint32_t offset = pos - cs->bufPos;
    if (pos < cs->bufPos || offset >= cs->valid) return false;
    cs->count = static_cast<std::int16_t>(cs->valid - offset);
    cs->next = cs->buf + offset;
    return true;
}

// VwCharSeek(cs, pos, 0) for the reader's look-ahead, in line while the
// position is in the buffer.
inline void stream_seek_to(VwCharFile *cs, std::uint32_t pos) {
    if (!stream_seek_in_buffer(cs, pos)) VwCharSeek(cs, pos, 0);
}

// Take bytes until one equal to `byte` has been taken (returns it) or the
// data ends (returns kEndOfData). The stream and the host's handle end up
// exactly as fetching the bytes one at a time would leave them; the buffer
// is searched with memchr instead.
inline int stream_skip_past(VwCharFile *cs, std::uint8_t byte) {
    for (;;) {
        if (cs->count > 0) {
            const auto left = static_cast<std::size_t>(cs->count);
            const auto *hit = static_cast<const std::uint8_t *>(std::memchr(cs->next, byte, left));
            if (hit != nullptr) {
                const auto taken = static_cast<std::size_t>(hit - cs->next) + 1;
                cs->count = static_cast<std::int16_t>(left - taken);
                cs->next += taken;
                return byte;
            }
            cs->next += left;
            cs->count = 0;
        }
        const int c = stream_get(cs);
        if (c == byte || c == kEndOfData) return c;
    }
}

// Push back the byte fetched last, so that the next fetch returns it again.
// Only ever done once, right after a fetch. After a failed fetch vxfilbuf
// has left next one past buf, so the step back stays inside the buffer.
[[gnu::always_inline]] inline void stream_unget(VwCharFile *cs) {
    ++cs->count;
    --cs->next;
}

#endif
