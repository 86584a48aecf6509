// The report names what its numbers mean: the PlatformCpuInfo switches and codes, each section's
// health, and an AP that never started, which has no location or microcode result to show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "sim/report/names.h"
#include "sim/report/report.h"
#include "tests/support/scenario_fixture.h"

namespace {

using nlohmann::json;

struct Boot {
  explicit Boot(const std::string& overrides) : session(test::ScenarioWith(overrides)) {
    session.Boot();
    session.RunActions();
    report = sim::BuildReport(session);
    text = sim::RenderTextReport(report, {});
  }
  // The text report's line that begins with `start` (after its indent), or "".
  std::string LineStarting(const std::string& start) const {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find_first_not_of(' ') != std::string::npos &&
          line.compare(line.find_first_not_of(' '), start.size(), start) == 0) {
        return line;
      }
    }
    return "";
  }
  const json& MpProcessor(unsigned number) const { return report["mp"]["processors"][number]; }
  std::string MpRow(unsigned number) const {
    return LineStarting("cpu " + std::to_string(number) + " ");
  }
  sim::Session session;
  json report;
  std::string text;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct MeaningCase {
  const char* name;
  const char* scenario;
  const char* field;
  const char* meaning; // a phrase of what the field's value means
};

const MeaningCase kMeaningCases[] = {
    {"SwitchOn", "{}", "Capable001",
     "feature 0x001 (VMX inside SMX and SENTER, MSR 0x3A bits 1 and 8-15) possible"},
    {"SwitchOff", "{}", "Capable200", "feature 0x200 (x2APIC mode, where MSR 0x1B allows it) not"},
    {"CStatesNeedADeeperLimit",
     R"({"platform": {"platform_cpu_info": {"fields": {"Capable400": 1, "MaxCState": 1}}}})",
     "Capable400", "not possible: MaxCState 0x1 is not above 1"},
    {"NoThreadTest",
     R"({"platform": {"platform_cpu_info": {"fields": {"ThreadsPerCoreCode": 1}}}})",
     "ThreadsPerCoreCode", "no secondary-thread test"},
    {"TwoThreads", "{}", "ThreadsPerCoreCode", "APIC ID bit 0 set is a secondary thread"},
    {"ZeroIsFour", R"({"platform": {"platform_cpu_info": {"fields": {"ThreadsPerCoreCode": 0}}}})",
     "ThreadsPerCoreCode", "up to 4 threads per core: a processor with APIC ID bits 1-0 not 0"},
    {"EightThreads",
     R"({"platform": {"platform_cpu_info": {"fields": {"ThreadsPerCoreCode": 5}}}})",
     "ThreadsPerCoreCode", "APIC ID bits 2-0 not 0"},
};

class PlatformCpuInfoMeaning : public testing::TestWithParam<MeaningCase> {};

TEST_P(PlatformCpuInfoMeaning, StandsBesideTheRawValueInJsonAndText) {
  const MeaningCase& c = GetParam();
  const Boot boot(c.scenario);
  const json& info = boot.report["platform_cpu_info"];
  const std::string meaning = info["meanings"][c.field].get<std::string>();
  EXPECT_TRUE(Contains(meaning, c.meaning)) << meaning;
  const std::string raw = sim::Hex(info["fields"][c.field].get<uint64_t>());
  EXPECT_EQ(boot.LineStarting(c.field), "  " + std::string(c.field) + " = " + raw + "  " + meaning);
}

INSTANTIATE_TEST_SUITE_P(Fields, PlatformCpuInfoMeaning, testing::ValuesIn(kMeaningCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The threads-per-core meaning says what the driver did: the processors it marked secondary
// threads are exactly those the named APIC ID bits pick.
TEST(PlatformCpuInfoMeaning, SaysWhichProcessorsTheDriverTookForSecondaryThreads) {
  const std::pair<int, uint32_t> codes[] = {{1, 0}, {2, 1}, {4, 3}, {5, 7}};
  for (const auto& [code, mask] : codes) {
    const Boot boot(R"({"platform": {"platform_cpu_info": {"fields": {"ThreadsPerCoreCode": )" +
                    std::to_string(code) + "}}}}");
    for (const json& cpu : boot.report["mp"]["processors"]) {
      EXPECT_EQ(cpu["secondary_thread"].get<bool>(), (cpu["apic_id"].get<uint32_t>() & mask) != 0)
          << "code " << code << ", processor " << cpu["number"] << ": "
          << boot.report["platform_cpu_info"]["meanings"]["ThreadsPerCoreCode"];
    }
  }
}

struct HealthCase {
  const char* name;
  const char* scenario;
  unsigned number; // of the processor looked at
  uint32_t flags;
  const char* mp_name;
  uint32_t data_hub_status; // of the record of package 0 (processor 0), 0: not looked at
  const char* data_hub_name;
};

const HealthCase kHealthCases[] = {
    {"Healthy", "{}", 0, 0, "healthy", 1, "healthy"},
    {"SelfTestResultOne", R"({"platform": {"bist_hob": [{"apic_id": 0, "bist": 1}]}})", 0, 1,
     "performance restricted", 2, "performance restricted"},
    {"SelfTestResultSeven", R"({"platform": {"bist_hob": [{"apic_id": 0, "bist": 7}]}})", 0, 7,
     "reserved status 3, other bits 0x4", 8, "code 0x8"},
    {"GivenByACaller",
     R"({"actions": [{"do": "enable_disable_ap", "cpu": 3, "enable": false,
                      "health": {"flags": 2, "test_status": 9}}]})",
     3, 2, "functionally restricted", 0, ""},
};

class SectionHealth : public testing::TestWithParam<HealthCase> {};

// The MP section shows the MP services' health flags (0 healthy), the Data Hub its record's
// health status (1 healthy): each by name and said to be which.
TEST_P(SectionHealth, IsNamedAndSaysWhichHealthItIs) {
  const HealthCase& c = GetParam();
  const Boot boot(c.scenario);
  EXPECT_EQ(boot.MpProcessor(c.number)["health"], c.flags);
  EXPECT_EQ(boot.MpProcessor(c.number)["health_name"], c.mp_name);
  EXPECT_TRUE(Contains(boot.MpRow(c.number),
                       "  health flags " + sim::Hex(c.flags) + " (" + c.mp_name + ")"))
      << boot.text;
  EXPECT_TRUE(Contains(boot.text, "(health flags: the Flags of each processor's EFI_MP_HEALTH"));
  if (c.data_hub_status == 0) {
    return;
  }
  const json& record = boot.report["data_hub"]["processors"][0];
  EXPECT_EQ(record["health_status"], c.data_hub_status);
  EXPECT_EQ(record["health_status_name"], c.data_hub_name);
  EXPECT_TRUE(Contains(boot.text, "  health status " + sim::Hex(c.data_hub_status) + " (" +
                                      c.data_hub_name + ")"))
      << boot.text;
  EXPECT_TRUE(Contains(boot.text, "(health status: the processor record's health status"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SectionHealth, testing::ValuesIn(kHealthCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DisabledApCase {
  const char* name;
  const char* scenario;
  unsigned number;
  bool started;
  uint32_t disable_cause;
};

// Only the AP that never ran its start-up lacks a location and a microcode result: one that failed
// its self-test or was given up later still described itself.
const DisabledApCase kDisabledApCases[] = {
    {"NeverStarted", R"({"machine": {"ap_faults": [{"processor": 5, "stops_in_startup": true}]}})",
     5, false, 0x10},
    {"SelfTestFailed", R"({"platform": {"bist_hob": [{"apic_id": 3, "bist": 5}]}})", 3, true, 4},
    {"GivenUpAfterAnException", R"({"actions": [{"do": "interrupt", "cpu": 2, "vector": 6}]})", 2,
     true, 0x10},
};

class DisabledAp : public testing::TestWithParam<DisabledApCase> {};

TEST_P(DisabledAp, ShowsALocationAndMicrocodeOnlyWhereItStarted) {
  const DisabledApCase& c = GetParam();
  const Boot boot(c.scenario);
  const json& cpu = boot.MpProcessor(c.number);
  EXPECT_EQ(cpu["disable_cause"], c.disable_cause);
  EXPECT_EQ(cpu["started"], c.started);
  EXPECT_EQ(cpu["apic_id"], c.number) << "the driver's block names the AP it counted";
  const std::string row = boot.MpRow(c.number);
  const json& described = boot.report["processors"][c.number];
  EXPECT_EQ(described["started"], c.started);
  EXPECT_EQ(described["processor"], c.number);
  EXPECT_EQ(described["apic_id"], c.number);
  const std::string entry = boot.LineStarting("number " + std::to_string(c.number) + ",");
  if (c.started) {
    EXPECT_EQ(cpu["location"]["thread"], c.number % 2);
    EXPECT_TRUE(cpu["microcode_status"].is_number());
    EXPECT_TRUE(Contains(row, "microcode no newer update, revision 0x2A")) << row;
    EXPECT_FALSE(Contains(row, "never started")) << row;
    EXPECT_EQ(described["signature"], 0xA0671);
    return;
  }
  EXPECT_TRUE(cpu["location"].is_null());
  EXPECT_TRUE(cpu["microcode_status"].is_null());
  EXPECT_TRUE(cpu["microcode_revision"].is_null());
  EXPECT_EQ(cpu["microcode_status_text"], "never started");
  EXPECT_EQ(row.rfind("  cpu 5  APIC ID 5  disabled (5)  never started  health flags", 0), 0u)
      << row;
  EXPECT_FALSE(Contains(row, "package")) << row;
  EXPECT_FALSE(Contains(row, "microcode")) << row;
  EXPECT_TRUE(described["signature"].is_null());
  EXPECT_TRUE(described["package"].is_null());
  EXPECT_EQ(entry, "  number 5, cpu 5  APIC ID 5  never started: it described nothing  status " +
                       sim::Hex(described["status"].get<uint64_t>()));
}

INSTANTIATE_TEST_SUITE_P(Cases, DisabledAp, testing::ValuesIn(kDisabledApCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The control registers are the processors' own: the BSP shows the long mode the firmware handed
// it over in, not only the bits the driver set, in both sections that show CR4, and the page
// tables the firmware built, whose CR3 every AP took from it.
TEST(ReportControlRegisters, AreTheRegistersTheProcessorsHold) {
  Boot boot("{}");
  const json& bsp = boot.report["processors"][0];
  EXPECT_EQ(bsp["control_registers"]["cr0"], 0x80000033u);
  EXPECT_EQ(bsp["control_registers"]["cr4"], 0x620u);
  const uint64_t cr3 = bsp["control_registers"]["cr3"];
  EXPECT_NE(cr3, 0u);
  EXPECT_EQ(boot.LineStarting("CR0 "), "    CR0 0x80000033  CR3 " + sim::Hex(cr3) + "  CR4 0x620");
  EXPECT_FALSE(Contains(boot.text, "builds no page tables")) << boot.text;
  for (const json& cpu : boot.report["processors"]) {
    const sim::Processor& processor = boot.session.machine().processor(cpu["processor"]);
    EXPECT_EQ(cpu["control_registers"]["cr0"], processor.cr0);
    EXPECT_EQ(cpu["control_registers"]["cr3"], cr3) << cpu["processor"];
    EXPECT_EQ(processor.cr3, cr3);
    EXPECT_EQ(cpu["control_registers"]["cr4"], processor.cr4);
    EXPECT_EQ(cpu["feature_registers"]["cr4"], processor.cr4) << cpu["processor"];
  }
  EXPECT_TRUE(Contains(boot.LineStarting("cpu 0  0x1A0="), "  cr4=0x620")) << boot.text;
}

} // namespace
