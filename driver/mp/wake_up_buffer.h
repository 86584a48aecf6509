// The AP wake-up buffer: one 4 KiB page below 640 KiB holding a copy of ApStartupCode and, at
// 0xC00, the start-up data it reads. An AP woken by INIT and a start-up IPI with vector v runs the
// copy at v × 4096. The data offsets are fixed by the start-up code and form a stored format.
#pragma once

#include "driver/arch/primitives.h"
#include "driver/uefi/protocols/generic_memory_test.h"

constexpr UINTN WakeUpBufferSize = 0x1000;
constexpr UINT64 WakeUpBufferHighestCandidate = 0x8F000;
constexpr UINT64 WakeUpBufferLowestCandidate = 0x2000;
constexpr UINT64 ApStackSize = 0x8000;
constexpr UINTN ApTableEntryCount = 64;

struct __attribute__((packed)) ApTableEntry {
  UINT32 Number; // 1 once counted, then the processor number assigned
  UINT32 Bist;
};
static_assert(sizeof(ApTableEntry) == 8);

struct __attribute__((packed)) StartupData {
  UINT64 Reserved;
  UINT64 StackStart;
  UINT64 StackSize;
  UINT64 ApProcedure; // 0: the AP halts once in 64-bit mode with its stack set
  DescriptorRegister ApGdtr;
  DescriptorRegister ApIdtr;
  UINT32 BufferStart;
  UINT32 ApCr3;
  UINT32 BistCollect; // not 0: record presence and BIST, then halt in real mode
  ApTableEntry ApTable[ApTableEntryCount];
  UINT8 Unused[0x1C0];
};
static_assert(sizeof(StartupData) == 0x400);

// The whole page. ApEferBits, NumberOwner and StackSlotCount lie in the unused space between the
// code and the start-up data (FillStartupData leaves them alone). ApEferBits holds the EFER bits
// the start-up code sets beside LME before it turns paging on: NXE when the BSP runs with it, since
// the BSP's page tables may then set the execute-disable bit, a reserved bit while NXE is clear.
// StackSlotCount is the number of slots of the stack area; NumberOwner[n] is the APIC ID of the
// processor that was given number n (NoNumberOwner for a number nobody holds). Before an AP takes
// the stack slot of the number its ApTable entry names, the start-up code checks both: a processor
// that answered the counting wake-up too late to be counted, or wrote its entry after the
// numbering, finds a number that is not its own and halts instead of running on another
// processor's stack.
//
// A processor whose APIC ID has no ApTable entry (64 or more) jumps from the start-up code to
// ApLeftOutCode, copied at 0x110. In the counting phase it sets its ID's bit in LeftOutMap, or,
// for an ID the map has no bit for, increments LeftOutBeyondMap; then it halts. The counting step
// reads both to report every processor it leaves out.
constexpr UINTN ApStartupCodeLength = 0x10D;
constexpr UINT32 EferMsr = 0xC0000080;
constexpr UINT64 EferNoExecuteEnable = 1ull << 11;
constexpr UINTN NumberOwnerCount = 64;
constexpr UINT8 NoNumberOwner = 0xFF;
constexpr UINTN ApLeftOutCodeLength = 0x30;
constexpr UINTN LeftOutMapBits = 4096;
struct __attribute__((packed)) WakeUpBufferPage {
  UINT8 Code[ApStartupCodeLength];
  UINT8 Unused10D[3];
  UINT8 LeftOutCode[ApLeftOutCodeLength];
  UINT32 LeftOutBeyondMap;
  UINT8 Unused144[4];
  UINT8 LeftOutMap[LeftOutMapBits / 8];
  UINT8 Unused[0xBB8 - 0x348];
  UINT32 ApEferBits;
  UINT8 NumberOwner[NumberOwnerCount];
  UINT32 StackSlotCount;
  StartupData Data;
};
static_assert(sizeof(WakeUpBufferPage) == WakeUpBufferSize);
static_assert(offsetof(WakeUpBufferPage, LeftOutCode) == 0x110);
static_assert(offsetof(WakeUpBufferPage, LeftOutBeyondMap) == 0x140);
static_assert(offsetof(WakeUpBufferPage, LeftOutMap) == 0x148);
static_assert(offsetof(WakeUpBufferPage, ApEferBits) == 0xBB8);
static_assert(offsetof(WakeUpBufferPage, NumberOwner) == 0xBBC);
static_assert(offsetof(WakeUpBufferPage, StackSlotCount) == 0xBFC);
static_assert(offsetof(WakeUpBufferPage, Data) == 0xC00);
static_assert(offsetof(WakeUpBufferPage, Data.StackStart) == 0xC08);
static_assert(offsetof(WakeUpBufferPage, Data.StackSize) == 0xC10);
static_assert(offsetof(WakeUpBufferPage, Data.ApProcedure) == 0xC18);
static_assert(offsetof(WakeUpBufferPage, Data.ApGdtr) == 0xC20);
static_assert(offsetof(WakeUpBufferPage, Data.ApIdtr) == 0xC2A);
static_assert(offsetof(WakeUpBufferPage, Data.BufferStart) == 0xC34);
static_assert(offsetof(WakeUpBufferPage, Data.ApCr3) == 0xC38);
static_assert(offsetof(WakeUpBufferPage, Data.BistCollect) == 0xC3C);
static_assert(offsetof(WakeUpBufferPage, Data.ApTable) == 0xC40);

// Where the parts of ApStartupCode are, as GetStartupCodeMap returns them.
struct StartupCodeMap {
  UINT64 CodeAddress;
  UINT64 ProtectedModeEntryOffset;
  UINT64 RealToProtectedJumpOffset;
  UINT64 LongModeEntryOffset;
  UINT64 ProtectedToLongJumpOffset;
  UINT64 CodeSize;
};
static_assert(sizeof(StartupCodeMap) == 48);

constexpr UINT64 ProtectedModeEntryOffset = 0x78;
constexpr UINT64 RealToProtectedJumpOffset = 0x6F;
constexpr UINT64 RealToProtectedTargetOffset = 3; // from the jump
constexpr UINT64 LongModeEntryOffset = 0xB9;
constexpr UINT64 ProtectedToLongJumpOffset = 0xB1;
constexpr UINT64 ProtectedToLongTargetOffset = 2; // from the jump

// Selectors the start-up code loads; the GDT copy must have them.
constexpr UINT16 ApSelectorData32 = 0x18;
constexpr UINT16 ApSelectorCode32 = 0x20;
constexpr UINT16 ApSelectorData = 0x30;
constexpr UINT16 ApSelectorCode64 = 0x38;

// The 16-byte block the machine-check gate of the APs' IDT copy points at: IRETQ.
constexpr UINTN MachineCheckReturnBlockSize = 16;
constexpr UINT8 InterruptReturnInstruction[2] = {0x48, 0xCF};
constexpr UINTN MachineCheckVector = 18;
// Where a 64-bit IDT gate keeps the three parts of its handler's offset.
constexpr UINTN IdtGateSize = 16;
constexpr UINTN IdtGateOffsetLow = 0;    // bits 0-15
constexpr UINTN IdtGateOffsetMiddle = 6; // bits 16-31
constexpr UINTN IdtGateOffsetHigh = 8;   // bits 32-63

extern "C" {
// The start-up code as assembled (ap_startup_code.nasm) and its length.
extern const UINT8 ApStartupCode[];
extern const UINT64 ApStartupCodeSize;
// The code for processors without an ApTable entry, assembled to sit at 0x110 from ApStartupCode.
extern const UINT8 ApLeftOutCode[];
extern const UINT64 ApLeftOutCodeSize;
}

// Address of the wake-up buffer, and the memory test protocol that chose it.
extern UINT64 WakeUpBuffer;
extern EFI_GENERIC_MEMORY_TEST_PROTOCOL* MemoryTestProtocol;

VOID GetStartupCodeMap(StartupCodeMap* Map);
// Captures this processor's GDTR and IDTR into CapturedGdtr and CapturedIdtr and returns their
// addresses.
VOID CaptureGdtrIdtr(DescriptorRegister** Gdtr, DescriptorRegister** Idtr);
extern DescriptorRegister CapturedGdtr;
extern DescriptorRegister CapturedIdtr;

EFI_STATUS AllocateAlignedBelow4G(UINT64 Size, UINT64 Alignment, EFI_PHYSICAL_ADDRESS* Address);
EFI_STATUS AllocateWakeUpBuffer(EFI_PHYSICAL_ADDRESS* Address);
EFI_STATUS PrepareWakeUpBuffer(EFI_PHYSICAL_ADDRESS* Buffer, EFI_PHYSICAL_ADDRESS* StackArea,
                               UINT64 ProcessorCount);
// Number n now belongs to the processor with this APIC ID (NoNumberOwner: to nobody).
VOID SetNumberOwner(UINT64 Buffer, UINT32 Number, UINT8 ApicId);
EFI_STATUS FillStartupData(UINT64 DataArea, UINT64 StackArea, UINT64 Procedure, UINT64 Buffer);
// Points the two far jumps of the code copy at Buffer at that copy's own entries.
VOID PatchStartupJumpsAt(UINT64 Buffer);
// The same for the buffer the S3 CPU structure's StartupVector names.
VOID PatchStartupJumps();
EFI_STATUS CopyDescriptorTablesForAps(DescriptorRegister* GdtOut, DescriptorRegister* IdtOut);
