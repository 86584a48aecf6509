// An INIT IPI resets the processor it reaches as a board's processor is reset: its local APIC
// returns to the power-up state except its ID, the processor to its INIT state (real mode, CD and
// NW of CR0 kept), while MTRRs, the other MSRs and the loaded microcode stay.
#include <gtest/gtest.h>

#include "driver/arch/primitives.h"
#include "driver/mp/local_apic.h"
#include "sim/machine/local_apic.h"
#include "tests/mp/wake_up_fixture.h"

namespace {

constexpr uint32_t kEfer = 0xC0000080;
constexpr uint64_t kCr0CacheDisable = 1ull << 30, kCr0NotWriteThrough = 1ull << 29;

// What a procedure an AP ran may have left behind, in the registers INIT resets.
void Dirty(sim::Processor& ap, uint64_t cache_bits) {
  ap.cr0 = 0x80050033 | cache_bits; // PG, AM, WP, NE, ET, MP, PE
  ap.cr2 = 0xDEAD000;
  ap.cr3 = 0x7000;
  ap.cr4 = 0x6F8;
  ap.cr8 = 5;
  ap.SetMsr(kEfer, 0xD01); // NXE, LMA, LME, SCE
  ap.interrupt_flag = true;
  ap.gdtr = DescriptorRegister{0x47, 0x7FF81000};
  ap.idtr = DescriptorRegister{0xFFF, 0x7FF82000};
  for (uint64_t& dr : ap.dr) {
    dr = 0x1234;
  }
  ap.cs = 0x38;
  ap.ds = ap.es = ap.fs = ap.gs = ap.ss = 0x30;
}

// APIC registers that a procedure programs: offset, value written, value after INIT.
struct ApicRegister {
  uint32_t offset;
  uint32_t written;
  uint32_t after_init;
};
const ApicRegister kApicRegisters[] = {
    {0xF0, 0x1FF, 0xFF},            // spurious vector: software-enabled, then disabled again
    {0x80, 0x20, 0},                // TPR
    {0xD0, 0x01000000, 0},          // logical destination
    {0xE0, 0x0FFFFFFF, 0xFFFFFFFF}, // destination format: flat after INIT
    {0x280, 0, 0},                  // error status
    {0x320, 0x20030, 0x10000},      // timer: periodic, vector 0x30, unmasked
    {0x330, 0x31, 0x10000},         // thermal
    {0x340, 0x400, 0x10000},        // performance counters: NMI
    {0x350, 0x700, 0x10000},        // LINT0: ExtINT
    {0x360, 0x400, 0x10000},        // LINT1: NMI
    {0x370, 0x33, 0x10000},         // error
    {0x3E0, 0xB, 0},                // timer divide
    {0x380, 0x100000, 0},           // timer initial count: running, then stopped
    {0x310, 0x02000000, 0},         // ICR high half
};

struct CacheCase {
  const char* name;
  uint64_t cache_bits; // CD and NW before the INIT
};

class ApInitReset : public test::WakeUpFixture, public testing::WithParamInterface<CacheCase> {
protected:
  sim::LocalApicDevice& apics() { return *sim::LocalApicDevice::Active(); }
  sim::Machine& machine() { return session_->machine(); }
  void SendInit(size_t k) {
    SendApicIpi(ApicNoShorthand, machine().processor(k).apic_id(), 0, ApicDeliveryModeInit,
                ApicTriggerModeEdge, TRUE);
  }
};

TEST_P(ApInitReset, ProcessorEntersItsInitStateKeepingCacheControlMtrrsAndMsrs) {
  Boot();
  const size_t k = 3;
  sim::Processor& ap = machine().processor(k);
  Dirty(ap, GetParam().cache_bits);
  ap.SetMsr(0x200, 0x80000006); // an MTRR pair a procedure changed
  ap.SetMsr(0x1A0, 0x850049);   // a feature MSR likewise
  ap.microcode_revision = 0x2B; // an update it loaded
  std::map<uint32_t, uint64_t> msrs_before;
  for (const auto& [index, value] : ap.profile().msrs) {
    msrs_before[index] = *ap.Msr(index);
  }
  SendInit(k);
  EXPECT_EQ(apics().run_state(k), sim::ApRunState::kWaitForSipi);

  EXPECT_EQ(ap.cr0, 0x10 | GetParam().cache_bits) << "ET set, CD and NW as they were";
  EXPECT_EQ(ap.cr2, 0u);
  EXPECT_EQ(ap.cr3, 0u);
  EXPECT_EQ(ap.cr4, 0u);
  EXPECT_EQ(ap.cr8, 0u);
  EXPECT_EQ(ap.Msr(kEfer), 0u);
  EXPECT_FALSE(ap.interrupt_flag);
  for (const DescriptorRegister& table : {ap.gdtr, ap.idtr}) {
    EXPECT_EQ(test::Value(table.Base), 0u);
    EXPECT_EQ(test::Value(table.Limit), 0xFFFFu);
  }
  const uint64_t debug_after[8] = {0, 0, 0, 0, 0x1234, 0x1234, 0xFFFF0FF0, 0x400};
  for (size_t n : {0, 1, 2, 3, 6, 7}) {
    EXPECT_EQ(ap.dr[n], debug_after[n]) << "DR" << n;
  }
  EXPECT_EQ(ap.cs, 0xF000u);
  for (uint16_t selector : {ap.ds, ap.es, ap.fs, ap.gs, ap.ss}) {
    EXPECT_EQ(selector, 0u);
  }
  for (const auto& [index, value] : msrs_before) {
    EXPECT_EQ(ap.Msr(index), value) << "MSR " << std::hex << index;
  }
  EXPECT_EQ(ap.microcode_revision, 0x2Bu);
  EXPECT_TRUE(machine().hazards().empty());
}

INSTANTIATE_TEST_SUITE_P(
    CacheBits, ApInitReset,
    testing::Values(CacheCase{"CachingOn", 0}, CacheCase{"CacheDisabled", kCr0CacheDisable},
                    CacheCase{"CachingOff", kCr0CacheDisable | kCr0NotWriteThrough}),
    [](const auto& info) { return std::string(info.param.name); });

class ApInitApic : public ApInitReset {};

TEST_F(ApInitApic, LocalApicReturnsToItsPowerUpStateExceptItsId) {
  Boot();
  const size_t k = 5;
  machine().RunAs(k, [] {
    for (const ApicRegister& r : kApicRegisters) {
      MmioWrite32(LocalApicBase() + r.offset, r.written);
    }
  });
  for (const ApicRegister& r : kApicRegisters) {
    ASSERT_EQ(apics().Register(k, r.offset), r.written) << std::hex << r.offset;
  }
  SendInit(k);
  for (const ApicRegister& r : kApicRegisters) {
    EXPECT_EQ(apics().Register(k, r.offset), r.after_init) << "offset " << std::hex << r.offset;
  }
  EXPECT_EQ(apics().Register(k, 0x390), 0u) << "the timer's current count: stopped";
  EXPECT_EQ(apics().Register(k, 0x300), 0u) << "ICR low half";
  // The ID is kept, and so are the APIC base and its mode.
  machine().RunAs(k, [&] {
    EXPECT_EQ(MmioRead32(LocalApicBase() + 0x20) >> 24, machine().processor(k).apic_id());
    EXPECT_EQ(ReadMsr(ApicBaseMsr), 0xFEE00800u);
  });
  EXPECT_TRUE(machine().hazards().empty());
}

// INIT leaves the APIC base MSR alone: an AP in x2APIC mode stays there, its ID still read as MSR
// 0x802, its other registers back at their power-up values.
TEST_F(ApInitApic, X2ApicModeAndIdSurviveInit) {
  Boot(R"({"machine": {"profile": {"x2apic_capable": true, "msrs": {"0x1B": "0xFEE00C00"}}}})");
  const size_t k = 6;
  machine().RunAs(k, [] {
    WriteMsr(X2ApicSpuriousVectorMsr, 0x10F);
    WriteMsr(X2ApicLint0Msr, 0x700);
  });
  SendInit(k);
  machine().RunAs(k, [&] {
    EXPECT_TRUE(IsX2ApicEnabled());
    EXPECT_EQ(ReadMsr(X2ApicIdMsr), machine().processor(k).apic_id());
    EXPECT_EQ(ReadMsr(X2ApicSpuriousVectorMsr), 0xFFu);
    EXPECT_EQ(ReadMsr(X2ApicLint0Msr), 0x10000u);
  });
  EXPECT_TRUE(machine().hazards().empty());
}

// A software-disabled APIC keeps every LVT entry masked: an unmasking write leaves the mask set
// until the spurious-vector register enables the APIC again.
TEST_F(ApInitApic, SoftwareDisabledApicKeepsItsLvtEntriesMasked) {
  Boot();
  const size_t k = 2;
  SendInit(k);
  machine().RunAs(k, [] {
    MmioWrite32(LocalApicBase() + 0x350, 0x700);
    MmioWrite32(LocalApicBase() + 0x320, 0x30);
  });
  EXPECT_EQ(apics().Register(k, 0x350), 0x10700u);
  EXPECT_EQ(apics().Register(k, 0x320), 0x10030u);
  machine().RunAs(k, [] {
    MmioWrite32(LocalApicBase() + 0xF0, 0x10F);
    MmioWrite32(LocalApicBase() + 0x350, 0x700);
  });
  EXPECT_EQ(apics().Register(k, 0x350), 0x700u);
  // Disabling it again masks them all.
  machine().RunAs(k, [] { MmioWrite32(LocalApicBase() + 0xF0, 0x0F); });
  EXPECT_EQ(apics().Register(k, 0x350), 0x10700u);
  EXPECT_EQ(apics().Register(k, 0x320), 0x10030u);
}

} // namespace
