// Machine-check enabling: the global control where the processor has one, every bank reports all
// errors, what a bank still holds from before this boot is kept for the report, its status is
// cleared, and CR4.MCE is set.
#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/mp/local_apic.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/processor/cpuid_leaves.h"
#include "driver/uefi/guids.h"

namespace {

// The platform's feature word says whether machine checks are to be enabled; the processor's own
// CPUID says whether it has the machine-check architecture, without which MSR 0x179 and the banks
// do not exist. A platform record that claims more than the processor has then writes nothing.
BOOLEAN MachineCheckEnabled(UINT8 Setting) {
  constexpr UINT32 Needed = CpuidMachineCheckException | CpuidMachineCheckArchitecture;
  if (Setting == 0 || (PlatformCpuInfo.FeatureWord1 & Needed) != Needed) {
    return FALSE;
  }
  CpuidResult Features;
  CpuidQuery(1, &Features);
  return (Features.Edx & Needed) == Needed ? TRUE : FALSE;
}

// On family 6 before model 0x1A, bank 0's control belongs to the platform and software does not
// write it.
BOOLEAN WritesBankZeroControl() {
  CpuidResult Features;
  CpuidQuery(CpuidFeatures, &Features);
  UINT32 Family = (Features.Eax >> 8) & 0xF;
  UINT32 Model = ((Features.Eax >> 4) & 0xF) | (((Features.Eax >> 16) & 0xF) << 4);
  return Family != 6 || Model >= FirstModelWritingBankZeroControl ? TRUE : FALSE;
}

UINT32 BankMsr(UINT32 First, UINT32 Bank) {
  return First + MachineCheckBankStride * Bank;
}

// Keeps what a valid bank holds: its status, and its address and miscellaneous registers where
// the status says they are valid.
VOID KeepValidBank(UINT32 Bank) {
  UINT64 Status = ReadMsr(BankMsr(MachineCheckBank0StatusMsr, Bank));
  if ((Status & MachineCheckStatusValid) == 0) {
    return;
  }
  MachineCheckRecord Record = {GetLocalApicInfo(nullptr, nullptr), Bank, Status, 0, 0};
  if ((Status & MachineCheckStatusAddressValid) != 0) {
    Record.Address = ReadMsr(BankMsr(MachineCheckBank0AddressMsr, Bank));
  }
  if ((Status & MachineCheckStatusMiscValid) != 0) {
    Record.Misc = ReadMsr(BankMsr(MachineCheckBank0MiscMsr, Bank));
  }
  SpinLockAcquire(&MachineCheckRecordLock);
  if (MachineCheckRecordsKept < MachineCheckRecordCount) {
    MachineCheckRecords[MachineCheckRecordsKept++] = Record;
  } else {
    MachineCheckRecordsDropped++;
  }
  SpinLockRelease(&MachineCheckRecordLock);
}

struct MachineCheckData {
  EFI_STATUS_CODE_DATA Header;
  UINT32 Bank;
  UINT64 Status;
  UINT64 Address;
  UINT64 Misc;
};
static_assert(offsetof(MachineCheckData, Bank) == StatusCodeDataHeaderSize);
static_assert(offsetof(MachineCheckData, Status) == 24);
static_assert(sizeof(MachineCheckData) == StatusCodeDataHeaderSize + MachineCheckDataSize);

// The processor number of an APIC ID, for the instance of the status code.
UINT32 ProcessorNumberOf(UINT32 ApicId) {
  MpSystemDataRecord* Mp = MpRecord();
  UINT64 Count = Mp == nullptr ? 0 : Mp->NumberOfCpus;
  for (UINT64 Number = 0; BelowCpuCount(Number, Count); Number++) {
    if (Mp->CpuData[Number].ApicId == ApicId) {
      return static_cast<UINT32>(Number);
    }
  }
  return ApicId;
}

} // namespace

// All bank controls first, then all bank statuses: the S3 table replays them in this order. A
// valid status is kept for ReportMachineChecks before it is cleared.
VOID EnableMachineCheck(UINT8 Setting) {
  if (!MachineCheckEnabled(Setting)) {
    return;
  }
  UINT64 Capability = ReadMsr(MachineCheckCapabilityMsr);
  UINT32 Banks = static_cast<UINT32>(Capability & MachineCheckBankCountMask);
  if ((Capability & MachineCheckGlobalControlPresent) != 0) {
    WriteMsrAndRecord(MachineCheckGlobalControlMsr, ~0ull);
  }
  for (UINT32 Bank = WritesBankZeroControl() ? 0 : 1; Bank < Banks; Bank++) {
    WriteMsrAndRecord(BankMsr(MachineCheckBank0ControlMsr, Bank), ~0ull);
  }
  for (UINT32 Bank = 0; Bank < Banks; Bank++) {
    KeepValidBank(Bank);
    WriteMsrAndRecord(BankMsr(MachineCheckBank0StatusMsr, Bank), 0);
  }
  SetCr4MachineCheckEnable();
}

VOID EnableMachineCheckCr4(UINT8 Setting) {
  if (MachineCheckEnabled(Setting)) {
    SetCr4MachineCheckEnable();
  }
}

// An uncorrected error is a major error, a corrected one minor.
VOID ReportMachineChecks() {
  for (UINT32 Index = 0; Index < MachineCheckRecordsKept; Index++) {
    const MachineCheckRecord& Record = MachineCheckRecords[Index];
    MachineCheckData Data;
    Data.Header.HeaderSize = StatusCodeDataHeaderSize;
    Data.Header.Size = MachineCheckDataSize;
    Data.Header.Type = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
    Data.Bank = Record.Bank;
    Data.Status = Record.Status;
    Data.Address = Record.Address;
    Data.Misc = Record.Misc;
    BOOLEAN Uncorrected = (Record.Status & MachineCheckStatusUncorrected) != 0 ? TRUE : FALSE;
    ReportCpuStatusCode(Uncorrected ? CpuErrorMajor : CpuErrorMinor,
                        Uncorrected ? CpuUncorrectedMachineCheck : CpuCorrectedMachineCheck,
                        ProcessorNumberOf(Record.ApicId), &EFI_STANDARD_CALLER_ID_GUID,
                        &Data.Header);
  }
  MachineCheckRecordsKept = 0;
}
