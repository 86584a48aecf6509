// The status-code runtime protocol: every report is recorded with a copy of its extended data and
// the processor that sent it. It may be called on any processor (the exception handler does), and
// the record shows which one did.
#include <cstring>

#include "driver/uefi/guids.h"
#include "sim/firmware/platform_protocols.h"
#include "sim/firmware/services.h"

namespace sim {

namespace {

// The sender before the record learns which processor it is.
constexpr uint32_t kSenderNotYetKnown = 0xFFFFFFFF;

// A consumer knows an extended data record only by its header: it is HeaderSize + Size bytes.
size_t RecordLength(const EFI_STATUS_CODE_DATA& data) {
  return size_t(data.HeaderSize) + data.Size;
}

EFIAPI EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                   UINT32 Instance, const EFI_GUID* CallerId,
                                   const EFI_STATUS_CODE_DATA* Data) {
  RecordedStatusCode record{Type, Value, Instance, {}, {}, kSenderNotYetKnown};
  if (CallerId != nullptr) {
    record.caller_id = *CallerId;
  }
  if (Data != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(Data);
    record.data.assign(bytes, bytes + RecordLength(*Data));
  }
  if (Processor* current = Machine::Current()) {
    record.processor = current->index();
  }
  LogEvent("status_code", {{"type", Type}, {"value", Value}, {"instance", Instance}});
  return ServicedOnAnyProcessor([&](Firmware& firmware) {
    firmware.status_codes.push_back(std::move(record));
    return EFI_SUCCESS;
  });
}

} // namespace

void BuildStatusCodeProtocol(PlatformProtocols& platform) {
  platform.status_code.ReportStatusCode = ReportStatusCode;
}

} // namespace sim
