// The entry-point table a host fetches with VwGetRtns.
#include <cstdint>

#include "vw3filter.h"

namespace {

template <typename Fn> VwRtn entry(Fn fn) { return reinterpret_cast<VwRtn>(fn); }

} // namespace

// Each slot is written only if the host's table has it: a table of 18
// slots or more gets slots 0..17 (15 and 16 null), slot 18 from 19 on; a
// shorter one gets its own slots and nothing beyond them.
extern "C" VW3_API void VwGetRtns(VwRtn *table, std::uint16_t slots) {
    VwRtn entries[VW_RTN_ALL_SLOTS] = {}; // 15 and 16 stay null
    entries[VW_RTN_STREAM_OPEN] = entry(&VwStreamOpen);
    entries[VW_RTN_STREAM_SECTION] = entry(&VwStreamSection);
    entries[VW_RTN_STREAM_READ] = entry(&VwStreamRead);
    entries[VW_RTN_STREAM_TELL] = entry(&VwStreamTell);
    entries[VW_RTN_STREAM_SEEK] = entry(&VwStreamSeek);
    entries[VW_RTN_GET_INFO] = entry(&VwGetInfo);
    entries[VW_RTN_GET_DATA] = entry(&VwGetData);
    entries[VW_RTN_SET_DATA] = entry(&VwSetData);
    entries[VW_RTN_LOCAL_UP] = entry(&VwLocalUp);
    entries[VW_RTN_LOCAL_DOWN] = entry(&VwLocalDown);
    entries[VW_RTN_ALLOC_PROC] = entry(&VwAllocProc);
    entries[VW_RTN_FREE_PROC] = entry(&VwFreeProc);
    entries[VW_RTN_SET_USER] = entry(&VwSetUser);
    entries[VW_RTN_SET_SO_RTN] = entry(&VwSetSoRtn);
    entries[VW_RTN_STREAM_CLOSE] = entry(&VwStreamClose);
    entries[VW_RTN_STREAM_READ_RECORD] = entry(&VwStreamReadRecord);
    entries[VW_RTN_DO_SPECIAL] = entry(&VwDoSpecial);
    for (std::uint16_t i = 0; i < VW_RTN_ALL_SLOTS && i < slots; ++i) table[i] = entries[i];
}
