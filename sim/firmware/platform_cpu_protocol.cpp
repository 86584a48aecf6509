// The simulator's platform CPU protocol: its record built as raw bytes at the offsets the driver
// reads, with functions in the slots and the scenario's settings in the bytes and words.
#include <cstring>
#include <stdexcept>

#include "driver/uefi/guids.h"
#include "sim/firmware/memory_allocator.h"
#include "sim/firmware/platform_cpu_format.h"
#include "sim/firmware/platform_protocols.h"
#include "sim/firmware/services.h"
#include "sim/scenario/scenario_error.h"

namespace sim {

namespace {

// The platform's stall is the one APs may use. On an AP it waits for the clock, which the BSP's
// own waits move on, so that processors stalling at the same time stall side by side as on
// hardware: an AP measuring 3000 microseconds while the BSP polls it sees 3000 microseconds.
EFIAPI EFI_STATUS PlatformStall(VOID*, UINTN Microseconds) {
  const uint64_t ns = static_cast<uint64_t>(Microseconds) * 1000;
  Processor* self = Machine::Current();
  Machine& machine = ActiveFirmware().machine();
  if (self != nullptr && !machine.OnMainThread(self->index())) {
    LogEvent("stall", {{"us", Microseconds}, {"service", "platform"}});
    machine.SleepUntil(machine.clock().now_ns() + ns);
    return EFI_SUCCESS;
  }
  ActiveFirmware().Stall(Microseconds, "platform");
  return EFI_SUCCESS;
}

// Serves the patches in order, then the configured end status (EFI_NOT_FOUND) for good.
EFIAPI EFI_STATUS PlatformNextMicrocodePatch(VOID*, UINT64* PatchAddress) {
  if (PatchAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return ServicedOnAnyProcessor([&](Firmware& firmware) {
    PlatformProtocols& platform = firmware.platform();
    if (platform.next_microcode >= platform.microcode_addresses.size()) {
      return firmware.config().platform_cpu.microcode_end_status;
    }
    *PatchAddress = platform.microcode_addresses[platform.next_microcode++];
    return EFI_SUCCESS;
  });
}

EFIAPI EFI_STATUS PlatformGetMpValues(VOID*, UINT8* First, UINT8* Second) {
  const PlatformCpuProtocolSettings& settings = ActiveFirmware().config().platform_cpu;
  if (First != nullptr) {
    *First = settings.mp_values[0];
  }
  if (Second != nullptr) {
    *Second = settings.mp_values[1];
  }
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS PlatformProcessorCounts(VOID*, UINT32* A, UINT32* B, UINT32* C, UINT32* D) {
  const PlatformCpuProtocolSettings& settings = ActiveFirmware().config().platform_cpu;
  UINT32* out[4] = {A, B, C, D};
  for (int i = 0; i < 4; ++i) {
    if (out[i] != nullptr) {
      *out[i] = settings.max_processor_factors[i];
    }
  }
  return settings.max_processor_status;
}

// The asset tag becomes a string of the handle the driver names, through the HII protocol as
// any other driver would add it; without a handle, or when HII refuses, the token stays 0.
uint16_t AssetTagToken(Firmware& firmware, const ProcessorAnswerSettings& answer,
                       EFI_HII_HANDLE handle) {
  if (answer.asset_tag.empty()) {
    return answer.asset_tag_token;
  }
  auto* hii = static_cast<EFI_HII_PROTOCOL*>(firmware.FindProtocol(EFI_HII_PROTOCOL_GUID));
  std::u16string text = answer.asset_tag;
  STRING_REF token = 0;
  if (hii == nullptr || handle == 0 ||
      EFI_ERROR(hii->NewString(hii, nullptr, handle, &token, text.data()))) {
    return 0;
  }
  return token;
}

// Answers the scenario's values for every processor, and records what it was given.
EFIAPI EFI_STATUS PlatformProcessorRecordValues(VOID*, VOID* ProcessorData, UINT8* Record) {
  if (ProcessorData == nullptr || Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Firmware& firmware = ActiveFirmware();
  PlatformProcessorValues in;
  std::memcpy(&in, Record, sizeof in);
  ProcessorAnswerCall call{in.ApicId, in.StringPackHandle, {}};
  std::memcpy(call.location, ProcessorData, sizeof call.location);
  Serviced([&](Firmware& f) {
    f.processor_answer_calls.push_back(call);
    return EFI_SUCCESS;
  });
  const ProcessorAnswerSettings& answer = firmware.config().platform_cpu.processor_answer;
  if (EFI_ERROR(answer.status)) {
    return answer.status;
  }
  PlatformProcessorValues out = in;
  out.SocketType = answer.socket_type;
  std::memcpy(out.MaxCoreFrequency, &answer.max_core_frequency, sizeof out.MaxCoreFrequency);
  std::memcpy(out.MaxFsbFrequency, &answer.max_fsb_frequency, sizeof out.MaxFsbFrequency);
  out.CoreFrequencyList = answer.core_frequency_list;
  out.FsbFrequencyList = answer.fsb_frequency_list;
  out.AssetTag = AssetTagToken(firmware, answer, in.StringPackHandle);
  std::memcpy(Record, &out, sizeof out);
  return EFI_SUCCESS;
}

template <typename T> void Put(uint8_t* record, uint32_t offset, T value) {
  if (offset + sizeof(T) > kPlatformCpuProtocolSize) {
    throw std::invalid_argument("a platform CPU setting lies outside the protocol's record");
  }
  std::memcpy(record + offset, &value, sizeof(T));
}

constexpr uint32_t kFunctionSlots[] = {kPlatformStallOffset, kPlatformNextMicrocodePatchOffset,
                                       kPlatformGetMpValuesOffset, kPlatformProcessorCountsOffset,
                                       kPlatformProcessorRecordValuesOffset};

template <typename T> void PutSetting(uint8_t* record, uint32_t offset, T value) {
  if (const char* problem = PlatformCpuSettingProblem(offset, sizeof(T))) {
    throw std::invalid_argument(problem);
  }
  Put(record, offset, value);
}

void CopyMicrocode(Firmware& firmware, PlatformProtocols& platform) {
  for (const auto& patch : firmware.config().platform_cpu.microcode_patches) {
    uint64_t pages = (patch.size() + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    uint64_t address =
        firmware.memory().AllocateFirmwarePages(pages == 0 ? 1 : pages, EfiBootServicesData);
    if (address == 0) {
      throw ScenarioError("platform.microcode", "the memory map has no room for the patches");
    }
    std::memcpy(reinterpret_cast<void*>(address), patch.data(), patch.size());
    platform.microcode_addresses.push_back(address);
  }
}

} // namespace

// A setting must not land on a function pointer: the driver would call into its bytes.
const char* PlatformCpuSettingProblem(uint64_t offset, uint64_t width) {
  if (offset > kPlatformCpuProtocolSize || width > kPlatformCpuProtocolSize - offset) {
    return "the setting lies outside the platform CPU protocol's record";
  }
  for (uint32_t slot : kFunctionSlots) {
    if (offset < slot + 8 && slot < offset + width) {
      return "the setting overlaps a function of the platform CPU protocol's record";
    }
  }
  return nullptr;
}

void BuildPlatformCpuProtocol(Firmware& firmware, PlatformProtocols& platform) {
  platform.platform_cpu = std::make_unique<uint8_t[]>(kPlatformCpuProtocolSize);
  uint8_t* record = platform.platform_cpu.get();
  std::memset(record, 0, kPlatformCpuProtocolSize);
  Put(record, kPlatformStallOffset, &PlatformStall);
  Put(record, kPlatformNextMicrocodePatchOffset, &PlatformNextMicrocodePatch);
  Put(record, kPlatformGetMpValuesOffset, &PlatformGetMpValues);
  Put(record, kPlatformProcessorCountsOffset, &PlatformProcessorCounts);
  Put(record, kPlatformProcessorRecordValuesOffset, &PlatformProcessorRecordValues);
  const PlatformCpuProtocolSettings& settings = firmware.config().platform_cpu;
  for (const auto& [offset, value] : settings.bytes) {
    PutSetting(record, offset, value);
  }
  for (const auto& [offset, value] : settings.dwords) {
    PutSetting(record, offset, value);
  }
  CopyMicrocode(firmware, platform);
}

} // namespace sim
