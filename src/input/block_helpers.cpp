// Plain access to the host's block-file routines, and opening a further
// file by name or, failing that, by its bare name beside an open one.
#include <cstring>

#include "input/char_stream.h"

namespace {

bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

// The bare name: after the last separator, unless the only separator is
// the first character, in which case the whole name is kept.
const char *bare_name(const char *name, std::size_t length) {
    std::size_t i = length;
    while (i > 0 && !is_separator(name[i])) --i;
    return i > 0 ? name + i + 1 : name;
}

// One call of the host's open routine. An answer of 0 that leaves no
// handle has opened nothing; a stream over it would fault at its first
// refill.
VwBlockFile *host_open(VwBlockFile *block, std::int32_t code, const void *spec) {
    VwBlockFile *opened = nullptr;
    if (block->open(&opened, code, spec, 1) != 0) return VW_NO_BLOCK;
    return opened == nullptr ? VW_NO_BLOCK : opened;
}

} // namespace

extern "C" {

VW3_API VwBlockFile *VwBlockOpen(VwBlockFile *block, const char *name, std::uint16_t) {
    if (name[0] == '\0') return VW_NO_BLOCK;

    VwBlockFile *opened = host_open(block, VW_OPEN_PATH, name);
    if (opened != VW_NO_BLOCK) return opened;

    const std::size_t length = std::strlen(name);
    const char *bare = bare_name(name, length);
    const std::size_t bareLength = length - static_cast<std::size_t>(bare - name);
    // A longer name does not fit; cut short it could name a different file.
    if (bareLength >= VW_SIBLING_NAME_SIZE) return VW_NO_BLOCK;

    VwSiblingSpec spec{};
    spec.handle = block;
    std::memcpy(spec.name, bare, bareLength + 1);
    return host_open(block, VW_OPEN_SIBLING, &spec);
}

VW3_API std::int32_t VwBlockClose(VwBlockFile *block) {
    block->close(block);
    return 0;
}

VW3_API std::int32_t VwBlockRead(VwBlockFile *block, void *dest, std::uint16_t count,
                                 std::uint16_t *got) {
    // A host that fails without setting a count reports 0 bytes.
    std::uint32_t got32 = 0;
    const std::int32_t result = block->read(block, dest, count, &got32);
    *got = static_cast<std::uint16_t>(got32 & 0xFFFFu);
    return result == 0 ? 0 : -1;
}

VW3_API std::int32_t VwBlockSeek(VwBlockFile *block, std::uint32_t pos, std::uint16_t mode) {
    return block->seek(block, mode, pos) == 0 ? 0 : -1;
}

VW3_API std::uint32_t VwBlockTell(VwBlockFile *block) {
    std::uint32_t pos = 0;
    if (block->tell(block, &pos) != 0) return 0xFFFFFFFFu;
    return pos;
}

VW3_API VwCharFile *VwCharBlockOpen(VwCharFile *cs, const char *name, std::uint16_t flags) {
    VwBlockFile *opened = VwBlockOpen(cs->block, name, flags);
    if (opened == VW_NO_BLOCK) return VW_NO_CHARFILE;
    VwCharFile *stream = VwBlockToChar(opened);
    if (stream == nullptr) {
        // Without a stream nobody could close the handle any more.
        VwBlockClose(opened);
        return VW_NO_CHARFILE;
    }
    return stream;
}

VW3_API std::int32_t VwCharBlockClose(VwCharFile *cs) {
    VwBlockClose(VwCharToBlock(cs));
    return 0;
}

} // extern "C"
