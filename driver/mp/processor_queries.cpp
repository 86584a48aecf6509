// The information queries of the MP services: the processor population and one processor's
// context. Both read the records without locks: a state may be one transition behind an AP that
// changes its own at the same moment.
#include "driver/mp/hidden_threads.h"
#include "driver/mp/mp_call_guard.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_system_data.h"
#include "driver/processor/processor_identification.h"

namespace {

constexpr UINTN ProcessorContextSize = sizeof(EFI_MP_PROC_CONTEXT);
constexpr UINTN RendezvousProcedureLength = 0x1000;

// A secondary thread while the platform leaves secondary threads off.
BOOLEAN HiddenSecondaryThread(UINT64 ProcessorNumber) {
  CpuDataBlock* Block = CpuDataOf(ProcessorNumber);
  return Block != nullptr && Block->SecondaryThread != 0 &&
         MpSettingByte(SecondaryThreadsEnabledOffset) == 0;
}

// A disabled processor is not enabled, nor is a secondary thread while the platform leaves
// secondary threads off (callers' procedures do not run there either).
BOOLEAN ReportedEnabled(UINT64 ProcessorNumber) {
  CpuDataBlock* Block = CpuDataOf(ProcessorNumber);
  if (Block == nullptr || CpuDataState(ProcessorNumber) == CpuStateDisabled) {
    return FALSE;
  }
  return !HiddenSecondaryThread(ProcessorNumber);
}

UINT64 CountEnabledProcessors(UINT64 NumberOfCpus) {
  UINT64 Enabled = 0;
  for (UINT64 Number = 0; Number < NumberOfCpus; Number++) {
    if (ReportedEnabled(Number)) {
      Enabled++;
    }
  }
  return Enabled;
}

UINT32 PackageOf(const CpuDataBlock* Block) {
  const ProcessorIdentification* Record =
      reinterpret_cast<const ProcessorIdentification*>(Block->ProcessorIdentification);
  return Record->Package;
}

} // namespace

BOOLEAN HiddenFromCallers(UINT64 ProcessorNumber) {
  return !DriverOwnDispatch && HiddenSecondaryThread(ProcessorNumber);
}

EFIAPI EFI_STATUS GetGeneralMPInfo(EFI_MP_SERVICES_PROTOCOL*, UINTN* NumberOfCPUs,
                                   UINTN* MaximumNumberOfCPUs, UINTN* NumberOfEnabledCPUs,
                                   UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength) {
  if (EFI_ERROR(CheckCalledOnBsp())) {
    return EFI_DEVICE_ERROR;
  }
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr) {
    return EFI_NOT_READY;
  }
  if (NumberOfCPUs != nullptr) {
    *NumberOfCPUs = Record->NumberOfCpus;
  }
  if (MaximumNumberOfCPUs != nullptr) {
    *MaximumNumberOfCPUs = Record->MaximumNumberOfCpus;
  }
  if (RendezvousProcLength != nullptr) {
    *RendezvousProcLength = RendezvousProcedureLength;
  }
  if (RendezvousIntNumber != nullptr) {
    *RendezvousIntNumber = 0;
  }
  if (NumberOfEnabledCPUs != nullptr) {
    *NumberOfEnabledCPUs = CountEnabledProcessors(Record->NumberOfCpus);
  }
  return EFI_SUCCESS;
}

// The size is checked before the processor number and the buffer, so that a caller may ask for
// it with a null buffer. The padding is left as the caller had it; the PAL compatibility flags,
// which mean nothing on this architecture, are cleared rather than left holding the caller's
// bytes.
EFIAPI EFI_STATUS GetProcessorContext(EFI_MP_SERVICES_PROTOCOL*, UINTN ProcessorNumber,
                                      UINTN* BufferLength,
                                      EFI_MP_PROC_CONTEXT* ProcessorContextBuffer) {
  if (EFI_ERROR(CheckCalledOnBsp())) {
    return EFI_DEVICE_ERROR;
  }
  MpSystemDataRecord* Record = MpRecord();
  if (BufferLength == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*BufferLength < ProcessorContextSize) {
    *BufferLength = ProcessorContextSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Record == nullptr || ProcessorNumber >= Record->NumberOfCpus ||
      ProcessorNumber >= MaximumCpus || ProcessorContextBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *BufferLength = ProcessorContextSize;
  const CpuDataBlock* Block = CpuDataOf(ProcessorNumber);
  EFI_MP_PROC_CONTEXT* Context = ProcessorContextBuffer;
  Context->ApicID = Block->ApicId;
  Context->Enabled = ReportedEnabled(ProcessorNumber);
  Context->Designation = ProcessorNumber == Record->BspNumber ? EfiCpuBSP : EfiCpuAP;
  Context->Health.Flags = Block->HealthFlags;
  Context->Health.TestStatus = 0;
  Context->PackageNumber = PackageOf(Block);
  Context->NumberOfCores = Block->NumberOfCores;
  Context->NumberOfThreads = Block->NumberOfThreads;
  Context->ProcessorPALCompatibilityFlags = 0;
  Context->ProcessorTestMask = 0;
  Context->ProcessorLocation.Package = Block->Location[0];
  Context->ProcessorLocation.Die = Block->Location[1];
  Context->ProcessorLocation.Core = Block->Location[2];
  Context->ProcessorLocation.Thread = Block->Location[3];
  return EFI_SUCCESS;
}
