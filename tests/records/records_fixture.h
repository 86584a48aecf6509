// A booted default machine (string pack registered, Data Hub located) on which the record
// functions are called as the BSP, with the Data Hub's entries read back as subclass records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/driver_interfaces.h"
#include "driver/processor/processor_identification.h"
#include "driver/records/subclass_records.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/memory_allocator.h"
#include "sim/report/subclass_record.h"
#include "tests/support/scenario_fixture.h"

namespace test {

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Little-endian bytes of values of the given widths, in order.
inline std::vector<uint8_t> Bytes(std::initializer_list<std::pair<uint64_t, int>> fields) {
  std::vector<uint8_t> bytes;
  for (auto [value, width] : fields) {
    for (int i = 0; i < width; i++) {
      bytes.push_back(uint8_t(value >> (8 * i)));
    }
  }
  return bytes;
}

class RecordsTest : public ::testing::Test {
protected:
  // The entry alone: the multiprocessor start-up, which logs the records of every package, waits
  // for an install_memory_test action.
  void BootWith(const std::string& overrides = "{}") {
    session_.reset(); // one machine is powered on at a time
    nlohmann::json document = nlohmann::json::parse(overrides);
    sim::MergeScenario(document, {{"firmware", {{"memory_test", "never"}}}});
    session_ = std::make_unique<sim::Session>(sim::LoadScenario(document));
    ASSERT_EQ(session_->Boot(), EFI_SUCCESS);
  }
  // Boots so that the first allocation after the entry fails.
  void BootWithTheNextAllocationFailing() {
    BootWith();
    uint64_t allocations = session_->firmware().memory().allocation_count();
    BootWith(R"({"firmware": {"fail_allocation": )" + std::to_string(allocations + 1) + "}}");
  }
  sim::Session& session() { return *session_; }

  EFI_STATUS LogProcessor(UINT64 n, ProcessorIdentification& id) {
    EFI_STATUS status = EFI_NOT_STARTED;
    session_->machine().RunAs(0, [&] { status = LogProcessorRecords(n, &id); });
    return status;
  }
  EFI_STATUS LogCaches(UINT64 n, ProcessorIdentification& id) {
    EFI_STATUS status = EFI_NOT_STARTED;
    session_->machine().RunAs(0, [&] {
      status = LogCacheRecords(n, reinterpret_cast<uint8_t*>(&id) +
                                      offsetof(ProcessorIdentification, CacheDescriptors));
    });
    return status;
  }

  // Every Data Hub entry as a subclass record; an entry that is not one fails the test.
  std::vector<sim::SubclassRecord> Records() {
    std::vector<sim::SubclassRecord> records;
    for (const sim::RecordedDataHubEntry& entry : session_->firmware().data_hub) {
      auto record = sim::ReadSubclassRecord(entry);
      EXPECT_TRUE(record.has_value());
      EXPECT_TRUE(SameGuid(entry.producer, CpuDriverProducerGuid));
      EXPECT_EQ(entry.record_class, EFI_DATA_RECORD_CLASS_DATA);
      if (record) {
        EXPECT_EQ(record->version, 0x00010000u);
        EXPECT_EQ(record->header_size, 16u);
        records.push_back(*record);
      }
    }
    return records;
  }

  const std::u16string* HiiText(uint16_t token, const std::u16string& language = u"eng") {
    return sim::FindHiiString(session_->firmware().hii_strings, StringPackHandle, token, language);
  }

private:
  std::unique_ptr<sim::Session> session_;
};

// An identification record with a distinct value in every field the records carry.
inline ProcessorIdentification SampleIdentification() {
  ProcessorIdentification id;
  std::memset(&id, 0, sizeof id);
  id.CoreFrequency = 0x10960; // the records keep the low 16 bits: 2400
  id.BusFrequency = 100;
  id.VersionToken = VersionTokenGenuine;
  id.ManufacturerToken = ManufacturerTokenGenuine;
  UINT32 signature[4] = {0x000A0671, 0x11223344, 0x55667788, 0x99AABBCC};
  std::memcpy(reinterpret_cast<uint8_t*>(&id) + offsetof(ProcessorIdentification, Signature),
              signature, sizeof signature);
  id.Family = 0xB3;
  id.Voltage = 1160;
  id.ApicBase = 0xFEE00000;
  id.ApicId = 6;
  id.ApicVersion = 0x14;
  id.MicrocodeRevision = 0x2C;
  id.Status = 0x141;
  id.Package = 1;
  id.Core = 1;
  id.Thread = 0;
  id.BistResult = 0;
  return id;
}

inline void SetBrand(ProcessorIdentification& id, const std::u16string& brand) {
  id.BrandValid = TRUE;
  std::u16string padded = brand;
  padded.resize(BrandStringLength + 1, u'\0');
  std::memcpy(reinterpret_cast<uint8_t*>(&id) + offsetof(ProcessorIdentification, BrandString),
              padded.data(), padded.size() * sizeof(char16_t));
}

} // namespace test
