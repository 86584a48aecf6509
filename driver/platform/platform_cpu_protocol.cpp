// Reads of the platform CPU protocol's record, always through the located pointer.
#include "driver/platform/platform_cpu_protocol.h"

namespace {

const UINT8* RecordBytes() {
  return static_cast<const UINT8*>(PlatformCpuProtocol);
}

// Offset counts bytes from the start of the record, and Function must match the signature stored
// there, because nothing here can check it.
template <typename Function> Function FunctionAt(UINTN Offset) {
  Function Pointer;
  // Copied bytewise, so the slot needs no particular alignment; the same holds for the dword and
  // qword accesses below.
  __builtin_memcpy(&Pointer, RecordBytes() + Offset, sizeof(Pointer));
  return Pointer;
}

} // namespace

UINT8 PlatformByte(UINTN Offset) {
  return RecordBytes()[Offset];
}

UINT32 PlatformDword(UINTN Offset) {
  UINT32 Value;
  __builtin_memcpy(&Value, RecordBytes() + Offset, sizeof(Value));
  return Value;
}

VOID PlatformWriteQword(UINTN Offset, UINT64 Value) {
  // Casts the pointer itself because RecordBytes gives a read-only view.
  __builtin_memcpy(static_cast<UINT8*>(PlatformCpuProtocol) + Offset, &Value, sizeof(Value));
}

EFI_STATUS PlatformStall(UINTN Microseconds) {
  // The function pointer is fetched from the record on each call, never cached, and the record is
  // passed back as the first argument. The wrappers below work the same way and hand on the
  // callee's status unchanged.
  return FunctionAt<PLATFORM_CPU_STALL>(PlatformStallOffset)(PlatformCpuProtocol, Microseconds);
}

EFI_STATUS PlatformNextMicrocodePatch(UINT64* PatchAddress) {
  return FunctionAt<PLATFORM_CPU_NEXT_MICROCODE_PATCH>(PlatformNextMicrocodePatchOffset)(
      PlatformCpuProtocol, PatchAddress);
}

EFI_STATUS PlatformGetMpValues(UINT8* First, UINT8* Second) {
  return FunctionAt<PLATFORM_CPU_GET_MP_VALUES>(PlatformGetMpValuesOffset)(PlatformCpuProtocol,
                                                                           First, Second);
}

EFI_STATUS PlatformProcessorCounts(UINT32* A, UINT32* B, UINT32* C, UINT32* D) {
  return FunctionAt<PLATFORM_CPU_PROCESSOR_COUNTS>(PlatformProcessorCountsOffset)(
      PlatformCpuProtocol, A, B, C, D);
}

EFI_STATUS PlatformProcessorRecordValues(VOID* ProcessorData, UINT8* Record) {
  return FunctionAt<PLATFORM_CPU_PROCESSOR_RECORD_VALUES>(PlatformProcessorRecordValuesOffset)(
      PlatformCpuProtocol, ProcessorData, Record);
}
