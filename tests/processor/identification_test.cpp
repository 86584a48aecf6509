// FillProcessorIdentification run as simulated processors of different profiles: every field of
// the record comes from the processor that runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/processor/processor_identification.h"
#include "tests/support/scenario_fixture.h"

namespace {

// Runs the identification as processor k of a booted session, into a record that starts dirty so
// that the zeroing shows.
ProcessorIdentification IdentifyAs(sim::Session& session, size_t k) {
  ProcessorIdentification record;
  std::memset(&record, 0xA5, sizeof record);
  // The same index picks the processor the lambda runs as and is passed to the routine, so the two
  // must agree. A nonzero status fails the test but does not end it, and the record is still
  // returned to the caller.
  session.machine().RunAs(k, [&] { EXPECT_EQ(FillProcessorIdentification(k, &record), 0u); });
  return record;
}

// Copies the text out by byte offset 0x12 and keeps the full fixed length, terminator slot and
// embedded NULs included. Callers can therefore check what follows the text, and have to cut a
// prefix with substr before comparing against a shorter string.
std::u16string Brand(const ProcessorIdentification& record) {
  CHAR16 characters[BrandStringLength + 1];
  std::memcpy(characters, reinterpret_cast<const uint8_t*>(&record) + 0x12, sizeof characters);
  return std::u16string(characters, characters + BrandStringLength + 1);
}

// Converts one char to one UTF-16 unit with no decoding, which is correct for the ASCII texts used
// here but not for multi-byte ones.
std::u16string Widen(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// Boots the session while it is being constructed, so a test can identify processors straight
// away. The check is an EXPECT because gtest's ASSERT macros return from the function, which a
// constructor does not allow; after a failed boot the test body still runs.
struct BootedScenario {
  explicit BootedScenario(const std::string& overrides) : session(test::ScenarioWith(overrides)) {
    EXPECT_EQ(session.Boot(), 0u);
  }
  sim::Session session;
};

TEST(Identification, WholeRecordOfAnApWithItsOwnProfile) {
  BootedScenario booted(R"({"machine": {"processor_overrides": [{"processor": 3, "profile": {
      "signature": "0x000B0712", "brand": "Qorix(R) Q9 Special",
      "cpuid": {"0x2": ["0x11223301", "0x44556677", "0x0", "0x8899AABB"]}}}]}})");
  // The BSP keeps the default profile, so the differing values below show that processor 3's
  // override reaches its own record and no other processor's identity leaks in.
  ProcessorIdentification bsp = IdentifyAs(booted.session, 0);
  ProcessorIdentification ap = IdentifyAs(booted.session, 3);
  const sim::Processor& cpu3 = booted.session.machine().processor(3);

  EXPECT_EQ(ap.Signature[0], 0x000B0712u);
  // CPUID leaf 1 reports the initial APIC ID in EBX bits 24-31. Signature keeps the registers in
  // the order EAX, EBX, ECX, EDX.
  EXPECT_EQ(ap.Signature[1] >> 24, cpu3.apic_id());
  EXPECT_EQ(ap.Signature[2], cpu3.Cpuid(1, 0).Ecx);
  EXPECT_EQ(ap.Signature[3], cpu3.Cpuid(1, 0).Edx);
  EXPECT_EQ(ap.CacheDescriptors[0], 0x11223301u);
  EXPECT_EQ(ap.CacheDescriptors[1], 0x44556677u);
  EXPECT_EQ(ap.CacheDescriptors[3], 0x8899AABBu);
  // The brand has 19 characters, so 20 are compared to include the terminating NUL.
  EXPECT_EQ(Brand(ap).substr(0, 20), Widen("Qorix(R) Q9 Special") + u'\0');
  EXPECT_EQ(ap.ApicId, cpu3.apic_id());
  EXPECT_EQ(ap.Status, 0x141u); // an enabled AP
  EXPECT_EQ(bsp.Signature[0], 0x000A0671u);
  EXPECT_EQ(bsp.ApicId, 0u);
  // Differs from the AP's 0x141 by the single bit 0x200.
  EXPECT_EQ(bsp.Status, 0x341u); // the BSP
  // The bytes the record leaves alone are zero, and so is the field for the start-up's BIST.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&ap);
  // IdentifyAs filled the record with 0xA5 beforehand, so a zero here means the routine cleared
  // the byte, not that it was left untouched.
  for (size_t offset : {0x11, 0x8E, 0x8F, 0xAC, 0xAD, 0xB8, 0xB9, 0xBA, 0xBB}) {
    EXPECT_EQ(bytes[offset], 0) << "offset " << offset;
  }
  for (size_t offset = 0xCC; offset < 0xE0; offset++) {
    EXPECT_EQ(bytes[offset], 0) << "offset " << offset;
  }
}

struct FrequencyCase {
  uint64_t tsc_hz;
  const char* perf_status; // MSR 0x198
  uint64_t core_mhz, bus_mhz;
};

class Frequencies : public testing::TestWithParam<FrequencyCase> {};

// The core clock comes from counting TSC ticks over a stall: at 2.4 GHz, 3 ms gives 7,200,000
// ticks, or 2400 per microsecond. The bus clock is that figure divided by the ratio in bits 8-12
// of MSR 0x198.
TEST_P(Frequencies, CoreFromThePlatformStallAndBusFromTheRatio) {
  const FrequencyCase& c = GetParam();
  BootedScenario booted(R"({"machine": {"tsc_hz": )" + std::to_string(c.tsc_hz) +
                        R"(, "profile": {"msrs": {"0x198": ")" + c.perf_status + R"("}}}})");
  uint64_t before = booted.session.machine().clock().now_ns();
  ProcessorIdentification record = IdentifyAs(booted.session, 1);
  EXPECT_EQ(record.CoreFrequency, c.core_mhz);
  EXPECT_EQ(record.BusFrequency, c.bus_mhz);
  // Simulated time moves by exactly one 3 ms stall for the whole identification, so adding another
  // delay anywhere in it fails here.
  EXPECT_EQ(booted.session.machine().clock().now_ns() - before, 3'000'000u);
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, Frequencies,
    testing::Values(FrequencyCase{2'400'000'000, "0x1800", 2400, 100},
                    FrequencyCase{3'300'000'000, "0x0000210000001E00", 3300, 110},
                    FrequencyCase{2'000'000'999, "0x1400", 2000, 100}, // remainder dropped
                    FrequencyCase{1'000'000'000, "0xFF00FF", 1000, 0}, // ratio 0: bits 15-8 clear
                    FrequencyCase{2'700'000'000, "0x1F00", 2700, 87},
                    // The ratio is bits 15-8: ratios of 32 and more are today's parts.
                    FrequencyCase{3'600'000'000, "0x2400", 3600, 100},
                    FrequencyCase{3'200'000'000, "0x2000", 3200, 100},
                    FrequencyCase{5'100'000'000, "0x13300", 5100, 100},
                    FrequencyCase{1'000'000'000, "0xE000", 1000, 4}));

// The measuring processor takes no interrupt during the stall, and its own interrupt flag is as it
// was afterwards: on an AP, which must stay with interrupts off, as on the BSP.
TEST(Identification, CoreFrequencyIsMeasuredWithInterruptsOffAndTheFlagRestored) {
  for (size_t k : {size_t(0), size_t(4)}) {
    for (bool enabled : {true, false}) {
      // Declared before the session so that it is destroyed after it: the clock callback below
      // holds a reference to this vector.
      std::vector<bool> flag_during_stall;
      BootedScenario booted("{}");
      sim::Processor& cpu = booted.session.machine().processor(k);
      // The BSP's stall moves the clock itself; an AP's waits for the clock to move, so its flag
      // is read while it still waits.
      sim::Machine& machine = booted.session.machine();
      machine.clock().OnAdvance([&](uint64_t) {
        if (k == 0 || machine.pacing().WakeOf(k)) {
          flag_during_stall.push_back(cpu.interrupt_flag);
        }
      });
      // Set after the boot, so that this is the flag's state on entry to the identification
      // whatever the boot left in it.
      cpu.interrupt_flag = enabled;
      IdentifyAs(booted.session, k);
      // Without a sample the count below would be zero and pass without having tested anything.
      ASSERT_FALSE(flag_during_stall.empty());
      EXPECT_EQ(std::count(flag_during_stall.begin(), flag_during_stall.end(), true), 0)
          << "processor " << k << ", interrupts " << enabled;
      EXPECT_EQ(cpu.interrupt_flag, enabled) << "processor " << k;
    }
  }
}

struct BrandCase {
  const char* name;
  std::string profile; // JSON members of the processor profile
  bool valid;
  std::string stored; // without the NUL
  UINT16 version_token, manufacturer_token;
  UINT32 family;
};

class Brands : public testing::TestWithParam<BrandCase> {};

// Tokens and family are checked whether or not a brand is stored, because a processor lacking the
// brand leaves still gets them.
TEST_P(Brands, BrandStringAndTokens) {
  const BrandCase& c = GetParam();
  BootedScenario booted(R"({"machine": {"profile": {)" + c.profile + "}}}");
  ProcessorIdentification record = IdentifyAs(booted.session, 2);
  EXPECT_EQ(record.BrandValid, c.valid ? 1 : 0);
  EXPECT_EQ(record.VersionToken, c.version_token);
  EXPECT_EQ(record.ManufacturerToken, c.manufacturer_token);
  EXPECT_EQ(record.Family, c.family);
  std::u16string brand = Brand(record);
  if (c.valid) {
    // One character more than the text is compared, so a missing terminator fails. For the empty
    // string this checks that the first character is NUL.
    EXPECT_EQ(brand.substr(0, c.stored.size() + 1), Widen(c.stored) + u'\0');
  } else {
    EXPECT_EQ(brand, std::u16string(BrandStringLength + 1, u'\0')) << "nothing is stored";
  }
}

constexpr char kBrand48[] = "Qorix(R) Q7-4800 Processor with 48 characters!!!";
// 48 characters plus the literal's NUL. 48 is the most that the three brand leaves can return, at
// 16 bytes each, so this text arrives with no terminator of its own.
static_assert(sizeof(kBrand48) == 49);
const std::string k48 = kBrand48;
const std::string kAllSpaces(48, ' ');

INSTANTIATE_TEST_SUITE_P(
    Profiles, Brands,
    testing::Values(
        BrandCase{"LeadingSpaces", R"("brand": "    Qorix(R) Q7")", true, "Qorix(R) Q7", 2, 4, 1},
        BrandCase{"FortyEightCharactersStoredWhole", R"("brand": ")" + k48 + R"(")", true, k48, 2,
                  4, 1},
        // A brand of spaces alone names nothing: the version string falls back to token 2, as
        // for a processor without the brand leaves.
        BrandCase{"AllSpacesFallBackToTheVersionToken", R"("brand": ")" + kAllSpaces + R"(")",
                  false, "", 2, 4, 1},
        BrandCase{"SpacesThenNulsFallBackToTheVersionToken", R"("brand": "      ")", false, "", 2,
                  4, 1},
        BrandCase{
            "HighestExtendedLeafZero",
            R"("physical_address_bits": 36, "brand": "Qorix(R) Q7", "cpuid": {"0x80000000": [0, 0, 0, 0]})",
            false, "", 2, 4, 1},
        BrandCase{
            "HighestExtendedLeafBelowTheBrandLeaves",
            R"("physical_address_bits": 36, "brand": "Qorix(R) Q7", "cpuid": {"0x80000000": ["0x80000002", 0, 0, 0]})",
            false, "", 2, 4, 1},
        BrandCase{"OtherVendor", R"("vendor": "MadeUpVendor", "brand": "Made Up CPU")", false, "",
                  3, 3, 2}),
    [](const testing::TestParamInfo<BrandCase>& info) { return std::string(info.param.name); });

struct FamilyCase {
  uint32_t selector, variant;
  UINT32 family;
  UINT16 voltage;
};

class Families : public testing::TestWithParam<FamilyCase> {};

// The selector is planted as dword 0xA0 of the platform protocol and the variant as
// PlatformCpuInfo's VariantCode, so the boot has to deliver both before the record is filled.
TEST_P(Families, FamilyBySelectorAndVoltageByVariant) {
  const FamilyCase& c = GetParam();
  BootedScenario booted(R"({"platform": {"protocol": {"dwords": {"0xA0": )" +
                        std::to_string(c.selector) +
                        R"(}}, "platform_cpu_info": {"fields": {"VariantCode": )" +
                        std::to_string(c.variant) + "}}}}");
  ProcessorIdentification record = IdentifyAs(booted.session, 0);
  EXPECT_EQ(record.Family, c.family);
  EXPECT_EQ(record.Voltage, c.voltage);
}

// Selector 1 also depends on the variant: 0xBF with variant 0, but 1 with variants 5 and 9. The
// unlisted selectors 0 and 7 give family 1. Voltage follows the variant alone: 1160 for 9 under
// either selector, and 0 for the others tried.
INSTANTIATE_TEST_SUITE_P(Selectors, Families,
                         testing::Values(FamilyCase{3, 0, 0xB3, 0}, FamilyCase{1, 0, 0xBF, 0},
                                         FamilyCase{1, 9, 1, 1160}, FamilyCase{1, 5, 1, 0},
                                         FamilyCase{2, 9, 0xB9, 1160}, FamilyCase{0, 0, 1, 0},
                                         FamilyCase{7, 0, 1, 0}));

TEST(Identification, XApicFieldsComeFromTheMemoryMappedRegisters) {
  BootedScenario booted("{}");
  for (size_t k : {size_t(0), size_t(5)}) {
    ProcessorIdentification record = IdentifyAs(booted.session, k);
    EXPECT_EQ(record.ApicId, booted.session.machine().processor(k).apic_id());
    EXPECT_EQ(record.ApicBase, 0xFEE00000u);
    EXPECT_EQ(record.ApicVersion, 0x14u);
  }
  // The values alone could be right after an improper access; the machine must also have recorded
  // no hazard while they were read.
  EXPECT_TRUE(booted.session.machine().hazards().empty());
}

// 0xFEE00C00 in MSR 0x1B sets bits 10 and 11, x2APIC mode and APIC enable. The register block is
// not memory mapped in that mode, so the record gives base 0 although the MSR still carries an
// address.
TEST(Identification, X2ApicFieldsComeFromTheMsrsWithBaseZero) {
  BootedScenario booted(
      R"({"machine": {"profile": {"x2apic_capable": true, "msrs": {"0x1B": "0xFEE00C00"}}}})");
  ProcessorIdentification record = IdentifyAs(booted.session, 6);
  EXPECT_EQ(record.ApicId, booted.session.machine().processor(6).apic_id());
  EXPECT_EQ(record.ApicBase, 0u);
  EXPECT_EQ(record.ApicVersion, 0x14u);
  EXPECT_TRUE(booted.session.machine().hazards().empty());
}

TEST(Identification, MicrocodeRevisionIsLatchedByCpuidAfterClearingTheRegister) {
  // MSR 0x8B holds a stale value; only the clear and CPUID leaf 1 bring the real revision.
  BootedScenario booted(R"({"machine": {"processor_overrides": [{"processor": 1, "profile": {
      "microcode_revision": "0x5C", "msrs": {"0x8B": "0x7777777700000000"}}}]}})");
  // The revision sits in the upper half of MSR 0x8B, so reading it without the clear and CPUID
  // would give 0x77777777. Processor 2 has no override and shows the default revision.
  EXPECT_EQ(IdentifyAs(booted.session, 1).MicrocodeRevision, 0x5Cu);
  EXPECT_EQ(IdentifyAs(booted.session, 2).MicrocodeRevision, 0x2Au);
}

struct LocationCase {
  const char* name;
  const char* machine; // JSON members of "machine"
  size_t processor;
  UINT32 package, core, thread;
};

class Locations : public testing::TestWithParam<LocationCase> {};

TEST_P(Locations, PackageCoreAndThreadFromTheInitialApicId) {
  const LocationCase& c = GetParam();
  // The identification runs again after the boot: the boot must leave the CPUID limit of MSR
  // 0x1A0 bit 22 (protocol byte 0x21) off, or leaf 0 would hide leaf 11 from it.
  BootedScenario booted(std::string(R"({"machine": {)") + c.machine +
                        R"(}, "platform": {"protocol": {"bytes": {"0x21": 0}}}})");
  ProcessorIdentification record = IdentifyAs(booted.session, c.processor);
  EXPECT_EQ(record.Package, c.package);
  EXPECT_EQ(record.ZeroField, 0u);
  EXPECT_EQ(record.Core, c.core);
  EXPECT_EQ(record.Thread, c.thread);
}

// Two of each level need one bit apiece: thread in bit 0, core in bit 1, package in bit 2.
// Processor 7 is 111b, hence 1, 1, 1.
constexpr const char* kTwoByTwoByTwo =
    R"("topology": {"packages": 2, "cores_per_package": 2, "threads_per_core": 2})";
// A highest standard leaf of 4 hides topology leaf 0xB, so the location has to be worked out from
// the older leaves. With two threads and one core, APIC ID 3 (11b) is package 1, core 0, thread 1.
constexpr const char* kLegacyTwoThreads =
    R"("topology": {"packages": 2, "cores_per_package": 1, "threads_per_core": 2},
       "profile": {"max_standard_leaf": 4})";
// The same ID 3 now splits into package 1, core 1, thread 0, so the low bit must be recognised as
// a core and not a thread.
constexpr const char* kLegacyTwoCores =
    R"("topology": {"packages": 2, "cores_per_package": 2, "threads_per_core": 1},
       "profile": {"max_standard_leaf": 4})";
// A thread level whose next level points back at itself, and whose counts never reach zero.
constexpr const char* kSelfReferencingLevel =
    R"("topology": {"packages": 2, "cores_per_package": 2, "threads_per_core": 2},
       "profile": {"cpuid": {"0xB.1": [1, 2, "0x101", 0]}})";

// In the last case processor 5 would be package 1, core 0, thread 1 under the regular 2x2x2
// layout. With the looping level the walk has to stop by itself, and all three numbers are then
// expected to be 0.
INSTANTIATE_TEST_SUITE_P(
    Topologies, Locations,
    testing::Values(LocationCase{"TopologyLeafBsp", kTwoByTwoByTwo, 0, 0, 0, 0},
                    LocationCase{"TopologyLeafSecondThread", kTwoByTwoByTwo, 1, 0, 0, 1},
                    LocationCase{"TopologyLeafSecondCore", kTwoByTwoByTwo, 2, 0, 1, 0},
                    LocationCase{"TopologyLeafLastProcessor", kTwoByTwoByTwo, 7, 1, 1, 1},
                    LocationCase{"LegacyMultiThreadedApicId3", kLegacyTwoThreads, 3, 1, 0, 1},
                    LocationCase{"LegacyMultiThreadedApicId2", kLegacyTwoThreads, 2, 1, 0, 0},
                    LocationCase{"LegacyTwoCoresApicId3", kLegacyTwoCores, 3, 1, 1, 0},
                    LocationCase{"SelfReferencingLevelEnds", kSelfReferencingLevel, 5, 0, 0, 0}),
    [](const testing::TestParamInfo<LocationCase>& info) { return std::string(info.param.name); });

} // namespace
