// The platform's protocols: status codes recorded with their data and sender, the platform CPU
// protocol's record, the Framework HII and Data Hub records, and the SMM base protocol.
#include <cstring>

#include "driver/platform/platform_cpu_protocol.h"
#include "driver/records/subclass_records.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/data_hub.h"
#include "driver/uefi/protocols/framework_hii.h"
#include "driver/uefi/protocols/smm_base.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Calls the platform's protocols through the interfaces the simulated firmware installs, then
// checks both the answers and what the firmware recorded about the calls. Find gets a typed
// interface by GUID, and Slot reads a function pointer out of the platform CPU record, which is
// handled as raw bytes with fixed offsets. The configuration given to Boot decides the answers, so
// it must be filled in first. Most output buffers start with a marker value, to show which bytes a
// call left alone.
class PlatformProtocolsTest : public FirmwareTest {
protected:
  // Two processors, so that a call can come from one other than processor 0.
  PlatformProtocolsTest() : FirmwareTest(2) {}

  template <typename T> T* Find(const EFI_GUID& guid) {
    return static_cast<T*>(firmware().FindProtocol(guid));
  }
  // Copies the pointer out of the bytes. Function must be the pointer type that belongs to the
  // offset, as nothing in the record tells the types apart.
  template <typename Function> Function Slot(uint8_t* record, size_t offset) {
    Function function;
    std::memcpy(&function, record + offset, sizeof(function));
    return function;
  }
};

TEST_F(PlatformProtocolsTest, StatusCodesAreRecordedWithTheirDataAndTheSendingProcessor) {
  Boot();
  auto* protocol = Find<EFI_STATUS_CODE_RUNTIME_PROTOCOL>(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
  ASSERT_NE(protocol, nullptr);
  // The header says 20 bytes for itself and 4 for the data after it, so a record is 24 bytes long
  // and ends just before the last member.
  struct {
    EFI_STATUS_CODE_DATA header;
    uint32_t revision;
    uint8_t beyond; // not part of the record: Size says 4
  } data{{20, 4, EFI_STATUS_CODE_SPECIFIC_DATA_GUID}, 0x1234ABCD, 0x77};
  ASSERT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 0x00011020, 0,
                                       &EFI_STANDARD_CALLER_ID_GUID, nullptr),
            EFI_SUCCESS);
  // Runs the call as processor 1, which the record must name as the sender.
  machine().RunAs(1, [&] {
    protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x0001100A, 1,
                               &EFI_STANDARD_CALLER_ID_GUID, &data.header);
  });
  ASSERT_EQ(firmware().status_codes.size(), 2u);
  const RecordedStatusCode& progress = firmware().status_codes[0];
  EXPECT_EQ(progress.type, EFI_PROGRESS_CODE);
  EXPECT_EQ(progress.value, 0x00011020u);
  EXPECT_TRUE(progress.data.empty());
  EXPECT_EQ(progress.processor, 0u);
  EXPECT_EQ(std::memcmp(&progress.caller_id, &EFI_STANDARD_CALLER_ID_GUID, 16), 0);
  const RecordedStatusCode& error = firmware().status_codes[1];
  EXPECT_EQ(error.instance, 1u);
  EXPECT_EQ(error.processor, 1u);
  // 20 + 4: the null data of the first call gives an empty record, this one gives header and
  // revision.
  ASSERT_EQ(error.data.size(), 24u);
  EXPECT_EQ(std::memcmp(error.data.data(), &data, 24), 0);
}

TEST_F(PlatformProtocolsTest, PlatformCpuRecordHoldsTheSettingsAtTheirOffsets) {
  FirmwareConfig config = SmallMemoryConfig();
  config.platform_cpu.bytes = {{0x00, 1}, {0x20, 0}, {0x21, 0x5A}, {0x58, 0x10}, {0x9D, 0xEE}};
  config.platform_cpu.dwords = {{0x60, 0x11223344}, {0x64, 1}, {0xA0, 0xCAFE0001}};
  Boot(config);
  auto* record = Find<uint8_t>(PlatformCpuProtocolGuid);
  ASSERT_NE(record, nullptr);
  for (const auto& [offset, value] : config.platform_cpu.bytes) {
    EXPECT_EQ(record[offset], value) << offset;
  }
  for (const auto& [offset, value] : config.platform_cpu.dwords) {
    uint32_t stored;
    std::memcpy(&stored, record + offset, 4);
    EXPECT_EQ(stored, value) << offset;
  }
  // Offsets that are not configured read as zero.
  EXPECT_EQ(record[0x22], 0); // an offset nobody set

  FirmwareConfig clash = SmallMemoryConfig();
  // The slot holds an 8-byte pointer at 0x28 to 0x2F, so a dword at 0x2C would overwrite its upper
  // half. Boot throws instead of building such a record.
  clash.platform_cpu.dwords = {{0x2C, 1}}; // in the function slot at 0x28
  EXPECT_THROW(Boot(clash), std::invalid_argument);
}

TEST_F(PlatformProtocolsTest, PlatformCpuFunctionsStallCountAndServeMicrocode) {
  FirmwareConfig config = SmallMemoryConfig();
  // The first patch fills one and a half pages, so the second can be page aligned only if it
  // starts on a page of its own.
  config.platform_cpu.microcode_patches = {std::vector<uint8_t>(0x1800, 0x11),
                                           std::vector<uint8_t>(0x400, 0x22)};
  config.platform_cpu.max_processor_factors[0] = 2;
  config.platform_cpu.max_processor_factors[3] = 8;
  // An error status, to show that the counts are written all the same.
  config.platform_cpu.max_processor_status = EFI_UNSUPPORTED;
  config.platform_cpu.mp_values[0] = 0x31;
  config.platform_cpu.mp_values[1] = 0x32;
  Boot(config);
  auto* record = Find<uint8_t>(PlatformCpuProtocolGuid);
  ASSERT_NE(record, nullptr);

  ASSERT_EQ(Slot<PLATFORM_CPU_STALL>(record, PlatformStallOffset)(record, 50), EFI_SUCCESS);
  // The argument is in microseconds: 50 of them move the simulated clock by 50,000 ns.
  EXPECT_EQ(machine().clock().now_ns(), 50'000u);

  auto next_patch =
      Slot<PLATFORM_CPU_NEXT_MICROCODE_PATCH>(record, PlatformNextMicrocodePatchOffset);
  // The protocol remembers its position between calls and hands out the patches in configured
  // order; the caller passes no index.
  for (const auto& patch : config.platform_cpu.microcode_patches) {
    UINT64 address = 0;
    ASSERT_EQ(next_patch(record, &address), EFI_SUCCESS);
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    EXPECT_TRUE(Machine::IsMemory(address, patch.size()));
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(address), patch.data(), patch.size()), 0);
  }
  UINT64 address = 0;
  EXPECT_EQ(next_patch(record, &address), EFI_NOT_FOUND);
  // Once the patches run out the answer stays not found and does not start over.
  EXPECT_EQ(next_patch(record, &address), EFI_NOT_FOUND);

  UINT32 counts[4] = {};
  EXPECT_EQ(Slot<PLATFORM_CPU_PROCESSOR_COUNTS>(record, PlatformProcessorCountsOffset)(
                record, &counts[0], &counts[1], &counts[2], &counts[3]),
            EFI_UNSUPPORTED);
  // The factors set above are 2 and 8, and the product of 16 means the other two are 1.
  EXPECT_EQ(counts[0] * counts[1] * counts[2] * counts[3], 16u);

  UINT8 first = 0, second = 0;
  EXPECT_EQ(
      Slot<PLATFORM_CPU_GET_MP_VALUES>(record, PlatformGetMpValuesOffset)(record, &first, &second),
      EFI_SUCCESS);
  EXPECT_EQ(first, 0x31);
  EXPECT_EQ(second, 0x32);
}

// The record function answers the scenario's values in its output fields alone, records the
// inputs it was given, and with an error writes nothing.
TEST_F(PlatformProtocolsTest, ProcessorRecordValuesAnswerTheConfiguredFields) {
  FirmwareConfig config = SmallMemoryConfig();
  ProcessorAnswerSettings& answer = config.platform_cpu.processor_answer;
  answer = {EFI_SUCCESS, 0x11223344, 0x00060960, 0x00060064, 0x1000, 0x2000, u"", 0x4321};
  Boot(config);
  uint8_t* record = static_cast<uint8_t*>(firmware().FindProtocol(PlatformCpuProtocolGuid));
  auto values =
      Slot<PLATFORM_CPU_PROCESSOR_RECORD_VALUES>(record, PlatformProcessorRecordValuesOffset);
  uint32_t location[4] = {1, 0, 2, 1};
  PlatformProcessorAnswer in;
  // Fills the whole structure with 0x3C so that a byte the function should not touch can be
  // recognised afterwards.
  std::memset(&in, 0x3C, sizeof in);
  // These two are inputs: the call must leave them in place and record them.
  in.ApicId = 0x13;
  in.StringPackHandle = 7;
  PlatformProcessorAnswer out = in;
  ASSERT_EQ(values(record, location, reinterpret_cast<UINT8*>(&out)), EFI_SUCCESS);
  EXPECT_EQ(out.SocketType, 0x11223344u);
  uint32_t max_core, max_fsb;
  std::memcpy(&max_core, out.MaxCoreFrequency, 4);
  std::memcpy(&max_fsb, out.MaxFsbFrequency, 4);
  EXPECT_EQ(max_core, 0x00060960u);
  EXPECT_EQ(max_fsb, 0x00060064u);
  EXPECT_EQ(out.CoreFrequencyList, 0x1000u);
  EXPECT_EQ(out.FsbFrequencyList, 0x2000u);
  EXPECT_EQ(out.AssetTag, 0x4321);
  EXPECT_EQ(out.ApicId, 0x13u);
  EXPECT_EQ(out.StringPackHandle, 7);
  // Sample bytes outside the answered fields, which must still hold the fill.
  for (size_t unused : {0x08, 0x0B, 0x10, 0x11, 0x1A, 0x1F, 0x34, 0x37}) {
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&out)[unused], 0x3C) << unused;
  }
  ASSERT_EQ(firmware().processor_answer_calls.size(), 1u);
  const ProcessorAnswerCall& call = firmware().processor_answer_calls[0];
  EXPECT_EQ(call.apic_id, 0x13u);
  EXPECT_EQ(call.string_pack_handle, 7);
  EXPECT_EQ(std::vector<uint32_t>(call.location, call.location + 4),
            std::vector<uint32_t>(location, location + 4));

  config.platform_cpu.processor_answer.status = EFI_DEVICE_ERROR;
  Boot(config);
  record = static_cast<uint8_t*>(firmware().FindProtocol(PlatformCpuProtocolGuid));
  // Puts the inputs and the fill back, since out still holds the first answer; otherwise the
  // comparison below would fail even if nothing were written.
  out = in;
  EXPECT_EQ(values(record, location, reinterpret_cast<UINT8*>(&out)), EFI_DEVICE_ERROR);
  EXPECT_EQ(std::memcmp(&out, &in, sizeof in), 0);
}

TEST_F(PlatformProtocolsTest, DataHubKeepsACopyOfEachRecord) {
  Boot();
  auto* hub = Find<EFI_DATA_HUB_PROTOCOL>(EFI_DATA_HUB_PROTOCOL_GUID);
  ASSERT_NE(hub, nullptr);
  uint8_t record[20];
  for (int i = 0; i < 20; ++i) {
    record[i] = static_cast<uint8_t>(i * 3);
  }
  ASSERT_EQ(hub->LogData(hub, &PlatformCpuInfoHobGuid, &CpuDriverProducerGuid, 4, record, 20),
            EFI_SUCCESS);
  // If the hub had kept only the pointer, entry.data[0] would now read 0xFF and not 0.
  record[0] = 0xFF; // the caller reuses its buffer
  ASSERT_EQ(firmware().data_hub.size(), 1u);
  const RecordedDataHubEntry& entry = firmware().data_hub[0];
  EXPECT_EQ(std::memcmp(&entry.record_guid, &PlatformCpuInfoHobGuid, 16), 0);
  EXPECT_EQ(std::memcmp(&entry.producer, &CpuDriverProducerGuid, 16), 0);
  EXPECT_EQ(entry.record_class, 4u);
  ASSERT_EQ(entry.data.size(), 20u);
  EXPECT_EQ(entry.data[0], 0);
  // The last byte is 19 * 3 = 57, so the copy runs to the end of the record.
  EXPECT_EQ(entry.data[19], 57);
}

// The context shared by the test and its notify function. The test sets bs before the event
// exists, and found stays null until a lookup succeeds. It must outlive the signals that can reach
// the event.
struct SmmSeen {
  EFI_BOOT_SERVICES* bs;
  void* registration = nullptr;
  EFI_SMM_BASE_PROTOCOL* found = nullptr;
};

// Looks the protocol up itself, as a notify is told only that something was installed. A failed
// lookup leaves found as it was.
EFIAPI VOID LocateSmmBase(EFI_EVENT, VOID* context) {
  auto* seen = static_cast<SmmSeen*>(context);
  void* interface = nullptr;
  if (seen->bs->LocateProtocol(&EFI_SMM_BASE_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS) {
    seen->found = static_cast<EFI_SMM_BASE_PROTOCOL*>(interface);
  }
}

TEST_F(PlatformProtocolsTest, SmmBaseInstalledLaterIsSeenByItsNotifyAndAnswersInSmm) {
  struct Case {
    bool in_smm;
    EFI_STATUS status;
    BOOLEAN expected; // 0xCC: left as it was
  };
  const Case cases[] = {
      {true, EFI_SUCCESS, TRUE}, {false, EFI_SUCCESS, FALSE}, {true, EFI_DEVICE_ERROR, 0xCC}};
  for (const Case& c : cases) {
    FirmwareConfig config = SmallMemoryConfig();
    config.in_smm = c.in_smm;
    config.in_smm_status = c.status;
    Boot(config);
    // Not there after Boot, so the later lookup can succeed only through InstallSmmBase.
    EXPECT_EQ(firmware().FindProtocol(EFI_SMM_BASE_PROTOCOL_GUID), nullptr);
    SmmSeen seen{.bs = bs()};
    EFI_EVENT event = nullptr;
    // The order matters: the event must exist before it is registered for the GUID, and both must
    // be done before the installation, whose signal sets seen.found.
    ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LocateSmmBase, &seen, &event),
              EFI_SUCCESS);
    ASSERT_EQ(bs()->RegisterProtocolNotify(&EFI_SMM_BASE_PROTOCOL_GUID, event, &seen.registration),
              EFI_SUCCESS);
    firmware().InstallSmmBase();
    // Checked straight after the installation, so the notify must have run by the time
    // InstallSmmBase returns.
    ASSERT_NE(seen.found, nullptr);
    // Neither TRUE nor FALSE, so an answer written along with an error status would show.
    BOOLEAN answer = 0xCC;
    EXPECT_EQ(seen.found->InSmm(seen.found, &answer), c.status);
    EXPECT_EQ(answer, c.expected);
  }
}

} // namespace
} // namespace sim::testing
