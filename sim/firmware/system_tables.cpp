// The service tables, filled with the model's functions. Members the model does not provide point
// at UnmodelledService, so a call to one is reported instead of jumping through null.
#include "sim/firmware/system_tables.h"

#include <algorithm>

#include "sim/firmware/event_model.h"
#include "sim/firmware/services.h"

namespace sim {

namespace {

// Builds the tables in layers: each service table is filled with the stub, then given its header,
// then its modelled functions, so the later assignments win. The ServiceTables constructor does
// this for all three and links the boot and runtime tables into the system table. Configuration
// entries live in a vector that the system table points into, so InstallConfiguration republishes
// the pointer and count after each change.
constexpr UINT32 kUefiRevision = (2u << 16) | 70u;
// The major number sits in the high 16 bits and the minor in the low 16, giving 0x00010046.
constexpr UINT32 kDxeServicesRevision = (1u << 16) | 70u;

// Treats everything after the header as an array of pointer-sized slots, so it suits only tables
// laid out that way. It overwrites every slot and must therefore run before any real member is
// set.
template <typename Table> void FillUnmodelled(Table& table) {
  auto** slots =
      reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(&table) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < (sizeof(Table) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*); ++i) {
    slots[i] = reinterpret_cast<void*>(&UnmodelledService);
  }
}

template <typename Table> void SetHeader(Table& table, UINT64 signature, UINT32 revision) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = revision;
  table.Hdr.HeaderSize = sizeof(Table);
}

void FillBootServices(EFI_BOOT_SERVICES& boot) {
  using namespace services;
  FillUnmodelled(boot);
  SetHeader(boot, EFI_BOOT_SERVICES_SIGNATURE, kUefiRevision);
  // This slot is data, not a service, so the stub address that the fill left in it is cleared.
  boot.Reserved = nullptr;
  boot.RaiseTPL = RaiseTPL;
  boot.RestoreTPL = RestoreTPL;
  boot.AllocatePages = AllocatePages;
  boot.FreePages = FreePages;
  // Stays on the stub, so a request for the memory map is reported as unmodelled.
  boot.GetMemoryMap = reinterpret_cast<decltype(boot.GetMemoryMap)>(&UnmodelledService);
  boot.AllocatePool = AllocatePool;
  boot.FreePool = FreePool;
  boot.CreateEvent = CreateEvent;
  boot.SetTimer = SetTimer;
  boot.WaitForEvent = WaitForEvent;
  boot.SignalEvent = SignalEvent;
  boot.CloseEvent = CloseEvent;
  boot.CheckEvent = CheckEvent;
  boot.InstallProtocolInterface = InstallProtocolInterface;
  boot.ReinstallProtocolInterface = ReinstallProtocolInterface;
  boot.UninstallProtocolInterface = UninstallProtocolInterface;
  boot.HandleProtocol = HandleProtocol;
  boot.RegisterProtocolNotify = RegisterProtocolNotify;
  boot.LocateHandle = LocateHandle;
  boot.InstallConfigurationTable = InstallConfigurationTable;
  boot.Stall = Stall;
  boot.LocateHandleBuffer = LocateHandleBuffer;
  boot.LocateProtocol = LocateProtocol;
  boot.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  boot.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  boot.CopyMem = CopyMem;
  boot.SetMem = SetMem;
  boot.CreateEventEx = CreateEventEx;
}

void FillRuntimeServices(EFI_RUNTIME_SERVICES& runtime) {
  FillUnmodelled(runtime);
  SetHeader(runtime, EFI_RUNTIME_SERVICES_SIGNATURE, kUefiRevision);
  runtime.GetVariable = services::GetVariable;
  runtime.GetNextVariableName = services::GetNextVariableName;
  runtime.SetVariable = services::SetVariable;
}

void FillDxeServices(DXE_SERVICES& dxe) {
  FillUnmodelled(dxe);
  SetHeader(dxe, DXE_SERVICES_SIGNATURE, kDxeServicesRevision);
  dxe.GetMemorySpaceDescriptor = services::GetMemorySpaceDescriptor;
  dxe.SetMemorySpaceAttributes = services::SetMemorySpaceAttributes;
  dxe.GetMemorySpaceMap = services::GetMemorySpaceMap;
}

} // namespace

// The system table stores addresses of this object's own members, so the object must stay where it
// was built: a copy would still point at the original's tables and vendor string.
ServiceTables::ServiceTables() {
  FillBootServices(boot);
  FillRuntimeServices(runtime);
  FillDxeServices(dxe);
  SetHeader(system, EFI_SYSTEM_TABLE_SIGNATURE, kUefiRevision);
  system.FirmwareVendor = vendor.data();
  system.FirmwareRevision = 0x00010000;
  system.BootServices = &boot;
  system.RuntimeServices = &runtime;
  PublishConfiguration();
}

// Needed after every change, since adding an entry can move the vector's storage and leave the old
// pointer dangling. An empty list is published as null with a count of 0.
void ServiceTables::PublishConfiguration() {
  system.NumberOfTableEntries = configuration.size();
  system.ConfigurationTable = configuration.empty() ? nullptr : configuration.data();
}

// A null table removes the entry; an entry of the same GUID is replaced.
EFI_STATUS ServiceTables::InstallConfiguration(const EFI_GUID* guid, void* table) {
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Matching on the GUID before adding keeps at most one entry per GUID.
  auto existing = std::find_if(configuration.begin(), configuration.end(), [&](const auto& entry) {
    return GuidEquals(entry.VendorGuid, *guid);
  });
  if (existing == configuration.end()) {
    // Removing an entry that does not exist is an error and changes nothing.
    if (table == nullptr) {
      return EFI_NOT_FOUND;
    }
    configuration.push_back({*guid, table});
  } else if (table == nullptr) {
    configuration.erase(existing);
  } else {
    existing->VendorTable = table;
  }
  PublishConfiguration();
  return EFI_SUCCESS;
}

namespace services {

EFIAPI EFI_STATUS InstallConfigurationTable(const EFI_GUID* Guid, VOID* Table) {
  return Serviced(
      [&](Firmware& firmware) { return firmware.tables().InstallConfiguration(Guid, Table); });
}

} // namespace services

} // namespace sim
