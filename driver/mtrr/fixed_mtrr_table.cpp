// The fixed-range registers in address order: together they cover 0 to 0xFFFFF without a gap.
#include "driver/mtrr/mtrr_model.h"

const FixedMtrrRow FixedMtrrTable[FixedMtrrCount] = {
    {0x250, 0x00000, 0x10000}, {0x258, 0x80000, 0x4000}, {0x259, 0xA0000, 0x4000},
    {0x268, 0xC0000, 0x1000},  {0x269, 0xC8000, 0x1000}, {0x26A, 0xD0000, 0x1000},
    {0x26B, 0xD8000, 0x1000},  {0x26C, 0xE0000, 0x1000}, {0x26D, 0xE8000, 0x1000},
    {0x26E, 0xF0000, 0x1000},  {0x26F, 0xF8000, 0x1000},
};

UINT64 SanitizeFixedMtrrValue(UINT64 Value) {
  UINT64 Result = Value;
  for (UINT32 Byte = 0; Byte < 8; Byte++) {
    UINT64 Type = (Value >> (8 * Byte)) & 0xFF;
    if (!IsMemoryType(Type)) {
      Result &= ~(0xFFull << (8 * Byte)); // UC is type 0
    }
  }
  return Result;
}
