// Resume points: the 20-byte save block and the stream position.
#include <cstring>

#include "input/char_stream.h"
#include "interface/vw3proc.h"

extern "C" {

VW3_API void VwGetData(void *save, Vw3Proc *proc) {
    std::memcpy(save, &proc->save, sizeof proc->save);
}

// The block is taken as given; an out-of-range curMargins is harmless
// because every read of the margin table checks the index.
VW3_API void VwSetData(const void *save, Vw3Proc *proc) {
    std::memcpy(&proc->save, save, sizeof proc->save);
}

VW3_API std::int32_t VwStreamTell(VwCharFile *cs, std::uint32_t *pos) {
    *pos = VwCharTell(cs);
    return 0;
}

VW3_API std::int32_t VwStreamSeek(VwCharFile *cs, const std::uint32_t *pos) {
    return VwCharSeek(cs, *pos, 0);
}

VW3_API void VwGetSectionData(void *, Vw3Proc *) {}
VW3_API void VwSetSectionData(const void *, Vw3Proc *) {}

} // extern "C"
