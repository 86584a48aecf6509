// The platform protocols the driver consumes, as they are published: the PI
// metronome, and the Framework generic memory test, Data Hub and HII protocols.
#pragma once

#include "qemu/platform/uefi/base_types.h"

// Declares protocol records that are called by slot position, so the order and width of the
// members are the contract and the names matter only to this source. Functions with a written
// signature can be called directly; slots declared as VOID* only hold their place, so that later
// members keep their offsets. A size check after each protocol catches a lost or extra slot.
struct EFI_METRONOME_ARCH_PROTOCOL {
  EFIAPI EFI_STATUS (*WaitForTick)(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber);
  UINT32 TickPeriod; // in 100 ns units
};
// The pointer and the 32-bit period make 12 bytes, which alignment rounds up to 16.
static_assert(sizeof(EFI_METRONOME_ARCH_PROTOCOL) == 16);

// Values run from IGNORE = 0 to EXTENSIVE = 3; MAXLEVEL = 4 is the bound, not a level to ask for.
enum EXTENDMEM_COVERAGE_LEVEL : UINT32 { IGNORE, QUICK, SPARSE, EXTENSIVE, MAXLEVEL };

struct EFI_GENERIC_MEMORY_TEST_PROTOCOL {
  EFIAPI EFI_STATUS (*MemoryTestInit)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This,
                                      EXTENDMEM_COVERAGE_LEVEL Level, BOOLEAN* RequireSoftEccInit);
  EFIAPI EFI_STATUS (*PerformMemoryTest)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This,
                                         UINT64* TestedMemorySize, UINT64* TotalMemorySize,
                                         BOOLEAN* ErrorOut, BOOLEAN IfTestAbort);
  EFIAPI EFI_STATUS (*Finished)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This);
  EFIAPI EFI_STATUS (*CompatibleRangeTest)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This,
                                           EFI_PHYSICAL_ADDRESS StartAddress, UINT64 Length);
};
static_assert(sizeof(EFI_GENERIC_MEMORY_TEST_PROTOCOL) == 0x20);

struct EFI_DATA_HUB_PROTOCOL {
  EFIAPI EFI_STATUS (*LogData)(EFI_DATA_HUB_PROTOCOL* This, const EFI_GUID* DataRecordGuid,
                               const EFI_GUID* ProducerName, UINT64 DataRecordClass, VOID* RawData,
                               UINT32 RawDataSize);
  // These three slots have no signature here; a call through one would first need its real type.
  VOID* GetNextRecord;
  VOID* RegisterFilterDriver;
  VOID* UnregisterFilterDriver;
};
static_assert(sizeof(EFI_DATA_HUB_PROTOCOL) == 0x20);

typedef UINT16 EFI_HII_HANDLE;
typedef UINT16 STRING_REF;

// A package list: the count and the list's GUID, followed by that many package pointers.
struct EFI_HII_PACKAGES {
  UINTN NumberOfPackages;
  EFI_GUID* GuidId;
};
// The package pointers begin right after these 16 bytes, so a list of two packages occupies 32
// bytes, and the memory for it must be sized with them.
static_assert(sizeof(EFI_HII_PACKAGES) == 16);

struct EFI_HII_PROTOCOL {
  EFIAPI EFI_STATUS (*NewPack)(EFI_HII_PROTOCOL* This, EFI_HII_PACKAGES* Packages,
                               EFI_HII_HANDLE* Handle);
  VOID* RemovePack;
  VOID* FindHandles;
  VOID* ExportDatabase;
  VOID* TestString;
  VOID* GetGlyph;
  VOID* GlyphToBlt;
  // Seven slots come before this one, which puts it at offset 0x38; dropping an unused VOID* above
  // would send the call to another function.
  EFIAPI EFI_STATUS (*NewString)(EFI_HII_PROTOCOL* This, CHAR16* Language, EFI_HII_HANDLE Handle,
                                 STRING_REF* Reference, CHAR16* NewString);
  VOID* GetPrimaryLanguages;
  VOID* GetSecondaryLanguages;
  VOID* GetString;
  VOID* ResetStrings;
  VOID* GetLine;
  VOID* GetForms;
  VOID* GetDefaultImage;
  VOID* UpdateForm;
  VOID* GetKeyboardLayout;
};
// 17 slots of 8 bytes are 136 = 0x88.
static_assert(sizeof(EFI_HII_PROTOCOL) == 0x88);
