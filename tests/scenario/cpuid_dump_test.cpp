// A processor from the raw dump `cpuid -r` prints: every leaf of the dump's first processor, with
// each simulated processor's APIC ID in leaves 1 and 0xB from the topology, and the members the
// scenario gives laid over the dump's. A file that is not such a dump is refused naming the file
// and the line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_error.h"
#include "sim/scenario/session.h"

namespace {

using nlohmann::json;

// Two processors' blocks as cpuid -r prints them; only the first is taken. The brand is
// "Board CPU @ 3.00GHz", leaf 4 describes a 32 KiB data cache, leaf 0xB two levels.
const char* const kDump = R"(CPU 0:
   0x00000000 0x00: eax=0x00000016 ebx=0x756e6547 ecx=0x6c65746e edx=0x49656e69
   0x00000001 0x00: eax=0x000906ea ebx=0x00100800 ecx=0x7ffafbbf edx=0xbfebfbff
   0x00000002 0x00: eax=0x76036301 ebx=0x00f0b5ff ecx=0x00000000 edx=0x00c30000
   0x00000004 0x00: eax=0x1c004121 ebx=0x01c0003f ecx=0x0000003f edx=0x00000000
   0x00000004 0x01: eax=0x00000000 ebx=0x00000000 ecx=0x00000000 edx=0x00000000
   0x0000000b 0x00: eax=0x00000001 ebx=0x00000002 ecx=0x00000100 edx=0x00000000
   0x0000000b 0x01: eax=0x00000004 ebx=0x00000008 ecx=0x00000201 edx=0x00000000
   0x80000000 0x00: eax=0x80000008 ebx=0x00000000 ecx=0x00000000 edx=0x00000000
   0x80000002 0x00: eax=0x72616f42 ebx=0x50432064 ecx=0x20402055 edx=0x30302e33
   0x80000003 0x00: eax=0x007a4847 ebx=0x00000000 ecx=0x00000000 edx=0x00000000
   0x80000004 0x00: eax=0x00000000 ebx=0x00000000 ecx=0x00000000 edx=0x00000000
   0x80000008 0x00: eax=0x00003027 ebx=0x00000000 ecx=0x00000000 edx=0x00000000
CPU 1:
   0x00000000 0x00: eax=0x00000016 ebx=0x756e6547 ecx=0x6c65746e edx=0x49656e69
)";

std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + "/" + name + "_" + std::to_string(getpid());
  std::ofstream(path) << text;
  return path;
}

sim::Scenario WithDump(const std::string& path, json profile = json::object()) {
  profile["cpuid_dump"] = path;
  return sim::LoadScenario(
      {{"machine",
        {{"topology", {{"packages", 1}, {"cores_per_package", 2}, {"threads_per_core", 2}}},
         {"profile", profile}}}});
}

TEST(CpuidDump, EveryLeafComesFromTheDumpAndEachApicIdFromTheTopology) {
  sim::Session session(WithDump(WriteFile("board_dump", kDump)));
  sim::Machine& machine = session.machine();
  ASSERT_EQ(machine.processor_count(), 4u);
  for (size_t k = 0; k < 4; k++) {
    SCOPED_TRACE("processor " + std::to_string(k));
    const sim::Processor& cpu = machine.processor(k);
    EXPECT_EQ(cpu.Cpuid(0, 0).Ebx, 0x756e6547u) << "GenuineIntel";
    EXPECT_EQ(cpu.Cpuid(0, 0).Eax, 0x16u);
    EXPECT_EQ(cpu.Cpuid(1, 0).Eax, 0x000906eau);
    EXPECT_EQ(cpu.Cpuid(1, 0).Ebx >> 24, cpu.apic_id()) << "its own initial APIC ID";
    EXPECT_EQ(cpu.Cpuid(1, 0).Ebx & 0x00FFFFFF, 0x100800u) << "the rest of EBX from the dump";
    EXPECT_EQ(cpu.Cpuid(2, 0).Eax, 0x76036301u);
    EXPECT_EQ(cpu.Cpuid(4, 0).Eax, 0x1c004121u);
    EXPECT_EQ(cpu.Cpuid(0xB, 1).Ebx, 8u) << "the dump's level, not the topology's";
    EXPECT_EQ(cpu.Cpuid(0xB, 0).Edx, cpu.apic_id()) << "its own x2APIC ID";
    EXPECT_EQ(cpu.Cpuid(0x80000002, 0).Eax, 0x72616f42u) << "the brand";
    EXPECT_EQ(cpu.Cpuid(0x80000008, 0).Eax & 0xFF, 39u);
  }
}

TEST(CpuidDump, MembersTheScenarioGivesWinOverTheDump) {
  sim::Session session(
      WithDump(WriteFile("board_dump_override", kDump), {{"signature", "0x000806EC"}}));
  EXPECT_EQ(session.machine().processor(1).Cpuid(1, 0).Eax, 0x000806ECu);
  EXPECT_EQ(session.machine().processor(1).Cpuid(2, 0).Eax, 0x76036301u) << "the rest stays";
}

TEST(CpuidDump, TheDriverBootsOnTheDumpedProcessor) {
  sim::Session session(WithDump(WriteFile("board_dump_boot", kDump)));
  EXPECT_EQ(session.Boot(), 0u);
  EXPECT_TRUE(session.machine().hazards().empty());
}

// The example profiles in docs/examples/profiles, dumps of QEMU's processor models taken by the
// QEMU platform (scripts/qemu_cpuid_dump.sh): each boots with nothing wrong on its own processor.
TEST(CpuidDump, EveryExampleProfileBootsOnItsProcessor) {
  size_t examples = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(SOURCE_DIR) /
                                                               "docs/examples/profiles")) {
    if (entry.path().extension() != ".json") {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    examples++;
    sim::Session session(sim::LoadScenarioFile(entry.path().string()));
    EXPECT_EQ(session.Boot(), 0u);
    session.RunActions();
    EXPECT_TRUE(session.machine().hazards().empty());
    EXPECT_TRUE(session.errors.empty());
    EXPECT_NE(session.machine().processor(1).Cpuid(0x80000002, 0).Eax, 0u)
        << "the brand comes from the dump";
  }
  EXPECT_GE(examples, 2u);
}

struct BadDump {
  const char* name;
  const char* text; // nullptr: no such file
  const char* reason;
};

class CpuidDumpRefused : public testing::TestWithParam<BadDump> {};

TEST_P(CpuidDumpRefused, NamesTheFileAndTheLine) {
  const BadDump& c = GetParam();
  const std::string path = c.text == nullptr ? testing::TempDir() + "/no_such_dump"
                                             : WriteFile(std::string("bad_dump_") + c.name, c.text);
  try {
    WithDump(path);
    ADD_FAILURE() << "accepted";
  } catch (const sim::ScenarioError& error) {
    EXPECT_EQ(error.member(), "machine.profile.cpuid_dump");
    EXPECT_NE(error.reason().find(path), std::string::npos) << error.reason();
    EXPECT_NE(error.reason().find(c.reason), std::string::npos) << error.reason();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, CpuidDumpRefused,
    testing::Values(
        BadDump{"Missing", nullptr, "does not exist"},
        BadDump{"NotADumpLine",
                "CPU:\n   0x00000000 0x00: eax=0x00000016 ebx=0x756e6547 ecx=0x6c65746e "
                "edx=0x49656e69\neax=1\n",
                ":3: not a line of a raw CPUID dump"},
        BadDump{"NoLeafZero",
                "CPU:\n   0x00000001 0x00: eax=0x000906ea ebx=0x00100800 ecx=0x7ffafbbf "
                "edx=0xbfebfbff\n",
                "has no leaf 0"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
