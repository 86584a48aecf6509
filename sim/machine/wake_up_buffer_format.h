// The AP wake-up buffer as a processor woken into it reads it: the 4 KiB page at vector × 4096
// whose code the processor runs and whose start-up data that code addresses relative to the page.
// The layout is the format agreed between the driver and its start-up code, declared here on its
// own and not taken from the driver's headers, so that a driver that lays the page out otherwise
// makes the simulated processors read the wrong bytes and a test fail. Nothing from driver/ may be
// included here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

constexpr uint64_t kWakeUpBufferSize = 0x1000;
constexpr uint64_t kApStackSize = 0x8000; // bytes of stack per processor number
constexpr uint64_t kApTableEntryCount = 64;

// Where the parts of the start-up code lie, from the start of the page: the entries of its 32- and
// 64-bit parts, the two far jumps that lead there, and where in each jump its 32-bit target sits.
constexpr uint64_t kStartupCodeLength = 0x10D;
constexpr uint64_t kProtectedModeEntryOffset = 0x78;
constexpr uint64_t kRealToProtectedJumpOffset = 0x6F;
constexpr uint64_t kRealToProtectedTargetOffset = 3; // from the jump
constexpr uint64_t kLongModeEntryOffset = 0xB9;
constexpr uint64_t kProtectedToLongJumpOffset = 0xB1;
constexpr uint64_t kProtectedToLongTargetOffset = 2; // from the jump

// The selectors the start-up code loads: flat 32-bit data, flat 32-bit code, flat data, 64-bit
// code. The GDT copy the page names must have them.
constexpr uint16_t kStartupSelectorData32 = 0x18;
constexpr uint16_t kStartupSelectorCode32 = 0x20;
constexpr uint16_t kStartupSelectorData = 0x30;
constexpr uint16_t kStartupSelectorCode64 = 0x38;

// The code for processors without an ApTable entry sits at 0x110; in the counting phase it marks
// the processor's APIC ID in the left-out map, or counts an ID beyond the map.
constexpr uint64_t kLeftOutCodeLength = 0x30;
constexpr uint64_t kLeftOutMapBits = 4096;
constexpr uint64_t kNumberOwnerCount = 64;

// A 10-byte descriptor-table register image: 16-bit limit, 64-bit base.
struct __attribute__((packed)) TableRegisterImage {
  uint16_t Limit;
  uint64_t Base;
};
static_assert(sizeof(TableRegisterImage) == 10);

struct __attribute__((packed)) WakeUpApTableEntry {
  uint32_t Number; // 1 once counted, then the processor number assigned
  uint32_t Bist;
};
static_assert(sizeof(WakeUpApTableEntry) == 8);

// The start-up data at 0xC00 (offsets here from the start of the page).
struct __attribute__((packed)) WakeUpStartupData {
  uint64_t Reserved;
  uint64_t StackStart;
  uint64_t StackSize;
  uint64_t ApProcedure; // 0: the processor halts once in 64-bit mode with its stack set
  TableRegisterImage ApGdtr;
  TableRegisterImage ApIdtr;
  uint32_t BufferStart;
  uint32_t ApCr3;
  uint32_t BistCollect; // not 0: record presence and BIST, then halt in real mode
  WakeUpApTableEntry ApTable[kApTableEntryCount];
  uint8_t Unused[0x1C0];
};
static_assert(sizeof(WakeUpStartupData) == 0x400);

// The whole page. Between the code and the start-up data: the left-out code, its count and map,
// the further EFER bits the code sets beside LME, the owner (APIC ID) of each processor number and
// the number of stack slots, which the code checks before it takes a slot.
struct __attribute__((packed)) WakeUpBufferLayout {
  uint8_t Code[kStartupCodeLength];
  uint8_t Unused10D[3];
  uint8_t LeftOutCode[kLeftOutCodeLength];
  uint32_t LeftOutBeyondMap;
  uint8_t Unused144[4];
  uint8_t LeftOutMap[kLeftOutMapBits / 8];
  uint8_t Unused348[0xBB8 - 0x348];
  uint32_t ApEferBits;
  uint8_t NumberOwner[kNumberOwnerCount];
  uint32_t StackSlotCount;
  WakeUpStartupData Data;
};
static_assert(sizeof(WakeUpBufferLayout) == kWakeUpBufferSize);
static_assert(offsetof(WakeUpBufferLayout, LeftOutCode) == 0x110);
static_assert(offsetof(WakeUpBufferLayout, LeftOutBeyondMap) == 0x140);
static_assert(offsetof(WakeUpBufferLayout, LeftOutMap) == 0x148);
static_assert(offsetof(WakeUpBufferLayout, ApEferBits) == 0xBB8);
static_assert(offsetof(WakeUpBufferLayout, NumberOwner) == 0xBBC);
static_assert(offsetof(WakeUpBufferLayout, StackSlotCount) == 0xBFC);
static_assert(offsetof(WakeUpBufferLayout, Data) == 0xC00);
static_assert(offsetof(WakeUpBufferLayout, Data.StackStart) == 0xC08);
static_assert(offsetof(WakeUpBufferLayout, Data.StackSize) == 0xC10);
static_assert(offsetof(WakeUpBufferLayout, Data.ApProcedure) == 0xC18);
static_assert(offsetof(WakeUpBufferLayout, Data.ApGdtr) == 0xC20);
static_assert(offsetof(WakeUpBufferLayout, Data.ApIdtr) == 0xC2A);
static_assert(offsetof(WakeUpBufferLayout, Data.BufferStart) == 0xC34);
static_assert(offsetof(WakeUpBufferLayout, Data.ApCr3) == 0xC38);
static_assert(offsetof(WakeUpBufferLayout, Data.BistCollect) == 0xC3C);
static_assert(offsetof(WakeUpBufferLayout, Data.ApTable) == 0xC40);

inline const WakeUpBufferLayout& WakeUpPageAt(uint64_t buffer) {
  return *reinterpret_cast<const WakeUpBufferLayout*>(buffer);
}

} // namespace sim
