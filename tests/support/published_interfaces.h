// The published values of every interface the driver produces or consumes: the byte offsets of
// structure members and the GUIDs, written once as literals from the published UEFI, PI and
// Framework interfaces and from the agreed interface of the platform. The driver's definitions and
// the QEMU platform's, which are written apart, are each expanded against these lists in a test of
// their own, so that a mistake in either fails instead of agreeing with itself.
//   X(STRUCTURE, Member, offset) and X(NAME, "registry form")
#pragma once

#include <cstdio>
#include <string>

namespace test {

// The registry form of an EFI_GUID of either side (each declares the type itself).
template <typename Guid> std::string GuidText(const Guid& guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                unsigned(guid.Data1), unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

} // namespace test

// Members that the driver and the QEMU platform both declare: the platform provides or calls them.
#define PUBLISHED_MEMBERS_OF_BOTH(X)                                                               \
  X(EFI_TABLE_HEADER, Signature, 0x0)                                                              \
  X(EFI_TABLE_HEADER, Revision, 0x8)                                                               \
  X(EFI_TABLE_HEADER, HeaderSize, 0xC)                                                             \
  X(EFI_TABLE_HEADER, CRC32, 0x10)                                                                 \
  X(EFI_TABLE_HEADER, Reserved, 0x14)                                                              \
  X(EFI_BOOT_SERVICES, Hdr, 0x0)                                                                   \
  X(EFI_BOOT_SERVICES, RaiseTPL, 0x18)                                                             \
  X(EFI_BOOT_SERVICES, RestoreTPL, 0x20)                                                           \
  X(EFI_BOOT_SERVICES, AllocatePages, 0x28)                                                        \
  X(EFI_BOOT_SERVICES, FreePages, 0x30)                                                            \
  X(EFI_BOOT_SERVICES, GetMemoryMap, 0x38)                                                         \
  X(EFI_BOOT_SERVICES, AllocatePool, 0x40)                                                         \
  X(EFI_BOOT_SERVICES, FreePool, 0x48)                                                             \
  X(EFI_BOOT_SERVICES, CreateEvent, 0x50)                                                          \
  X(EFI_BOOT_SERVICES, SetTimer, 0x58)                                                             \
  X(EFI_BOOT_SERVICES, WaitForEvent, 0x60)                                                         \
  X(EFI_BOOT_SERVICES, SignalEvent, 0x68)                                                          \
  X(EFI_BOOT_SERVICES, CloseEvent, 0x70)                                                           \
  X(EFI_BOOT_SERVICES, CheckEvent, 0x78)                                                           \
  X(EFI_BOOT_SERVICES, InstallProtocolInterface, 0x80)                                             \
  X(EFI_BOOT_SERVICES, ReinstallProtocolInterface, 0x88)                                           \
  X(EFI_BOOT_SERVICES, UninstallProtocolInterface, 0x90)                                           \
  X(EFI_BOOT_SERVICES, HandleProtocol, 0x98)                                                       \
  X(EFI_BOOT_SERVICES, Reserved, 0xA0)                                                             \
  X(EFI_BOOT_SERVICES, RegisterProtocolNotify, 0xA8)                                               \
  X(EFI_BOOT_SERVICES, LocateHandle, 0xB0)                                                         \
  X(EFI_BOOT_SERVICES, LocateDevicePath, 0xB8)                                                     \
  X(EFI_BOOT_SERVICES, InstallConfigurationTable, 0xC0)                                            \
  X(EFI_BOOT_SERVICES, LoadImage, 0xC8)                                                            \
  X(EFI_BOOT_SERVICES, StartImage, 0xD0)                                                           \
  X(EFI_BOOT_SERVICES, Exit, 0xD8)                                                                 \
  X(EFI_BOOT_SERVICES, UnloadImage, 0xE0)                                                          \
  X(EFI_BOOT_SERVICES, ExitBootServices, 0xE8)                                                     \
  X(EFI_BOOT_SERVICES, GetNextMonotonicCount, 0xF0)                                                \
  X(EFI_BOOT_SERVICES, Stall, 0xF8)                                                                \
  X(EFI_BOOT_SERVICES, SetWatchdogTimer, 0x100)                                                    \
  X(EFI_BOOT_SERVICES, ConnectController, 0x108)                                                   \
  X(EFI_BOOT_SERVICES, DisconnectController, 0x110)                                                \
  X(EFI_BOOT_SERVICES, OpenProtocol, 0x118)                                                        \
  X(EFI_BOOT_SERVICES, CloseProtocol, 0x120)                                                       \
  X(EFI_BOOT_SERVICES, OpenProtocolInformation, 0x128)                                             \
  X(EFI_BOOT_SERVICES, ProtocolsPerHandle, 0x130)                                                  \
  X(EFI_BOOT_SERVICES, LocateHandleBuffer, 0x138)                                                  \
  X(EFI_BOOT_SERVICES, LocateProtocol, 0x140)                                                      \
  X(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces, 0x148)                                   \
  X(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces, 0x150)                                 \
  X(EFI_BOOT_SERVICES, CalculateCrc32, 0x158)                                                      \
  X(EFI_BOOT_SERVICES, CopyMem, 0x160)                                                             \
  X(EFI_BOOT_SERVICES, SetMem, 0x168)                                                              \
  X(EFI_BOOT_SERVICES, CreateEventEx, 0x170)                                                       \
  X(EFI_RUNTIME_SERVICES, Hdr, 0x0)                                                                \
  X(EFI_RUNTIME_SERVICES, GetTime, 0x18)                                                           \
  X(EFI_RUNTIME_SERVICES, SetTime, 0x20)                                                           \
  X(EFI_RUNTIME_SERVICES, GetWakeupTime, 0x28)                                                     \
  X(EFI_RUNTIME_SERVICES, SetWakeupTime, 0x30)                                                     \
  X(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 0x38)                                              \
  X(EFI_RUNTIME_SERVICES, ConvertPointer, 0x40)                                                    \
  X(EFI_RUNTIME_SERVICES, GetVariable, 0x48)                                                       \
  X(EFI_RUNTIME_SERVICES, GetNextVariableName, 0x50)                                               \
  X(EFI_RUNTIME_SERVICES, SetVariable, 0x58)                                                       \
  X(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount, 0x60)                                         \
  X(EFI_RUNTIME_SERVICES, ResetSystem, 0x68)                                                       \
  X(EFI_RUNTIME_SERVICES, UpdateCapsule, 0x70)                                                     \
  X(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities, 0x78)                                          \
  X(EFI_RUNTIME_SERVICES, QueryVariableInfo, 0x80)                                                 \
  X(EFI_SYSTEM_TABLE, Hdr, 0x0)                                                                    \
  X(EFI_SYSTEM_TABLE, FirmwareVendor, 0x18)                                                        \
  X(EFI_SYSTEM_TABLE, FirmwareRevision, 0x20)                                                      \
  X(EFI_SYSTEM_TABLE, ConsoleInHandle, 0x28)                                                       \
  X(EFI_SYSTEM_TABLE, ConIn, 0x30)                                                                 \
  X(EFI_SYSTEM_TABLE, ConsoleOutHandle, 0x38)                                                      \
  X(EFI_SYSTEM_TABLE, ConOut, 0x40)                                                                \
  X(EFI_SYSTEM_TABLE, StandardErrorHandle, 0x48)                                                   \
  X(EFI_SYSTEM_TABLE, StdErr, 0x50)                                                                \
  X(EFI_SYSTEM_TABLE, RuntimeServices, 0x58)                                                       \
  X(EFI_SYSTEM_TABLE, BootServices, 0x60)                                                          \
  X(EFI_SYSTEM_TABLE, NumberOfTableEntries, 0x68)                                                  \
  X(EFI_SYSTEM_TABLE, ConfigurationTable, 0x70)                                                    \
  X(EFI_CONFIGURATION_TABLE, VendorGuid, 0x0)                                                      \
  X(EFI_CONFIGURATION_TABLE, VendorTable, 0x10)                                                    \
  X(EFI_MEMORY_DESCRIPTOR, Type, 0x0)                                                              \
  X(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 0x8)                                                     \
  X(EFI_MEMORY_DESCRIPTOR, VirtualStart, 0x10)                                                     \
  X(EFI_MEMORY_DESCRIPTOR, NumberOfPages, 0x18)                                                    \
  X(EFI_MEMORY_DESCRIPTOR, Attribute, 0x20)                                                        \
  X(DXE_SERVICES, Hdr, 0x0)                                                                        \
  X(DXE_SERVICES, AddMemorySpace, 0x18)                                                            \
  X(DXE_SERVICES, AllocateMemorySpace, 0x20)                                                       \
  X(DXE_SERVICES, FreeMemorySpace, 0x28)                                                           \
  X(DXE_SERVICES, RemoveMemorySpace, 0x30)                                                         \
  X(DXE_SERVICES, GetMemorySpaceDescriptor, 0x38)                                                  \
  X(DXE_SERVICES, SetMemorySpaceAttributes, 0x40)                                                  \
  X(DXE_SERVICES, GetMemorySpaceMap, 0x48)                                                         \
  X(DXE_SERVICES, AddIoSpace, 0x50)                                                                \
  X(DXE_SERVICES, AllocateIoSpace, 0x58)                                                           \
  X(DXE_SERVICES, FreeIoSpace, 0x60)                                                               \
  X(DXE_SERVICES, RemoveIoSpace, 0x68)                                                             \
  X(DXE_SERVICES, GetIoSpaceDescriptor, 0x70)                                                      \
  X(DXE_SERVICES, GetIoSpaceMap, 0x78)                                                             \
  X(DXE_SERVICES, Dispatch, 0x80)                                                                  \
  X(DXE_SERVICES, Schedule, 0x88)                                                                  \
  X(DXE_SERVICES, Trust, 0x90)                                                                     \
  X(DXE_SERVICES, ProcessFirmwareVolume, 0x98)                                                     \
  X(DXE_SERVICES, SetMemorySpaceCapabilities, 0xA0)                                                \
  X(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, BaseAddress, 0x0)                                             \
  X(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length, 0x8)                                                  \
  X(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities, 0x10)                                           \
  X(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes, 0x18)                                             \
  X(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType, 0x20)                                          \
  X(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle, 0x28)                                            \
  X(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle, 0x30)                                           \
  X(EFI_CPU_ARCH_PROTOCOL, FlushDataCache, 0x0)                                                    \
  X(EFI_CPU_ARCH_PROTOCOL, EnableInterrupt, 0x8)                                                   \
  X(EFI_CPU_ARCH_PROTOCOL, DisableInterrupt, 0x10)                                                 \
  X(EFI_CPU_ARCH_PROTOCOL, GetInterruptState, 0x18)                                                \
  X(EFI_CPU_ARCH_PROTOCOL, Init, 0x20)                                                             \
  X(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler, 0x28)                                         \
  X(EFI_CPU_ARCH_PROTOCOL, GetTimerValue, 0x30)                                                    \
  X(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes, 0x38)                                              \
  X(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers, 0x40)                                                   \
  X(EFI_CPU_ARCH_PROTOCOL, DmaBufferAlignment, 0x44)                                               \
  X(EFI_SYSTEM_CONTEXT_X64, ExceptionData, 0x0)                                                    \
  X(EFI_SYSTEM_CONTEXT_X64, FxSaveState, 0x8)                                                      \
  X(EFI_SYSTEM_CONTEXT_X64, Dr0, 0x208)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Dr1, 0x210)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Dr2, 0x218)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Dr3, 0x220)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Dr6, 0x228)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Dr7, 0x230)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Cr0, 0x238)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Cr1, 0x240)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Cr2, 0x248)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Cr3, 0x250)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Cr4, 0x258)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Cr8, 0x260)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Rflags, 0x268)                                                         \
  X(EFI_SYSTEM_CONTEXT_X64, Ldtr, 0x270)                                                           \
  X(EFI_SYSTEM_CONTEXT_X64, Tr, 0x278)                                                             \
  X(EFI_SYSTEM_CONTEXT_X64, Gdtr, 0x280)                                                           \
  X(EFI_SYSTEM_CONTEXT_X64, Idtr, 0x290)                                                           \
  X(EFI_SYSTEM_CONTEXT_X64, Rip, 0x2A0)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Gs, 0x2A8)                                                             \
  X(EFI_SYSTEM_CONTEXT_X64, Fs, 0x2B0)                                                             \
  X(EFI_SYSTEM_CONTEXT_X64, Es, 0x2B8)                                                             \
  X(EFI_SYSTEM_CONTEXT_X64, Ds, 0x2C0)                                                             \
  X(EFI_SYSTEM_CONTEXT_X64, Cs, 0x2C8)                                                             \
  X(EFI_SYSTEM_CONTEXT_X64, Ss, 0x2D0)                                                             \
  X(EFI_SYSTEM_CONTEXT_X64, Rdi, 0x2D8)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Rsi, 0x2E0)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Rbp, 0x2E8)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Rsp, 0x2F0)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Rbx, 0x2F8)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Rdx, 0x300)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Rcx, 0x308)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, Rax, 0x310)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, R8, 0x318)                                                             \
  X(EFI_SYSTEM_CONTEXT_X64, R9, 0x320)                                                             \
  X(EFI_SYSTEM_CONTEXT_X64, R10, 0x328)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, R11, 0x330)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, R12, 0x338)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, R13, 0x340)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, R14, 0x348)                                                            \
  X(EFI_SYSTEM_CONTEXT_X64, R15, 0x350)                                                            \
  X(EFI_MP_SERVICES_PROTOCOL, GetGeneralMPInfo, 0x0)                                               \
  X(EFI_MP_SERVICES_PROTOCOL, GetProcessorContext, 0x8)                                            \
  X(EFI_MP_SERVICES_PROTOCOL, StartupAllAPs, 0x10)                                                 \
  X(EFI_MP_SERVICES_PROTOCOL, StartupThisAP, 0x18)                                                 \
  X(EFI_MP_SERVICES_PROTOCOL, SwitchBSP, 0x20)                                                     \
  X(EFI_MP_SERVICES_PROTOCOL, SendIPI, 0x28)                                                       \
  X(EFI_MP_SERVICES_PROTOCOL, EnableDisableAP, 0x30)                                               \
  X(EFI_MP_SERVICES_PROTOCOL, WhoAmI, 0x38)                                                        \
  X(EFI_MP_PROC_CONTEXT, ApicID, 0x0)                                                              \
  X(EFI_MP_PROC_CONTEXT, Enabled, 0x4)                                                             \
  X(EFI_MP_PROC_CONTEXT, Designation, 0x8)                                                         \
  X(EFI_MP_PROC_CONTEXT, Health, 0xC)                                                              \
  X(EFI_MP_PROC_CONTEXT, PackageNumber, 0x18)                                                      \
  X(EFI_MP_PROC_CONTEXT, NumberOfCores, 0x20)                                                      \
  X(EFI_MP_PROC_CONTEXT, NumberOfThreads, 0x28)                                                    \
  X(EFI_MP_PROC_CONTEXT, ProcessorPALCompatibilityFlags, 0x30)                                     \
  X(EFI_MP_PROC_CONTEXT, ProcessorTestMask, 0x38)                                                  \
  X(EFI_MP_PROC_CONTEXT, ProcessorLocation, 0x40)                                                  \
  X(EFI_STATUS_CODE_RUNTIME_PROTOCOL, ReportStatusCode, 0x0)                                       \
  X(EFI_STATUS_CODE_DATA, HeaderSize, 0x0)                                                         \
  X(EFI_STATUS_CODE_DATA, Size, 0x2)                                                               \
  X(EFI_STATUS_CODE_DATA, Type, 0x4)                                                               \
  X(EFI_METRONOME_ARCH_PROTOCOL, WaitForTick, 0x0)                                                 \
  X(EFI_METRONOME_ARCH_PROTOCOL, TickPeriod, 0x8)                                                  \
  X(EFI_GENERIC_MEMORY_TEST_PROTOCOL, MemoryTestInit, 0x0)                                         \
  X(EFI_GENERIC_MEMORY_TEST_PROTOCOL, PerformMemoryTest, 0x8)                                      \
  X(EFI_GENERIC_MEMORY_TEST_PROTOCOL, Finished, 0x10)                                              \
  X(EFI_GENERIC_MEMORY_TEST_PROTOCOL, CompatibleRangeTest, 0x18)                                   \
  X(EFI_DATA_HUB_PROTOCOL, LogData, 0x0)                                                           \
  X(EFI_DATA_HUB_PROTOCOL, GetNextRecord, 0x8)                                                     \
  X(EFI_DATA_HUB_PROTOCOL, RegisterFilterDriver, 0x10)                                             \
  X(EFI_DATA_HUB_PROTOCOL, UnregisterFilterDriver, 0x18)                                           \
  X(EFI_HII_PROTOCOL, NewPack, 0x0)                                                                \
  X(EFI_HII_PROTOCOL, RemovePack, 0x8)                                                             \
  X(EFI_HII_PROTOCOL, FindHandles, 0x10)                                                           \
  X(EFI_HII_PROTOCOL, ExportDatabase, 0x18)                                                        \
  X(EFI_HII_PROTOCOL, TestString, 0x20)                                                            \
  X(EFI_HII_PROTOCOL, GetGlyph, 0x28)                                                              \
  X(EFI_HII_PROTOCOL, GlyphToBlt, 0x30)                                                            \
  X(EFI_HII_PROTOCOL, NewString, 0x38)                                                             \
  X(EFI_HII_PROTOCOL, GetPrimaryLanguages, 0x40)                                                   \
  X(EFI_HII_PROTOCOL, GetSecondaryLanguages, 0x48)                                                 \
  X(EFI_HII_PROTOCOL, GetString, 0x50)                                                             \
  X(EFI_HII_PROTOCOL, ResetStrings, 0x58)                                                          \
  X(EFI_HII_PROTOCOL, GetLine, 0x60)                                                               \
  X(EFI_HII_PROTOCOL, GetForms, 0x68)                                                              \
  X(EFI_HII_PROTOCOL, GetDefaultImage, 0x70)                                                       \
  X(EFI_HII_PROTOCOL, UpdateForm, 0x78)                                                            \
  X(EFI_HII_PROTOCOL, GetKeyboardLayout, 0x80)                                                     \
  X(EFI_HII_PACKAGES, NumberOfPackages, 0x0)                                                       \
  X(EFI_HII_PACKAGES, GuidId, 0x8)                                                                 \
  X(EFI_HOB_GENERIC_HEADER, HobType, 0x0)                                                          \
  X(EFI_HOB_GENERIC_HEADER, HobLength, 0x2)                                                        \
  X(EFI_HOB_GENERIC_HEADER, Reserved, 0x4)                                                         \
  X(EFI_HOB_HANDOFF_INFO_TABLE, Header, 0x0)                                                       \
  X(EFI_HOB_HANDOFF_INFO_TABLE, Version, 0x8)                                                      \
  X(EFI_HOB_HANDOFF_INFO_TABLE, BootMode, 0xC)                                                     \
  X(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop, 0x10)                                                \
  X(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom, 0x18)                                             \
  X(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop, 0x20)                                            \
  X(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom, 0x28)                                         \
  X(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList, 0x30)                                             \
  X(EFI_HOB_GUID_TYPE, Header, 0x0)                                                                \
  X(EFI_HOB_GUID_TYPE, Name, 0x8)

// Members of protocols the driver consumes that the QEMU platform does not provide.
#define PUBLISHED_MEMBERS_OF_DRIVER(X)                                                             \
  X(EFI_SMM_ACCESS_PROTOCOL, Open, 0x0)                                                            \
  X(EFI_SMM_ACCESS_PROTOCOL, Close, 0x8)                                                           \
  X(EFI_SMM_ACCESS_PROTOCOL, Lock, 0x10)                                                           \
  X(EFI_SMM_ACCESS_PROTOCOL, GetCapabilities, 0x18)                                                \
  X(EFI_SMM_ACCESS_PROTOCOL, LockState, 0x20)                                                      \
  X(EFI_SMM_ACCESS_PROTOCOL, OpenState, 0x21)                                                      \
  X(EFI_SMRAM_DESCRIPTOR, PhysicalStart, 0x0)                                                      \
  X(EFI_SMRAM_DESCRIPTOR, CpuStart, 0x8)                                                           \
  X(EFI_SMRAM_DESCRIPTOR, PhysicalSize, 0x10)                                                      \
  X(EFI_SMRAM_DESCRIPTOR, RegionState, 0x18)                                                       \
  X(EFI_SMM_BASE_PROTOCOL, Register, 0x0)                                                          \
  X(EFI_SMM_BASE_PROTOCOL, UnRegister, 0x8)                                                        \
  X(EFI_SMM_BASE_PROTOCOL, Communicate, 0x10)                                                      \
  X(EFI_SMM_BASE_PROTOCOL, RegisterCallback, 0x18)                                                 \
  X(EFI_SMM_BASE_PROTOCOL, InSmm, 0x20)                                                            \
  X(EFI_SMM_BASE_PROTOCOL, SmmAllocatePool, 0x28)                                                  \
  X(EFI_SMM_BASE_PROTOCOL, SmmFreePool, 0x30)                                                      \
  X(EFI_SMM_BASE_PROTOCOL, GetSmstLocation, 0x38)                                                  \
  X(EFI_SMM_CONTROL_PROTOCOL, Trigger, 0x0)                                                        \
  X(EFI_SMM_CONTROL_PROTOCOL, Clear, 0x8)                                                          \
  X(EFI_SMM_CONTROL_PROTOCOL, GetRegisterInfo, 0x10)                                               \
  X(EFI_SMM_CONTROL_PROTOCOL, MinimumTriggerPeriod, 0x18)                                          \
  X(EFI_SMM_CONTROL_REGISTER, SmiTriggerRegister, 0x0)                                             \
  X(EFI_SMM_CONTROL_REGISTER, SmiDataRegister, 0x1)                                                \
  X(EFI_LEGACY_BIOS_PROTOCOL, Int86, 0x0)                                                          \
  X(EFI_LEGACY_BIOS_PROTOCOL, FarCall86, 0x8)                                                      \
  X(EFI_LEGACY_BIOS_PROTOCOL, CheckPciRom, 0x10)                                                   \
  X(EFI_LEGACY_BIOS_PROTOCOL, InstallPciRom, 0x18)                                                 \
  X(EFI_LEGACY_BIOS_PROTOCOL, LegacyBoot, 0x20)                                                    \
  X(EFI_LEGACY_BIOS_PROTOCOL, UpdateKeyboardLedStatus, 0x28)                                       \
  X(EFI_LEGACY_BIOS_PROTOCOL, GetBbsInfo, 0x30)                                                    \
  X(EFI_LEGACY_BIOS_PROTOCOL, ShadowAllLegacyOproms, 0x38)                                         \
  X(EFI_LEGACY_BIOS_PROTOCOL, PrepareToBootEfi, 0x40)                                              \
  X(EFI_LEGACY_BIOS_PROTOCOL, GetLegacyRegion, 0x48)                                               \
  X(EFI_LEGACY_BIOS_PROTOCOL, CopyLegacyRegion, 0x50)                                              \
  X(EFI_LEGACY_BIOS_PROTOCOL, BootUnconventionalDevice, 0x58)                                      \
  X(EFI_PEI_SERVICES, Hdr, 0x0)                                                                    \
  X(EFI_PEI_SERVICES, InstallPpi, 0x18)                                                            \
  X(EFI_PEI_SERVICES, ReInstallPpi, 0x20)                                                          \
  X(EFI_PEI_SERVICES, LocatePpi, 0x28)                                                             \
  X(EFI_PEI_STALL_PPI, Resolution, 0x0)                                                            \
  X(EFI_PEI_STALL_PPI, Stall, 0x8)

// GUIDs both declare.
#define PUBLISHED_GUIDS_OF_BOTH(X)                                                                 \
  X(EFI_DXE_SERVICES_TABLE_GUID, "05AD34BA-6F02-4214-952E-4DA0398E2BB9")                           \
  X(EFI_HOB_LIST_GUID, "7739F24C-93D7-11D4-9A3A-0090273FC14D")                                     \
  X(EFI_CPU_ARCH_PROTOCOL_GUID, "26BACCB1-6F42-11D4-BCE7-0080C73C8881")                            \
  X(EFI_MP_SERVICES_PROTOCOL_GUID, "F33261E7-23CB-11D5-BD5C-0080C73C8881")                         \
  X(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, "D2B2B828-0826-48A7-B3DF-983C006024F0")                 \
  X(EFI_METRONOME_ARCH_PROTOCOL_GUID, "26BACCB2-6F42-11D4-BCE7-0080C73C8881")                      \
  X(EFI_DATA_HUB_PROTOCOL_GUID, "AE80D021-618E-11D4-BCD7-0080C73C8881")                            \
  X(EFI_HII_PROTOCOL_GUID, "D7AD636E-B997-459B-BF3F-8846897980E1")                                 \
  X(EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID, "309DE7F1-7F5E-4ACE-B49C-531BE5AA95EF")                 \
  X(PlatformCpuProtocolGuid, "BD26CDC9-A092-462A-877A-5AB6ADCE4812")                               \
  X(HandOffTriggerProtocolGuid, "D088A413-0A70-4217-BA55-9A3CB65C41B3")                            \
  X(PlatformCpuInfoHobGuid, "BB9C7AB7-B8D9-4BF3-9C29-9BF341E217BC")                                \
  X(EFI_GLOBAL_VARIABLE, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C")                                   \
  X(AcpiGlobalVariableGuid, "C020489E-6DB2-4EF2-9AA5-CA06FC11D36A")                                \
  X(SmramCpuDataGuid, "429501D9-E447-40F4-867B-75C93A1DB54E")                                      \
  X(EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID, "3BC2BD12-AD2E-11D5-87DD-00062945C3B9")      \
  X(EFI_STATUS_CODE_SPECIFIC_DATA_GUID, "335984BD-E805-409A-B8F8-D27ECE5FF7A6")                    \
  X(EFI_PROCESSOR_SUBCLASS_GUID, "26FDEB7E-B8AF-4CCF-AA97-02633CE48CA7")                           \
  X(EFI_CACHE_SUBCLASS_GUID, "7F0013A7-DC79-4B22-8099-11F75FDC829D")                               \
  X(CpuDriverProducerGuid, "1BF06AEA-5BEC-4A8D-9576-749B09562D30")

// GUIDs of what the QEMU platform does not provide.
#define PUBLISHED_GUIDS_OF_DRIVER(X)                                                               \
  X(EFI_STANDARD_CALLER_ID_GUID, "C9DCF469-A7C4-11D5-87DA-00062945C3B9")                           \
  X(CpuBistHobGuid, "BE644001-E7D4-48B1-B096-8BA047BC7AE7")                                        \
  X(EFI_EVENT_LEGACY_BOOT_GUID, "2A571201-4966-47F6-8B86-F31E41F32F10")                            \
  X(EFI_PEI_STALL_PPI_GUID, "1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56")                                \
  X(EFI_SMM_BASE_PROTOCOL_GUID, "1390954D-DA95-4227-9328-7282C217DAA8")                            \
  X(EFI_SMM_ACCESS_PROTOCOL_GUID, "3792095A-E309-4C1E-AA01-85F5655A17F1")                          \
  X(EFI_SMM_CONTROL_PROTOCOL_GUID, "8D12E231-C667-4FD1-98F2-2449A7E7B2E5")                         \
  X(EFI_LEGACY_BIOS_PROTOCOL_GUID, "DB9A1E3D-45CB-4ABB-853B-E5387FDB2E2D")

// Formats agreed between the driver and the peers the simulator plays (the processors reading the
// wake-up buffer, the S3 resume path, the SMM side, the platform), as X(FORMAT, Member, offset) and
// X(FORMAT, size). Each side names its own type for FORMAT: the driver's definitions and the
// simulator's, written apart, are each expanded against these lists.
#define AGREED_FORMAT_MEMBERS(X)                                                                   \
  X(WakeUpBuffer, Code, 0x000)                                                                     \
  X(WakeUpBuffer, LeftOutCode, 0x110)                                                              \
  X(WakeUpBuffer, LeftOutBeyondMap, 0x140)                                                         \
  X(WakeUpBuffer, LeftOutMap, 0x148)                                                               \
  X(WakeUpBuffer, ApEferBits, 0xBB8)                                                               \
  X(WakeUpBuffer, NumberOwner, 0xBBC)                                                              \
  X(WakeUpBuffer, StackSlotCount, 0xBFC)                                                           \
  X(WakeUpBuffer, Data, 0xC00)                                                                     \
  X(WakeUpBuffer, Data.StackStart, 0xC08)                                                          \
  X(WakeUpBuffer, Data.StackSize, 0xC10)                                                           \
  X(WakeUpBuffer, Data.ApProcedure, 0xC18)                                                         \
  X(WakeUpBuffer, Data.ApGdtr, 0xC20)                                                              \
  X(WakeUpBuffer, Data.ApIdtr, 0xC2A)                                                              \
  X(WakeUpBuffer, Data.BufferStart, 0xC34)                                                         \
  X(WakeUpBuffer, Data.ApCr3, 0xC38)                                                               \
  X(WakeUpBuffer, Data.BistCollect, 0xC3C)                                                         \
  X(WakeUpBuffer, Data.ApTable, 0xC40)                                                             \
  X(WakeUpBuffer, Data.ApTable[1].Bist, 0xC4C)                                                     \
  X(S3CpuStructure, ThreadingSetting, 0x00)                                                        \
  X(S3CpuStructure, StartupVector, 0x02)                                                           \
  X(S3CpuStructure, GdtrAddress, 0x0A)                                                             \
  X(S3CpuStructure, IdtrAddress, 0x12)                                                             \
  X(S3CpuStructure, TableDirectoryAddress, 0x1A)                                                   \
  X(S3CpuStructure, StackAreaAddress, 0x22)                                                        \
  X(S3CpuStructure, MicrocodeListAddress, 0x2A)                                                    \
  X(S3CpuStructure, NumberOfCpus, 0x46)                                                            \
  X(S3CpuDataArea, Structure, 52)                                                                  \
  X(S3CpuDataArea, Structure.StackAreaAddress, 52 + 0x22)                                          \
  X(S3CpuDataArea, ApGdtDescriptor, 38044)                                                         \
  X(S3CpuDataArea, ApIdtDescriptor, 38054)                                                         \
  X(S3CpuDataArea, MicrocodeList, 38064)                                                           \
  X(SmramCpuDataHeader, Guid, 0x00)                                                                \
  X(SmramCpuDataHeader, S3StructureAddress, 0x10)                                                  \
  X(SmramCpuDataHeader, S3Structure, 0x18)                                                         \
  X(SmramCpuDataHeader, Reserved66, 0x66)                                                          \
  X(SmramCpuDataHeader, RegionOffset, 0x68)                                                        \
  X(SmramCpuDataHeader, RegionSize, 0xB0)                                                          \
  X(SmramCpuDataHeader, ReservedD4, 0xD4)                                                          \
  X(SmramCpuNvs, SmramDestination, 0x00)                                                           \
  X(SmramCpuNvs, BufferAddress, 0x08)                                                              \
  X(SmramCpuNvs, BufferSize, 0x10)                                                                 \
  X(PlatformProcessorRecord, ApicId, 0x00)                                                         \
  X(PlatformProcessorRecord, SocketType, 0x0C)                                                     \
  X(PlatformProcessorRecord, MaxCoreFrequency, 0x12)                                               \
  X(PlatformProcessorRecord, MaxFsbFrequency, 0x16)                                                \
  X(PlatformProcessorRecord, CoreFrequencyList, 0x20)                                              \
  X(PlatformProcessorRecord, FsbFrequencyList, 0x28)                                               \
  X(PlatformProcessorRecord, AssetTag, 0x30)                                                       \
  X(PlatformProcessorRecord, StringPackHandle, 0x32)

#define AGREED_FORMAT_SIZES(X)                                                                     \
  X(WakeUpBuffer, 0x1000)                                                                          \
  X(S3CpuStructure, 106)                                                                           \
  X(S3CpuDataArea, 38152)                                                                          \
  X(SmramCpuDataHeader, 216)                                                                       \
  X(SmramCpuNvs, 24)                                                                               \
  X(PlatformProcessorRecord, 56)

// The functions of the platform CPU protocol's record, X(Function, offset), and the record's size.
#define AGREED_PLATFORM_CPU_FUNCTIONS(X)                                                           \
  X(Stall, 0x08)                                                                                   \
  X(NextMicrocodePatch, 0x10)                                                                      \
  X(GetMpValues, 0x18)                                                                             \
  X(ProcessorCounts, 0x28)                                                                         \
  X(ProcessorRecordValues, 0x30)
#define AGREED_PLATFORM_CPU_PROTOCOL_SIZE 0xA8

// The named fields of PlatformCpuInfo, X(Field, offset, width), in a record of 272 bytes.
#define AGREED_PLATFORM_CPU_INFO_FIELDS(X)                                                         \
  X(VariantCode, 0x046, 4)                                                                         \
  X(SelectionSignatureByte2, 0x055, 1)                                                             \
  X(SelectionSignatureByte1, 0x056, 1)                                                             \
  X(SelectionSignatureByte0, 0x057, 1)                                                             \
  X(CacheDescriptors, 0x06C, 72)                                                                   \
  X(FeatureWord0, 0x0B4, 4)                                                                        \
  X(FeatureWord1, 0x0B8, 4)                                                                        \
  X(Capable200, 0x0BC, 1)                                                                          \
  X(Capable040, 0x0BF, 1)                                                                          \
  X(Capable008, 0x0C2, 1)                                                                          \
  X(Capable001, 0x0C3, 1)                                                                          \
  X(Capable002, 0x0C4, 1)                                                                          \
  X(Capable400, 0x0C5, 1)                                                                          \
  X(FeatureWord2, 0x0CC, 4)                                                                        \
  X(FeatureWord3, 0x0D0, 4)                                                                        \
  X(FeatureWord4, 0x0D4, 4)                                                                        \
  X(FeatureWord5, 0x0D8, 4)                                                                        \
  X(Capable004, 0x0DE, 1)                                                                          \
  X(ThreadCountValid, 0x0E0, 2)                                                                    \
  X(MaxCState, 0x0E6, 1)                                                                           \
  X(LogicalCount, 0x0EF, 1)                                                                        \
  X(CoreCount, 0x0F0, 1)                                                                           \
  X(ThreadsPerCoreCode, 0x0F1, 1)                                                                  \
  X(PhysicalAddressBits, 0x0F6, 1)                                                                 \
  X(FeatureControlBit3, 0x105, 1)
#define AGREED_PLATFORM_CPU_INFO_SIZE 272
