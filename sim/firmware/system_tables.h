// The system table, the boot, runtime and DXE services tables, and the configuration table.
#pragma once

#include <string>
#include <vector>

#include "driver/uefi/boot_services.h"
#include "driver/uefi/dxe_services.h"
#include "driver/uefi/runtime_services.h"

namespace sim {

struct ServiceTables {
  EFI_SYSTEM_TABLE system{};
  EFI_BOOT_SERVICES boot{};
  EFI_RUNTIME_SERVICES runtime{};
  DXE_SERVICES dxe{};
  std::vector<EFI_CONFIGURATION_TABLE> configuration;
  std::u16string vendor = u"Simulated platform";

  ServiceTables();
  // Points the system table at the configuration entries again after they changed.
  void PublishConfiguration();
  EFI_STATUS InstallConfiguration(const EFI_GUID* guid, void* table);
};

} // namespace sim
