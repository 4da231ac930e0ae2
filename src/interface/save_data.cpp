// Resume points: the 20-byte save block and the stream position.
#include <cstring>

#include "input/char_stream.h"
#include "interface/vw3proc.h"

extern "C" {

VW3_API void VwGetData(void *save, Vw3Proc *proc) {
    std::memcpy(save, &proc->save, sizeof proc->save);
}

// The block is taken as given, except for the fields whose values go to
// the host: a variant outside 0..4 and an attribute or centring flag other
// than 0 or 1 are taken as 0, so a damaged block can only ever send what a
// conversion sends. An out-of-range curMargins is kept, and harmless
// because every read of the margin table checks the index; the fields that
// nothing reads after the open are kept as they come.
VW3_API void VwSetData(const void *save, Vw3Proc *proc) {
    std::memcpy(&proc->save, save, sizeof proc->save);
    Vw3Save &s = proc->save;
    if (s.variantNum > VW_VARIANT_MAX) s.variantNum = VW_VARIANT_NONE;
    for (std::uint8_t &flag : s.attrOn)
        if (flag > 1) flag = 0;
    if (s.centerLine > 1) s.centerLine = 0;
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
