// The driver's GDT: nine flat descriptors (base 0, limit 4 GiB, DPL 0), with 64-bit code at 0x10
// and 0x38, 32-bit code at 0x20 and data at 0x08, 0x18 and 0x30. It lives in writable data because
// the processor sets the accessed bit of a descriptor when a selector is loaded.
#include "driver/arch/descriptor_tables.h"
#include "driver/arch/primitives.h"

namespace {

// Flat descriptor: limit 0xFFFFF, base 0, with the given access byte and flags nibble.
constexpr UINT64 FlatDescriptor(UINT8 Access, UINT8 Flags) {
  return 0xFFFFull | (UINT64(Access) << 40) | (0xFull << 48) | (UINT64(Flags) << 52);
}

constexpr UINT8 DataReadWrite = 0x92;
constexpr UINT8 CodeExecuteRead = 0x9A;
constexpr UINT8 Flags32 = 0xC; // 4 KiB granularity, 32-bit default size
constexpr UINT8 Flags64 = 0xA; // 4 KiB granularity, long mode

} // namespace

// The host build force-includes sim/driver_sections.h, which places this table, like every other
// global of the driver, in a section the simulator restores at each power-on.
UINT64 Gdt[GdtEntryCount] = {
    0,
    FlatDescriptor(DataReadWrite, Flags32),
    FlatDescriptor(CodeExecuteRead, Flags64),
    FlatDescriptor(DataReadWrite, Flags32),
    FlatDescriptor(CodeExecuteRead, Flags32),
    0,
    FlatDescriptor(DataReadWrite, Flags32),
    FlatDescriptor(CodeExecuteRead, Flags64),
    0,
};

DescriptorRegister GdtRegisterImage = {sizeof(Gdt) - 1, reinterpret_cast<UINT64>(Gdt)};

// The selectors the platform left index the platform's GDT. Once ours is loaded they would index
// ours at the next segment load or interrupt, where they may name other descriptors (a platform on
// CS 0x08 would run on a data descriptor of ours), so the driver always moves to its own selectors
// rather than judging whether the platform's happen to fit. FS and GS stay: loading them would
// replace the bases the platform may have set through their MSRs, and no code of the driver loads
// or uses them.
VOID LoadDriverGdt() {
  LoadGdtRegister(&GdtRegisterImage);
  LoadSegmentSelectors(DriverCodeSelector, DriverDataSelector);
}
