// The DXE services over the GCD map. An attribute change is checked against the map, handed to
// the CPU's SetMemoryAttributes (when one is installed) and only then written into the map, so a
// refusal by the CPU leaves the map as it was, as in a DXE core.
#include <cstring>

#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "sim/firmware/gcd_map.h"
#include "sim/firmware/memory_allocator.h"
#include "sim/firmware/services.h"

namespace sim::services {

EFIAPI EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
  return Serviced(
      [&](Firmware& firmware) { return firmware.gcd().GetDescriptor(BaseAddress, Descriptor); });
}

EFIAPI EFI_STATUS GetMemorySpaceMap(UINTN* NumberOfDescriptors,
                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap) {
  return Serviced([&](Firmware& firmware) {
    if (NumberOfDescriptors == nullptr || MemorySpaceMap == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const auto& map = firmware.gcd().descriptors();
    size_t bytes = map.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
    void* pool = nullptr;
    EFI_STATUS status = firmware.memory().AllocatePool(EfiBootServicesData, bytes, &pool);
    if (EFI_ERROR(status)) {
      return status;
    }
    std::memcpy(pool, map.data(), bytes);
    *MemorySpaceMap = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(pool);
    *NumberOfDescriptors = map.size();
    return EFI_SUCCESS;
  });
}

namespace {

EFI_STATUS Record(Firmware& firmware, const GcdAttributeCall& call) {
  std::lock_guard lock(firmware.mutex());
  firmware.gcd_attribute_calls.push_back(call);
  return call.status;
}

// The change goes to the installed EFI_CPU_ARCH_PROTOCOL, as a DXE core hands it on, unless a
// test put its own function in cpu_set_memory_attributes. Without a CPU protocol the map changes
// on its own.
EFI_STATUS CpuSetMemoryAttributes(Firmware& firmware, uint64_t base, uint64_t length,
                                  uint64_t attributes) {
  if (firmware.cpu_set_memory_attributes) {
    return firmware.cpu_set_memory_attributes(base, length, attributes);
  }
  auto* cpu =
      static_cast<EFI_CPU_ARCH_PROTOCOL*>(firmware.FindProtocol(EFI_CPU_ARCH_PROTOCOL_GUID));
  if (cpu == nullptr) {
    return EFI_SUCCESS;
  }
  return cpu->SetMemoryAttributes(cpu, base, length, attributes);
}

} // namespace

EFIAPI EFI_STATUS SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                           UINT64 Attributes) {
  Firmware& firmware = ActiveFirmware();
  if (!CalledOnBsp(firmware, "SetMemorySpaceAttributes")) {
    return EFI_UNSUPPORTED;
  }
  GcdAttributeCall call{BaseAddress, Length, Attributes, EFI_SUCCESS};
  {
    std::lock_guard lock(firmware.mutex());
    call.status = firmware.gcd().CheckAttributes(BaseAddress, Length, Attributes);
  }
  if (EFI_ERROR(call.status)) {
    return Record(firmware, call);
  }
  // The CPU driver's code runs without the firmware lock: it may wait for other processors.
  call.status = CpuSetMemoryAttributes(firmware, BaseAddress, Length, Attributes);
  if (EFI_ERROR(call.status)) {
    return Record(firmware, call);
  }
  {
    std::lock_guard lock(firmware.mutex());
    firmware.gcd().ApplyAttributes(BaseAddress, Length, Attributes);
  }
  Record(firmware, call);
  firmware.DispatchPendingNotifies();
  return EFI_SUCCESS;
}

} // namespace sim::services
