// The system table and its configuration table: the HOB list and the DXE services table.
#include "qemu/platform/uefi/guids.h"
#include "qemu/platform/uefi/tables.h"
#include "qemu/platform/platform_tables.h"

namespace {

// Fills a single static system table and returns its address, so a second call rewrites the table
// that earlier callers hold. The tables passed in are linked by pointer, not copied, and must
// outlive it.
EFI_CONFIGURATION_TABLE ConfigurationTable[2];
EFI_SYSTEM_TABLE SystemTableRecord;
const CHAR16 FirmwareVendor[] = u"cpu_driver QEMU test platform";

} // namespace

EFI_SYSTEM_TABLE* BuildSystemTable(EFI_BOOT_SERVICES* Boot, EFI_RUNTIME_SERVICES* Runtime,
                                   DXE_SERVICES* Dxe, VOID* HobList) {
  UINTN Entries = 0;
  ConfigurationTable[Entries++] = {EFI_DXE_SERVICES_TABLE_GUID, Dxe};
  // Without a HOB list the table has one entry instead of two, and NumberOfTableEntries keeps
  // readers off the unused slot.
  if (HobList != nullptr) {
    ConfigurationTable[Entries++] = {EFI_HOB_LIST_GUID, HobList};
  }
  EFI_SYSTEM_TABLE& Table = SystemTableRecord;
  // The revision 0x00020046 reads as 2.70: major 2 in the high half, 0x46 = 70 in the low half.
  Table.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  Table.FirmwareVendor = const_cast<CHAR16*>(FirmwareVendor);
  Table.FirmwareRevision = 1;
  Table.RuntimeServices = Runtime;
  Table.BootServices = Boot;
  Table.NumberOfTableEntries = Entries;
  Table.ConfigurationTable = ConfigurationTable;
  return &Table;
}
