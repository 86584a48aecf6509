// The platform CPU protocol: a record of functions and settings that the platform supplies, read by
// byte offset through the located interface pointer at every use (the driver keeps no copy).
#pragma once

#include "driver/uefi/base_types.h"

// Offsets into the interface record.
constexpr UINTN PlatformSecondaryThreadsOffset = 0x00;      // 8-bit
constexpr UINTN PlatformStallOffset = 0x08;                 // function
constexpr UINTN PlatformNextMicrocodePatchOffset = 0x10;    // function
constexpr UINTN PlatformGetMpValuesOffset = 0x18;           // function
constexpr UINTN PlatformMiscEnableBit6Offset = 0x20;        // 8-bit
constexpr UINTN PlatformSetting21Offset = 0x21;             // 8-bit
constexpr UINTN PlatformProcessorCountsOffset = 0x28;       // function
constexpr UINTN PlatformProcessorRecordValuesOffset = 0x30; // function
constexpr UINTN PlatformBspReselectOffset = 0x58;           // 8-bit
constexpr UINTN PlatformSetting5COffset = 0x5C;             // 8-bit
constexpr UINTN PlatformSetting60Offset = 0x60;             // 32-bit
constexpr UINTN PlatformVirtualWireModeOffset = 0x64;       // 32-bit
constexpr UINTN PlatformSettingsFirstRangeStart = 0x68;     // 8-bit each, 0x68-0x75
constexpr UINTN PlatformSettingsFirstRangeEnd = 0x75;
constexpr UINTN PlatformSettingsSecondRangeStart = 0x78; // 8-bit each, 0x78-0x83
constexpr UINTN PlatformSettingsSecondRangeEnd = 0x83;
constexpr UINTN PlatformFeatureCapabilityMaskOffset = 0x90; // 64-bit, written by the driver
constexpr UINTN PlatformSetting9COffset = 0x9C;             // 8-bit
constexpr UINTN PlatformSetting9DOffset = 0x9D;             // 8-bit
constexpr UINTN PlatformMsrE4BaseOffset = 0x98;             // 32-bit
constexpr UINTN PlatformFamilySelectorOffset = 0xA0;        // 32-bit
constexpr UINTN PlatformCpuProtocolSize = 0xA8;

constexpr UINT8 PlatformBspReselectValue = 0x10;

// Size of the in/out record exchanged with the processor-record function.
constexpr UINTN PlatformProcessorRecordSize = 56;

typedef EFIAPI EFI_STATUS (*PLATFORM_CPU_STALL)(VOID* This, UINTN Microseconds);
typedef EFIAPI EFI_STATUS (*PLATFORM_CPU_NEXT_MICROCODE_PATCH)(VOID* This, UINT64* PatchAddress);
typedef EFIAPI EFI_STATUS (*PLATFORM_CPU_GET_MP_VALUES)(VOID* This, UINT8* First, UINT8* Second);
typedef EFIAPI EFI_STATUS (*PLATFORM_CPU_PROCESSOR_COUNTS)(VOID* This, UINT32* A, UINT32* B,
                                                           UINT32* C, UINT32* D);
typedef EFIAPI EFI_STATUS (*PLATFORM_CPU_PROCESSOR_RECORD_VALUES)(VOID* This, VOID* ProcessorData,
                                                                  UINT8* Record);

// The located interface, set by the entry; null until then.
extern VOID* PlatformCpuProtocol;

UINT8 PlatformByte(UINTN Offset);
UINT32 PlatformDword(UINTN Offset);
VOID PlatformWriteQword(UINTN Offset, UINT64 Value);

EFI_STATUS PlatformStall(UINTN Microseconds);
EFI_STATUS PlatformNextMicrocodePatch(UINT64* PatchAddress);
EFI_STATUS PlatformGetMpValues(UINT8* First, UINT8* Second);
EFI_STATUS PlatformProcessorCounts(UINT32* A, UINT32* B, UINT32* C, UINT32* D);
EFI_STATUS PlatformProcessorRecordValues(VOID* ProcessorData, UINT8* Record);
