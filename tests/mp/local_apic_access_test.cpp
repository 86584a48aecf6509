// Local APIC access in both APIC modes on simulated processors: IPIs as the ICR carries them, the
// delivery check, and the virtual-wire configuration.
#include <gtest/gtest.h>

#include <string>

#include "driver/arch/primitives.h"
#include "driver/mp/local_apic.h"
#include "driver/uefi/guids.h"
#include "sim/machine/local_apic.h"
#include "tests/support/scenario_fixture.h"

namespace {

// 0xFEE00C00 is the APIC base 0xFEE00000 with bits 11 (APIC enabled) and 10 (x2APIC mode) both
// set, so the processors are already in x2APIC mode when the driver first looks.
const char* const kX2Apic =
    R"({"machine": {"profile": {"x2apic_capable": true, "msrs": {"0x1B": "0xFEE00C00"}}}})";

struct ApicMode {
  const char* name;
  const char* scenario;
  bool x2apic;
};
const ApicMode kModes[] = {{"xAPIC", "{}", false}, {"x2APIC", kX2Apic, true}};

// Each test boots its own machine through Boot and then calls the driver's APIC functions
// directly. Calls made outside RunAs act as processor 0. What was sent is read back from the
// simulated APIC device, and TearDown turns any hazard the machine recorded into a failure unless
// the test set hazards_expected_.
class LocalApicAccess : public testing::TestWithParam<ApicMode> {
protected:
  // A non-empty override replaces the mode's scenario instead of being merged with it, so a test
  // that passes one must repeat the x2APIC profile itself.
  void Boot(const std::string& overrides = "") {
    std::string scenario = overrides.empty() ? GetParam().scenario : overrides;
    // The old session goes first because the make_unique below would otherwise build the new one
    // while the old still existed, and apics() looks its device up through a static accessor, not
    // through session_.
    session_.reset();
    // The APIC functions are driven by hand here, on APICs the MP start-up has not touched.
    sim::Scenario booted = test::ScenarioWith(scenario);
    booted.memory_test_after_entry = false;
    session_ = std::make_unique<sim::Session>(booted);
    ASSERT_EQ(session_->Boot(), EFI_SUCCESS);
  }
  sim::LocalApicDevice& apics() { return *sim::LocalApicDevice::Active(); }
  sim::Machine& machine() { return session_->machine(); }
  void TearDown() override {
    if (session_ && !hazards_expected_) {
      std::vector<std::string> hazards = machine().hazards();
      // The message is evaluated only when the check fails, so front() is not reached on an empty
      // vector.
      EXPECT_TRUE(hazards.empty()) << hazards.front();
    }
  }
  std::unique_ptr<sim::Session> session_;
  bool hazards_expected_ = false;
};

// The low half is the vector 0x41 plus bit 14 (assert). The destination half depends on the mode:
// xAPIC holds the ID in its top 8 bits, x2APIC uses all 32 bits, so ID 3 would read 0x03000000 or
// 0x00000003. The recorded targets are processor indexes, not APIC IDs.
TEST_P(LocalApicAccess, IpiReachesTheProcessorWithThatApicIdThroughBothIcrHalves) {
  Boot();
  ASSERT_EQ(IsX2ApicEnabled(), GetParam().x2apic ? TRUE : FALSE);
  for (size_t target : {size_t(3), size_t(6)}) {
    uint32_t id = machine().processor(target).apic_id();
    EXPECT_EQ(
        SendApicIpi(ApicNoShorthand, id, 0x41, ApicDeliveryModeFixed, ApicTriggerModeEdge, TRUE),
        EFI_SUCCESS);
    sim::IpiRecord ipi = apics().ipis().back();
    EXPECT_EQ(ipi.sender, 0u);
    EXPECT_EQ(ipi.icr_low, 0x41u | 0x4000u);
    EXPECT_EQ(ipi.destination, GetParam().x2apic ? id : id << 24);
    EXPECT_EQ(ipi.targets, std::vector<uint32_t>{uint32_t(target)});
  }
}

struct ShorthandCase {
  UINT32 shorthand, mode, trigger;
  BOOLEAN assert_line;
  uint32_t icr_low;
  size_t targets;
};

TEST_P(LocalApicAccess, ShorthandsAndCommandBitsAsTheIcrCarriesThem) {
  Boot();
  // In icr_low, bits 18-19 are the shorthand, bit 15 the level trigger, bit 14 assert and the low
  // byte the vector. 0x84052 is 0x80000 (all including self) + 0x4000 + 0x52; 0xC8052 is 0xC0000
  // (all excluding self) + 0x8000 + 0x52. Eight processors receive the first and seven the others,
  // the sender being left out.
  const ShorthandCase cases[] = {
      {ApicAllIncludingSelf, ApicDeliveryModeFixed, ApicTriggerModeEdge, TRUE, 0x84052, 8},
      {ApicAllExcludingSelf, ApicDeliveryModeFixed, ApicTriggerModeLevel, FALSE, 0xC8052, 7},
      {ApicAllExcludingSelf, ApicDeliveryModeFixed, ApicTriggerModeEdge, FALSE, 0xC0052, 7},
  };
  for (const ShorthandCase& c : cases) {
    // The ID 0x77 must be ignored when a shorthand is given. It differs from the expected
    // destination, so it would show up there if it were used.
    EXPECT_EQ(SendApicIpi(c.shorthand, 0x77, 0x52, c.mode, c.trigger, c.assert_line), EFI_SUCCESS);
    sim::IpiRecord ipi = apics().ipis().back();
    EXPECT_EQ(ipi.icr_low, c.icr_low);
    EXPECT_EQ(ipi.destination, 0x0F000000u) << "a shorthand keeps the default destination";
    EXPECT_EQ(ipi.targets.size(), c.targets);
  }
}

// An argument of 3 is refused, although 3 in ICR bits 18-19 encodes all excluding self: the
// parameter is not the raw field. The refusal has to come before any register write or delay,
// hence the checks that the ICR low half still reads 0 and the clock has not moved.
TEST_P(LocalApicAccess, UnknownShorthandSendsNothing) {
  Boot();
  size_t sent = apics().ipis().size();
  uint64_t now = machine().clock().now_ns();
  EXPECT_EQ(SendApicIpi(3, 1, 0x30, ApicDeliveryModeFixed, ApicTriggerModeEdge, TRUE),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(apics().ipis().size(), sent);
  EXPECT_EQ(apics().Register(0, 0x300), 0u);
  EXPECT_EQ(machine().clock().now_ns(), now);
}

// An xAPIC ICR reports a send still pending in its delivery-status bit (12). An x2APIC ICR has no
// such bit (it is reserved and reads 0): the IPI is sent on the write, so the pending-delivery path
// cannot be taken there, whatever the other processors do.
TEST_P(LocalApicAccess, PendingDeliveryAfterTenMicrosecondsIsNotReadyInXApicModeOnly) {
  Boot();
  struct Case {
    bool sticks;
    EFI_STATUS status;
    uint64_t waited_us;
  };
  const bool x2apic = GetParam().x2apic;
  // The wait is 10 us up to the delivery check and, when the check passes, another 100 us, which
  // makes 110. A send still pending returns after the first 10. In x2APIC mode the sticking status
  // changes nothing, so both rows expect 110.
  const Case cases[] = {{false, EFI_SUCCESS, 110},
                        {true, x2apic ? EFI_SUCCESS : EFI_NOT_READY, x2apic ? 110u : 10u}};
  for (const Case& c : cases) {
    apics().SetDeliveryStatusSticks(c.sticks);
    size_t sent = apics().ipis().size();
    uint64_t before = machine().clock().now_ns();
    EXPECT_EQ(SendApicIpi(ApicNoShorthand, machine().processor(1).apic_id(), 0x30,
                          ApicDeliveryModeFixed, ApicTriggerModeEdge, TRUE),
              c.status)
        << "sticks " << c.sticks;
    EXPECT_EQ(machine().clock().now_ns() - before, c.waited_us * 1000);
    EXPECT_EQ(apics().ipis().size(), sent + 1) << "sent once, never again";
    // The ICR as the sender reads it back: the command, with bit 12 only where it exists.
    uint64_t icr = x2apic ? ReadMsr(X2ApicIcrMsr) : MmioRead32(0xFEE00300);
    // 0x4030 is assert (0x4000) plus vector 0x30. With the status stuck in xAPIC mode it reads
    // 0x5030.
    EXPECT_EQ(icr & 0xFFFFFFFF, 0x4030u | (c.sticks && !x2apic ? 0x1000u : 0u));
  }
}

TEST_P(LocalApicAccess, IpiToAnApicIdNoProcessorHasIsAHazard) {
  Boot();
  // Without this TearDown would fail the test for the very hazard it provokes.
  hazards_expected_ = true;
  SendApicIpi(ApicNoShorthand, 0x3E, 0x30, ApicDeliveryModeFixed, ApicTriggerModeEdge, TRUE);
  ASSERT_EQ(machine().hazards().size(), 1u);
  EXPECT_NE(machine().hazards()[0].find("no processor has"), std::string::npos);
}

// mode is the dword placed at protocol offset 0x64; lint0 and lint1 are the LVT values expected
// afterwards, and io_apic says whether I/O APIC writes are expected.
struct WireCase {
  uint32_t mode;
  bool bsp;
  uint32_t lint0, lint1;
  bool io_apic;
};

TEST_P(LocalApicAccess, VirtualWireModeProgramsTheLintPinsAndOnlyTheBspsIoApicPin) {
  const WireCase cases[] = {
      {0, true, 0x00700, 0x00400, false},
      {0, false, 0x10000, 0x10400, false},
      {1, true, 0x10700, 0x00400, true}, // the boot phases' ExtINT stays in the masked entry
      {7, false, 0x10000, 0x10400, false},
  };
  for (const WireCase& c : cases) {
    std::string scenario = std::string(R"({"platform": {"protocol": {"dwords": {"0x64": )") +
                           std::to_string(c.mode) + "}}}}";
    if (GetParam().x2apic) {
      scenario = std::string(R"({"machine": {"profile": {"x2apic_capable": true, "msrs": )") +
                 R"({"0x1B": "0xFEE00C00"}}}, "platform": {"protocol": {"dwords": {"0x64": )" +
                 std::to_string(c.mode) + "}}}}";
    }
    Boot(scenario);
    const size_t k = c.bsp ? 0 : 5;
    machine().processor(k).interrupt_flag = true;
    machine().RunAs(k, [&] { ProgramVirtualWireMode(c.bsp ? TRUE : FALSE); });
    EXPECT_EQ(apics().Register(k, 0xF0), (0xFFu & 0xFFFFFD0F) | 0x10F);
    EXPECT_EQ(apics().Register(k, 0x350), c.lint0) << c.mode << " " << c.bsp;
    EXPECT_EQ(apics().Register(k, 0x360), c.lint1) << c.mode << " " << c.bsp;
    EXPECT_EQ(machine().processor(k).interrupt_flag, c.bsp);
    std::vector<std::pair<uint8_t, uint32_t>> writes = apics().io_apic().writes();
    if (c.io_apic) {
      uint32_t id = machine().processor(k).apic_id();
      EXPECT_EQ(writes,
                (std::vector<std::pair<uint8_t, uint32_t>>{{0x10, 0x700}, {0x11, id << 24}}));
    } else {
      EXPECT_TRUE(writes.empty()) << "the I/O APIC is never written";
    }
  }
}

// Pins an earlier phase left programmed: on the ExtINT and NMI pins only the fields the
// configuration sets change (the vector stays), and a masked LINT0 keeps all its other bits.
TEST_P(LocalApicAccess, VirtualWireModeKeepsTheBitsItDoesNotSet) {
  constexpr uint32_t kLint0Before = 0xA0F3; // vector 0xF3, active low, level-triggered
  constexpr uint32_t kLint1Before = 0xE0F4;
  struct Case {
    bool bsp;
    uint32_t lint0, lint1;
  };
  // On the BSP 0xA0F3 becomes 0x7F3: vector 0xF3 stays, ExtINT is set, and polarity and trigger
  // (bits 13 and 15) are cleared. On the other processor LINT0 gains just the mask, 0xA0F3 +
  // 0x10000 = 0x1A0F3, while LINT1 is still rewritten as masked NMI, 0x104F4.
  for (const Case& c : {Case{true, 0x7F3, 0x4F4}, Case{false, 0x1A0F3, 0x104F4}}) {
    Boot();
    const size_t k = c.bsp ? 0 : 5;
    // The seeding writes run on processor k too, since APIC registers belong to the processor that
    // accesses them.
    machine().RunAs(k, [&] {
      BOOLEAN x2apic = IsX2ApicEnabled();
      WriteApicRegister(x2apic, X2ApicLint0Msr, LocalApicBase() + XApicLint0Register, kLint0Before);
      WriteApicRegister(x2apic, X2ApicLint1Msr, LocalApicBase() + XApicLint1Register, kLint1Before);
      ProgramVirtualWireMode(c.bsp ? TRUE : FALSE);
    });
    EXPECT_EQ(apics().Register(k, 0x350), c.lint0) << "BSP " << c.bsp;
    EXPECT_EQ(apics().Register(k, 0x360), c.lint1) << "BSP " << c.bsp;
  }
}

// Any name other than xAPIC maps to X2Apic, and gtest needs unique suffixes, so a third entry in
// kModes needs its own case here.
INSTANTIATE_TEST_SUITE_P(Modes, LocalApicAccess, testing::ValuesIn(kModes), [](const auto& info) {
  return std::string(info.param.name) == "xAPIC" ? "XApic" : "X2Apic";
});

TEST(LocalApicRegisters, XApicIcrHighHalfIsWrittenBeforeTheLowHalf) {
  sim::Session session(test::ScenarioWith("{}"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  // Two sends to different processors: each IPI carries its own destination, which it could not
  // if the low half (the send) came before the high half.
  for (size_t target : {size_t(2), size_t(7)}) {
    uint32_t id = session.machine().processor(target).apic_id();
    // The destination ID sits in bits 56-63 of the value, the top byte of the high half. FALSE
    // selects the memory-mapped register, so the MSR argument plays no part.
    WriteApicRegister(FALSE, X2ApicIcrMsr, 0xFEE00300, (uint64_t(id << 24) << 32) | 0x4030);
    EXPECT_EQ(sim::LocalApicDevice::Active()->ipis().back().targets,
              std::vector<uint32_t>{uint32_t(target)});
  }
  // Masked: the APIC is software-disabled after power-up, and keeps its LVT entries masked.
  WriteApicRegister(FALSE, X2ApicLint1Msr, 0xFEE00360, 0xABCD00010400ull);
  // The upper part, 0xABCD, must be dropped: this register is 32 bits wide, and 0x00010400 is what
  // remains.
  EXPECT_EQ(sim::LocalApicDevice::Active()->Register(0, 0x360), 0x10400u) << "low 32 bits only";
  EXPECT_EQ(ReadApicRegister(FALSE, X2ApicLint1Msr, 0xFEE00360), 0x10400u);
  EXPECT_TRUE(session.machine().hazards().empty());
}

// Boot leaves the actions pending, so the first send succeeds. The same call after RunActions
// finds bit 12 stuck and returns not ready; the default scenario is in xAPIC mode, where that bit
// exists.
TEST(LocalApicRegisters, ScenarioActionMakesTheDeliveryStatusStick) {
  sim::Session session(test::ScenarioWith(
      R"({"actions": [{"do": "install_memory_test"}, {"do": "stick_ipi_delivery"}]})"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  uint32_t id = session.machine().processor(1).apic_id();
  EXPECT_EQ(
      SendApicIpi(ApicNoShorthand, id, 0x30, ApicDeliveryModeFixed, ApicTriggerModeEdge, TRUE),
      EFI_SUCCESS);
  session.RunActions();
  EXPECT_TRUE(session.errors.empty());
  EXPECT_EQ(
      SendApicIpi(ApicNoShorthand, id, 0x30, ApicDeliveryModeFixed, ApicTriggerModeEdge, TRUE),
      EFI_NOT_READY);
  EXPECT_NE(session.firmware().FindProtocol(EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID), nullptr);
}

} // namespace
