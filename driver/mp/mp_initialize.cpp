// InitializeMpSystem: the start-up sequence on the BSP, from the virtual-wire set-up to the saved
// copy of the wake-up buffer.
#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/features/features.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_enable.h"
#include "driver/mp/bsp_selection.h"
#include "driver/mp/hidden_threads.h"
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/processor/microcode.h"
#include "driver/processor/processor_identification.h"
#include "driver/records/subclass_records.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/cpu_arch.h"

namespace {

EFI_CPU_ARCH_PROTOCOL* OwnCpuArchProtocol() {
  return reinterpret_cast<EFI_CPU_ARCH_PROTOCOL*>(MpRecord()->CpuArchProtocol);
}

// The BSP's interrupts are off from the counting wake-up until the APs have started; the state
// before is put back afterwards. Without the protocol the flag is read and set directly.
BOOLEAN DisableBspInterrupts() {
  EFI_CPU_ARCH_PROTOCOL* Cpu = OwnCpuArchProtocol();
  BOOLEAN WereEnabled = InterruptsEnabled();
  if (Cpu == nullptr) {
    InterruptsOff();
    return WereEnabled;
  }
  Cpu->GetInterruptState(Cpu, &WereEnabled);
  Cpu->DisableInterrupt(Cpu);
  return WereEnabled;
}

VOID RestoreBspInterrupts(BOOLEAN WereEnabled) {
  if (!WereEnabled) {
    return;
  }
  EFI_CPU_ARCH_PROTOCOL* Cpu = OwnCpuArchProtocol();
  if (Cpu == nullptr) {
    InterruptsOn();
    return;
  }
  Cpu->EnableInterrupt(Cpu);
}

// The BSP's self-test result is reported too (its microcode result has been already).
VOID ReportApResults(MpSystemDataRecord* Mp) {
  for (UINT64 Number = 0; Number < Mp->NumberOfCpus; Number++) {
    const CpuDataBlock& Block = Mp->CpuData[Number];
    if (Block.HealthFlags != 0) {
      ReportCpuStatusCode(CpuErrorMajor, CpuSelfTestError, static_cast<UINT32>(Number),
                          &EFI_STANDARD_CALLER_ID_GUID, nullptr);
    }
    if (Number == 0) {
      continue;
    }
    ReportMicrocodeResult(static_cast<UINT32>(Number),
                          static_cast<EFI_STATUS>(Block.MicrocodeStatus), Block.MicrocodeRevision);
  }
}

VOID CreateBackgroundTimers(MpSystemDataRecord* Mp) {
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(BootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                           AllApsTimerNotify, nullptr, &Event))) {
    Mp->CheckAllApsEvent = reinterpret_cast<UINT64>(Event);
  }
  Event = nullptr;
  if (!EFI_ERROR(BootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                           ThisApTimerNotify, nullptr, &Event))) {
    Mp->CheckThisApEvent = reinterpret_cast<UINT64>(Event);
  }
}

// The status of every processor is recomputed now that all have started, and one processor per
// package is described in the Data Hub: its processor series, then its caches. Their statuses
// are absorbed: a record that could not be logged stops nothing.
VOID UpdateStatusAndChooseRecordProcessors(MpSystemDataRecord* Mp) {
  for (UINT64 Number = 0; Number < Mp->NumberOfCpus; Number++) {
    ProcessorIdentification* Record =
        reinterpret_cast<ProcessorIdentification*>(Mp->CpuData[Number].ProcessorIdentification);
    Record->Status = GetProcessorStatus(Number);
    if (DescribesItsPackage(Mp, Number)) {
      LogProcessorRecords(Number, Record);
      LogCacheRecords(Number, Mp->CpuData[Number].ProcessorIdentification +
                                  offsetof(ProcessorIdentification, CacheDescriptors));
    }
  }
}

} // namespace

// The start-up code loads CR3 in 32-bit mode: page tables whose top level lies at or above 4 GiB
// cannot be handed to the APs, which would start on a truncated address. Such a start-up is
// refused before anything is allocated or woken (and reported by the caller).
constexpr UINT64 ApCr3Limit = 1ull << 32;

EFI_STATUS InitializeMpSystem() {
  if (ReadCr3() >= ApCr3Limit) {
    return EFI_UNSUPPORTED;
  }
  ProgramVirtualWireMode(TRUE);
  UINT64 Maximum = MaximumProcessorCount();
  EFI_PHYSICAL_ADDRESS Buffer = 0, StackArea = 0;
  EFI_STATUS Status = PrepareWakeUpBuffer(&Buffer, &StackArea, Maximum);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  WakeUpBuffer = Buffer;
  EFI_PHYSICAL_ADDRESS Backup = 0;
  if (!EFI_ERROR(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Backup))) {
    WakeUpBufferBackup = Backup;
  }
  Status = InitializeMpSystemData(Buffer, StackArea, Maximum);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FillStartupData(Buffer + offsetof(WakeUpBufferPage, Data), StackArea, 0, Buffer);

  BOOLEAN InterruptsWereEnabled = DisableBspInterrupts();
  CountAps(Buffer);
  StartApsForInit(Buffer);
  WriteShared64(&reinterpret_cast<WakeUpBufferPage*>(Buffer)->Data.ApProcedure,
                reinterpret_cast<UINT64>(&RunAssignedProcedure));
  RestoreBspInterrupts(InterruptsWereEnabled);

  MpSystemDataRecord* Mp = MpRecord();
  ReportApResults(Mp);
  CreateBackgroundTimers(Mp);
  if (PlatformByte(PlatformBspReselectOffset) == PlatformBspReselectValue) {
    DriverOwnDispatch = TRUE;
    SelectBsp(const_cast<EFI_MP_SERVICES_PROTOCOL*>(&MpServicesProtocol));
    FinishStartupStep(); // an AP that missed the selection's time-out is given up
    DriverOwnDispatch = FALSE;
  }
  ProgramFeaturesOnAllProcessors(RunStartupStepOnAps);
  NotePreparedProcessors();
  CopyMtrrsForS3();
  PublishFeatureCapabilities();
  UpdateStatusAndChooseRecordProcessors(Mp);
  if (WakeUpBufferBackup != 0) {
    BootServices->CopyMem(reinterpret_cast<VOID*>(WakeUpBufferBackup),
                          reinterpret_cast<VOID*>(Buffer), WakeUpBufferSize);
  }
  return EFI_SUCCESS;
}
