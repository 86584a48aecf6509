// The GCD memory-space map and the DXE services that read and change it. SetMemorySpaceAttributes
// checks the range against the capabilities, hands the change to the installed CPU architectural
// protocol's SetMemoryAttributes as a DXE core does, and records it only when that succeeded.
#include "qemu/platform/uefi/cpu_arch.h"
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/memory_map.h"
#include "qemu/platform/platform_tables.h"
#include "qemu/platform/serial_log.h"
#include "qemu/platform/bsp_guard.h"

namespace {

// Keeps a sorted array of descriptors that covers the address space from 0 to its limit without
// gaps. BuildGcdMap has to run before the other functions: it starts from one non-existent
// descriptor and writes RAM and the two APIC pages over it. A change to a range has SplitAt cut
// the descriptors at both ends, rewrites those lying inside, and leaves it to Merge to join equal
// neighbours again. The services handed out by BuildDxeServices work on this one shared map.
constexpr UINTN MaximumDescriptors = 128;
constexpr UINT64 MemoryCapabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
constexpr UINT64 ApicMmioLength = 0x1000;
constexpr UINT64 PageMask = 0xFFF;

// Entries 0 to Count - 1 are in use, ascending by base, each ending where the next begins. Range
// checks depend on this order when they take the end of the last entry as the end of the address
// space.
EFI_GCD_MEMORY_SPACE_DESCRIPTOR Map[MaximumDescriptors];
UINTN Count;
DXE_SERVICES DxeServicesTable;

UINT64 EndOf(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& D) {
  return D.BaseAddress + D.Length;
}

// Leaves out base and length, which differ between neighbours that may still be joined.
bool SameKind(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& A, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& B) {
  return A.Capabilities == B.Capabilities && A.Attributes == B.Attributes &&
         A.GcdMemoryType == B.GcdMemoryType && A.ImageHandle == B.ImageHandle &&
         A.DeviceHandle == B.DeviceHandle;
}

// Makes Address a boundary between two descriptors. An address that already is one, or lies
// outside the map, needs no work and gives true; false means a split was needed and the table was
// full.
bool SplitAt(UINT64 Address) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR& D = Map[Index];
    if (Address > D.BaseAddress && Address < EndOf(D)) {
      if (Count == MaximumDescriptors) {
        return false;
      }
      // Entries move up starting from the last, so that none is overwritten before it has been
      // copied.
      for (UINTN Next = Count; Next > Index + 1; Next--) {
        Map[Next] = Map[Next - 1];
      }
      Map[Index + 1] = D;
      Map[Index + 1].BaseAddress = Address;
      // D must keep its old length until this line has used its end. Splitting base 0, length
      // 0xA000 at 0x3000 gives an upper part of length 0x7000 and leaves D with 0x3000.
      Map[Index + 1].Length = EndOf(D) - Address;
      D.Length = Address - D.BaseAddress;
      Count++;
      return true;
    }
  }
  return true;
}

// Compacts the array in place; Kept never passes Index, so no unread entry is overwritten. Adding
// the lengths is enough because neighbours in the array are also neighbours in memory.
void Merge() {
  UINTN Kept = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Kept > 0 && SameKind(Map[Kept - 1], Map[Index])) {
      Map[Kept - 1].Length += Map[Index].Length;
    } else {
      Map[Kept++] = Map[Index];
    }
  }
  Count = Kept;
}

// Gives a range a new type and capabilities, whatever it held before, so a later call overrides an
// earlier one. An empty range, one past the end of the map, or one that finds the table full is
// dropped without a report.
void Insert(UINT64 Base, UINT64 Length, EFI_GCD_MEMORY_TYPE Type, UINT64 Capabilities) {
  if (Length == 0 || Base + Length > EndOf(Map[Count - 1]) || !SplitAt(Base) ||
      !SplitAt(Base + Length)) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Map[Index].BaseAddress >= Base && EndOf(Map[Index]) <= Base + Length) {
      Map[Index].GcdMemoryType = Type;
      Map[Index].Capabilities = Capabilities;
      Map[Index].Attributes = 0;
    }
  }
}

// The memory type is ignored: allocated and free RAM alike become system memory here.
void InsertSystemMemory(UINT64 Base, UINT64 Pages, EFI_MEMORY_TYPE) {
  Insert(Base, Pages * EFI_PAGE_SIZE, EfiGcdMemoryTypeSystemMemory, MemoryCapabilities);
}

EFI_STATUS CheckAttributes(UINT64 Base, UINT64 Length, UINT64 Attributes) {
  // One test covers both alignments: base 0x1000 with length 0x800 gives 0x1800, whose low bits
  // 0x800 refuse the call.
  if (Length == 0 || ((Base | Length) & PageMask) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 End = Base + Length;
  if (End < Base || End > EndOf(Map[Count - 1])) {
    return EFI_UNSUPPORTED;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& D = Map[Index];
    // Every descriptor the range touches must offer all the requested attributes. A non-existent
    // one has no capabilities, so it accepts only 0.
    if (EndOf(D) > Base && D.BaseAddress < End && (Attributes & ~D.Capabilities) != 0) {
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS GetMemorySpaceMap(UINTN* NumberOfDescriptors,
                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap) {
  RequireBootstrapProcessor("GetMemorySpaceMap");
  if (NumberOfDescriptors == nullptr || MemorySpaceMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID* Copy = nullptr;
  // The caller receives a pool copy, which later changes to the map do not reach.
  EFI_STATUS Status = PlatformAllocatePool(EfiBootServicesData, Count * sizeof(Map[0]), &Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(Copy)[Index] = Map[Index];
  }
  *MemorySpaceMap = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(Copy);
  *NumberOfDescriptors = Count;
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
  RequireBootstrapProcessor("GetMemorySpaceDescriptor");
  if (Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (BaseAddress >= Map[Index].BaseAddress && BaseAddress < EndOf(Map[Index])) {
      *Descriptor = Map[Index];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFIAPI EFI_STATUS SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                           UINT64 Attributes) {
  RequireBootstrapProcessor("SetMemorySpaceAttributes");
  EFI_STATUS Status = CheckAttributes(BaseAddress, Length, Attributes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // CpuArch stays null until the protocol's installation has been noticed; before that, the change
  // is only recorded in the map.
  if (CpuArch != nullptr) {
    Status = CpuArch->SetMemoryAttributes(CpuArch, BaseAddress, Length, Attributes);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (!SplitAt(BaseAddress) || !SplitAt(BaseAddress + Length)) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Map[Index].BaseAddress >= BaseAddress && EndOf(Map[Index]) <= BaseAddress + Length) {
      Map[Index].Attributes = Attributes;
    }
  }
  Merge();
  return EFI_SUCCESS;
}

} // namespace

void BuildGcdMap(UINT32 PhysicalAddressBits) {
  // Shifting a 64-bit value by 64 or more is undefined, hence the separate case. With 36 bits the
  // limit is 0x1000000000.
  UINT64 Limit = PhysicalAddressBits >= 64 ? ~UINT64(0) : (UINT64(1) << PhysicalAddressBits);
  Map[0] = {0, Limit, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
  Count = 1;
  ForEachMemoryRange(InsertSystemMemory);
  // The APIC pages come after the RAM ranges so that their type wins wherever the two overlap.
  Insert(hw::IoApicBase, ApicMmioLength, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC);
  Insert(hw::LocalApicBase, ApicMmioLength, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC);
  Merge();
}

void LogGcdMap(const char* Label) {
  for (UINTN Index = 0; Index < Count; Index++) {
    LogBegin("gcd");
    LogString("label", Label);
    LogHex("base", Map[Index].BaseAddress);
    LogHex("length", Map[Index].Length);
    LogDecimal("type", Map[Index].GcdMemoryType);
    LogHex("capabilities", Map[Index].Capabilities);
    LogHex("attributes", Map[Index].Attributes);
    LogEnd();
  }
}

// Gives 0 both for an address outside the map and for one whose attributes were never set.
UINT64 GcdAttributesAt(UINT64 Address) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D;
  return EFI_ERROR(GetMemorySpaceDescriptor(Address, &D)) ? 0 : D.Attributes;
}

DXE_SERVICES* BuildDxeServices() {
  DXE_SERVICES& Table = DxeServicesTable;
  Table.Hdr = {DXE_SERVICES_SIGNATURE, 0x00010000, sizeof(DXE_SERVICES), 0, 0};
  Table.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  Table.SetMemorySpaceAttributes = SetMemorySpaceAttributes;
  Table.GetMemorySpaceMap = GetMemorySpaceMap;
  return &Table;
}
