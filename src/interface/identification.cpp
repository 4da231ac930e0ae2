// VwGetInfo: the module's sizes, its format identifiers and its build
// stamp, one numbered question per call.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "interface/vw3_tables.h"
#include "interface/vw3proc.h"

namespace {

void put_u16(void *answer, std::uint16_t value) { std::memcpy(answer, &value, sizeof value); }

// The build stamp is part of the module's identity that hosts compare, so
// it is fixed rather than taken from the compiler.
constexpr char kBuildDate[] = "Oct 12 1995";
constexpr char kBuildTime[] = "17:05:16";
static_assert(sizeof kBuildDate == 12 && sizeof kBuildTime == 9);

constexpr std::uint16_t kRecordsInUse = 1;
constexpr std::uint16_t kOwnPartSize = offsetof(Vw3Proc, soRtns);

} // namespace

extern "C" VW3_API std::int32_t VwGetInfo(void *answer, std::uint16_t code, std::int32_t) {
    switch (code) {
    case 1: put_u16(answer, VW3_SAVE_SIZE); return 1;
    case 2: put_u16(answer, kOwnPartSize); return 1;
    case 3: put_u16(answer, sizeof Vw3Init); return 1;
    case 4: put_u16(answer, 400); return 1;
    case 5: put_u16(answer, sizeof VwVw3OverlayId); return 1;
    case 6: put_u16(answer, kRecordsInUse); return 1;
    case 7:
        for (std::uint16_t i = 0; i < kRecordsInUse; ++i)
            std::memcpy(static_cast<unsigned char *>(answer) + 2 * i, &VwVw3OverlayId[i].id, 2);
        return 1;
    case 8: std::memcpy(answer, kBuildDate, sizeof kBuildDate); return 1;
    case 9: std::memcpy(answer, kBuildTime, sizeof kBuildTime); return 1;
    case 10: put_u16(answer, 0); return 1;
    case 11: put_u16(answer, 0); return 1;
    case 12: {
        const std::uint32_t pattern = 0x12345678u;
        std::memcpy(answer, &pattern, sizeof pattern);
        return 1;
    }
    default: return 0;
    }
}
