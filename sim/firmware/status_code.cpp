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

// The exception data keeps its context 4 bytes after the 20-byte header, as the published record
// lays it out, so that record is HeaderSize + 4 + Size bytes long; every other one is
// HeaderSize + Size.
size_t RecordLength(const EFI_STATUS_CODE_DATA& data) {
  size_t padding = std::memcmp(&data.Type, &EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID,
                               sizeof(EFI_GUID)) == 0
                       ? 4
                       : 0;
  return data.HeaderSize + padding + data.Size;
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
