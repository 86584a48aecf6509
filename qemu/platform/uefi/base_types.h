// The platform's own declarations of the UEFI base types, status values and calling convention,
// written from the published UEFI data-type and status-code tables. The platform plays the
// firmware the driver runs on, so it takes none of them from the driver: a mistake in the driver's
// definitions then meets a second, independent reading.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EFIAPI __attribute__((ms_abi))

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef uint8_t BOOLEAN;
typedef char16_t CHAR16;
typedef char CHAR8;
typedef void VOID;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Error values have the high bit of a UINTN set (UEFI Appendix D).
constexpr EFI_STATUS EfiErrorBit = 0x8000000000000000ull;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErrorBit | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErrorBit | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErrorBit | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErrorBit | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErrorBit | 5;
constexpr EFI_STATUS EFI_NOT_READY = EfiErrorBit | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErrorBit | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErrorBit | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErrorBit | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EfiErrorBit | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErrorBit | 15;
constexpr EFI_STATUS EFI_TIMEOUT = EfiErrorBit | 18;
constexpr EFI_STATUS EFI_NOT_STARTED = EfiErrorBit | 19;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErrorBit | 20;
constexpr EFI_STATUS EFI_ABORTED = EfiErrorBit | 21;
constexpr EFI_STATUS EFI_CRC_ERROR = EfiErrorBit | 27;

constexpr bool EFI_ERROR(EFI_STATUS Status) {
  return (Status & EfiErrorBit) != 0;
}

constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;
