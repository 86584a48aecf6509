// The metronome, the Data Hub and the SMM base protocol: small platform services that the
// driver locates, with what they were given recorded for the report.
#include "sim/firmware/platform_protocols.h"
#include "sim/firmware/services.h"
#include "sim/firmware/smm_model.h"

namespace sim {

namespace {

EFIAPI EFI_STATUS WaitForTick(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ActiveFirmware().AdvanceClock(uint64_t{TickNumber} * This->TickPeriod * 100);
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS LogData(EFI_DATA_HUB_PROTOCOL*, const EFI_GUID* DataRecordGuid,
                          const EFI_GUID* ProducerName, UINT64 DataRecordClass, VOID* RawData,
                          UINT32 RawDataSize) {
  if (DataRecordGuid == nullptr || ProducerName == nullptr ||
      (RawData == nullptr && RawDataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* bytes = static_cast<const uint8_t*>(RawData);
  RecordedDataHubEntry entry{*DataRecordGuid, *ProducerName, DataRecordClass,
                             std::vector<uint8_t>(bytes, bytes + RawDataSize)};
  return Serviced([&](Firmware& firmware) {
    firmware.data_hub.push_back(std::move(entry));
    return EFI_SUCCESS;
  });
}

// The boolean is written only with a successful answer, so that a caller relying on it after a
// failure reads whatever it held.
EFIAPI EFI_STATUS InSmm(EFI_SMM_BASE_PROTOCOL*, BOOLEAN* InSmmResult) {
  if (InSmmResult == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const FirmwareConfig& config = ActiveFirmware().config();
  if (!EFI_ERROR(config.in_smm_status)) {
    *InSmmResult = config.in_smm ? TRUE : FALSE;
  }
  return config.in_smm_status;
}

} // namespace

void BuildFrameworkProtocols(PlatformProtocols& platform, const FirmwareConfig& config) {
  platform.metronome.WaitForTick = WaitForTick;
  platform.metronome.TickPeriod = config.metronome_tick_100ns;
  FillUnmodelled(platform.data_hub);
  platform.data_hub.LogData = LogData;
  FillUnmodelled(platform.smm_base);
  platform.smm_base.InSmm = InSmm;
  platform.smm_base.SmmAllocatePool = SmmAllocatePoolService;
  platform.smm_base.SmmFreePool = SmmFreePoolService;
}

} // namespace sim
