// MTRRs end to end: scenarios whose processors carry the MTRRs an earlier phase left, the
// set_memory_attributes action with its status in the report, and the report's MTRR and GCD
// sections.
#include <gtest/gtest.h>

#include "driver/mtrr/gcd_refresh.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/core/service_layer.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/gcd_map.h"
#include "sim/machine/memory_type_resolver.h"
#include "sim/report/report.h"
#include "tests/support/scenario_fixture.h"

namespace {

using nlohmann::json;

struct Booted {
  explicit Booted(const std::string& overrides, bool entry_only = false)
      : session(entry_only ? test::EntryOnly(test::ScenarioWith(overrides))
                           : test::ScenarioWith(overrides)) {
    session.Boot();
    session.RunActions();
    report = sim::BuildReport(session);
  }
  sim::Session session;
  json report;
};

std::vector<std::tuple<uint64_t, uint64_t, std::string>> Resolved(const json& cpu) {
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> ranges;
  for (const json& range : cpu["resolved"]) {
    ranges.emplace_back(range["base"], range["length"], range["type_name"]);
  }
  return ranges;
}

TEST(MtrrScenario, DefaultMachineResolvesTheBootPhasesTypesOnEveryProcessor) {
  Booted boot("{}");
  ASSERT_EQ(boot.report["entry_status"], 0u);
  const json& mtrrs = boot.report["mtrrs"];
  ASSERT_EQ(mtrrs.size(), 8u);
  const std::vector<std::tuple<uint64_t, uint64_t, std::string>> expected = {
      {0, 0xA0000, "WB"},
      {0xA0000, 0x20000, "UC"},
      {0xC0000, 0x40000, "WP"},
      {0x100000, 0x80000000 - 0x100000, "WB"},
      {0x80000000, (1ull << 39) - 0x80000000, "UC"}};
  for (const json& cpu : mtrrs) {
    EXPECT_EQ(Resolved(cpu), expected) << cpu["processor"];
    EXPECT_EQ(cpu["variable"].size(), 8u);
  }
  std::string text = sim::RenderTextReport(boot.report);
  EXPECT_NE(text.find("processor 3: same as processor 0"), std::string::npos) << text;
  EXPECT_NE(text.find("0xA0000 +0x20000 UC"), std::string::npos) << text;
}

TEST(MtrrScenario, GcdMapCarriesTheMtrrTypesAfterTheEntry) {
  Booted boot("{}");
  auto attributes_at = [&](uint64_t address) -> uint64_t {
    for (const json& d : boot.report["gcd_map"]) {
      if (address >= d["base"].get<uint64_t>() &&
          address - d["base"].get<uint64_t>() < d["length"].get<uint64_t>()) {
        return d["attributes"].get<uint64_t>() & 0x1F;
      }
    }
    return ~0ull;
  };
  EXPECT_EQ(attributes_at(0x10000), EFI_MEMORY_WB);
  EXPECT_EQ(attributes_at(0x100000), EFI_MEMORY_WB);
  EXPECT_EQ(attributes_at(0x7FEFF000), EFI_MEMORY_WB);
  EXPECT_EQ(attributes_at(0xFEE00000), EFI_MEMORY_UC);
  EXPECT_EQ(GcdSyncPending, 0);
  // The only MTRR writes of the entry are the widening of pair 0's mask to 39 bits, inside its
  // bracket; the refresh itself wrote none.
  std::vector<uint32_t> written;
  for (const sim::MsrWrite& write : boot.session.machine().processor(0).msr_writes) {
    if (write.index >= 0x200 && write.index <= 0x2FF) {
      written.push_back(write.index);
    }
  }
  EXPECT_EQ(written, (std::vector<uint32_t>{0x2FF, 0x201, 0x2FF}));
  EXPECT_NE(sim::RenderTextReport(boot.report).find("GCD memory-space map"), std::string::npos);
}

TEST(MtrrScenario, SetMemoryAttributesActionsReportTheirStatusAsNumbers) {
  Booted boot(R"({"actions": [
      {"do": "set_memory_attributes", "base": "0x80000000", "length": "0x10000000",
       "attributes": "0x8"},
      {"do": "set_memory_attributes", "base": "0x80000000", "length": "0x1000",
       "attributes": "0x9"},
      {"do": "set_memory_attributes", "base": "0xA0000", "length": "0x20000", "attributes": 1},
      {"do": "set_memory_attributes", "base": 0, "length": 0, "attributes": 1}]})");
  const json& actions = boot.report["actions"];
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0]["status"], EFI_SUCCESS);
  EXPECT_EQ(actions[1]["status"], EFI_UNSUPPORTED);
  EXPECT_EQ(actions[2]["status"], EFI_SUCCESS);
  EXPECT_EQ(actions[3]["status"], EFI_INVALID_PARAMETER);
  EXPECT_EQ(actions[0]["do"], "set_memory_attributes");
  sim::MtrrState bsp = sim::ReadMtrrState(boot.session.machine().processor(0));
  EXPECT_EQ(sim::ResolveMemoryType(bsp, 0x80000000).type, 6);
  EXPECT_EQ(sim::ResolveMemoryType(bsp, 0x90000000).type, 0);
  EXPECT_TRUE(boot.report["problems"].empty());
}

// Once the entry has installed the CPU architectural protocol, a GCD attribute change reaches the
// MTRRs through it, and a refusal leaves the map as it was.
TEST(MtrrScenario, GcdAttributeChangeAfterTheEntryProgramsTheBspsMtrrs) {
  Booted boot("{}");
  ASSERT_EQ(boot.report["entry_status"], 0u);
  sim::Firmware& firmware = boot.session.firmware();
  ASSERT_NE(firmware.FindProtocol(EFI_CPU_ARCH_PROTOCOL_GUID), nullptr);
  ASSERT_FALSE(firmware.cpu_set_memory_attributes);
  EXPECT_EQ(DxeServices->SetMemorySpaceAttributes(0x100000, 0x100000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(DxeServices->SetMemorySpaceAttributes(0x400000, 0x100000, EFI_MEMORY_WC),
            EFI_ACCESS_DENIED);
  sim::MtrrState bsp = sim::ReadMtrrState(boot.session.machine().processor(0));
  EXPECT_EQ(sim::ResolveMemoryType(bsp, 0x100000).type, 0);
  EXPECT_EQ(sim::ResolveMemoryType(bsp, 0x200000).type, 6);
  EXPECT_EQ(sim::ResolveMemoryType(bsp, 0x400000).type, 6);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(firmware.gcd().GetDescriptor(0x100000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Attributes & 0x1F, EFI_MEMORY_UC);
  ASSERT_EQ(firmware.gcd().GetDescriptor(0x400000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Attributes & 0x1F, EFI_MEMORY_WB);
}

// Without the DXE services table the refresh cannot read the map: the entry ends with its error,
// yet SetMemoryAttributes works from then on.
TEST(MtrrScenario, AfterAFailedRefreshSetMemoryAttributesStillWorks) {
  Booted boot(R"({"firmware": {"dxe_services": false}, "actions": [
      {"do": "set_memory_attributes", "base": "0x100000000", "length": "0x40000000",
       "attributes": "0x8"}]})");
  EXPECT_EQ(boot.report["entry_status"], EFI_NOT_FOUND);
  EXPECT_EQ(GcdSyncPending, 0);
  EXPECT_EQ(boot.report["actions"][0]["status"], EFI_SUCCESS);
  sim::MtrrState bsp = sim::ReadMtrrState(boot.session.machine().processor(0));
  EXPECT_EQ(sim::ResolveMemoryType(bsp, 0x100000000).type, 6);
}

// Until the MP start-up gives every AP the BSP's MTRRs, the report shows what each processor's
// own registers hold; afterwards processor 2 has the BSP's.
constexpr const char* kOwnMtrrsOnProcessor2 = R"({"machine": {"processor_overrides": [
    {"processor": 2, "profile": {"mtrrs": {"default_type": "WB", "fixed_enabled": false,
      "variable": [{"base": "0xC0000000", "length": "0x40000000", "type": "UC"}]}}}]}})";

TEST(MtrrScenario, ProcessorOverrideGivesOneProcessorItsOwnMtrrs) {
  {
    Booted boot(kOwnMtrrsOnProcessor2, true);
    const json& cpu = boot.report["mtrrs"][2];
    EXPECT_EQ(cpu["fixed_enabled"], false);
    const std::vector<std::tuple<uint64_t, uint64_t, std::string>> expected = {
        {0, 0xC0000000, "WB"},
        {0xC0000000, 0x40000000, "UC"},
        {0x100000000, (1ull << 39) - 0x100000000, "WB"}};
    EXPECT_EQ(Resolved(cpu), expected);
    std::string text = sim::RenderTextReport(boot.report);
    EXPECT_NE(text.find("processor 1: same as processor 0"), std::string::npos);
    EXPECT_EQ(text.find("processor 2: same as processor 0"), std::string::npos);
  }
  Booted started(kOwnMtrrsOnProcessor2);
  json ap = started.report["mtrrs"][2], bsp = started.report["mtrrs"][0];
  ap.erase("processor");
  bsp.erase("processor");
  EXPECT_EQ(ap, bsp);
  EXPECT_NE(sim::RenderTextReport(started.report).find("processor 2: same as processor 0"),
            std::string::npos);
}

TEST(MtrrScenario, BadMtrrMembersAreRefusedByName) {
  EXPECT_THROW(test::ScenarioWith(R"({"machine": {"profile": {"mtrrs": {"variable": [
      {"base": "0x1000", "length": "0x3000"}]}}}})"),
               std::runtime_error);
  EXPECT_THROW(
      test::ScenarioWith(R"({"machine": {"profile": {"mtrrs": {"fixed": {"0x251": 0}}}}})"),
      std::runtime_error);
  EXPECT_THROW(test::ScenarioWith(R"({"machine": {"profile": {"mtrrs": {"default_type": "XX"}}}})"),
               std::runtime_error);
}

// The layout of docs/examples/default-wb.json (default WB, a UC pair over the hole below 4 GiB):
// the DXE core's WB request over RAM, a UC request in the hole and a WB request above 4 GiB need
// no pair; a WB request partly over the hole is refused. The MTRRs stay as the earlier phase left
// them on every processor.
TEST(MtrrScenario, DefaultWriteBackExampleNeedsNoPairForItsRequests) {
  sim::Session session(
      sim::LoadScenarioFile(std::string(SOURCE_DIR) + "/docs/examples/default-wb.json"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  session.RunActions();
  json report = sim::BuildReport(session);
  std::vector<uint64_t> statuses;
  for (const json& action : report["actions"]) {
    statuses.push_back(action["status"]);
  }
  EXPECT_EQ(statuses,
            (std::vector<uint64_t>{EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_ACCESS_DENIED}));
  const std::vector<std::tuple<uint64_t, uint64_t, std::string>> expected = {
      {0, 0xA0000, "WB"},
      {0xA0000, 0x20000, "UC"},
      {0xC0000, 0x40000, "WP"},
      {0x100000, 0x80000000 - 0x100000, "WB"},
      {0x80000000, 0x80000000, "UC"},
      {0x100000000, (1ull << 39) - 0x100000000, "WB"}};
  for (const json& cpu : report["mtrrs"]) {
    EXPECT_EQ(Resolved(cpu), expected) << cpu["processor"];
    size_t valid = 0;
    for (const json& pair : cpu["variable"]) {
      valid += pair["valid"].get<bool>();
    }
    EXPECT_EQ(valid, 1u) << cpu["processor"];
  }
}

// A WB request over all the RAM after a UC range was set in it: the UC pair lies wholly inside the
// request and goes, and the default type gives the whole range WB, so nothing else is written.
TEST(MtrrScenario, WriteBackOverAUcPairItRemovesNeedsNoPairOfItsOwn) {
  Booted boot(R"({"machine": {"profile": {"mtrrs": {"enabled": true, "fixed_enabled": true,
      "default_type": "WB",
      "variable": [{"base": "0xC0000000", "length": "0x40000000", "type": "UC"}]}}},
    "actions": [
      {"do": "set_memory_attributes", "base": "0x10000000", "length": "0x1000000",
       "attributes": "0x1"},
      {"do": "set_memory_attributes", "base": "0x100000", "length": "0x1FEDF000",
       "attributes": "0x8"}]})");
  const json& actions = boot.report["actions"];
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["status"], EFI_SUCCESS);
  EXPECT_EQ(actions[1]["status"], EFI_SUCCESS);
  for (const json& cpu : boot.report["mtrrs"]) {
    std::vector<std::pair<uint64_t, uint64_t>> valid;
    for (const json& pair : cpu["variable"]) {
      if (pair["valid"].get<bool>()) {
        valid.emplace_back(pair["base"], pair["length"]);
      }
    }
    EXPECT_EQ(valid, (std::vector<std::pair<uint64_t, uint64_t>>{{0xC0000000, 0x40000000}}))
        << cpu["processor"];
  }
  EXPECT_TRUE(boot.report["problems"].empty()) << boot.report["problems"].dump();
}

// Outside input that must never make the driver misbehave: the platform's address width and a
// processor reporting more pairs than the save record holds.
struct BadInputCase {
  const char* overrides;
  uint64_t valid_bits_mask;
};

class MtrrBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(MtrrBadInput, BootsWithoutFaultsAndWithBoundedMasks) {
  Booted boot(GetParam().overrides);
  EXPECT_EQ(boot.report["entry_status"], 0u);
  EXPECT_TRUE(boot.report["problems"].empty());
  EXPECT_EQ(ValidBitsMask, GetParam().valid_bits_mask);
  for (size_t k = 0; k < boot.session.machine().processor_count(); ++k) {
    const sim::Processor& cpu = boot.session.machine().processor(k);
    EXPECT_TRUE(cpu.faults.empty()) << k << ": " << cpu.faults.front().what;
    for (const sim::MsrWrite& write : cpu.msr_writes) {
      EXPECT_FALSE(write.index >= 0x210 && write.index < 0x250) << std::hex << write.index;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, MtrrBadInput,
    ::testing::Values(
        // Masks cover the processor's 39 bits whatever the record says or lacks.
        BadInputCase{
            R"({"platform": {"platform_cpu_info": {"fields": {"PhysicalAddressBits": 0}}}})",
            (1ull << 39) - 1},
        BadInputCase{
            R"({"platform": {"platform_cpu_info": {"fields": {"PhysicalAddressBits": 36}}}})",
            (1ull << 39) - 1},
        BadInputCase{R"({"platform": {"platform_cpu_info": {"fields": {"PhysicalAddressBits": 64}}},
                         "machine": {"profile": {"physical_address_bits": 52}}})",
                     (1ull << 52) - 1},
        BadInputCase{
            R"({"platform": {"platform_cpu_info": {"fields": {"PhysicalAddressBits": 255}}},
                         "machine": {"profile": {"physical_address_bits": 52}}})",
            (1ull << 52) - 1},
        // A fixed-range register holding reserved types, rewritten by a request next to them.
        BadInputCase{
            R"({"machine": {"profile": {"mtrrs": {"fixed": {"0x250": "0x0606060606060203"}}}},
                         "actions": [{"do": "set_memory_attributes", "base": "0x20000",
                                      "length": "0x10000", "attributes": 8}]})",
            (1ull << 39) - 1},
        // A platform width beyond the processor's own: held to the processor's 39 bits.
        BadInputCase{R"({"platform": {"platform_cpu_info": {"fields": {"PhysicalAddressBits": 52}}},
                         "machine": {"profile": {"cpuid": {"0x80000000": ["0x80000008", 0, 0, 0],
                                                           "0x80000008": ["0x3027", 0, 0, 0]}}}})",
                     (1ull << 39) - 1},
        // A processor without the address-size leaf has 36 bits: the platform's 39 are held to
        // them, so that no mask is widened into bits the processor refuses.
        BadInputCase{R"({"machine": {"profile": {"physical_address_bits": 36,
                         "cpuid": {"0x80000000": ["0x80000004", 0, 0, 0]},
                         "mtrrs": {"variable": [{"base": 0, "length": "0x80000000",
                                                 "type": "WB"}]}}},
                         "actions": [{"do": "set_memory_attributes", "base": "0x80000000",
                                      "length": "0x10000000", "attributes": 8}]})",
                     (1ull << 36) - 1},
        BadInputCase{R"({"machine": {"profile": {"variable_mtrr_count": 12,
                         "msrs": {"0xFE": "0x50C", "0x213": "0xFFF000800"}}},
                         "actions": [{"do": "set_memory_attributes", "base": "0x100000000",
                                      "length": "0x100000000", "attributes": 8}]})",
                     (1ull << 39) - 1}));

} // namespace
