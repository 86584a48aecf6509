// The few reads of MpSystemData that processor identification needs: a processor's state, its
// disable cause and the BSP's number. MpSystemData is a byte-packed region of the S3 data area,
// addressed by fixed offsets; until that area exists the pointer is null and every processor reads
// as enabled, with processor 0 the BSP.
#pragma once

#include "driver/uefi/base_types.h"

constexpr UINTN MaximumCpus = 64;

constexpr UINTN MpBspNumberOffset = 0xAC; // 64-bit
constexpr UINTN MpCpuDataOffset = 0xED;   // MaximumCpus CpuDataBlocks
constexpr UINTN CpuDataBlockSize = 320;
constexpr UINTN MpDisableCauseOffset = 0x50ED; // MaximumCpus 32-bit causes

constexpr UINTN CpuDataStateOffset = 0x5C;                   // 32-bit
constexpr UINTN CpuDataProcessorIdentificationOffset = 0x60; // 224 bytes

static_assert(MpCpuDataOffset + MaximumCpus * CpuDataBlockSize == MpDisableCauseOffset,
              "the last CpuDataBlock ends where the disable causes begin");

constexpr UINT32 CpuStateIdle = 0;
constexpr UINT32 CpuStateDisabled = 5;

// Start of MpSystemData inside the S3 data area; null before that area is allocated.
extern UINT8* MpSystemData;

// Lock-free reads, as the fields may change on another processor at any time. A processor number
// of MaximumCpus or more has no block and reads as idle with cause 0.
UINT32 CpuDataState(UINT64 ProcessorNumber);
UINT32 CpuDisableCause(UINT64 ProcessorNumber);
UINT64 MpBspNumber();
