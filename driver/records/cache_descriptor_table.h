// The CPUID leaf-2 descriptor bytes the driver recognises as caches, with their level, size,
// associativity and type.
#pragma once

#include "driver/uefi/base_types.h"

struct __attribute__((packed)) CacheDescriptorRow {
  UINT8 Level; // 1 to 3; 0 in the terminator
  UINT8 Descriptor;
  UINT16 SizeKilobytes;
  UINT32 Associativity; // published cache associativity code
  UINT32 CacheType;     // published cache type code
};
static_assert(sizeof(CacheDescriptorRow) == 12);

// Published codes of the cache type and associativity records.
constexpr UINT32 CacheTypeUnknown = 2;
constexpr UINT32 CacheTypeInstruction = 3;
constexpr UINT32 CacheTypeData = 4;
constexpr UINT32 CacheTypeUnified = 5;
constexpr UINT32 CacheAssociativityOther = 1;
constexpr UINT32 CacheAssociativityUnknown = 2;
constexpr UINT32 CacheAssociativityDirect = 3;
constexpr UINT32 CacheAssociativity2Way = 4;
constexpr UINT32 CacheAssociativity4Way = 5;
constexpr UINT32 CacheAssociativityFully = 6;
constexpr UINT32 CacheAssociativity8Way = 7;
constexpr UINT32 CacheAssociativity16Way = 8;
constexpr UINT32 CacheAssociativity12Way = 9;
constexpr UINT32 CacheAssociativity24Way = 0x0A;
constexpr UINT32 CacheAssociativity32Way = 0x0B;
constexpr UINT32 CacheAssociativity48Way = 0x0C;
constexpr UINT32 CacheAssociativity64Way = 0x0D;
constexpr UINT32 CacheAssociativity20Way = 0x0E;

constexpr UINT8 CacheDescriptorTerminator = 0xFF;
constexpr UINTN CacheDescriptorRowCount = 30;
constexpr UINTN CacheLevelCount = 3;

// The rows, searched in order, then the terminator row.
extern const CacheDescriptorRow CacheDescriptorTable[CacheDescriptorRowCount + 1];

// Index of the first row whose descriptor matches, or of the terminator when none does (also for
// the terminator's own descriptor 0xFF).
UINT8 FindCacheDescriptor(UINT8 Descriptor);
// Whether the table names Descriptor a third-level cache.
BOOLEAN IsThirdLevelCacheDescriptor(UINT8 Descriptor);
