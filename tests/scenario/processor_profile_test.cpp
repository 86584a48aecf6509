// Processor profiles as a scenario describes them: the physical-address width a processor reports
// through its extended CPUID leaves, the MTRRs its capability register gives it, and the profiles
// no processor could have, refused by name.
#include <gtest/gtest.h>

#include "sim/machine/address_width.h"
#include "sim/machine/mtrr_model.h"
#include "sim/scenario/scenario.h"

namespace {

using nlohmann::json;

// The text is spliced between the braces of the profile object, so it is a comma-separated member
// list without outer braces. An empty string gives an empty object, which leaves the default
// profile as it is.
sim::Scenario WithProfile(const std::string& members) {
  return sim::LoadScenario(json::parse(R"({"machine": {"profile": {)" + members + "}}}"));
}

struct WidthCase {
  const char* profile; // members of the machine's profile
  // EAX of leaf 0x80000000. A value below 0x80000008 means that the processor has no address-size
  // leaf.
  uint32_t highest_extended;
  unsigned reported_width;
};

class ReportedWidth : public testing::TestWithParam<WidthCase> {};

TEST_P(ReportedWidth, EveryProcessorReportsTheWidthItsProfileDeclares) {
  sim::Scenario scenario = WithProfile(GetParam().profile);
  for (size_t k = 0; k < scenario.machine.processors.size(); ++k) {
    sim::Processor cpu(uint32_t(k), scenario.machine.processors[k]);
    uint32_t highest = cpu.Cpuid(0x80000000, 0).Eax;
    EXPECT_EQ(highest, GetParam().highest_extended) << k;
    // Leaf 0x80000008 may be read only when the highest leaf reaches it. Its low byte is the
    // physical width: 0x3028 & 0xFF is 0x28, or 40 bits.
    if (highest >= 0x80000008) {
      EXPECT_EQ(cpu.Cpuid(0x80000008, 0).Eax & 0xFF, GetParam().reported_width) << k;
    }
    // Checked for the rows without the address-size leaf too, where the function has to fall back
    // to 36 by itself.
    EXPECT_EQ(sim::ReportedAddressWidth(cpu), GetParam().reported_width) << k;
  }
}

// The two rows that cut the extended leaves short also declare 36 bits, because the default 39
// would contradict the missing leaf and the profile would be refused.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ReportedWidth,
    testing::Values(WidthCase{"", 0x80000008, 39}, // the default profile's 39 bits
                    WidthCase{R"("physical_address_bits": 46)", 0x80000008, 46},
                    WidthCase{R"("physical_address_bits": 36)", 0x80000008, 36},
                    WidthCase{R"("physical_address_bits": 32)", 0x80000008, 32},
                    WidthCase{R"("physical_address_bits": 52)", 0x80000008, 52},
                    // Without the address-size leaf a processor has 36 bits.
                    WidthCase{R"("physical_address_bits": 36,
                                 "cpuid": {"0x80000000": ["0x80000004", 0, 0, 0]})",
                              0x80000004, 36},
                    WidthCase{R"("physical_address_bits": 36,
                                 "cpuid": {"0x80000000": [0, 0, 0, 0]})",
                              0, 36},
                    // A leaf given in full that agrees with the width.
                    WidthCase{R"("physical_address_bits": 40,
                                 "cpuid": {"0x80000008": ["0x3028", 0, 0, 0]})",
                              0x80000008, 40}));

TEST(ReportedWidth, TheLinearWidthBesideItIs48Bits) {
  sim::Scenario scenario = WithProfile("");
  sim::Processor cpu(0, scenario.machine.processors[0]);
  // The low byte 0x27 is the default physical width of 39, and the next byte 0x30 is the linear
  // width of 48.
  EXPECT_EQ(cpu.Cpuid(0x80000008, 0).Eax, 0x3027u);
}

TEST(ImpossibleProfiles, AreRefusedNamingTheMembers) {
  // The message has to contain every string in named. Rows that give no width keep the default of
  // 39: a missing address-size leaf implies 36, and 0x3024 states 0x24, also 36, so both
  // contradict it. The width 295 would pass for 39 if it were cut to its low byte.
  struct Case {
    const char* profile;
    std::vector<const char*> named;
  } cases[] = {
      {R"("cpuid": {"0x80000000": ["0x80000004", 0, 0, 0]})",
       {"physical_address_bits", "cpuid 0x80000000"}},
      {R"("physical_address_bits": 40, "cpuid": {"0x80000000": [0, 0, 0, 0]})",
       {"physical_address_bits", "cpuid 0x80000000"}},
      {R"("cpuid": {"0x80000008": ["0x3024", 0, 0, 0]})",
       {"cpuid 0x80000008", "physical_address_bits"}},
      {R"("physical_address_bits": 53)", {"profile.physical_address_bits"}},
      {R"("physical_address_bits": 31)", {"profile.physical_address_bits"}},
      {R"("physical_address_bits": 295)", {"profile.physical_address_bits"}}, // 39 + 256
  };
  for (const Case& c : cases) {
    try {
      WithProfile(c.profile);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining rows are still
      // tried.
      ADD_FAILURE() << "accepted: " << c.profile;
    } catch (const std::runtime_error& error) {
      for (const char* member : c.named) {
        EXPECT_NE(std::string(error.what()).find(member), std::string::npos)
            << c.profile << " -> " << error.what();
      }
    }
  }
}

// Takes a whole scenario document, unlike WithProfile. The JSON library's parse errors do not
// derive from std::runtime_error, so a typing mistake in a test's text escapes the catch and fails
// the test instead of passing as a refusal.
void ExpectRefusedNaming(const std::string& text, const std::vector<std::string>& named) {
  try {
    sim::LoadScenario(json::parse(text));
    ADD_FAILURE() << "accepted: " << text;
  } catch (const std::runtime_error& error) {
    for (const std::string& member : named) {
      EXPECT_NE(std::string(error.what()).find(member), std::string::npos)
          << text << " -> " << error.what();
    }
  }
}

TEST(ImpossibleMtrrs, AreRefusedWithThePathOfTheMember) {
  // A count of 4 allows pairs 0 to 3, so pair 4 is one too many. Base 0x1000000000 is 2^36, the
  // first address past 36 bits, and length 0x10000000000 is 2^40, more than 39 bits can hold.
  // MTRRCAP 0x50A claims 10 pairs in its low byte against the profile's count. The count
  // 0x100000008 would look like 8 if cut to 32 bits, and MTRRCAP 0x400 has no FIX bit to go with a
  // fixed range.
  struct Case {
    const char* profile;
    std::vector<std::string> named;
  } cases[] = {
      {R"("variable_mtrr_count": 4,
          "mtrrs": {"variable": [{"pair": 4, "base": 0, "length": "0x1000"}]})",
       {"machine.profile.mtrrs.variable[0]", "pair 4"}},
      {R"("variable_mtrr_count": 1, "mtrrs": {"variable": [
          {"base": 0, "length": "0x1000"}, {"base": "0x1000", "length": "0x1000"}]})",
       {"machine.profile.mtrrs.variable[1]"}},
      {R"("physical_address_bits": 36,
          "mtrrs": {"variable": [{"base": "0x1000000000", "length": "0x1000"}]})",
       {"machine.profile.mtrrs.variable[0]", "36-bit"}},
      {R"("mtrrs": {"variable": [{"base": 0, "length": "0x10000000000"}]})",
       {"machine.profile.mtrrs.variable[0]", "39-bit"}},
      {R"("msrs": {"0xFE": "0x50A"})",
       {"machine.profile.msrs.0xFE", "machine.profile.variable_mtrr_count"}},
      {R"("variable_mtrr_count": 41)", {"machine.profile.variable_mtrr_count"}},
      {R"("variable_mtrr_count": "0x100000008")", {"machine.profile.variable_mtrr_count"}},
      {R"("msrs": {"0xFE": "0x400"}, "mtrrs": {"fixed": {"0x250": 0}})",
       {"machine.profile.mtrrs.fixed"}},
  };
  for (const Case& c : cases) {
    ExpectRefusedNaming(R"({"machine": {"profile": {)" + std::string(c.profile) + "}}}", c.named);
  }
  // A member given by a processor's override is named there.
  ExpectRefusedNaming(R"({"machine": {"processor_overrides": [
      {"processor": 1, "profile": {"name": "other"}},
      {"processor": 1, "profile": {"mtrrs": {"variable": [
          {"pair": 8, "base": 0, "length": "0x1000"}]}}}]}})",
                      {"machine.processor_overrides[1].profile.mtrrs.variable[0]"});
}

// variable_mtrr_count alone sets VCNT; a profile's MTRRCAP gives the other bits, and the pairs
// and fixed ranges the default profile lists beyond them are not the processor's.
TEST(ProfileMtrrs, TheCapabilityDecidesWhichRegistersExist) {
  sim::Scenario scenario = WithProfile(R"("variable_mtrr_count": 4, "msrs": {"0xFE": "0x400"})");
  sim::Processor cpu(0, scenario.machine.processors[0]);
  // The profile's 0x400 has a VCNT of 0; the count of 4 fills the low byte and gives 0x404.
  EXPECT_EQ(cpu.Msr(sim::kMtrrCapMsr), 0x404u);
  // Pair n occupies registers 0x200 + 2n and 0x201 + 2n, so four pairs end at 0x207 and the
  // default eight end at 0x20F.
  EXPECT_TRUE(cpu.HasMsr(0x207));
  EXPECT_FALSE(cpu.HasMsr(0x208)) << "pair 4 is beyond VCNT";
  EXPECT_FALSE(cpu.HasMsr(0x250)) << "no FIX bit";
  // The last of the fixed-range registers, as 0x250 is the first: without the FIX bit both ends of
  // the range are gone.
  EXPECT_FALSE(cpu.HasMsr(0x26F));
  EXPECT_TRUE(cpu.HasMsr(sim::kMtrrDefTypeMsr));

  sim::Scenario standard = WithProfile("");
  sim::Processor default_cpu(0, standard.machine.processors[0]);
  // 0x508 is VCNT 8, the FIX bit 0x100 and the write-combining bit 0x400.
  EXPECT_EQ(default_cpu.Msr(sim::kMtrrCapMsr), 0x508u);
  EXPECT_TRUE(default_cpu.HasMsr(0x250));
  EXPECT_TRUE(default_cpu.HasMsr(0x20F));
  EXPECT_FALSE(default_cpu.HasMsr(0x210));
}

} // namespace

// An override may give a processor another APIC ID, which its CPUID then reports; one that two
// processors would share, or the broadcast ID, is refused.
TEST(ApicIdOverrides, MoveTheIdAndAreRefusedWhenTheyClash) {
  sim::Scenario scenario = sim::LoadScenario(json::parse(
      R"({"machine": {"processor_overrides": [{"processor": 0, "apic_id": "0x30"}]}})"));
  EXPECT_EQ(scenario.machine.processors[0].apic_id, 0x30u);
  EXPECT_EQ(scenario.machine.processors[1].apic_id, 1u);
  sim::Processor cpu(0, scenario.machine.processors[0]);
  // CPUID leaf 1 holds the initial APIC ID in bits 31 to 24 of EBX.
  EXPECT_EQ(cpu.Cpuid(1, 0).Ebx >> 24, 0x30u);
  // Processor 1 has ID 1 by default, so moving processor 0 there makes a clash although a single
  // override is given. The message names both processors.
  ExpectRefusedNaming(R"({"machine": {"processor_overrides": [{"processor": 0, "apic_id": 1}]}})",
                      {"processor_overrides", "processors 0 and 1", "APIC ID 1"});
  ExpectRefusedNaming(
      R"({"machine": {"processor_overrides": [{"processor": 2, "apic_id": "0xFF"}]}})",
      {"processor_overrides[0].apic_id"});
}
