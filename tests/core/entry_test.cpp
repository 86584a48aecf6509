// The start-up sequence as a whole: progress codes, fatal stops and what they leave in place.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/core/driver_interfaces.h"
#include "driver/core/entry.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/mtrr/gcd_refresh.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/processor/microcode.h"
#include "driver/records/string_pack.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"
#include "tests/support/microcode_patch_builder.h"
#include "tests/support/scenario_fixture.h"

namespace {

// Stopped runs are checked against a prefix of this list, so an added or moved code also changes
// the counts in the FatalStop rows.
const std::vector<uint32_t> kFullStartup = {0x00011020, 0x00011021, 0x00011022,
                                            0x00011023, 0x00011024, 0x0001102F};

TEST(Entry, FullStartupSendsTheSixProgressCodesInOrder) {
  sim::Session session(test::ScenarioWith("{}"));
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(test::ProgressCodes(session.firmware()), kFullStartup);
  for (const sim::RecordedStatusCode& code : session.firmware().status_codes) {
    EXPECT_EQ(code.instance, 0u);
    EXPECT_TRUE(code.data.empty());
    EXPECT_EQ(sim::GuidToString(code.caller_id), sim::GuidToString(EFI_STANDARD_CALLER_ID_GUID));
    EXPECT_EQ(code.processor, 0u);
  }
  // Zero here and in the failed runs checked below: no GCD sync is left pending when the entry
  // point returns.
  EXPECT_EQ(GcdSyncPending, 0);
  EXPECT_NE(PlatformCpuProtocol, nullptr);
  EXPECT_NE(DataHub, nullptr);
  EXPECT_NE(Metronome, nullptr);
}

// A scenario whose platform serves one patch the BSP takes, so that an update shows.
sim::Scenario WithAPatch(const std::string& overrides) {
  sim::Scenario scenario = test::ScenarioWith(overrides);
  // The BSP reports 0x30 once this patch is loaded; without an update it stays at 0x2A.
  scenario.firmware.platform_cpu.microcode_patches = {test::BuildPatch({.revision = 0x30})};
  return scenario;
}

// Neither the S3 set-up nor what it registers happened: no area, no variable, no MP start-up.
void ExpectNoS3Setup(sim::Session& session) {
  EXPECT_EQ(S3CpuData, nullptr);
  EXPECT_EQ(MpSystemData, nullptr);
  EXPECT_EQ(session.firmware().variables.count(
                sim::VariableKey(AcpiGlobalVariableGuid, "AcpiGlobalVariable")),
            0u);
  // A null MemoryTestProtocol proves little before that protocol exists, so it is installed now: a
  // registered notification would pick it up and set the pointer. This changes the session, so
  // checks that the installation could disturb belong before the call of this helper.
  session.firmware().InstallMemoryTest();
  EXPECT_EQ(MemoryTestProtocol, nullptr) << "MP start-up was registered";
}

struct FatalStop {
  const char* absent;
  // How many leading entries of kFullStartup are expected before the stop.
  size_t progress_codes_sent;
  bool platform_located, data_hub_located, microcode_updated;
};

class EntryFatalStop : public testing::TestWithParam<FatalStop> {};

// Removes one required protocol, then checks both sides of the stop: the codes, pointers and
// microcode from before it remain, and the later steps leave no trace.
TEST_P(EntryFatalStop, MissingProtocolEndsStartupWithItsStatus) {
  const FatalStop& stop = GetParam();
  sim::Session session(
      WithAPatch(std::string(R"({"firmware": {"absent_protocols": [")") + stop.absent + R"("]}})"));
  EXPECT_EQ(session.Boot(), EFI_NOT_FOUND);
  std::vector<uint32_t> expected(kFullStartup.begin(),
                                 kFullStartup.begin() + stop.progress_codes_sent);
  EXPECT_EQ(test::ProgressCodes(session.firmware()), expected);
  // Work done before the stop stays in place; nothing after it happens.
  EXPECT_EQ(GcdSyncPending, 0);
  EXPECT_EQ(PlatformCpuProtocol != nullptr, stop.platform_located);
  EXPECT_EQ(DataHub != nullptr, stop.data_hub_located);
  EXPECT_EQ(Metronome, nullptr);
  EXPECT_EQ(MicrocodePatchList != nullptr, stop.microcode_updated);
  EXPECT_EQ(session.machine().processor(0).microcode_loads.size(),
            stop.microcode_updated ? 1u : 0u);
  EXPECT_EQ(session.machine().processor(0).microcode_revision,
            stop.microcode_updated ? 0x30u : 0x2Au);
  ExpectNoS3Setup(session);
  // The SMM base notification was never registered: installing the protocol later is not seen.
  session.firmware().InstallSmmBase();
  EXPECT_EQ(SmmBase, nullptr);
}

// The rows fix the order of the lookups. Without the platform protocol none of the pointers is
// set; without the data hub the platform pointer is already set, still at two codes; without the
// metronome a third code has been sent and the microcode loaded. The absent protocol's name also
// names the test instance.
INSTANTIATE_TEST_SUITE_P(Protocols, EntryFatalStop,
                         testing::Values(FatalStop{"platform_cpu", 2, false, false, false},
                                         FatalStop{"data_hub", 2, true, false, false},
                                         FatalStop{"metronome", 3, true, true, true}),
                         [](const auto& info) { return std::string(info.param.absent); });

// The metronome is looked up last of the required protocols: everything before it is done.
TEST(Entry, MissingMetronomeStopsAfterTheGcdRefreshAndTheBspMicrocodeUpdate) {
  sim::Scenario scenario =
      test::ScenarioWith(R"({"firmware": {"absent_protocols": ["metronome"]}})");
  scenario.firmware.platform_cpu.microcode_patches = {test::BuildPatch({.revision = 0x30})};
  sim::Session session(scenario);
  EXPECT_EQ(session.Boot(), EFI_NOT_FOUND);
  // The CPU architectural protocol is installed before the stop and is not taken back when the
  // start-up fails.
  EXPECT_NE(session.firmware().FindProtocol(EFI_CPU_ARCH_PROTOCOL_GUID), nullptr);
  EXPECT_FALSE(session.firmware().gcd_attribute_calls.empty()) << "the GCD refresh ran";
  EXPECT_EQ(session.machine().processor(0).microcode_revision, 0x30u);
  EXPECT_EQ(test::ProgressCodes(session.firmware()),
            (std::vector<uint32_t>{0x00011020, 0x00011021, 0x00011022}));
}

// Without the DXE services table the GCD refresh cannot read the memory-space map.
TEST(Entry, GcdRefreshErrorEndsStartupWithTheArchProtocolInstalled) {
  sim::Session session(WithAPatch(R"({"firmware": {"dxe_services": false}})"));
  EXPECT_EQ(session.Boot(), EFI_NOT_FOUND);
  // The stop falls after the second code and before the platform protocol lookup, so that pointer
  // is null although the scenario does not remove the protocol, and the patch on offer is not
  // loaded.
  EXPECT_EQ(test::ProgressCodes(session.firmware()),
            (std::vector<uint32_t>{0x00011020, 0x00011021}));
  EXPECT_EQ(GcdSyncPending, 0);
  EXPECT_NE(session.firmware().FindProtocol(EFI_CPU_ARCH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(PlatformCpuProtocol, nullptr);
  EXPECT_EQ(DataHub, nullptr);
  EXPECT_EQ(Metronome, nullptr);
  EXPECT_EQ(MicrocodePatchList, nullptr);
  EXPECT_TRUE(session.machine().processor(0).microcode_loads.empty());
  ExpectNoS3Setup(session);
}

TEST(Entry, WithoutStatusCodeProtocolReportsAreDroppedAndStartupSucceeds) {
  sim::Session session(
      test::ScenarioWith(R"({"firmware": {"absent_protocols": ["status_code"]}})"));
  // The status code protocol is optional: without it the reports are lost, but the entry still
  // succeeds and gets as far as the metronome.
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(session.firmware().status_codes.empty());
  EXPECT_EQ(StatusCodeProtocol, nullptr);
  EXPECT_NE(Metronome, nullptr);
}

TEST(Entry, SmmBaseInstalledBeforeTheEntryIsFoundDuringIt) {
  sim::Session session(test::ScenarioWith(R"({"firmware": {"smm_base": "before"}})"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(SmmBase, session.firmware().FindProtocol(EFI_SMM_BASE_PROTOCOL_GUID));
  // Rules out that the comparison above held merely because both sides were null.
  EXPECT_NE(SmmBase, nullptr);
}

TEST(Entry, SmmBaseInstalledAfterTheEntryIsFoundWhenInstalled) {
  sim::Session session(test::ScenarioWith(R"({"actions": [{"do": "install_smm_base"}]})"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  // Still null after a successful entry, since the action that installs the protocol runs only in
  // RunActions. The notification registered by the entry then sets the pointer.
  EXPECT_EQ(SmmBase, nullptr);
  session.RunActions();
  EXPECT_NE(SmmBase, nullptr);
  EXPECT_EQ(SmmBase, session.firmware().FindProtocol(EFI_SMM_BASE_PROTOCOL_GUID));
}

TEST(Entry, SmmBaseNeverInstalledStaysNull) {
  sim::Session session(test::ScenarioWith("{}"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  // One second of virtual time and a dispatch give a pending notification its chance to run, so
  // the null pointer is not just a matter of checking too early.
  session.machine().clock().Advance(1'000'000'000);
  session.firmware().DispatchPendingNotifies();
  EXPECT_EQ(SmmBase, nullptr);
}

TEST(Entry, WithoutFrameworkHiiTheStringsAreNotRegisteredAndStartupGoesOn) {
  sim::Session session(test::ScenarioWith(R"({"firmware": {"absent_protocols": ["hii"]}})"));
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(FrameworkHii, nullptr);
  EXPECT_EQ(StringPackHandle, 0);
  EXPECT_TRUE(session.firmware().hii_package_lists.empty());
  EXPECT_EQ(test::ProgressCodes(session.firmware()), kFullStartup);
}

TEST(Entry, TheStringPackIsRegisteredUnderTheProducerGuid) {
  sim::Session session(test::ScenarioWith("{}"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  ASSERT_EQ(session.firmware().hii_package_lists.size(), 1u);
  const sim::RecordedHiiPackageList& list = session.firmware().hii_package_lists[0];
  EXPECT_EQ(std::memcmp(&list.guid, &CpuDriverProducerGuid, sizeof list.guid), 0);
  EXPECT_EQ(StringPackHandle, list.handle);
  // Takes the expected bytes from the driver's own DriverStrings, so the check follows a change of
  // the strings and covers the whole structure, not just its start.
  const auto* data = reinterpret_cast<const uint8_t*>(&DriverStrings);
  std::vector<uint8_t> registered(data, data + sizeof(DriverStringData));
  ASSERT_EQ(list.packages.size(), 1u);
  EXPECT_EQ(list.packages[0], registered);
}

TEST(Entry, ARefusedStringPackLeavesNoHandle) {
  sim::Session session(test::ScenarioWith(R"({"firmware": {"fail_hii": ["new_pack"]}})"));
  // Here HII is found but refuses the pack: the protocol pointer stays set, the handle stays 0,
  // and the error does not reach the entry's status.
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_NE(FrameworkHii, nullptr);
  EXPECT_EQ(StringPackHandle, 0);
  EXPECT_EQ(test::ProgressCodes(session.firmware()), kFullStartup);
}

TEST(Entry, WithoutImageHandleOnlyThePreMemoryPathRuns) {
  sim::Session session(test::ScenarioWith("{}"));
  // A null image handle selects the other path: the second argument is kept as the PEI services
  // pointer, not used as a system table, so BootServices stays null and no code is sent. The check
  // below compares the address passed in with the one kept.
  EFI_STATUS status = _ModuleEntryPoint(nullptr, session.firmware().system_table());
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(session.firmware().status_codes.empty());
  EXPECT_EQ(BootServices, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(PeiServicesPointer),
            reinterpret_cast<void*>(session.firmware().system_table()));
  EXPECT_EQ(PlatformCpuProtocol, nullptr);
}

} // namespace
