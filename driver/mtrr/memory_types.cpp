// The five memory types the driver sets and their EFI memory attributes, one table for both
// directions.
#include "driver/mtrr/mtrr_model.h"
#include "driver/uefi/dxe_services.h"

namespace {

// UINT16 holds every cache attribute the table names (EFI_MEMORY_WP is 0x1000); a wider constant
// would not compile here.
struct MemoryTypeAttribute {
  UINT8 Type;
  UINT16 Attribute;
};

constexpr MemoryTypeAttribute MemoryTypeTable[] = {
    {MemoryTypeUncacheable, EFI_MEMORY_UC},  {MemoryTypeWriteCombining, EFI_MEMORY_WC},
    {MemoryTypeWriteThrough, EFI_MEMORY_WT}, {MemoryTypeWriteProtected, EFI_MEMORY_WP},
    {MemoryTypeWriteBack, EFI_MEMORY_WB},
};

} // namespace

UINT64 AttributeFromMemoryType(UINT64 Type) {
  for (const MemoryTypeAttribute& Row : MemoryTypeTable) {
    if (Row.Type == Type) {
      return Row.Attribute;
    }
  }
  return 0;
}

UINT8 MemoryTypeFromAttribute(UINT64 Attribute) {
  for (const MemoryTypeAttribute& Row : MemoryTypeTable) {
    // The whole value must match, not one bit of it: UC and WB together (0x9) equal no row, so
    // SetMemoryAttributes refuses such a request as unsupported.
    if (Row.Attribute == Attribute) {
      return Row.Type;
    }
  }
  return MemoryTypeInvalid;
}

BOOLEAN IsMemoryType(UINT64 Type) {
  // This relies on every row having a nonzero attribute: type 0 finds EFI_MEMORY_UC and passes,
  // while 2, in no row, gives 0.
  return AttributeFromMemoryType(Type) != 0;
}
