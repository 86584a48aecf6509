// Reports are written as {"kind":"status_code",...}; one with the exception-handler data type also
// gives an {"kind":"exception",...} line with the vector, the faulting RIP, the error code and the
// processor that reported it.
#include "qemu/platform/status_code.h"

#include "qemu/platform/uefi/guids.h"
#include "qemu/platform/guid_compare.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/serial_log.h"

namespace {

// Every report takes one path: it is stored in a fixed array, written to the log, and, if it
// carries an exception context, decoded into a second line and passed to the observer. The array
// and its count are shared by the processors, so writers take a spin lock, while the accessors at
// the end read without it. The observer comes last, so the log already holds the exception when it
// runs.
StatusCodeRecord Records[MaximumStatusCodeRecords];
volatile UINTN RecordCount;
volatile uint8_t RecordLock;
ExceptionObserver Observer;

// The exception report as the status-code consumer receives it: header, padding, context.
struct ExceptionData {
  EFI_STATUS_CODE_DATA Header;
  UINT32 Padding;
  EFI_SYSTEM_CONTEXT_X64 Context;
};
// The header takes 20 bytes and the padding 4, which puts the context on an 8-byte boundary.
// Without the padding member the registers would depend on the compiler's own alignment.
static_assert(offsetof(ExceptionData, Context) == 24);

void Remember(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance) {
  while (__atomic_exchange_n(&RecordLock, 1, __ATOMIC_ACQUIRE) != 0) {
    hw::Pause();
  }
  // Once 256 reports are held, later ones are left out of the array but still logged, so the
  // earliest are kept and RecordCount stops at 256.
  if (RecordCount < MaximumStatusCodeRecords) {
    Records[RecordCount] = {Type, Value, Instance};
    RecordCount = RecordCount + 1;
  }
  __atomic_store_n(&RecordLock, 0, __ATOMIC_RELEASE);
}

void LogException(EFI_STATUS_CODE_VALUE Value, const EFI_SYSTEM_CONTEXT_X64& Context,
                  UINT32 ApicId) {
  LogBegin("exception");
  // The vector travels in the low byte of the status value: a value ending in 0x0D is logged as
  // vector 13.
  LogDecimal("vector", Value & 0xFF);
  LogDecimal("apic_id", ApicId);
  LogHex("rip", Context.Rip);
  LogHex("error_code", Context.ExceptionData);
  LogHex("cr2", Context.Cr2);
  LogHex("rsp", Context.Rsp);
  LogHex("cs", Context.Cs);
  LogHex("rflags", Context.Rflags);
  LogEnd();
}

EFIAPI EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                   UINT32 Instance, const EFI_GUID* CallerId,
                                   const EFI_STATUS_CODE_DATA* Data) {
  Remember(Type, Value, Instance);
  UINT32 ApicId = hw::LocalApicId();
  // 36 characters of GUID text and the terminating zero.
  char Guid[37];
  LogBegin("status_code");
  LogHex("type", Type);
  LogHex("value", Value);
  LogDecimal("instance", Instance);
  LogDecimal("apic_id", ApicId);
  if (CallerId != nullptr) {
    GuidToText(*CallerId, Guid);
    LogString("caller", Guid);
  }
  if (Data != nullptr) {
    GuidToText(Data->Type, Guid);
    LogString("data_type", Guid);
    LogDecimal("data_size", Data->Size);
    // HeaderSize, not the size of the structure, locates the payload. An exception context is not
    // dumped here, since its main registers get a line of their own.
    if (!GuidEqual(Data->Type, EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID)) {
      LogBytes("data", reinterpret_cast<const UINT8*>(Data) + Data->HeaderSize, Data->Size);
    }
  }
  // The log's lock is held until LogEnd, so this line must be closed before LogException begins
  // another.
  LogEnd();
  // The size is checked before the context is read; an exception report with fewer than 856 bytes
  // of data gets no exception line and does not reach the observer.
  if (Data != nullptr && GuidEqual(Data->Type, EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID) &&
      Data->Size >= sizeof(EFI_SYSTEM_CONTEXT_X64)) {
    const EFI_SYSTEM_CONTEXT_X64& Context = reinterpret_cast<const ExceptionData*>(Data)->Context;
    LogException(Value, Context, ApicId);
    if (Observer != nullptr) {
      Observer(Value & 0xFF, Context, ApicId);
    }
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS_CODE_RUNTIME_PROTOCOL StatusCodeProtocol = {ReportStatusCode};

UINTN StatusCodeCount() {
  return RecordCount;
}

// Index must be below StatusCodeCount(); no check is made here.
const StatusCodeRecord& StatusCodeAt(UINTN Index) {
  return Records[Index];
}

// There is one observer at a time: a new one replaces the last, and null turns the call off.
void SetExceptionObserver(ExceptionObserver NewObserver) {
  Observer = NewObserver;
}

ExceptionObserver CurrentExceptionObserver() {
  return Observer;
}
