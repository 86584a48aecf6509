// The trigger of the multiprocessor start-up: the generic memory test protocol, which chooses the
// wake-up buffer. After the start-up the MP services protocol is installed on a new handle.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/s3/os_hand_off.h"
#include "driver/uefi/guids.h"

namespace {

EFIAPI VOID IgnoreEvent(EFI_EVENT, VOID*) {}

EFI_STATUS CreateHandOffEvents(EFI_EVENT* LegacyBoot, EFI_EVENT* ExitBootServices) {
  EFI_STATUS Status = CreateLegacyBootNotify(TPL_CALLBACK, IgnoreEvent, nullptr, LegacyBoot);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return BootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, IgnoreEvent,
                                   nullptr, ExitBootServices);
}

} // namespace

EFIAPI VOID MpStartupNotify(EFI_EVENT, VOID*) {
  if (MpStartupDone || MpRecord() == nullptr) {
    return;
  }
  VOID* Interface = nullptr;
  if (EFI_ERROR(LocateProtocolInterface(&EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID, &Interface))) {
    return; // runs again when the protocol is installed
  }
  MemoryTestProtocol = static_cast<EFI_GENERIC_MEMORY_TEST_PROTOCOL*>(Interface);
  SaveMtrrs();
  EFI_STATUS StartupStatus = InitializeMpSystem();
  if (EFI_ERROR(StartupStatus)) {
    ReportCpuStatusCode(CpuErrorMajor, CpuMpStartupFailed,
                        static_cast<UINT32>(StartupStatus & 0xFFFFFFFF),
                        &EFI_STANDARD_CALLER_ID_GUID, nullptr);
    return;
  }
  MpStartupDone = TRUE;
  RegisterProtocolCallback(&HandOffTriggerProtocolGuid, TPL_CALLBACK, OsHandOffNotify, nullptr,
                           &HandOffTriggerRegistration);
  EFI_EVENT LegacyBoot = nullptr, ExitBootServices = nullptr;
  EFI_STATUS Status = CreateHandOffEvents(&LegacyBoot, &ExitBootServices);
  if (!EFI_ERROR(Status)) {
    Status = BootServices->InstallMultipleProtocolInterfaces(
        &MpServicesHandle, &EFI_MP_SERVICES_PROTOCOL_GUID,
        const_cast<EFI_MP_SERVICES_PROTOCOL*>(&MpServicesProtocol), nullptr);
  }
  if (EFI_ERROR(Status)) {
    if (LegacyBoot != nullptr) {
      BootServices->CloseEvent(LegacyBoot);
    }
    if (ExitBootServices != nullptr) {
      BootServices->CloseEvent(ExitBootServices);
    }
  }
}
