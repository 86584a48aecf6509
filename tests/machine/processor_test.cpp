// The processor model: MSR presence and #GP, MTRRCAP, and what CPUID answers.
#include <gtest/gtest.h>

#include "sim/machine/address_width.h"
#include "sim/machine/machine.h"
#include "sim/machine/mtrr_model.h"
#include "tests/machine/machine_config.h"

namespace sim {
namespace {

// Packs the leaf into the high 32 bits and the sub-leaf into the low 32, so Key(4, 2) is
// 0x400000002. The cast has to come before the shift, because shifting a 32-bit value by 32 is
// undefined.
constexpr uint64_t Key(uint32_t leaf, uint32_t sub_leaf) {
  return (static_cast<uint64_t>(leaf) << 32) | sub_leaf;
}

// Sets just the MSR map and the variable MTRR count and leaves the other profile fields at their
// defaults. An MSR not listed here is absent unless the processor supplies it itself, as it does
// 0xFE and 0xC0000080.
ProcessorConfig WithMsrs(std::map<uint32_t, uint64_t> msrs, uint32_t vcnt = 8) {
  ProcessorConfig config;
  config.profile.msrs = std::move(msrs);
  config.profile.variable_mtrr_count = vcnt;
  return config;
}

TEST(ProcessorMsrs, MtrrCapabilityAnswersVcntWithFixedRangesAndWriteCombining) {
  struct Case {
    std::map<uint32_t, uint64_t> msrs;
    uint32_t vcnt;
    uint64_t expected;
  };
  // With no 0xFE in the profile the answer is 0x500 (bit 8 fixed ranges, bit 10 write-combining)
  // plus the count, so 10 gives 0x50A. A profile value keeps its upper bits and loses its low
  // byte: 0x0C06 with a count of 8 becomes 0x0C08, and 0x0100 stays without write-combining.
  const Case cases[] = {
      {{}, 8, 0x508},
      {{}, 10, 0x50A},
      {{}, 0, 0x500},
      // The profile's own value gives the other bits; VCNT comes from the count alone.
      {{{0xFE, 0x0C06}}, 8, 0x0C08},
      {{{0xFE, 0x0100}}, 2, 0x0102},
  };
  for (const Case& c : cases) {
    Processor cpu(0, WithMsrs(c.msrs, c.vcnt));
    EXPECT_EQ(cpu.Msr(0xFE), c.expected) << "vcnt " << c.vcnt;
  }
}

TEST(ProcessorMsrs, AbsentMsrReadIsGeneralProtectionAndYieldsZero) {
  Processor cpu(0, WithMsrs({{0x1B, 0xFEE00900}}));
  EXPECT_EQ(cpu.ExecuteRdmsr(0x1B), 0xFEE00900u);
  EXPECT_TRUE(cpu.faults.empty());

  // The refused read still returns, with 0, so the fault record is what tells it apart from a
  // present MSR that holds 0. The message must name the index in lower-case hex.
  EXPECT_EQ(cpu.ExecuteRdmsr(0x3A), 0u);
  ASSERT_EQ(cpu.faults.size(), 1u);
  EXPECT_EQ(cpu.faults[0].vector, 13);
  EXPECT_NE(cpu.faults[0].what.find("0x3a"), std::string::npos) << cpu.faults[0].what;
}

TEST(ProcessorMsrs, AbsentMsrWriteFaultsAndChangesNothing) {
  Processor cpu(0, WithMsrs({{0x1A0, 1}}));
  cpu.ExecuteWrmsr(0x79, 0x1234);
  ASSERT_EQ(cpu.faults.size(), 1u);
  EXPECT_EQ(cpu.faults[0].vector, 13);
  // A refused write must not create the register, and it appears neither in the write log nor in
  // the instruction trace.
  EXPECT_FALSE(cpu.HasMsr(0x79));
  EXPECT_TRUE(cpu.msr_writes.empty());
  EXPECT_TRUE(cpu.instruction_trace.empty());
}

TEST(ProcessorMsrs, WritesArePresentValuesAndLoggedInOrder) {
  Processor cpu(0, WithMsrs({{0x1AA, 1}, {0x2FF, 0}}));
  cpu.ExecuteWrmsr(0x2FF, 0xC06);
  cpu.ExecuteWrmsr(0x1AA, 0x40);
  cpu.ExecuteWrmsr(0x2FF, 0x806);
  EXPECT_EQ(cpu.Msr(0x2FF), 0x806u);
  EXPECT_EQ(cpu.Msr(0x1AA), 0x40u);
  // The log keeps 0xC06 although a later write to the same MSR replaced it. The size is asserted
  // first because the lines below index the vector.
  ASSERT_EQ(cpu.msr_writes.size(), 3u);
  EXPECT_EQ(cpu.msr_writes[0].index, 0x2FFu);
  EXPECT_EQ(cpu.msr_writes[0].value, 0xC06u);
  EXPECT_EQ(cpu.msr_writes[1].index, 0x1AAu);
  EXPECT_EQ(cpu.msr_writes[2].value, 0x806u);
  EXPECT_TRUE(cpu.faults.empty());
}

TEST(ProcessorMsrs, SetMsrMakesAnAbsentMsrPresent) {
  Processor cpu(0, WithMsrs({}));
  // Msr() answers nullopt for an absent MSR and, unlike ExecuteRdmsr, records no fault; the empty
  // fault list at the end depends on that.
  EXPECT_EQ(cpu.Msr(0x8B), std::nullopt);
  cpu.SetMsr(0x8B, 0x2100000000ull);
  EXPECT_EQ(cpu.ExecuteRdmsr(0x8B), 0x2100000000ull);
  EXPECT_TRUE(cpu.faults.empty());
}

TEST(ProcessorCpuid, SubLeafFallsBackToSubLeafZeroAndAbsentLeafIsZero) {
  ProcessorConfig config;
  config.profile.cpuid = {
      {Key(4, 0), {0x1C004121, 0x01C0003F, 0x3F, 0}},
      {Key(4, 2), {0x1C004143, 0x01C0003F, 0x1FF, 0}},
      {Key(0x80000002, 0), {0x65746E49, 0x2952286C, 0x726F4320, 0x4D542865}},
  };
  struct Case {
    uint32_t leaf, sub_leaf;
    CpuidResult expected;
  };
  // Sub-leaf 7 of leaf 4 has no entry, so it gets the answer of sub-leaf 0, while sub-leaf 2 has
  // its own. The 0x80000002 row passes the leaf number as the sub-leaf and falls back in the same
  // way. Leaf 5 has no entry even at sub-leaf 0, so all four registers are zero.
  const Case cases[] = {
      {4, 0, {0x1C004121, 0x01C0003F, 0x3F, 0}},
      {4, 2, {0x1C004143, 0x01C0003F, 0x1FF, 0}},
      {4, 7, {0x1C004121, 0x01C0003F, 0x3F, 0}},
      {0x80000002, 0x80000002, {0x65746E49, 0x2952286C, 0x726F4320, 0x4D542865}},
      {5, 0, {0, 0, 0, 0}},
      {0x80000007, 0, {0, 0, 0, 0}},
  };
  Processor cpu(0, config);
  for (const Case& c : cases) {
    CpuidResult got = cpu.Cpuid(c.leaf, c.sub_leaf);
    EXPECT_EQ(got.Eax, c.expected.Eax) << std::hex << c.leaf << "/" << c.sub_leaf;
    EXPECT_EQ(got.Ebx, c.expected.Ebx) << std::hex << c.leaf << "/" << c.sub_leaf;
    EXPECT_EQ(got.Ecx, c.expected.Ecx) << std::hex << c.leaf << "/" << c.sub_leaf;
    EXPECT_EQ(got.Edx, c.expected.Edx) << std::hex << c.leaf << "/" << c.sub_leaf;
  }
}

TEST(ProcessorCpuid, PerProcessorFactsOverlayTheSharedProfile) {
  ProcessorProfile profile;
  profile.cpuid = {
      {Key(1, 0), {0x306A9, 0xFF100800, 0x7FBAE3FF, 0xBFEBFBFF}}, // profile claims APIC ID 0xFF
      {Key(0xB, 0), {1, 2, 0x100, 0xEE}},
      {Key(0xB, 1), {4, 8, 0x201, 0xEE}},
      {Key(0x80000008, 0), {0x3024, 0, 0, 0}},
  };
  profile.x2apic_capable = false;
  profile.physical_address_bits = 46;
  // The processor index (3) and the APIC ID (0x13) differ on purpose, so a CPUID answer built from
  // the index would fail the checks below.
  Processor cpu(3, ProcessorConfig{0x13, 1, profile});

  CpuidResult leaf1 = cpu.Cpuid(1, 0);
  // Only the top byte of EBX is replaced: 0xFF100800 becomes 0x13100800.
  EXPECT_EQ(leaf1.Ebx, 0x13100800u);
  // Bit 21, the x2APIC flag, is set in the profile's ECX and must be cleared because
  // x2apic_capable is false.
  EXPECT_EQ(leaf1.Ecx, 0x7FBAE3FFu & ~(1u << 21));
  EXPECT_EQ(leaf1.Eax, 0x306A9u);
  EXPECT_EQ(leaf1.Edx, 0xBFEBFBFFu);
  EXPECT_EQ(cpu.Cpuid(0xB, 0).Edx, 0x13u);
  EXPECT_EQ(cpu.Cpuid(0xB, 1).Edx, 0x13u);
  EXPECT_EQ(cpu.Cpuid(0xB, 1).Ecx, 0x201u);
  // The low byte takes the physical width, 46 or 0x2E, in place of 0x24; the 0x30 above it, the
  // linear width, stays.
  EXPECT_EQ(cpu.Cpuid(0x80000008, 0).Eax, 0x302Eu);

  profile.x2apic_capable = true;
  // With the profile's ECX zeroed, the x2APIC bit seen below can only come from x2apic_capable.
  profile.cpuid[Key(1, 0)].Ecx = 0;
  Processor x2apic(0, ProcessorConfig{0x2, 0, profile});
  EXPECT_EQ(x2apic.Cpuid(1, 0).Ecx, 1u << 21);
  EXPECT_EQ(x2apic.Cpuid(1, 0).Ebx >> 24, 0x2u);
}

// A profile built in code gets the address-size leaf for its width, as the scenario's do.
TEST(ProcessorAddressWidth, ProfileWidthIsReportedThroughTheAddressSizeLeaf) {
  struct Case {
    uint8_t width;
    // When empty, the profile has no leaf 0x80000000 and the processor must supply one that
    // reaches 0x80000008.
    std::optional<uint32_t> highest_given;
    uint32_t highest;
    uint32_t leaf_eax; // of 0x80000008 when the processor has it
  };
  const Case cases[] = {
      {39, std::nullopt, 0x80000008, 0x3027}, {52, std::nullopt, 0x80000008, 0x3034},
      {36, std::nullopt, 0x80000008, 0x3024}, {36, 0x80000004, 0x80000004, 0},
      {46, 0x80000008, 0x80000008, 0x302E},
  };
  for (const Case& c : cases) {
    ProcessorConfig config;
    config.profile.physical_address_bits = c.width;
    if (c.highest_given) {
      config.profile.cpuid[Key(0x80000000, 0)] = {*c.highest_given, 0, 0, 0};
    }
    Processor cpu(0, config);
    EXPECT_EQ(cpu.Cpuid(0x80000000, 0).Eax, c.highest) << int(c.width);
    // A processor whose highest extended leaf is 0x80000004 has no address-size leaf to compare;
    // its width is still checked below, where the absent leaf reads as 36 bits.
    if (c.highest >= 0x80000008) {
      EXPECT_EQ(cpu.Cpuid(0x80000008, 0).Eax, c.leaf_eax) << int(c.width);
    }
    EXPECT_EQ(ReportedAddressWidth(cpu), c.width);
  }
  // A width of 39 cannot be reported when the highest leaf is 0x80000004, since a missing
  // address-size leaf means 36, so construction throws.
  ProcessorConfig impossible;
  impossible.profile.physical_address_bits = 39;
  impossible.profile.cpuid[Key(0x80000000, 0)] = {0x80000004, 0, 0, 0};
  EXPECT_THROW(Processor(0, impossible), std::invalid_argument);
  // Clearing the leaves removes the first reason to throw, which leaves the width of 53, one above
  // the accepted 52, as the cause.
  impossible.profile.cpuid.clear();
  impossible.profile.physical_address_bits = 53;
  EXPECT_THROW(Processor(0, impossible), std::invalid_argument);
}

// The address bits a processor refuses start at the width it reports: a 36-bit processor without
// the address-size leaf refuses bit 36 in a variable MTRR and in the APIC base.
TEST(ProcessorAddressWidth, AddressBitsBeyondTheReportedWidthAreGeneralProtection) {
  for (uint8_t width : {36, 39, 46}) {
    for (bool has_leaf : {true, false}) {
      // Only 36 bits can go without the leaf; the constructor throws for the other widths.
      if (!has_leaf && width != 36) {
        continue;
      }
      ProcessorConfig config;
      config.profile.physical_address_bits = width;
      if (!has_leaf) {
        config.profile.cpuid[Key(0x80000000, 0)] = {0x80000004, 0, 0, 0};
      }
      // The APIC base has to be present, or the writes to 0x1B would fault for absence and not for
      // their address bits.
      config.profile.msrs[0x1B] = 0xFEE00900;
      AddMtrrRegisters(config.profile);
      Processor cpu(0, config);
      // For a width of 36 these are bit 35, the highest one accepted, and bit 36, the first one
      // refused.
      const uint64_t top_bit = 1ull << (width - 1), beyond = 1ull << width;
      cpu.ExecuteWrmsr(0x200, top_bit | 6);
      cpu.ExecuteWrmsr(0x201, top_bit | 0x800);
      cpu.ExecuteWrmsr(0x1B, 0xFEE00900 | top_bit);
      // The message calls front() on the fault list, which is fine because gtest evaluates it only
      // when the list is not empty.
      EXPECT_TRUE(cpu.faults.empty()) << int(width) << ": " << cpu.faults.front().what;
      cpu.ExecuteWrmsr(0x202, beyond | 6);
      cpu.ExecuteWrmsr(0x203, beyond | 0x800);
      cpu.ExecuteWrmsr(0x1B, 0xFEE00900 | beyond);
      ASSERT_EQ(cpu.faults.size(), 3u) << int(width);
      for (const ProcessorFault& fault : cpu.faults) {
        EXPECT_EQ(fault.vector, 13);
      }
      // Refused writes leave the old contents: 0x202 was never written successfully, and 0x1B
      // keeps the value accepted before.
      EXPECT_EQ(cpu.Msr(0x202), 0u);
      EXPECT_EQ(cpu.Msr(0x1B), 0xFEE00900 | top_bit);
    }
  }
}

TEST(ProcessorMsrs, EveryProcessorHasEferWhateverItsProfileLists) {
  Processor cpu(0, WithMsrs({}));
  EXPECT_EQ(cpu.ExecuteRdmsr(0xC0000080), 0u);
  cpu.ExecuteWrmsr(0xC0000080, 0x100);
  EXPECT_EQ(cpu.Msr(0xC0000080), 0x100u);
  EXPECT_TRUE(cpu.faults.empty());
}

// At power-on every AP is in its RESET state: real mode at the reset vector with caching
// disabled; the BSP is as the boot phases before the driver left it.
TEST(ProcessorPowerOn, ApsStartInTheirResetState) {
  MachineConfig config = testing::ProcessorsConfig(3);
  // Gives one AP a profile value for EFER, which reset must override with 0; processor 1 has none,
  // so the loop covers both cases.
  config.processors[2].profile.msrs = {{0xC0000080, 0x500}};
  Machine machine(config);
  for (size_t k : {1, 2}) {
    const Processor& ap = machine.processor(k);
    // CD, NW and ET are set and PE is clear: caches off, real mode.
    EXPECT_EQ(ap.cr0, 0x60000010u);
    // The registers are ORed together, so one comparison fails if any of them is nonzero.
    EXPECT_EQ(ap.cr3 | ap.cr4 | ap.cr2 | ap.cr8, 0u);
    EXPECT_EQ(ap.Msr(0xC0000080), 0u) << "processor " << k;
    EXPECT_FALSE(ap.interrupt_flag);
    DescriptorRegister gdtr = ap.gdtr, idtr = ap.idtr;
    EXPECT_EQ(gdtr.Limit, 0xFFFF);
    EXPECT_EQ(uint64_t{gdtr.Base}, 0u);
    EXPECT_EQ(idtr.Limit, 0xFFFF);
    EXPECT_EQ(uint64_t{idtr.Base}, 0u);
    EXPECT_EQ(ap.cs, 0xF000u);
    EXPECT_EQ(ap.ss, 0u);
    EXPECT_EQ(ap.dr[6], 0xFFFF0FF0u);
    EXPECT_EQ(ap.dr[7], 0x400u);
  }
  EXPECT_EQ(machine.processor(0).cs, 0x38u);
}

// The BSP comes from the DXE phase in long mode: paging and protection on, caches on, PAE and the
// SSE enables in CR4, and EFER's LME and LMA over what its profile gives (NXE here).
TEST(ProcessorPowerOn, TheBspIsHandedOverInLongMode) {
  MachineConfig config = testing::ProcessorsConfig(2);
  // Only NXE (0x800) comes from the profile; the hand-over adds LME (0x100) and LMA (0x400), which
  // makes the 0xD00 expected below.
  config.processors[0].profile.msrs = {{0xC0000080, 0x800}};
  Machine machine(config);
  const Processor& bsp = machine.processor(0);
  EXPECT_EQ(bsp.cr0, 0x80000033u) << "PG, NE, ET, MP, PE; CD and NW clear";
  EXPECT_EQ(bsp.cr4, 0x620u) << "OSXMMEXCPT, OSFXSR, PAE";
  EXPECT_EQ(bsp.Msr(0xC0000080), 0xD00u) << "NXE, LMA, LME";
  EXPECT_EQ(bsp.cr3, 0u) << "the firmware model, not the machine, builds the page tables";
  EXPECT_EQ(machine.processor(1).cr0, 0x60000010u) << "an AP is not handed over";
}

} // namespace
} // namespace sim
