// The status-code runtime protocol: every report is recorded with a copy of its extended data and
// the processor that sent it. It may be called on any processor (the exception handler does).
#include <cstring>

#include "sim/firmware/platform_protocols.h"
#include "sim/firmware/services.h"

namespace sim {

namespace {

constexpr uint32_t kNoProcessor = 0xFFFFFFFF;

EFIAPI EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                   UINT32 Instance, const EFI_GUID* CallerId,
                                   const EFI_STATUS_CODE_DATA* Data) {
  RecordedStatusCode record{Type, Value, Instance, {}, {}, kNoProcessor};
  if (CallerId != nullptr) {
    record.caller_id = *CallerId;
  }
  if (Data != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(Data);
    record.data.assign(bytes, bytes + Data->HeaderSize + Data->Size);
  }
  if (Processor* current = Machine::Current()) {
    record.processor = current->index();
  }
  return Serviced([&](Firmware& firmware) {
    firmware.status_codes.push_back(std::move(record));
    return EFI_SUCCESS;
  });
}

} // namespace

void BuildStatusCodeProtocol(PlatformProtocols& platform) {
  platform.status_code.ReportStatusCode = ReportStatusCode;
}

} // namespace sim
