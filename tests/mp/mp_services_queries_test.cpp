// The MP services protocol instance and its information queries: the population, one
// processor's context with its size handshake, and WhoAmI on every processor.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_enable.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

// Asks the MP services for information about a machine of eight processors and compares the
// answers with the driver's own records. SetUp brings the APs up before each test; many tests then
// write straight into a processor's data block or the shared MP record, to create states the boot
// would not give, and query again. Queries run on the BSP unless RunAs moves them to another
// processor. The parameterized suites inherit this set-up, so what one case changes is followed by
// a new boot for the next.
class MpServicesQueries : public test::MpServicesFixture {
protected:
  void SetUp() override { BringUp(); }

  // Sets the driver's switch for secondary threads in place, as a raw byte of its MP data, so the
  // next query works with the new value.
  void SetSecondaryThreadsEnabled(uint8_t value) {
    MpSystemData[SecondaryThreadsEnabledOffset] = value;
  }
};

TEST_F(MpServicesQueries, InstanceHoldsTheEightOperationsInTheirPublishedOrder) {
  EXPECT_EQ(mp().GetGeneralMPInfo, &GetGeneralMPInfo);
  EXPECT_EQ(mp().GetProcessorContext, &GetProcessorContext);
  EXPECT_EQ(mp().StartupAllAPs, &StartupAllAPs);
  EXPECT_EQ(mp().StartupThisAP, &StartupThisAP);
  EXPECT_EQ(mp().SwitchBSP, &SwitchBSP);
  EXPECT_EQ(mp().SendIPI, &SendIPI);
  EXPECT_EQ(mp().EnableDisableAP, &EnableDisableAP);
  EXPECT_EQ(mp().WhoAmI, &WhoAmI);
  // The registered interface must be this very instance, not a copy of it.
  EXPECT_EQ(session_->firmware().FindProtocol(EFI_MP_SERVICES_PROTOCOL_GUID), &mp());
}

TEST_F(MpServicesQueries, GeneralInfoWritesOnlyWhatIsAskedFor) {
  // Every output is optional, and asking for none of them is still a success.
  EXPECT_EQ(mp().GetGeneralMPInfo(&mp(), nullptr, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  // 16 differs from the eight processors present, so a maximum taken from the processor count
  // would show.
  MpRecord()->MaximumNumberOfCpus = 16;
  // 99 is none of the expected answers, so a value left unwritten is caught, even for the vector,
  // which is expected to be 0.
  UINTN cpus = 99, maximum = 99, enabled = 99, vector = 99, length = 99;
  EXPECT_EQ(mp().GetGeneralMPInfo(&mp(), &cpus, &maximum, &enabled, &vector, &length), EFI_SUCCESS);
  EXPECT_EQ(cpus, 8u);
  EXPECT_EQ(maximum, 16u);
  EXPECT_EQ(enabled, 8u);
  EXPECT_EQ(vector, 0u);
  EXPECT_EQ(length, 0x1000u);
  cpus = 99;
  enabled = 77;
  EXPECT_EQ(mp().GetGeneralMPInfo(&mp(), nullptr, nullptr, &enabled, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(enabled, 8u);
  EXPECT_EQ(cpus, 99u);
}

// Which processors count as enabled, and what GetProcessorContext says of the same processor.
struct EnabledCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  uint32_t state;
  uint8_t secondary_thread;
  uint8_t secondary_threads_enabled;
  // True when the state is not disabled and the processor is either a first thread or a secondary
  // thread while those are switched on.
  bool enabled;
};

class EnabledRule : public MpServicesQueries, public testing::WithParamInterface<EnabledCase> {};

TEST_P(EnabledRule, CountAndContextAgree) {
  const EnabledCase& c = GetParam();
  // Every other processor is a first thread here, so only processor 3 can change the count.
  for (size_t k = 0; k < 8; ++k) {
    CpuDataOf(k)->SecondaryThread = 0;
  }
  SetSecondaryThreadsEnabled(c.secondary_threads_enabled);
  CpuDataBlock* block = CpuDataOf(3);
  block->State = c.state;
  block->SecondaryThread = c.secondary_thread;
  UINTN cpus = 0, enabled = 0;
  ASSERT_EQ(mp().GetGeneralMPInfo(&mp(), &cpus, nullptr, &enabled, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(cpus, 8u) << "every processor is counted";
  // Processor 3 is the one under test: if it does not count, 8 - 1 = 7 remain.
  EXPECT_EQ(enabled, c.enabled ? 8u : 7u);
  EFI_MP_PROC_CONTEXT context{};
  UINTN length = sizeof context;
  ASSERT_EQ(mp().GetProcessorContext(&mp(), 3, &length, &context), EFI_SUCCESS);
  EXPECT_EQ(context.Enabled, c.enabled ? 1 : 0);
}

// Both disabled cases have secondary threads switched on, so the state alone can rule the
// processor out; the last one shows that the switch does not override it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnabledRule,
    testing::Values(EnabledCase{"IdleFirstThread", CpuStateIdle, 0, 0, true},
                    EnabledCase{"BusyStillEnabled", CpuStateBusy, 0, 0, true},
                    EnabledCase{"Disabled", CpuStateDisabled, 0, 1, false},
                    EnabledCase{"SecondaryThreadWhileTheyAreOff", CpuStateIdle, 1, 0, false},
                    EnabledCase{"SecondaryThreadWhileTheyAreOn", CpuStateIdle, 1, 1, true},
                    EnabledCase{"DisabledSecondaryThread", CpuStateDisabled, 1, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
  const char* name;
  bool null_length;
  UINTN length;
  UINTN processor;
  bool null_buffer;
  EFI_STATUS status;
  // What the caller's variable holds after the call. With a null length pointer the variable is
  // not passed, so it keeps its starting value.
  UINTN length_after;
};

class ContextHandshake : public MpServicesQueries, public testing::WithParamInterface<SizeCase> {};

// The size is checked before the processor number and the buffer; a success leaves 80 whatever
// the caller offered.
TEST_P(ContextHandshake, SizeFirstThenProcessorAndBuffer) {
  const SizeCase& c = GetParam();
  // The buffer is larger than the 80-byte context and filled with a pattern, so a write on failure
  // or past the end changes the count of 0xAB bytes.
  std::vector<uint8_t> buffer(256, 0xAB);
  UINTN length = c.length;
  EFI_STATUS status = mp().GetProcessorContext(
      &mp(), c.processor, c.null_length ? nullptr : &length,
      c.null_buffer ? nullptr : reinterpret_cast<EFI_MP_PROC_CONTEXT*>(buffer.data()));
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(length, c.length_after);
  if (status != EFI_SUCCESS) {
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB), 256) << "nothing written";
  } else {
    // On success the last 256 - 80 = 176 bytes must still hold the pattern.
    EXPECT_EQ(std::count(buffer.begin() + 80, buffer.end(), 0xAB), 256 - 80)
        << "nothing past the 80 bytes";
  }
}

// ZeroAskingForTheSize also has a bad processor number and no buffer, yet the size decides the
// status, which proves the order of the checks. Processor 8 is the first number past 0 to 7. 1ull
// << 40 has 32 zero low bits, so a check that cut it to 32 bits would take it for processor 0 and
// accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextHandshake,
    testing::Values(
        SizeCase{"NoLength", true, 80, 1, false, EFI_INVALID_PARAMETER, 80},
        SizeCase{"OneShort", false, 79, 1, false, EFI_BUFFER_TOO_SMALL, 80},
        SizeCase{"ZeroAskingForTheSize", false, 0, 1000, true, EFI_BUFFER_TOO_SMALL, 80},
        SizeCase{"Exact", false, 80, 1, false, EFI_SUCCESS, 80},
        SizeCase{"Larger", false, 256, 7, false, EFI_SUCCESS, 80},
        SizeCase{"NumberOfCpus", false, 80, 8, false, EFI_INVALID_PARAMETER, 80},
        SizeCase{"FarPastTheBlocks", false, 80, 1ull << 40, false, EFI_INVALID_PARAMETER, 80},
        SizeCase{"NoBuffer", false, 80, 1, true, EFI_INVALID_PARAMETER, 80}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MpServicesQueries, ContextReportsTheBlockAndLeavesThePaddingAlone) {
  CpuDataBlock* block = CpuDataOf(5);
  // The values differ from one another so that an answer taken from the wrong field shows up.
  block->HealthFlags = 0x11223344;
  block->NumberOfCores = 6;
  block->NumberOfThreads = 3;
  // In order: package, die, core and thread, as the checks on ProcessorLocation below read them.
  uint32_t location[4] = {1, 0, 9, 1};
  std::memcpy(block->Location, location, sizeof location);
  // A patterned byte buffer is used rather than a zeroed structure, because padding that the
  // driver cleared would look untouched in the latter.
  std::vector<uint8_t> bytes(80, 0xAB);
  auto* context = reinterpret_cast<EFI_MP_PROC_CONTEXT*>(bytes.data());
  UINTN length = 80;
  ASSERT_EQ(mp().GetProcessorContext(&mp(), 5, &length, context), EFI_SUCCESS);
  EXPECT_EQ(context->ApicID, machine().processor(5).apic_id());
  EXPECT_EQ(context->Enabled, 1);
  EXPECT_EQ(context->Designation, EfiCpuAP);
  EXPECT_EQ(context->Health.Flags, 0x11223344u);
  EXPECT_EQ(context->Health.TestStatus, 0u);
  EXPECT_EQ(context->PackageNumber, machine().processor(5).package());
  // The literal pins the expected package, so the comparison above cannot pass merely because both
  // sides are 0.
  EXPECT_EQ(context->PackageNumber, 1u);
  EXPECT_EQ(context->NumberOfCores, 6u);
  EXPECT_EQ(context->NumberOfThreads, 3u);
  EXPECT_EQ(context->ProcessorPALCompatibilityFlags, 0u);
  EXPECT_EQ(context->ProcessorTestMask, 0u);
  EXPECT_EQ(context->ProcessorLocation.Package, 1u);
  EXPECT_EQ(context->ProcessorLocation.Die, 0u);
  EXPECT_EQ(context->ProcessorLocation.Core, 9u);
  EXPECT_EQ(context->ProcessorLocation.Thread, 1u);
  // Bytes 5 to 7 follow the one-byte Enabled at offset 4, and 0x14 to 0x17 come before the 8-byte
  // aligned PackageNumber at 0x18. They keep the pattern only if the driver fills the context
  // field by field instead of copying a whole structure over it.
  for (size_t pad : {5, 6, 7, 0x14, 0x15, 0x16, 0x17}) {
    EXPECT_EQ(bytes[pad], 0xAB) << "padding byte " << pad;
  }
}

TEST_F(MpServicesQueries, DesignationFollowsTheBspNumber) {
  EFI_MP_PROC_CONTEXT context{};
  UINTN length = 80;
  ASSERT_EQ(mp().GetProcessorContext(&mp(), 0, &length, &context), EFI_SUCCESS);
  EXPECT_EQ(context.Designation, EfiCpuBSP);
  // The query runs on the BSP, which BspNumber now names.
  MpRecord()->BspNumber = 4;
  EFI_MP_PROC_CONTEXT old_bsp{}, new_bsp{};
  // The statuses are carried out of the lambda because a failed ASSERT inside it would leave only
  // the lambda, not the test.
  EFI_STATUS old_status = EFI_NOT_STARTED, new_status = EFI_NOT_STARTED;
  // A context query on an AP is refused with EFI_DEVICE_ERROR, so with BspNumber at 4 it has to be
  // made as processor 4.
  machine().RunAs(4, [&] {
    old_status = mp().GetProcessorContext(&mp(), 0, &length, &old_bsp);
    new_status = mp().GetProcessorContext(&mp(), 4, &length, &new_bsp);
  });
  ASSERT_EQ(old_status, EFI_SUCCESS);
  EXPECT_EQ(old_bsp.Designation, EfiCpuAP);
  ASSERT_EQ(new_status, EFI_SUCCESS);
  EXPECT_EQ(new_bsp.Designation, EfiCpuBSP);
}

TEST_F(MpServicesQueries, WhoAmIOnEveryProcessorGivesItsOwnNumber) {
  UINTN number = 99;
  ASSERT_EQ(mp().WhoAmI(&mp(), &number), EFI_SUCCESS);
  EXPECT_EQ(number, 0u);
  // Processor 0 has answered above, on the BSP; the loop covers the APs, where this member must
  // work as well.
  for (size_t k = 1; k < machine().processor_count(); ++k) {
    UINTN found = 99;
    EFI_STATUS status = EFI_NOT_STARTED;
    machine().RunAs(k, [&] { status = mp().WhoAmI(&mp(), &found); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(found, k);
  }
  EXPECT_EQ(mp().WhoAmI(&mp(), nullptr), EFI_INVALID_PARAMETER);
}

// A processor whose APIC ID no block holds gets NumberOfCpus, and a count past the 64 blocks is
// never read beyond them.
TEST_F(MpServicesQueries, WhoAmIWithoutAMatchingBlockGivesNumberOfCpus) {
  // Processor 6 keeps its real APIC ID; only its block changes, so the search by ID runs through
  // the blocks without a match.
  CpuDataOf(6)->ApicId = 0xEE;
  UINTN found = 0;
  machine().RunAs(6, [&] { mp().WhoAmI(&mp(), &found); });
  EXPECT_EQ(found, 8u);
  // The answer is the count as it stands, 1000, although the search itself must end after 64
  // blocks.
  MpRecord()->NumberOfCpus = 1000;
  machine().RunAs(6, [&] { mp().WhoAmI(&mp(), &found); });
  EXPECT_EQ(found, 1000u);
}

// Every walk over the processors stops at the 64 blocks, whatever NumberOfCpus says: with a count
// past them the walks give what they give for the processors there are, and read or write nothing
// beyond the per-processor arrays (which the address sanitizer build checks).
TEST_F(MpServicesQueries, WalksOverTheProcessorsStopAtTheLastBlock) {
  // First the walks run with the true count of eight, to fix the expected answers: no AP is
  // waiting and none is active. The same calls are then repeated with a count of 1000.
  NotePreparedProcessors();
  UINT64 waiting = 0;
  EXPECT_EQ(FindWaitingAp(&waiting), EFI_NOT_FOUND);
  EXPECT_FALSE(AnyApActive());
  MpRecord()->NumberOfCpus = 1000;
  NotePreparedProcessors();
  EXPECT_EQ(FindWaitingAp(&waiting), EFI_NOT_FOUND);
  EXPECT_FALSE(AnyApActive());
  UINTN cpus = 0, maximum = 0, enabled = 0;
  EXPECT_EQ(mp().GetGeneralMPInfo(&mp(), &cpus, &maximum, &enabled, nullptr, nullptr), EFI_SUCCESS);
  // The blocks past the eight processors are zero, which reads as idle: the count stops at the
  // last block.
  EXPECT_EQ(enabled, MaximumCpus);
}

} // namespace
