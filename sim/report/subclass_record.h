// A Data Hub entry read as a subclass record: the 16-byte header's fields and the data after it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/firmware/firmware.h"

namespace sim {

struct SubclassRecord {
  EFI_GUID record_guid;
  uint64_t record_class;
  uint32_t version;
  uint32_t header_size;
  uint16_t instance;
  uint16_t sub_instance;
  uint32_t record_type;
  std::vector<uint8_t> data; // the bytes after the header
};

// Null when the entry is too short for the header or names a header longer than itself.
std::optional<SubclassRecord> ReadSubclassRecord(const RecordedDataHubEntry& entry);

// A little-endian value of width bytes at offset of the data; 0 for bytes the data lacks.
uint64_t DataValue(const SubclassRecord& record, size_t offset, size_t width);

} // namespace sim
