// The S3 CPU data area as the driver entry leaves it: where it lies, the pointers the S3 resume
// path follows, the variable that publishes it, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/core/service_layer.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/processor/microcode.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"
#include "sim/report/report.h"
#include "tests/support/microcode_patch_builder.h"
#include "tests/support/scenario_fixture.h"

namespace {

// Boots a simulated machine and checks the S3 data area the driver leaves in memory, mostly
// through raw addresses and byte offsets, so that a shift in the layout shows up even if driver
// and test share the same structures. Each test builds a scenario, boots a session and then reads
// the driver's globals (S3CpuData, S3Structure, MpSystemData, MicrocodePatchList) next to the
// firmware's allocation and variable records. The failure tests first boot once to learn which
// allocation is the area's, then boot again with that one failing. Tests that look at the
// notification hold back the memory test protocol and install it after the boot.
constexpr uint64_t kAreaSize = 38152;

// The variables are looked up by GUID and name together; a count of 0 under this key means that
// the area was not published.
const std::string kVariableKey = sim::VariableKey(AcpiGlobalVariableGuid, "AcpiGlobalVariable");

// Copies the bytes because the pointers are not 8-byte aligned: the first lies at area + 52 +
// 0x0A, which is 62 bytes into a page-aligned area.
uint64_t Read64(uint64_t address) {
  uint64_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), 8);
  return value;
}

bool AllZero(uint64_t address, size_t size) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(address);
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// The allocation number of the area in a boot of this scenario, counted from 1.
size_t AreaAllocationNumber(const sim::Scenario& scenario) {
  // The number holds only for a boot of the same scenario, since other settings can change what is
  // allocated before the area. This session ends on return, so the caller can then power on its
  // own.
  sim::Session session(scenario);
  session.Boot();
  const std::vector<sim::Allocation>& all = session.firmware().allocations;
  for (size_t k = 0; k < all.size(); ++k) {
    // S3CpuData still has the value this boot gave it, so the search has to happen while the
    // session is alive.
    if (all[k].address == reinterpret_cast<uint64_t>(S3CpuData)) {
      return k + 1;
    }
  }
  // 0 cannot be a real number, as counting starts at 1, so it tells the caller that the area was
  // not found.
  return 0;
}

TEST(S3CpuDataArea, EntryPublishesAZeroedAreaBelow4GiBWithItsPointers) {
  sim::Session session(test::EntryOnly(test::ScenarioWith("{}")));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  ASSERT_NE(S3CpuData, nullptr);
  const uint64_t area = reinterpret_cast<uint64_t>(S3CpuData);

  const sim::Variable& variable = session.firmware().variables.at(kVariableKey);
  // 7 is the sum of the UEFI attributes non-volatile (1), boot service access (2) and runtime
  // access (4).
  EXPECT_EQ(variable.attributes, 7u);
  ASSERT_EQ(variable.data.size(), 8u);
  uint64_t published;
  std::memcpy(&published, variable.data.data(), 8);
  EXPECT_EQ(published, area);
  EXPECT_EQ(area % 4096, 0u);
  EXPECT_LT(area + kAreaSize, 1ull << 32);
  bool found = false;
  for (const sim::Allocation& allocation : session.firmware().allocations) {
    if (allocation.address == area) {
      found = true;
      EXPECT_EQ(allocation.type, EfiACPIMemoryNVS);
      EXPECT_FALSE(allocation.pool);
      // Whole pages are allocated: 38152 bytes need 9.3 pages of 4096, hence 10.
      EXPECT_EQ(allocation.size, 10u * 4096);
    }
  }
  // Without this the checks inside the loop would pass unnoticed when no allocation starts at the
  // area.
  EXPECT_TRUE(found);

  EXPECT_EQ(reinterpret_cast<uint64_t>(MpSystemData), area + 158);
  EXPECT_EQ(reinterpret_cast<uint64_t>(S3Structure), area + 52);
  // The structure's pointers, read where the resume path reads them.
  EXPECT_EQ(Read64(area + 52 + 0x0A), area + 38044);
  EXPECT_EQ(Read64(area + 52 + 0x12), area + 38054);
  EXPECT_EQ(Read64(area + 52 + 0x1A), area + 158 + 0x51F2);
  EXPECT_EQ(Read64(area + 52 + 0x2A), area + 38064);
  // Not written before MP start-up: the rest of the structure and everything before it.
  EXPECT_TRUE(AllZero(area, 52));
  EXPECT_TRUE(AllZero(area + 52, 0x0A)) << "ThreadingSetting, byte 1, StartupVector";
  EXPECT_TRUE(AllZero(area + 52 + 0x22, 8)) << "StackAreaAddress";
  EXPECT_TRUE(AllZero(area + 52 + 0x32, 106 - 0x32)) << "NumberOfCpus and the unused bytes";
  // 158 + 37886 = 38044, where the descriptors begin. With the pointers, the zero checks and the
  // 88-byte list at 38064, every byte of the 38152 is covered.
  EXPECT_TRUE(AllZero(area + 158, 37886)) << "MpSystemData";
  EXPECT_TRUE(AllZero(area + 38044, 20)) << "descriptors";
  // The microcode list as it stood at the entry.
  ASSERT_NE(MicrocodePatchList, nullptr);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(area + 38064), MicrocodePatchList, 88), 0);
}

// The resume path reads the patch list through the area's copy: with patches collected, the copy
// names each patch's page copy in serving order and ends with 0.
TEST(S3CpuDataArea, MicrocodeListCopyNamesTheCollectedPatches) {
  sim::Scenario scenario = test::ScenarioWith("{}");
  // The differing revisions make the two patches distinguishable, so the byte comparison below
  // also catches a swapped order.
  const std::vector<std::vector<uint8_t>> patches = {test::BuildPatch({.revision = 0x30}),
                                                     test::BuildPatch({.revision = 0x31})};
  scenario.firmware.platform_cpu.microcode_patches = patches;
  sim::Session session(scenario);
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  ASSERT_NE(S3CpuData, nullptr);
  const uint64_t list = reinterpret_cast<uint64_t>(S3CpuData) + 38064;
  for (size_t slot = 0; slot < patches.size(); slot++) {
    uint64_t copy = Read64(list + 8 * slot);
    ASSERT_NE(copy, 0u) << "slot " << slot;
    // Both lists hold the same address: the area copies the list, not the patches it points to.
    EXPECT_EQ(copy, MicrocodePatchList[slot]) << "slot " << slot;
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(copy), patches[slot].data(),
                          patches[slot].size()),
              0)
        << "slot " << slot;
  }
  // The list has 11 slots of 8 bytes; with 2 patches the check starts at byte 16 and covers the
  // remaining 72.
  EXPECT_TRUE(AllZero(list + 8 * patches.size(), 8 * (11 - patches.size())));
}

// The memory test protocol is left to the test, so that its installation is seen to reach the
// driver's notification.
constexpr const char* kMemoryTestLater = R"({"firmware": {"memory_test": "never"}})";

TEST(S3CpuDataArea, RegistersTheMemoryTestNotification) {
  sim::Session session(test::ScenarioWith(kMemoryTestLater));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(MemoryTestProtocol, nullptr);
  session.firmware().InstallMemoryTest();
  EXPECT_EQ(MemoryTestProtocol,
            session.firmware().FindProtocol(EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID));
  // The comparison above would also hold if both sides were null.
  EXPECT_NE(MemoryTestProtocol, nullptr);
}

TEST(S3CpuDataArea, WithoutAnImageHandleNothingIsTouched) {
  sim::Session session(test::ScenarioWith("{}"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  S3CpuDataArea* area = S3CpuData;
  size_t allocations = session.firmware().allocations.size();
  // A copy, not a reference, so the later comparison is against the state before the call.
  auto variables = session.firmware().variables;
  EXPECT_EQ(AllocateS3CpuDataArea(nullptr, session.firmware().system_table()), EFI_UNSUPPORTED);
  EXPECT_EQ(S3CpuData, area);
  EXPECT_EQ(session.firmware().allocations.size(), allocations);
  EXPECT_EQ(session.firmware().variables.size(), variables.size());
  // The equal count rules out an added variable, and this rules out a rewritten value under the
  // existing key.
  EXPECT_EQ(session.firmware().variables.at(kVariableKey).data, variables.at(kVariableKey).data);
}

TEST(S3CpuDataArea, FailedAllocationSetsNoPointerRegistersNothingAndWritesNoVariable) {
  sim::Scenario scenario = test::ScenarioWith(kMemoryTestLater);
  size_t number = AreaAllocationNumber(scenario);
  // Stops here if the first boot had no area, since the failure would then hit no known
  // allocation.
  ASSERT_GT(number, 0u);
  scenario.firmware.fail_allocation_n = number;
  sim::Session session(scenario);
  EXPECT_EQ(session.Boot(), EFI_SUCCESS) << "the entry ignores the S3 set-up's status";
  EXPECT_EQ(S3CpuData, nullptr);
  EXPECT_EQ(S3Structure, nullptr);
  EXPECT_EQ(MpSystemData, nullptr);
  EXPECT_EQ(session.firmware().variables.count(kVariableKey), 0u);
  // Installing the protocol now would set MemoryTestProtocol if the notification existed, as the
  // registration test shows.
  session.firmware().InstallMemoryTest();
  EXPECT_EQ(MemoryTestProtocol, nullptr) << "MP start-up was never registered";
}

TEST(S3CpuDataArea, FailedVariableWriteKeepsTheAreaAndTheRegistration) {
  sim::Scenario scenario = test::ScenarioWith(kMemoryTestLater);
  scenario.firmware.fail_set_variable = EFI_DEVICE_ERROR;
  // Limits the failure to this variable.
  scenario.firmware.fail_set_variable_names = {"AcpiGlobalVariable"};
  sim::Session session(scenario);
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_NE(S3CpuData, nullptr);
  EXPECT_EQ(session.firmware().variables.count(kVariableKey), 0u);
  session.firmware().InstallMemoryTest();
  // Unlike a failed allocation, a failed write does not keep the notification from being
  // registered.
  EXPECT_NE(MemoryTestProtocol, nullptr);
}

TEST(S3CpuDataArea, ReportDecodesTheAreaAndTheVariable) {
  sim::Session session(test::ScenarioWith("{}"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  nlohmann::json s3 = sim::BuildReport(session)["s3"];
  ASSERT_TRUE(s3["address"].is_number());
  ASSERT_TRUE(s3["variable"].is_number());
  EXPECT_EQ(s3["address"].get<uint64_t>(), reinterpret_cast<uint64_t>(S3CpuData));
  EXPECT_EQ(s3["variable"].get<uint64_t>(), s3["address"].get<uint64_t>());
  EXPECT_EQ(s3["structure"]["table_directory_address"].get<uint64_t>(),
            reinterpret_cast<uint64_t>(S3CpuData) + 158 + 0x51F2);
  // Unused slots hold 0 and are not reported, so the expected size is the number of non-zero
  // entries among the 11.
  EXPECT_EQ(s3["microcode_list"].size(),
            size_t(std::count_if(MicrocodePatchList, MicrocodePatchList + 11,
                                 [](uint64_t a) { return a != 0; })));
}

TEST(S3CpuDataArea, ReportWithoutAnAreaStillHasBothNumbers) {
  sim::Scenario scenario = test::ScenarioWith("{}");
  scenario.firmware.fail_allocation_n = AreaAllocationNumber(scenario);
  sim::Session session(scenario);
  session.Boot();
  nlohmann::json s3 = sim::BuildReport(session)["s3"];
  // Both keys stay present as the number 0, so a reader of the report need not handle a missing or
  // null value; only the decoded structure is left out.
  EXPECT_EQ(s3["address"], 0);
  EXPECT_EQ(s3["variable"], 0);
  EXPECT_FALSE(s3.contains("structure"));
  EXPECT_NE(sim::RenderTextReport(sim::BuildReport(session)).find("not allocated"),
            std::string::npos);
}

} // namespace
