// The platform CPU protocol is a raw record read by offset: its settings ask for no optional
// behaviour (no BSP re-selection, external interrupts through LINT0), its stall runs on the TSC,
// it has no microcode patches, and its processor counts multiply to the machine's processor count.
#include "qemu/platform/uefi/platform_cpu.h"
#include "qemu/platform/uefi/guids.h"
#include "qemu/platform/uefi/framework_protocols.h"
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/guid_compare.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/memory_map.h"
#include "qemu/platform/platform_protocols.h"
#include "qemu/platform/serial_log.h"
#include "qemu/platform/status_code.h"
#include "qemu/platform/time_base.h"

namespace {

// QEMU's fw_cfg port interface: a 16-bit write to the selector picks an item, and byte reads from
// the data port then step through it.
constexpr uint16_t FwCfgSelector = 0x510;
constexpr uint16_t FwCfgData = 0x511;
constexpr uint16_t FwCfgBootCpuCount = 0x05;
// In units of 100 ns, so 10 x 100 ns = 1 us; the protocol publishes it as its period and
// MetronomeWaitForTick converts with it.
constexpr UINT32 MetronomeTickIn100ns = 10; // one microsecond

// Static storage starts as zeros, so any offset that BuildPlatformCpuRecord does not fill reads as
// zero or null.
alignas(8) UINT8 PlatformCpuRecord[PlatformCpuProtocolSize];

// T fixes how many bytes are written, so callers name it explicitly. The byte copy works at any
// alignment; Offset + sizeof(T) must stay within PlatformCpuProtocolSize.
template <typename T> void Put(UINTN Offset, T Value) {
  __builtin_memcpy(&PlatformCpuRecord[Offset], &Value, sizeof(T));
}

EFIAPI EFI_STATUS CpuStall(VOID*, UINTN Microseconds) {
  StallMicrosecondsOnTsc(Microseconds);
  return EFI_SUCCESS;
}

// With a valid pointer the answer is still EFI_NOT_FOUND, and *PatchAddress is left unwritten.
EFIAPI EFI_STATUS CpuNextMicrocodePatch(VOID*, UINT64* PatchAddress) {
  return PatchAddress == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFIAPI EFI_STATUS CpuGetMpValues(VOID*, UINT8* First, UINT8* Second) {
  if (First != nullptr) {
    *First = 0;
  }
  if (Second != nullptr) {
    *Second = 0;
  }
  return EFI_SUCCESS;
}

// A null output is skipped. With four processors the values are 4, 1, 1, 1, whose product is 4;
// the first is read from fw_cfg on every call.
EFIAPI EFI_STATUS CpuProcessorCounts(VOID*, UINT32* A, UINT32* B, UINT32* C, UINT32* D) {
  UINT32* Out[4] = {A, B, C, D};
  const UINT32 Values[4] = {BootProcessorCount(), 1, 1, 1};
  for (int Index = 0; Index < 4; Index++) {
    if (Out[Index] != nullptr) {
      *Out[Index] = Values[Index];
    }
  }
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS CpuProcessorRecordValues(VOID*, VOID*, UINT8*) {
  return EFI_SUCCESS; // the record goes back as it came
}

void BuildPlatformCpuRecord() {
  Put<VOID*>(PlatformStallOffset, reinterpret_cast<VOID*>(CpuStall));
  Put<VOID*>(PlatformNextMicrocodePatchOffset, reinterpret_cast<VOID*>(CpuNextMicrocodePatch));
  Put<VOID*>(PlatformGetMpValuesOffset, reinterpret_cast<VOID*>(CpuGetMpValues));
  Put<VOID*>(PlatformProcessorCountsOffset, reinterpret_cast<VOID*>(CpuProcessorCounts));
  Put<VOID*>(PlatformProcessorRecordValuesOffset,
             reinterpret_cast<VOID*>(CpuProcessorRecordValues));
  Put<UINT8>(PlatformMiscEnableBit6Offset, 1);
  Put<UINT32>(PlatformVirtualWireModeOffset, 0);
}

// The product is formed in 64 bits because a large TickNumber times 10 would overflow 32. 50 ticks
// give 50 * 10 / 10 = 50 us.
EFIAPI EFI_STATUS MetronomeWaitForTick(EFI_METRONOME_ARCH_PROTOCOL*, UINT32 TickNumber) {
  StallMicrosecondsOnTsc(UINT64(TickNumber) * MetronomeTickIn100ns / 10);
  return EFI_SUCCESS;
}
EFI_METRONOME_ARCH_PROTOCOL Metronome = {MetronomeWaitForTick, MetronomeTickIn100ns};

EFIAPI EFI_STATUS DataHubLogData(EFI_DATA_HUB_PROTOCOL*, const EFI_GUID* DataRecordGuid,
                                 const EFI_GUID* ProducerName, UINT64 DataRecordClass,
                                 VOID* RawData, UINT32 RawDataSize) {
  // Null data is accepted only together with a zero size, which makes an empty record.
  if (DataRecordGuid == nullptr || ProducerName == nullptr ||
      (RawData == nullptr && RawDataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // The text form of a GUID is 36 characters, plus the terminator.
  char Record[37], Producer[37];
  GuidToText(*DataRecordGuid, Record);
  GuidToText(*ProducerName, Producer);
  LogBegin("data_hub");
  LogString("record_guid", Record);
  LogString("producer", Producer);
  LogHex("class", DataRecordClass);
  LogBytes("data", RawData, RawDataSize);
  LogEnd();
  return EFI_SUCCESS;
}
EFI_DATA_HUB_PROTOCOL DataHub = {DataHubLogData, nullptr, nullptr, nullptr};

EFI_HII_HANDLE NextHiiHandle = 1;
// Must not start at 0, which HiiNewString takes as a request for a new token.
STRING_REF NextStringToken = 0x100;

// The packages are not parsed or kept: only their count is logged, and the caller gets the next
// handle.
EFIAPI EFI_STATUS HiiNewPack(EFI_HII_PROTOCOL*, EFI_HII_PACKAGES* Packages,
                             EFI_HII_HANDLE* Handle) {
  if (Packages == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Handle = NextHiiHandle++;
  LogBegin("hii_pack");
  LogDecimal("packages", Packages->NumberOfPackages);
  LogDecimal("handle", *Handle);
  LogEnd();
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS HiiNewString(EFI_HII_PROTOCOL*, CHAR16*, EFI_HII_HANDLE Handle,
                               STRING_REF* Reference, CHAR16* String) {
  if (Reference == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A nonzero reference keeps its token, so the call then updates that string; zero draws the next
  // one, 0x100 first, then 0x101. The text itself is only logged.
  if (*Reference == 0) {
    *Reference = NextStringToken++;
  }
  LogBegin("hii_string");
  LogDecimal("handle", Handle);
  LogHex("token", *Reference);
  LogStringUtf16("text", String, 256);
  LogEnd();
  return EFI_SUCCESS;
}
EFI_HII_PROTOCOL FrameworkHii;

EFIAPI EFI_STATUS MemoryTestInit(EFI_GENERIC_MEMORY_TEST_PROTOCOL*, EXTENDMEM_COVERAGE_LEVEL,
                                 BOOLEAN* RequireSoftEccInit) {
  if (RequireSoftEccInit != nullptr) {
    *RequireSoftEccInit = FALSE;
  }
  return EFI_SUCCESS;
}

// The first call already ends a caller's loop over untested memory; the output parameters are not
// written.
EFIAPI EFI_STATUS MemoryTestPerform(EFI_GENERIC_MEMORY_TEST_PROTOCOL*, UINT64*, UINT64*, BOOLEAN*,
                                    BOOLEAN) {
  return EFI_NOT_FOUND; // nothing is left to test
}

EFIAPI EFI_STATUS MemoryTestFinished(EFI_GENERIC_MEMORY_TEST_PROTOCOL*) {
  return EFI_SUCCESS;
}

// A range is good when every page of it is RAM of the memory map.
EFIAPI EFI_STATUS MemoryTestCompatibleRange(EFI_GENERIC_MEMORY_TEST_PROTOCOL*,
                                            EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  // The second test catches a sum that wraps past 2^64.
  if (Length == 0 || Start + Length < Start) {
    return EFI_INVALID_PARAMETER;
  }
  // Start is rounded down so that a partly covered first page counts too: Start 0x1800 with Length
  // 0x1000 checks pages 0x1000 and 0x2000.
  for (UINT64 Page = Start & ~UINT64(0xFFF); Page < Start + Length; Page += 0x1000) {
    if (MemoryTypeAt(Page) == EfiMaxMemoryType) {
      return EFI_NOT_FOUND;
    }
  }
  return EFI_SUCCESS;
}
EFI_GENERIC_MEMORY_TEST_PROTOCOL MemoryTest = {MemoryTestInit, MemoryTestPerform,
                                               MemoryTestFinished, MemoryTestCompatibleRange};

// The handle starts null for each call, so protocols do not share one, and it is not kept. The
// interface is passed by address and must outlive the installation; the callers here pass static
// objects.
EFI_STATUS Install(const EFI_GUID& Guid, VOID* Interface) {
  EFI_HANDLE Handle = nullptr;
  return PlatformInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
}

} // namespace

// Writing the selector restarts the item at its first byte, and each read advances it, so the low
// byte must be read first: 0x2C then 0x01 gives 0x012C = 300.
UINT32 BootProcessorCount() {
  hw::Out16(FwCfgSelector, FwCfgBootCpuCount);
  UINT32 Low = hw::In8(FwCfgData);
  UINT32 High = hw::In8(FwCfgData);
  return Low | (High << 8);
}

// The record and the HII members are filled before anything is installed, so no protocol can be
// found half built. The first failure skips the remaining installs and is returned; those already
// installed stay.
EFI_STATUS InstallPlatformProtocols() {
  BuildPlatformCpuRecord();
  FrameworkHii.NewPack = HiiNewPack;
  FrameworkHii.NewString = HiiNewString;
  EFI_STATUS Status = Install(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &StatusCodeProtocol);
  if (!EFI_ERROR(Status)) {
    Status = Install(PlatformCpuProtocolGuid, PlatformCpuRecord);
  }
  if (!EFI_ERROR(Status)) {
    Status = Install(EFI_METRONOME_ARCH_PROTOCOL_GUID, &Metronome);
  }
  if (!EFI_ERROR(Status)) {
    Status = Install(EFI_DATA_HUB_PROTOCOL_GUID, &DataHub);
  }
  if (!EFI_ERROR(Status)) {
    Status = Install(EFI_HII_PROTOCOL_GUID, &FrameworkHii);
  }
  return Status;
}

// Kept apart from InstallPlatformProtocols: CheckMultiprocessorStartup calls it after the
// single-processor checks, just before it looks up the MP services.
EFI_STATUS InstallMemoryTestProtocol() {
  return Install(EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID, &MemoryTest);
}
