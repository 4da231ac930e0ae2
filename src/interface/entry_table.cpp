// The entry-point table a host fetches with VwGetRtns.
#include <cstdint>

#include "vw3filter.h"

namespace {

template <typename Fn> VwRtn entry(Fn fn) { return reinterpret_cast<VwRtn>(fn); }

} // namespace

extern "C" VW3_API void VwGetRtns(VwRtn *table, std::uint16_t slots) {
    table[VW_RTN_STREAM_OPEN] = entry(&VwStreamOpen);
    table[VW_RTN_STREAM_SECTION] = entry(&VwStreamSection);
    table[VW_RTN_STREAM_READ] = entry(&VwStreamRead);
    table[VW_RTN_STREAM_TELL] = entry(&VwStreamTell);
    table[VW_RTN_STREAM_SEEK] = entry(&VwStreamSeek);
    table[VW_RTN_GET_INFO] = entry(&VwGetInfo);
    table[VW_RTN_GET_DATA] = entry(&VwGetData);
    table[VW_RTN_SET_DATA] = entry(&VwSetData);
    table[VW_RTN_LOCAL_UP] = entry(&VwLocalUp);
    table[VW_RTN_LOCAL_DOWN] = entry(&VwLocalDown);
    table[VW_RTN_ALLOC_PROC] = entry(&VwAllocProc);
    table[VW_RTN_FREE_PROC] = entry(&VwFreeProc);
    table[VW_RTN_SET_USER] = entry(&VwSetUser);
    table[VW_RTN_SET_SO_RTN] = entry(&VwSetSoRtn);
    table[VW_RTN_STREAM_CLOSE] = entry(&VwStreamClose);
    table[15] = nullptr;
    table[16] = nullptr;
    table[VW_RTN_STREAM_READ_RECORD] = entry(&VwStreamReadRecord);
    if (slots >= VW_RTN_ALL_SLOTS) table[VW_RTN_DO_SPECIAL] = entry(&VwDoSpecial);
}
