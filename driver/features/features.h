// Processor feature programming: every processor is brought to the same MSR configuration during
// MP start-up (fixed enables, platform-chosen miscellaneous-enable bits, machine-check banks and
// the optional features every processor can support and the platform allows), and the writes that
// the S3 resume path must repeat are appended to S3MsrTable in MpSystemData.
#pragma once

#include "driver/mp/mp_system_data.h"
#include "driver/uefi/base_types.h"
#include "driver/uefi/protocols/mp_services.h"

// Feature bits of FeatureCapabilityMask and FeatureSettingMask.
constexpr UINT64 FeatureControlLock = 0x001;       // MSR 0x3A bits 1 and 8-15, and the lock request
constexpr UINT64 FeatureVmxOutsideSmx = 0x002;     // MSR 0x3A bit 2
constexpr UINT64 FeatureExecuteDisable = 0x004;    // MSR 0x1A0 bit 34 cleared when on
constexpr UINT64 FeatureEnhancedSpeedStep = 0x008; // MSR 0x1A0 bits 16 and 20
constexpr UINT64 FeatureBit25 = 0x010;             // MSR 0x1A0 bit 25
constexpr UINT64 FeatureBit17 = 0x020;             // MSR 0x1A0 bit 17
constexpr UINT64 FeaturePlatformOnly = 0x040;      // only published to the platform
constexpr UINT64 FeatureX2Apic = 0x200;            // x2APIC mode
constexpr UINT64 FeatureCState = 0x400;            // MSRs 0xE2 and 0xE4

// Globals of the feature programming, built once per boot during MP start-up.
extern UINT64 FeatureCapabilityMask;
extern UINT64 FeatureSettingMask;
extern BOOLEAN FeatureLockRequest;
extern UINT32 CStateLimit;
extern volatile UINT8 FeatureCapabilityLock;

// The S3 MSR table inside MpSystemData: one entry per recorded write.
struct __attribute__((packed)) S3MsrTableEntry {
  UINT32 ApicId;
  UINT32 Msr;
  UINT64 Value;
};
static_assert(sizeof(S3MsrTableEntry) == S3TableEntrySize);
static_assert(offsetof(S3MsrTableEntry, ApicId) == 0);
static_assert(offsetof(S3MsrTableEntry, Msr) == 4);
static_assert(offsetof(S3MsrTableEntry, Value) == 8);
static_assert(offsetof(MpSystemDataRecord, S3MsrTableLock) == 0x51ED);
static_assert(offsetof(MpSystemDataRecord, S3MsrTableCount) == 0x51EE);
static_assert(offsetof(MpSystemDataRecord, TableDirectory) +
                  offsetof(S3TableDirectory, S3MsrTableAddress) ==
              0x51F2);
static_assert(offsetof(MpSystemDataRecord, S3MsrTable) == 0x51FE);
static_assert(offsetof(MpSystemDataRecord, S3MsrTable) +
                  S3MsrTableEntryCount * sizeof(S3MsrTableEntry) ==
              offsetof(MpSystemDataRecord, S3MtrrTable));

// Entries that did not fit in the table's 1024, and the first of them. The count in MpSystemData
// never exceeds the table's room, so the resume path replays only what was stored.
extern UINT32 S3MsrTableLostEntries;
extern S3MsrTableEntry S3MsrTableFirstLost;

// Appends {calling processor's APIC ID, Msr, Value} to the table; without room the entry is
// counted as lost instead.
VOID RecordMsrForS3(UINT32 Msr, UINT64 Value);
// Writes the MSR, then records it.
VOID WriteMsrAndRecord(UINT32 Msr, UINT64 Value);
// Sends one error status code when entries were lost, with their count and the first of them.
// BSP only.
VOID ReportS3MsrTableOverflow();
// Sends one error status code for each platform setting the processors do not have and that was
// therefore not applied (bit 3 of the feature-control register). BSP only.
VOID ReportIgnoredSettings();

// Of Bits of MSR 0x1A0, those the calling processor has: a bit whose feature its CPUID
// enumerates (EIST for 16 and 20, MONITOR for 18, xTPR for 23, XD for 34, a highest standard leaf
// above 2 for 22, family 0x0F for 6), one the register already holds set, or one no CPUID bit
// stands for. The others are reserved, and writing them faults.
UINT64 MiscEnableBitsPresent(UINT64 Bits);
// Read MSR 0x1A0, OR the bits in when On, clear them otherwise, write it back; not recorded. Only
// the bits the processor has are changed, and without any nothing is written.
VOID SetMiscEnableBit(BOOLEAN On, UINT64 Bits);
VOID ProgramMiscEnableBase();
// AP procedure; the argument is MpSystemData.
EFIAPI VOID ProgramMiscEnableFromSettings(VOID* MpData);

// What a machine-check bank held from before this boot, kept by the processor that enabled its
// banks until the BSP reports it.
struct MachineCheckRecord {
  UINT32 ApicId;
  UINT32 Bank;
  UINT64 Status;
  UINT64 Address; // 0 unless the status says it is valid
  UINT64 Misc;    // 0 unless the status says it is valid
};
constexpr UINT32 MachineCheckRecordCount = 64;
extern MachineCheckRecord MachineCheckRecords[MachineCheckRecordCount];
extern UINT32 MachineCheckRecordsKept;
// Valid banks found after MachineCheckRecordCount were kept: counted, not reported.
extern UINT32 MachineCheckRecordsDropped;
// Taken around each append to MachineCheckRecords, which every processor makes.
extern volatile UINT8 MachineCheckRecordLock;

// IA32_MCG_CTL where MCG_CAP says it exists, every bank's control (but bank 0's on family 6
// before model 0x1A), then every bank's status, each valid one kept before it is cleared.
VOID EnableMachineCheck(UINT8 Setting);
// Sends each kept bank as an error status code with its bank, status, address and misc: major for
// an uncorrected error, minor for a corrected one, instance the processor's number. BSP only.
VOID ReportMachineChecks();
VOID EnableMachineCheckCr4(UINT8 Setting);

// BSP only; the argument is MpSystemData.
VOID BuildFeatureSettings(VOID* MpData);
// AP procedures; the argument is not used.
EFIAPI VOID CollectFeatureCapabilities(VOID* Ignored);
EFIAPI VOID ProgramFeatures(VOID* Ignored);
// The feature set of the calling processor, as CollectFeatureCapabilities tests it; it may lower
// CStateLimit.
UINT64 ProcessorFeatureCapabilities();
// Steps of ProgramFeatures.
VOID ProgramCStateConfiguration();
VOID ProgramFeatureControl(UINT64 On);
VOID EnableX2ApicMode();
VOID LockFeatureControl(BOOLEAN Requested);
// BSP only: FeatureCapabilityMask into the platform CPU protocol's field at 0x90.
VOID PublishFeatureCapabilities();

// Runs one step on every AP, one AP at a time, through the driver's own StartupAllAPs; the MP
// start-up supplies it.
typedef EFI_STATUS (*FEATURE_STEP_ON_APS)(EFI_AP_PROCEDURE Procedure, VOID* Argument);

// Steps 1 to 4 of the feature programming during MP start-up, each AP step through RunOnAps,
// then the report of a full S3 MSR table. The MTRR copy for S3 and PublishFeatureCapabilities
// follow in the caller.
VOID ProgramFeaturesOnAllProcessors(FEATURE_STEP_ON_APS RunOnAps);
