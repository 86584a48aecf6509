// PlatformMain: the memory map from the boot loader, the DXE environment, the driver image from the
// first multiboot module, its entry, and the checks.
#include "qemu/platform/uefi/guids.h"
#include "qemu/platform/uefi/cpu_arch.h"
#include "qemu/platform/boot_options.h"
#include "qemu/platform/bsp_guard.h"
#include "qemu/platform/check_log.h"
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/memory_map.h"
#include "qemu/platform/multiboot.h"
#include "qemu/platform/pe_loader.h"
#include "qemu/platform/platform_checks.h"
#include "qemu/platform/platform_protocols.h"
#include "qemu/platform/platform_tables.h"
#include "qemu/platform/serial_log.h"
#include "qemu/platform/status_code.h"
#include "qemu/platform/time_base.h"

// Brings the machine from the boot loader's hand-over to the driver's entry point and then to the
// checks. PlatformMain runs once and in a strict order: it logs the start, takes over the memory
// map, reserves what is already loaded, and only then builds the tables that allocate memory. The
// driver comes from the first module, is placed by LoadPeImage in pages from AllocateImagePages,
// and is called with a fresh handle and the system table. Failures on the way end in FailRun, and
// exceptions have handlers of their own before and after the driver takes over the IDT.
extern "C" char ImageStart[];
extern "C" void LoadEarlyExceptionTable();
extern "C" char ImageBssEnd[];

namespace {

// A GUID of the platform's own under which the driver's image handle is created.
constexpr EFI_GUID PlatformImageGuid = {
    0x6E0F1B55, 0x3C0A, 0x4D1B, {0x9F, 0x52, 0x7A, 0x1E, 0x44, 0x90, 0x0C, 0x1D}};

// End is exclusive. A range with End not above Start, such as {0, 0}, means there is no module.
struct ModuleRange {
  uint64_t Start;
  uint64_t End;
};

// Logs each entry of the boot loader's map, but passes on only available RAM that starts below the
// mapped limit.
void AddMemoryMap(const MultibootInfo& Info) {
  uint64_t Offset = 0;
  // The whole entry must fit in the remaining length before any of its fields is read.
  while (Offset + sizeof(MultibootMemoryEntry) <= Info.MemoryMapLength) {
    const MultibootMemoryEntry* Entry =
        reinterpret_cast<const MultibootMemoryEntry*>(uint64_t(Info.MemoryMapAddress) + Offset);
    LogBegin("memory");
    LogHex("base", Entry->Base);
    LogHex("length", Entry->Length);
    LogDecimal("type", Entry->Type);
    LogEnd();
    if (Entry->Type == MultibootMemoryAvailable && Entry->Base < hw::MappedMemoryLimit) {
      uint64_t End = Entry->Base + Entry->Length;
      // The second test catches a length that wraps past 64 bits. RAM at 4 GiB with a length of
      // 100 GiB would end at 104 GiB; it is cut at 64 GiB, so 60 GiB are added.
      if (End > hw::MappedMemoryLimit || End < Entry->Base) {
        End = hw::MappedMemoryLimit;
        LogBegin("message");
        LogString("text", "RAM above the mapped 64 GiB is left unused");
        LogEnd();
      }
      AddConventionalMemory(Entry->Base, End - Entry->Base);
    }
    // A multiboot entry's size field does not count its own four bytes: a size of 20 means the
    // next entry is 24 bytes further on.
    Offset += uint64_t(Entry->Size) + 4;
  }
}

// Page 0 (the real-mode vectors), the platform image, the boot loader's records and the modules
// are taken before anything is allocated.
ModuleRange ReserveLoadedMemory(const MultibootInfo& Info) {
  ReserveMemory(0, EFI_PAGE_SIZE, EfiReservedMemoryType);
  uint64_t ImageBase = reinterpret_cast<uint64_t>(ImageStart);
  // The range runs to the end of the BSS, so the platform's zero-initialised data is covered as
  // well as its code.
  ReserveMemory(ImageBase, reinterpret_cast<uint64_t>(ImageBssEnd) - ImageBase, EfiLoaderCode);
  ReserveMemory(reinterpret_cast<uint64_t>(&Info), sizeof(Info), EfiLoaderData);
  ReserveMemory(Info.MemoryMapAddress, Info.MemoryMapLength, EfiLoaderData);
  ModuleRange Driver = {0, 0};
  if ((Info.Flags & MultibootInfoModules) == 0 || Info.ModuleCount == 0) {
    return Driver;
  }
  ReserveMemory(Info.ModuleAddress, Info.ModuleCount * sizeof(MultibootModule), EfiLoaderData);
  const MultibootModule* Modules =
      reinterpret_cast<const MultibootModule*>(uint64_t(Info.ModuleAddress));
  for (uint32_t Index = 0; Index < Info.ModuleCount; Index++) {
    // An empty or reversed module is skipped, since the subtraction below would wrap to a huge
    // length.
    if (Modules[Index].End > Modules[Index].Start) {
      ReserveMemory(Modules[Index].Start, Modules[Index].End - Modules[Index].Start, EfiLoaderData);
    }
  }
  // Only the first module is the driver; the others are just kept from being allocated over.
  Driver = {Modules[0].Start, Modules[0].End};
  LogBegin("module");
  LogHex("start", Driver.Start);
  LogHex("end", Driver.End);
  LogEnd();
  return Driver;
}

void LogMemoryRange(uint64_t Base, uint64_t Pages, EFI_MEMORY_TYPE Type) {
  LogBegin("memory_range");
  LogHex("base", Base);
  LogHex("pages", Pages);
  LogDecimal("type", Type);
  LogEnd();
}

// The allocator LoadPeImage is given for the image. The pages are of a code type because the
// driver runs from them, and a failure is passed on as a null pointer.
void* AllocateImagePages(uint64_t Size) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(PlatformAllocatePages(AllocateAnyPages, EfiBootServicesCode, EfiSizeToPages(Size),
                                      &Address))) {
    return nullptr;
  }
  return reinterpret_cast<void*>(Address);
}

// Sets the pointer through which SetMemorySpaceAttributes reaches the processor. If the lookup
// fails, CpuArch keeps its former value.
EFIAPI VOID CpuArchInstalled(EFI_EVENT, VOID*) {
  VOID* Interface = nullptr;
  if (!EFI_ERROR(PlatformLocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &Interface))) {
    CpuArch = static_cast<EFI_CPU_ARCH_PROTOCOL*>(Interface);
  }
}

// A DXE core learns of the CPU architectural protocol from a notification on its GUID.
void WatchForCpuArchProtocol() {
  EFI_EVENT Event = nullptr;
  VOID* Registration = nullptr;
  PlatformCreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CpuArchInstalled, nullptr, &Event);
  PlatformRegisterProtocolNotify(&EFI_CPU_ARCH_PROTOCOL_GUID, Event, &Registration);
}

// The observer in place while the driver's entry point starts running. It records a failed check
// with the vector as the actual value, logs where the exception occurred and ends the run.
VOID UnexpectedException(UINT64 Vector, const EFI_SYSTEM_CONTEXT_X64& Context, UINT32) {
  Check("no_unexpected_exception", false, 0, Vector);
  LogBegin("message");
  LogString("text", "an exception was reported before the checks expected one");
  LogHex("rip", Context.Rip);
  LogEnd();
  FinishRun();
}

// The processor as CPUID describes it, for a reader who compares this machine with another.
void LogProcessor() {
  hw::CpuidResult Vendor = hw::Cpuid(0);
  hw::CpuidResult Leaf1 = hw::Cpuid(1);
  char Name[13];
  // CPUID leaf 0 returns the twelve vendor characters in the order EBX, EDX, ECX; the thirteenth
  // byte ends the string.
  __builtin_memcpy(Name, &Vendor.Ebx, 4);
  __builtin_memcpy(Name + 4, &Vendor.Edx, 4);
  __builtin_memcpy(Name + 8, &Vendor.Ecx, 4);
  Name[12] = 0;
  LogBegin("processor");
  LogString("vendor", Name);
  LogHex("max_standard_leaf", Vendor.Eax);
  LogHex("signature", Leaf1.Eax);
  LogHex("leaf1_ebx", Leaf1.Ebx);
  LogHex("features_ecx", Leaf1.Ecx);
  LogHex("features_edx", Leaf1.Edx);
  // Leaf 4 is read only if the processor reports it; otherwise 0 is logged.
  LogHex("leaf4_eax", Vendor.Eax >= 4 ? hw::Cpuid(4, 0).Eax : 0);
  LogHex("max_extended_leaf", hw::Cpuid(0x80000000).Eax);
  LogHex("mtrrcap", hw::ReadMsr(0xFE));
  LogHex("apic_base", hw::ReadMsr(0x1B));
  LogHex("perf_status", hw::ReadMsr(0x198)); // the bus ratio the processor records divide by
  LogEnd();
}

// Every CPUID leaf of the boot processor, one line each, so that a scenario can describe this very
// processor (the simulator's QEMU mirror takes them). Leaves with sub-leaves (4, 7, 0xB, 0xD) are
// given for the sub-leaves that describe something.
void LogCpuidLeaf(uint32_t Leaf, uint32_t SubLeaf) {
  hw::CpuidResult Result = hw::Cpuid(Leaf, SubLeaf);
  LogBegin("cpuid");
  LogHex("leaf", Leaf);
  LogHex("subleaf", SubLeaf);
  LogHex("eax", Result.Eax);
  LogHex("ebx", Result.Ebx);
  LogHex("ecx", Result.Ecx);
  LogHex("edx", Result.Edx);
  LogEnd();
}

// Tells LogCpuidLeaves how many sub-leaves to log. For leaf 4 the terminating sub-leaf is counted
// too: with caches in sub-leaves 0 to 3 and type 0 in sub-leaf 4, the result is 5.
uint32_t SubLeafCount(uint32_t Leaf) {
  switch (Leaf) {
  case 4:
    for (uint32_t SubLeaf = 0; SubLeaf < 8; SubLeaf++) {
      if ((hw::Cpuid(4, SubLeaf).Eax & 0x1F) == 0) {
        return SubLeaf + 1; // the first sub-leaf of type 0 ends the list
      }
    }
    return 8;
  case 7:
    // Leaf 7 reports its highest sub-leaf in EAX, so the count is one more, held to 4: an EAX of 2
    // gives 3 sub-leaves.
    return hw::Cpuid(7, 0).Eax + 1 > 4 ? 4 : hw::Cpuid(7, 0).Eax + 1;
  case 0xB:
    return 3;
  case 0xD:
    return 2;
  default:
    return 1;
  }
}

void LogCpuidLeaves() {
  uint32_t MaxStandard = hw::Cpuid(0).Eax;
  // The fixed bound keeps the log short whatever maximum the processor reports. The extended loop
  // has the same kind of bound, and does not run at all if the reported maximum is below
  // 0x80000000.
  for (uint32_t Leaf = 0; Leaf <= MaxStandard && Leaf <= 0x20; Leaf++) {
    for (uint32_t SubLeaf = 0; SubLeaf < SubLeafCount(Leaf); SubLeaf++) {
      LogCpuidLeaf(Leaf, SubLeaf);
    }
  }
  uint32_t MaxExtended = hw::Cpuid(0x80000000).Eax;
  for (uint32_t Leaf = 0x80000000; Leaf <= MaxExtended && Leaf <= 0x80000020; Leaf++) {
    LogCpuidLeaf(Leaf, 0);
  }
}

} // namespace

// Called by the early exception stubs: a fault before the driver's IDT is the platform's own.
extern "C" [[noreturn]] void EarlyException(uint64_t Vector, uint64_t ErrorCode, uint64_t Rip) {
  LogBegin("early_exception");
  LogDecimal("vector", Vector);
  LogHex("error_code", ErrorCode);
  LogHex("rip", Rip);
  LogEnd();
  FailRun("no_early_exception", "an exception before the driver's IDT was loaded");
}

namespace {

uint32_t PhysicalAddressBits() {
  // Only the low byte of the leaf is the physical width, as the next byte holds the linear width:
  // 0x3028 gives 0x28, or 40 bits. Processors without the leaf are taken to have 36.
  return hw::Cpuid(0x80000000).Eax >= 0x80000008 ? hw::Cpuid(0x80000008).Eax & 0xFF : 36;
}

} // namespace

extern "C" [[noreturn]] void PlatformMain(uint32_t Magic, uint32_t InfoAddress) {
  // The serial port comes first because everything after it logs. The boot processor is recorded
  // before any service that insists on running on it can be called.
  SerialInitialize();
  LoadEarlyExceptionTable();
  RecordBootstrapProcessor();
  LogBegin("boot");
  LogString("platform", "cpu_driver QEMU test platform");
  LogHex("multiboot_magic", Magic);
  LogDecimal("processors", BootProcessorCount());
  LogEnd();
  // InfoAddress means something only with the right magic number, so it is not dereferenced before
  // this test.
  if (Magic != MultibootBootloaderMagic) {
    FailRun("boot", "not started by a multiboot boot loader");
  }
  const MultibootInfo& Info = *reinterpret_cast<const MultibootInfo*>(uint64_t(InfoAddress));
  if ((Info.Flags & MultibootInfoMemoryMap) == 0) {
    FailRun("boot", "the boot loader gave no memory map");
  }
  ReadBootOptions(Info);
  AddMemoryMap(Info);
  // Must follow AddMemoryMap, which supplies the RAM to reserve from, and come before the first
  // allocation, which could otherwise land on the driver module or the boot records.
  ModuleRange Driver = ReserveLoadedMemory(Info);
  ForEachMemoryRange(LogMemoryRange);
  if (Driver.End <= Driver.Start) {
    FailRun("load", "no driver image module (give it with -initrd)");
  }

  LogProcessor();
  LogCpuidLeaves();
  CalibrateTsc();
  LogBegin("tsc");
  LogDecimal("ticks_per_microsecond", TscTicksPerMicrosecond());
  LogEnd();
  uint32_t AddressBits = PhysicalAddressBits();
  // Reads the finished memory map, so it has to come after the ranges have been added.
  BuildGcdMap(AddressBits);
  EFI_BOOT_SERVICES* Boot = BuildBootServices();
  // C++ does not fix the order in which these arguments are evaluated, so no builder here may
  // depend on another having run.
  EFI_SYSTEM_TABLE* System =
      BuildSystemTable(Boot, BuildRuntimeServices(), BuildDxeServices(), BuildHobList());
  SetExceptionObserver(UnexpectedException);
  // The notification must be registered before the driver's entry runs, or an installation made
  // there would go unnoticed.
  WatchForCpuArchProtocol();
  if (EFI_ERROR(InstallPlatformProtocols())) {
    FailRun("platform", "the platform's protocols could not be installed");
  }

  LoadedPeImage Image = {};
  const char* Error = LoadPeImage(reinterpret_cast<const uint8_t*>(Driver.Start),
                                  Driver.End - Driver.Start, AllocateImagePages, &Image);
  if (Error != nullptr) {
    LogBegin("load");
    LogBool("loaded", false);
    LogString("error", Error);
    LogEnd();
    FailRun("load", Error);
  }
  LogBegin("load");
  LogBool("loaded", true);
  LogHex("base", Image.Base);
  LogHex("size", Image.Size);
  LogHex("entry", Image.EntryPoint);
  LogEnd();

  EFI_HANDLE ImageHandle = nullptr;
  // The null handle asks for a new one, which then stands for the driver image in the call below.
  PlatformInstallProtocolInterface(&ImageHandle, &PlatformImageGuid, EFI_NATIVE_INTERFACE,
                                   reinterpret_cast<VOID*>(Image.Base));
  // EFIAPI in the cast selects the UEFI calling convention; without it the driver would look for
  // its arguments in the wrong registers.
  auto Entry =
      reinterpret_cast<EFIAPI EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE*)>(Image.EntryPoint);
  EFI_STATUS Status = Entry(ImageHandle, System);
  LogBegin("entry");
  LogHex("status", Status);
  LogEnd();
  // The driver's status is not judged here but handed to the checks together with the address
  // width. The call must not return, since PlatformMain is declared noreturn.
  RunPlatformChecks({Status, AddressBits});
}
