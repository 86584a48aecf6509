// The HOB list a PEI phase would hand over, reduced to what the driver reads: the hand-off header,
// the PlatformCpuInfo GUID HOB and the end. The record describes this processor from its CPUID as a
// platform would; no optional processor feature is marked capable, since the emulated processor
// implements none of their MSRs faithfully.
#include "qemu/platform/uefi/platform_cpu.h"
#include "qemu/platform/uefi/guids.h"
#include "qemu/platform/uefi/hob.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/memory_map.h"
#include "qemu/platform/platform_tables.h"

namespace {

struct __attribute__((packed)) PlatformCpuInfoHob {
  EFI_HOB_GUID_TYPE Header;
  PLATFORM_CPU_INFO Record;
};
static_assert(offsetof(PlatformCpuInfoHob, Record) == 24);

struct __attribute__((packed)) HobList {
  EFI_HOB_HANDOFF_INFO_TABLE Handoff;
  PlatformCpuInfoHob CpuInfo;
  EFI_HOB_GENERIC_HEADER End;
};

// CPUID leaf 2's descriptor bytes in register order, the count byte (AL) and registers with bit
// 31 set left out, ended by 0.
void FillCacheDescriptors(PLATFORM_CPU_INFO& Info) {
  hw::CpuidResult Leaf2 = hw::Cpuid(2);
  const uint32_t Registers[4] = {Leaf2.Eax, Leaf2.Ebx, Leaf2.Ecx, Leaf2.Edx};
  UINTN Next = 0;
  for (int Register = 0; Register < 4; Register++) {
    if ((Registers[Register] & 0x80000000u) != 0) {
      continue;
    }
    for (int Byte = Register == 0 ? 1 : 0; Byte < 4; Byte++) {
      uint8_t Descriptor = uint8_t(Registers[Register] >> (8 * Byte));
      if (Descriptor != 0 && Next < CacheDescriptorCount - 1) {
        Info.CacheDescriptors[Next++] = Descriptor;
      }
    }
  }
}

uint8_t PhysicalAddressBits() {
  if (hw::Cpuid(0x80000000).Eax >= 0x80000008) {
    return uint8_t(hw::Cpuid(0x80000008).Eax);
  }
  return 36;
}

struct PackageTopology {
  uint8_t Logical; // logical processors per package, at least 1
  uint8_t Cores;   // cores per package, at least 1 and at most Logical
};

// From leaf 0xB where the processor has it (threads per core at level 0, logical processors per
// package at level 1), otherwise from leaf 1 and leaf 4.
PackageTopology ReadTopology(const hw::CpuidResult& Leaf1) {
  uint32_t MaxLeaf = hw::Cpuid(0).Eax;
  uint32_t Logical = (Leaf1.Ebx >> 16) & 0xFF;
  uint32_t Threads = 1;
  uint32_t Cores = MaxLeaf >= 4 ? (hw::Cpuid(4, 0).Eax >> 26) + 1 : 1;
  if (MaxLeaf >= 0xB && (hw::Cpuid(0xB, 0).Ebx & 0xFFFF) != 0) {
    Threads = hw::Cpuid(0xB, 0).Ebx & 0xFFFF;
    Logical = hw::Cpuid(0xB, 1).Ebx & 0xFFFF;
    Cores = Logical / Threads;
  }
  if (Logical == 0 || Logical > 255) {
    Logical = 1;
  }
  if (Cores == 0 || Cores > Logical) {
    Cores = Logical;
  }
  return {uint8_t(Logical), uint8_t(Cores)};
}

void FillPlatformCpuInfo(PLATFORM_CPU_INFO& Info) {
  hw::CpuidResult Leaf1 = hw::Cpuid(1);
  uint32_t Signature = Leaf1.Eax & 0xFFFFFF;
  Info.SelectionSignatureByte2 = uint8_t(Signature >> 16);
  Info.SelectionSignatureByte1 = uint8_t(Signature >> 8);
  Info.SelectionSignatureByte0 = uint8_t(Signature);
  FillCacheDescriptors(Info);
  Info.FeatureWord0 = Leaf1.Ecx;
  Info.FeatureWord1 = Leaf1.Edx;
  hw::CpuidResult Extended = hw::Cpuid(0x80000001);
  Info.FeatureWord2 = Extended.Ecx;
  Info.FeatureWord3 = Extended.Edx;
  PackageTopology Topology = ReadTopology(Leaf1);
  Info.ThreadCountValid = 1;
  Info.LogicalCount = Topology.Logical;
  Info.CoreCount = Topology.Cores;
  UINTN ThreadsPerCore = Topology.Logical / Topology.Cores;
  Info.ThreadsPerCoreCode = uint8_t(ThreadsPerCore > 4 ? 5 : ThreadsPerCore);
  Info.PhysicalAddressBits = PhysicalAddressBits();
}

} // namespace

VOID* BuildHobList() {
  VOID* Buffer = nullptr;
  if (EFI_ERROR(PlatformAllocatePool(EfiBootServicesData, sizeof(HobList), &Buffer))) {
    return nullptr;
  }
  UINT8* Bytes = static_cast<UINT8*>(Buffer);
  for (UINTN Index = 0; Index < sizeof(HobList); Index++) {
    Bytes[Index] = 0;
  }
  HobList* List = static_cast<HobList*>(Buffer);
  List->Handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  List->Handoff.Version = 9;
  List->Handoff.EfiEndOfHobList = reinterpret_cast<UINT64>(&List->End);
  List->CpuInfo.Header.Header = {EFI_HOB_TYPE_GUID_EXTENSION, sizeof(PlatformCpuInfoHob), 0};
  List->CpuInfo.Header.Name = PlatformCpuInfoHobGuid;
  FillPlatformCpuInfo(List->CpuInfo.Record);
  List->End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  return List;
}
