// Reading subclass records out of the Data Hub entries.
#include "sim/report/subclass_record.h"

#include <cstring>

#include "driver/uefi/protocols/data_hub.h"

namespace sim {

// Copies the fixed header out of a raw entry, checks the size it declares, and keeps what follows
// HeaderSize as data, which DataValue reads as little-endian integers. A header that fills the
// entry leaves the data empty.
std::optional<SubclassRecord> ReadSubclassRecord(const RecordedDataHubEntry& entry) {
  EFI_SUBCLASS_TYPE1_HEADER header;
  if (entry.data.size() < sizeof header) {
    return std::nullopt;
  }
  std::memcpy(&header, entry.data.data(), sizeof header);
  if (header.HeaderSize < sizeof header || header.HeaderSize > entry.data.size()) {
    return std::nullopt;
  }
  return SubclassRecord{
      entry.record_guid,
      entry.record_class,
      header.Version,
      header.HeaderSize,
      header.Instance,
      header.SubInstance,
      header.RecordType,
      std::vector<uint8_t>(entry.data.begin() + header.HeaderSize, entry.data.end())};
}

uint64_t DataValue(const SubclassRecord& record, size_t offset, size_t width) {
  uint64_t value = 0;
  // Bytes 34 12 read with width 4 give 0x1234. Width must not exceed 8, the size of the result.
  for (size_t i = 0; i < width && offset + i < record.data.size(); i++) {
    value |= uint64_t(record.data[offset + i]) << (8 * i);
  }
  return value;
}

} // namespace sim
