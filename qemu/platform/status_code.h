// The status-code protocol: every report goes to the log, and the platform keeps the reports in
// order for its checks. An exception report is decoded and handed to the exception observer.
#pragma once

#include "qemu/platform/uefi/cpu_arch.h"
#include "qemu/platform/uefi/status_code.h"

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
};

constexpr UINTN MaximumStatusCodeRecords = 256;
UINTN StatusCodeCount();
const StatusCodeRecord& StatusCodeAt(UINTN Index);

// Called on the reporting processor with the exception's vector and context, after the report's
// line is written. The default exception handler stops that processor afterwards.
typedef void (*ExceptionObserver)(UINT64 Vector, const EFI_SYSTEM_CONTEXT_X64& Context,
                                  UINT32 ApicId);
void SetExceptionObserver(ExceptionObserver Observer);
ExceptionObserver CurrentExceptionObserver();

extern EFI_STATUS_CODE_RUNTIME_PROTOCOL StatusCodeProtocol;
