// The character stream: creation, refill, position and seek.
#include "input/char_stream.h"

#include <cstdlib>

namespace {

// Once the data is exhausted every fetch lowers count by one more. Left
// alone the 16-bit count would wrap to a positive value after 32768 failed
// fetches and the next fetch would read outside the buffer; it is held at
// this floor instead, far beyond what a document's end ever needs.
constexpr std::int16_t kCountFloor = -30000;

} // namespace

extern "C" VW3_API std::int32_t vxfilbuf(VwCharFile *cs) {
    VwBlockFile *block = cs->block;
    cs->bufPos += cs->valid;

    // The host, or a seek from the end, may have moved the handle since the
    // last refill. Results are not checked: a read from the wrong place
    // still leaves the stream in a defined state.
    std::uint32_t hostPos = 0;
    block->tell(block, &hostPos);
    if (hostPos != cs->bufPos) block->seek(block, 0, cs->bufPos);

    if (block->read(block, cs->buf, kStreamBufferSize, &cs->valid) != 0) cs->valid = 0;
    // A host that claims more than it was asked for cannot move the stream
    // past the end of its buffer.
    if (cs->valid > kStreamBufferSize) cs->valid = kStreamBufferSize;

    if (cs->valid == 0) {
        if (cs->count < kCountFloor) cs->count = kCountFloor;
        // A push back after this fetch steps next back onto buf.
        cs->next = cs->buf + 1;
        return kEndOfData;
    }
    cs->count = static_cast<std::int16_t>(cs->valid - 1);
    cs->next = cs->buf + 1;
    return cs->buf[0];
}

extern "C" {

VW3_API VwCharFile *VwBlockToChar(VwBlockFile *block) {
    auto *cs = static_cast<VwCharFile *>(std::calloc(1, sizeof(VwCharFile)));
    if (cs == nullptr) return nullptr;
    cs->next = cs->buf;
    cs->block = block;
    return cs;
}

VW3_API VwBlockFile *VwCharToBlock(VwCharFile *cs) {
    VwBlockFile *block = cs->block;
    std::free(cs);
    return block;
}

VW3_API std::uint32_t VwCharTell(VwCharFile *cs) { return stream_tell(cs); }

VW3_API std::int32_t VwCharSeek(VwCharFile *cs, std::uint32_t pos, std::int16_t mode) {
    if (mode == 1) {
        pos += VwCharTell(cs);
    } else if (mode == 2) {
        VwBlockFile *block = cs->block;
        if (block->seek(block, 2, pos) != 0) return -1;
        if (block->tell(block, &pos) != 0) return -1;
    }

    if (stream_seek_in_buffer(cs, pos)) return 0;

    cs->valid = 0;
    cs->count = 0;
    cs->next = cs->buf;
    VwBlockFile *block = cs->block;
    const std::int32_t result = block->seek(block, 0, pos);
    cs->bufPos = pos;
    return result != 0 ? -1 : 0;
}

} // extern "C"
