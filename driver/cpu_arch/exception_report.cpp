// Exception reports. Every exception that reaches the default handler, on the BSP or on an AP,
// is sent as one unrecoverable error with the full context, one processor at a time, and the
// processor then stops for good: there is no return to the faulting code.
#include "driver/cpu_arch/exception_report.h"

#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/mp/ap_enable.h"
#include "driver/mp/local_apic.h"
#include "driver/uefi/guids.h"

// Searched in this order. Vectors 7, 9, 15 and 20-31 get no default handler.
constexpr ExceptionCode ExceptionCodeTable[ExceptionCodeCount] = {
    {EFI_SUBCLASS_SPECIFIC + 0, 0},   {EFI_SUBCLASS_SPECIFIC + 1, 1},
    {EFI_SUBCLASS_SPECIFIC + 2, 2},   {EFI_SUBCLASS_SPECIFIC + 3, 3},
    {EFI_SUBCLASS_SPECIFIC + 4, 4},   {EFI_SUBCLASS_SPECIFIC + 5, 5},
    {EFI_SUBCLASS_SPECIFIC + 6, 6},   {EFI_SUBCLASS_SPECIFIC + 8, 8},
    {EFI_SUBCLASS_SPECIFIC + 10, 10}, {EFI_SUBCLASS_SPECIFIC + 11, 11},
    {EFI_SUBCLASS_SPECIFIC + 12, 12}, {EFI_SUBCLASS_SPECIFIC + 13, 13},
    {EFI_SUBCLASS_SPECIFIC + 14, 14}, {EFI_SUBCLASS_SPECIFIC + 16, 16},
    {EFI_SUBCLASS_SPECIFIC + 17, 17}, {EFI_SUBCLASS_SPECIFIC + 18, 18},
    {EFI_SUBCLASS_SPECIFIC + 19, 19},
};

// Size counts every byte after the header, the padding included, so that a consumer that copies
// HeaderSize + Size bytes has the whole context. The record itself starts zero and takes this
// header with each report, so that its 880 bytes take no room in the image.
constexpr EFI_STATUS_CODE_DATA ExceptionReportHeader = {
    sizeof(EFI_STATUS_CODE_DATA), ExceptionReportDataSize,
    EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID};
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == ExceptionContextDataSize);
static_assert(sizeof(EFI_STATUS_CODE_DATA) + ExceptionReportDataSize ==
              sizeof(EFI_STATUS_CODE_EXCEPTION_EXTENDED_DATA));

namespace {

constexpr bool TableMatchesStatusCodes() {
  for (const ExceptionCode& Row : ExceptionCodeTable) {
    if ((EFI_SOFTWARE_DXE_BS_DRIVER | Row.Operation) != CpuExceptionValue(Row.Vector, TRUE)) {
      return false;
    }
  }
  return true;
}
static_assert(TableMatchesStatusCodes(), "one operation per vector: 0x1000 + the vector");

} // namespace

namespace {

EFI_STATUS_CODE_VALUE ExceptionValue(EFI_EXCEPTION_TYPE InterruptType) {
  for (const ExceptionCode& Row : ExceptionCodeTable) {
    if (Row.Vector == InterruptType) {
      return EFI_SOFTWARE_DXE_BS_DRIVER | Row.Operation;
    }
  }
  return CpuExceptionValue(static_cast<UINT32>(InterruptType), FALSE);
}

} // namespace

EFI_STATUS ReportException(EFI_EXCEPTION_TYPE InterruptType, EFI_SYSTEM_CONTEXT SystemContext) {
  // The boot services' CopyMem is the BSP's, and only once the service tables are known; an AP,
  // or a report before then, copies the context itself.
  if (BootServices != nullptr && RunningOnBsp()) {
    BootServices->CopyMem(&ExceptionReport.Context, SystemContext.SystemContextX64,
                          sizeof(ExceptionReport.Context));
  } else {
    __builtin_memcpy(&ExceptionReport.Context, SystemContext.SystemContextX64,
                     sizeof(ExceptionReport.Context));
  }
  ExceptionReport.DataHeader = ExceptionReportHeader;
  ReportCpuStatusCode(CpuErrorUnrecovered, ExceptionValue(InterruptType), 0,
                      &EFI_STANDARD_CALLER_ID_GUID, &ExceptionReport.DataHeader);
  return EFI_SUCCESS;
}

EFIAPI VOID DefaultExceptionHandler(EFI_EXCEPTION_TYPE InterruptType,
                                    EFI_SYSTEM_CONTEXT SystemContext) {
  SpinLockAcquire(&ExceptionReportLock);
  ReportException(InterruptType, SystemContext);
  SpinLockRelease(&ExceptionReportLock);
  // An AP that stops here no longer takes procedures: the MP services must not call it idle.
  if (!RunningOnBsp()) {
    GiveUpCallingAp();
  }
  // Interrupts stay disabled from the interrupt gate; the processor never resumes.
  StopProcessor();
}

EFI_STATUS RegisterDefaultExceptionHandlers(EFI_CPU_ARCH_PROTOCOL* This) {
  This->DisableInterrupt(This);
  for (const ExceptionCode& Row : ExceptionCodeTable) {
    // The first call empties a slot another handler may hold, so the second always succeeds.
    This->RegisterInterruptHandler(This, Row.Vector, nullptr);
    This->RegisterInterruptHandler(This, Row.Vector, DefaultExceptionHandler);
  }
  return EFI_SUCCESS;
}
