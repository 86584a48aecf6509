// The protocol instance, a constant record in the published member order, and its installation.
#include "driver/cpu_arch/cpu_arch_protocol.h"

#include "driver/core/service_layer.h"
#include "driver/mtrr/memory_attributes.h"
#include "driver/uefi/guids.h"

namespace {

// The MTRR work behind the member; This names the one instance and is not needed.
EFIAPI EFI_STATUS ProtocolSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*,
                                              EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                              UINT64 Attributes) {
  return SetMemoryAttributes(BaseAddress, Length, Attributes);
}

} // namespace

const EFI_CPU_ARCH_PROTOCOL CpuArchProtocol = {
    FlushDataCache,
    EnableInterrupt,
    DisableInterrupt,
    GetInterruptState,
    Init,
    RegisterInterruptHandler,
    GetTimerValue,
    ProtocolSetMemoryAttributes,
    1, // NumberOfTimers: the time-stamp counter
    4, // DmaBufferAlignment
};

EFI_STATUS InstallCpuArchProtocol() {
  EFI_HANDLE Handle = nullptr;
  // The firmware only reads the instance; the interface pointer of the service is not const.
  return BootServices->InstallProtocolInterface(
      &Handle, &EFI_CPU_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
      const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol));
}
