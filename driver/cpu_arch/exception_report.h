// The default exception handler: it reports the faulting context as an unrecoverable-error status
// code and stops the processor.
#pragma once

#include "driver/arch/primitives.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "driver/uefi/status_code.h"

// One row of ExceptionCodeTable: an exception vector and its status-code operation.
struct ExceptionCode {
  UINT16 Operation; // 0x1000 + the vector: a byte would not hold it, two do
  UINT8 Vector;
};

constexpr UINTN ExceptionCodeCount = 17;
extern const ExceptionCode ExceptionCodeTable[ExceptionCodeCount];

// The extended data of the report: the status-code data header, 4 bytes of padding, then the
// context.
struct EFI_STATUS_CODE_EXCEPTION_EXTENDED_DATA {
  EFI_STATUS_CODE_DATA DataHeader;
  UINT32 Padding;
  EFI_SYSTEM_CONTEXT_X64 Context;
};
static_assert(offsetof(EFI_STATUS_CODE_EXCEPTION_EXTENDED_DATA, DataHeader) == 0);
static_assert(offsetof(EFI_STATUS_CODE_EXCEPTION_EXTENDED_DATA, Padding) == 20);
static_assert(offsetof(EFI_STATUS_CODE_EXCEPTION_EXTENDED_DATA, Context) == 24);
static_assert(sizeof(EFI_STATUS_CODE_EXCEPTION_EXTENDED_DATA) == 880);

// The one record every report is built in, guarded by ExceptionReportLock.
extern EFI_STATUS_CODE_EXCEPTION_EXTENDED_DATA ExceptionReport;
extern SPIN_LOCK ExceptionReportLock;

EFIAPI VOID DefaultExceptionHandler(EFI_EXCEPTION_TYPE InterruptType,
                                    EFI_SYSTEM_CONTEXT SystemContext);
EFI_STATUS ReportException(EFI_EXCEPTION_TYPE InterruptType, EFI_SYSTEM_CONTEXT SystemContext);
