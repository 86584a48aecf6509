// MpSystemData: all multiprocessor bookkeeping, shared by the BSP and every AP. It is a byte-packed
// region of the S3 data area, so that the S3 resume path sees the same bytes; every offset below is
// part of that stored format. Until the S3 data area exists the pointer is null and every processor
// reads as enabled, with processor 0 the BSP.
#pragma once

#include "driver/mp/exchange_role.h"
#include "driver/uefi/base_types.h"

constexpr UINTN MaximumCpus = 64;

constexpr UINTN SettingByteCount = 41;
constexpr UINTN S3MsrTableEntryCount = 1024;
constexpr UINTN S3MtrrTableEntryCount = 32;
constexpr UINTN S3TableEntrySize = 16;
constexpr UINTN ProcessorIdentificationSize = 224;

// The record of one processor, found at MpSystemData + 0xED + 320 × its processor number.
struct __attribute__((packed)) CpuDataBlock {
  UINT32 ApicId;
  UINT32 Unused04;
  UINT64 Procedure;    // guarded by ProcedureLock
  UINT64 ProcArgument; // guarded by ProcedureLock
  UINT8 StateLock;
  UINT8 ProcedureLock;
  UINT16 Unused1A;
  // Health in the form of EFI_MP_HEALTH. Only its 32-bit Flags is kept: the record puts
  // SecondaryThread where TestStatus would begin, so writing the whole 8-byte health record here
  // would overwrite SecondaryThread.
  UINT32 HealthFlags;
  UINT8 SecondaryThread;
  UINT8 Unused21[7];
  UINT64 NumberOfCores;
  UINT64 NumberOfThreads;
  UINT64 Unused38;
  UINT64 MicrocodeStatus;
  UINT32 MicrocodeRevision;
  UINT32 Location[4]; // package, 0, core, thread
  UINT32 State;       // guarded by StateLock
  UINT8 ProcessorIdentification[ProcessorIdentificationSize];
};
static_assert(sizeof(CpuDataBlock) == 320);
static_assert(offsetof(CpuDataBlock, ApicId) == 0x00);
static_assert(offsetof(CpuDataBlock, Procedure) == 0x08);
static_assert(offsetof(CpuDataBlock, ProcArgument) == 0x10);
static_assert(offsetof(CpuDataBlock, StateLock) == 0x18);
static_assert(offsetof(CpuDataBlock, ProcedureLock) == 0x19);
static_assert(offsetof(CpuDataBlock, HealthFlags) == 0x1C);
static_assert(offsetof(CpuDataBlock, SecondaryThread) == 0x20);
static_assert(offsetof(CpuDataBlock, NumberOfCores) == 0x28);
static_assert(offsetof(CpuDataBlock, NumberOfThreads) == 0x30);
static_assert(offsetof(CpuDataBlock, MicrocodeStatus) == 0x40);
static_assert(offsetof(CpuDataBlock, MicrocodeRevision) == 0x48);
static_assert(offsetof(CpuDataBlock, Location) == 0x4C);
static_assert(offsetof(CpuDataBlock, State) == 0x5C);
static_assert(offsetof(CpuDataBlock, ProcessorIdentification) == 0x60);

// The BIST result of a processor lands in this field of its identification record.
constexpr UINTN ProcessorIdentificationBistOffset = 0xB8;
static_assert(offsetof(CpuDataBlock, ProcessorIdentification) + ProcessorIdentificationBistOffset ==
              0x118);

// What the S3 CPU structure points at: where the tables to replay are, and how legacy interrupts
// are routed.
struct __attribute__((packed)) S3TableDirectory {
  UINT32 S3MsrTableAddress;
  UINT32 S3MtrrTableAddress;
  UINT32 VirtualWireMode;
};
static_assert(sizeof(S3TableDirectory) == 12);

struct __attribute__((packed)) MpSystemDataRecord {
  UINT8 MpLock;
  UINT8 PlatformValue1;
  UINT8 PlatformValue2;
  UINT8 Settings[SettingByteCount]; // record offsets 0x03 to 0x2B
  UINT64 NumberOfCpus;
  UINT64 MaximumNumberOfCpus;
  ExchangeInfo BspExchangeInfo;
  ExchangeInfo ApExchangeInfo;
  UINT64 CpuArchProtocol;
  UINT64 CheckThisApEvent;
  UINT64 CheckAllApsEvent;
  UINT64 PendingWaitEvent;
  UINT64 BspNumber;
  UINT64 BistList;
  UINT64 BistListSize;
  UINT64 FinishedCount;
  UINT64 StartCount;
  UINT64 PendingProcedure;
  UINT64 PendingArgument;
  UINT8 PendingSingleThread;
  UINT64 PendingProcessorNumber;
  CpuDataBlock CpuData[MaximumCpus];
  UINT32 DisableCause[MaximumCpus];
  UINT8 S3MsrTableLock;
  UINT32 S3MsrTableCount;
  S3TableDirectory TableDirectory;
  UINT8 S3MsrTable[S3MsrTableEntryCount * S3TableEntrySize];
  UINT8 S3MtrrTable[S3MtrrTableEntryCount * S3TableEntrySize];
};
static_assert(sizeof(MpSystemDataRecord) == 37886);
static_assert(sizeof(MpSystemDataRecord) == 0x93FE);
static_assert(offsetof(MpSystemDataRecord, MpLock) == 0x00);
static_assert(offsetof(MpSystemDataRecord, PlatformValue1) == 0x01);
static_assert(offsetof(MpSystemDataRecord, PlatformValue2) == 0x02);
static_assert(offsetof(MpSystemDataRecord, Settings) == 0x03);
static_assert(offsetof(MpSystemDataRecord, NumberOfCpus) == 0x2C);
static_assert(offsetof(MpSystemDataRecord, MaximumNumberOfCpus) == 0x34);
static_assert(offsetof(MpSystemDataRecord, BspExchangeInfo) == 0x3C);
static_assert(offsetof(MpSystemDataRecord, ApExchangeInfo) == 0x64);
static_assert(offsetof(MpSystemDataRecord, CpuArchProtocol) == 0x8C);
static_assert(offsetof(MpSystemDataRecord, CheckThisApEvent) == 0x94);
static_assert(offsetof(MpSystemDataRecord, CheckAllApsEvent) == 0x9C);
static_assert(offsetof(MpSystemDataRecord, PendingWaitEvent) == 0xA4);
static_assert(offsetof(MpSystemDataRecord, BspNumber) == 0xAC);
static_assert(offsetof(MpSystemDataRecord, BistList) == 0xB4);
static_assert(offsetof(MpSystemDataRecord, BistListSize) == 0xBC);
static_assert(offsetof(MpSystemDataRecord, FinishedCount) == 0xC4);
static_assert(offsetof(MpSystemDataRecord, StartCount) == 0xCC);
static_assert(offsetof(MpSystemDataRecord, PendingProcedure) == 0xD4);
static_assert(offsetof(MpSystemDataRecord, PendingArgument) == 0xDC);
static_assert(offsetof(MpSystemDataRecord, PendingSingleThread) == 0xE4);
static_assert(offsetof(MpSystemDataRecord, PendingProcessorNumber) == 0xE5);
static_assert(offsetof(MpSystemDataRecord, CpuData) == 0xED);
static_assert(offsetof(MpSystemDataRecord, DisableCause) == 0x50ED);
static_assert(offsetof(MpSystemDataRecord, S3MsrTableLock) == 0x51ED);
static_assert(offsetof(MpSystemDataRecord, S3MsrTableCount) == 0x51EE);
static_assert(offsetof(MpSystemDataRecord, TableDirectory) == 0x51F2);
static_assert(offsetof(MpSystemDataRecord, S3MsrTable) == 0x51FE);
static_assert(offsetof(MpSystemDataRecord, S3MtrrTable) == 0x91FE);

// Setting bytes: each MpSystemData offset and the platform CPU protocol offset it is copied from.
// The 8-byte field at 0x22 takes the protocol's 32-bit field at 0x60, zero-extended; offsets 0x05
// and 0x09 are not written.
struct SettingByteSource {
  UINT8 RecordOffset;
  UINT8 ProtocolOffset;
};
constexpr UINTN SettingByteSourceCount = 31;
extern const SettingByteSource SettingByteSources[SettingByteSourceCount];
constexpr UINTN SecondaryThreadsEnabledOffset = 0x20;
constexpr UINTN MachineCheckSettingOffset = 0x14;
constexpr UINTN CStateLimitSettingOffset = 0x1D;
constexpr UINTN WideSettingOffset = 0x22; // 8 bytes
constexpr UINTN WideSettingProtocolOffset = 0x60;

// Named offsets that callers reading raw bytes use.
constexpr UINTN MpBspNumberOffset = offsetof(MpSystemDataRecord, BspNumber);
constexpr UINTN MpCpuDataOffset = offsetof(MpSystemDataRecord, CpuData);
constexpr UINTN CpuDataBlockSize = sizeof(CpuDataBlock);
constexpr UINTN MpDisableCauseOffset = offsetof(MpSystemDataRecord, DisableCause);
constexpr UINTN CpuDataStateOffset = offsetof(CpuDataBlock, State);
constexpr UINTN CpuDataProcessorIdentificationOffset =
    offsetof(CpuDataBlock, ProcessorIdentification);
static_assert(MpCpuDataOffset + MaximumCpus * CpuDataBlockSize == MpDisableCauseOffset,
              "the last CpuDataBlock ends where the disable causes begin");

// Processor states (CpuDataBlock.State).
constexpr UINT32 CpuStateIdle = 0;
constexpr UINT32 CpuStateBlocked = 1;
constexpr UINT32 CpuStateReady = 2;
constexpr UINT32 CpuStateBusy = 3;
constexpr UINT32 CpuStateFinished = 4;
constexpr UINT32 CpuStateDisabled = 5;

// DisableCause of a processor whose self-test result was not 0, of one disabled through
// EnableDisableAP, and of an old BSP that SwitchBSP leaves enabled or not.
constexpr UINT32 DisableCauseSelfTestFailure = 4;
constexpr UINT32 DisableCauseByCaller = 0x80;
constexpr UINT32 DisableCauseBySwitch = 0;

// Start of MpSystemData inside the S3 data area; null before that area is allocated.
extern UINT8* MpSystemData;

// The guard of a walk over the processors: Number is below the count given and names one of the
// blocks there are, so that a count the platform or a stray write made too large reads nothing
// past CpuData.
constexpr BOOLEAN BelowCpuCount(UINT64 Number, UINT64 NumberOfCpus) {
  return Number < NumberOfCpus && Number < MaximumCpus;
}

// The record over MpSystemData, or null.
MpSystemDataRecord* MpRecord();
// Block of processor n, or null when n is MaximumCpus or more or the record does not exist yet.
CpuDataBlock* CpuDataOf(UINT64 ProcessorNumber);

// Lock-free reads, as the fields may change on another processor at any time. A processor number
// of MaximumCpus or more has no block and reads as idle with cause 0.
UINT32 CpuDataState(UINT64 ProcessorNumber);
UINT32 CpuDisableCause(UINT64 ProcessorNumber);
UINT64 MpBspNumber();

// State of processor n under its StateLock; a processor without a block is left alone.
VOID SetCpuDataState(UINT64 ProcessorNumber, UINT32 State);

// Copies the setting bytes (and the 8-byte field at 0x22) from the platform CPU protocol.
VOID CopySettingBytes(MpSystemDataRecord* Record);

// State of processor n read under its StateLock; a processor without a block reads as disabled,
// so that nothing is handed to it.
UINT32 LockedCpuDataState(UINT64 ProcessorNumber);
// Under processor n's StateLock: the state becomes To unless it is Keep. Returns the state found.
UINT32 ChangeCpuDataStateUnless(UINT64 ProcessorNumber, UINT32 Keep, UINT32 To);
// The setting byte at a record offset of MpSystemData (0 before the record exists).
UINT8 MpSettingByte(UINTN RecordOffset);
