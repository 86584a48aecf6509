// The simulated processor's microcode loader: what a write to MSR 0x79 makes it check before it
// takes a patch, and how CPUID leaf 1 reports the revision through MSR 0x8B.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "tests/support/microcode_patch_builder.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// A multiple of 16, so the update data of a patch placed here, 48 bytes further on at 0x200030, is
// aligned as the loader demands.
constexpr uint64_t kPatchAddress = 0x200000; // inside simulated physical memory
constexpr uint32_t kSignature = 0x000A0671;

// The processor starts at revision 0x11 while the patches below carry 0x77, so the revision alone
// tells whether a load took effect.
MachineConfig OneProcessor(bool rejects = false) {
  ProcessorConfig processor;
  // The key holds the CPUID leaf in its upper 32 bits, here leaf 1, and the first value is the EAX
  // signature that a patch must name.
  processor.profile.cpuid[uint64_t(1) << 32] = {kSignature, 0, 0, 0};
  // Bits 52:50 of MSR 0x17 are the platform ID. The 3 put there selects bit 3 of a patch's
  // platform flags, so flags 0x8 match this processor while 0x4 and 0x1 do not.
  processor.profile.msrs = {{0x17, uint64_t(3) << 50}, {0x79, 0}, {0x8B, 0}};
  processor.profile.microcode_revision = 0x11;
  processor.profile.rejects_microcode = rejects;
  MachineConfig config;
  config.processors.push_back(processor);
  return config;
}

struct LoaderCase {
  const char* name;
  // A function rather than bytes, so the patch is built when the test runs and not while the suite
  // is being registered.
  std::function<Bytes()> patch;
  uint64_t address; // written to MSR 0x79; 0: the update data of the patch placed in memory
  bool rejects;
  bool accepted;
};

class Loader : public testing::TestWithParam<LoaderCase> {};

TEST_P(Loader, TakesOnlyAPatchThatNamesThisProcessorWithRightSums) {
  const LoaderCase& c = GetParam();
  Machine machine(OneProcessor(c.rejects));
  Bytes patch = c.patch();
  // The copy goes to the fixed address itself, so the machine has to be constructed before it.
  std::memcpy(reinterpret_cast<void*>(kPatchAddress), patch.data(), patch.size());
  Processor& cpu = machine.processor(0);
  // The MSR takes the address of the update data, not of the header. The header is 48 bytes long,
  // so the default is 0x200030.
  uint64_t address = c.address != 0 ? c.address : kPatchAddress + 48;
  cpu.ExecuteWrmsr(0x79, address);
  // A refused patch still leaves a load record, with accepted false. The check is an ASSERT
  // because the next lines index the first record.
  ASSERT_EQ(cpu.microcode_loads.size(), 1u);
  EXPECT_EQ(cpu.microcode_loads[0].data_address, address);
  EXPECT_EQ(cpu.microcode_loads[0].accepted, c.accepted);
  EXPECT_EQ(cpu.microcode_revision, c.accepted ? 0x77u : 0x11u);
  // The revision reaches MSR 0x8B only through CPUID leaf 1.
  cpu.ExecuteWrmsr(0x8B, 0);
  // Reading 0 here shows that neither the load nor the write put the revision in the register.
  // CPUID leaf 1 then fills the upper half, so revision 0x77 reads back as 0x77 shifted left by
  // 32.
  EXPECT_EQ(cpu.ExecuteRdmsr(0x8B), 0u);
  cpu.ExecuteCpuid(1, 0);
  EXPECT_EQ(cpu.ExecuteRdmsr(0x8B) >> 32, cpu.microcode_revision);
}

Bytes Good() {
  return test::BuildPatch({.revision = 0x77, .signature = kSignature, .flags = 0x8});
}

// The offset counts bytes from the start of the header. With fix_sum the header checksum is made
// right again after the change, so a refusal must come from the changed field; without it the
// wrong sum is itself the subject.
Bytes Changed(size_t offset, uint32_t value, bool fix_sum) {
  Bytes patch = Good();
  test::SetWord(patch, offset, value);
  if (fix_sum) {
    test::FixHeaderChecksum(patch);
  }
  return patch;
}

// The header names signature 0x000C0000, which is not this processor's, so a load can succeed only
// through the entry in the extended table.
Bytes NamedByExtendedEntry(uint32_t entry_flags, bool break_entry, bool self_summing = false) {
  Bytes patch = test::BuildPatch({.revision = 0x77,
                                  .signature = 0x000C0000,
                                  .flags = 0x8,
                                  .extended = {{kSignature, entry_flags}}});
  if (break_entry) {
    // The table follows the header and 64 bytes of update data, at offset 48 + 64 = 112.
    size_t table = test::kHeaderBytes + 64;
    // Byte 8 of an entry starts its checksum. Flipping a bit there and then repairing the table's
    // checksum leaves a table that sums to 0 around one wrong entry, so the entry's own check is
    // what gets tested.
    patch[table + test::kExtendedHeaderBytes + 8] ^= 1;
    test::FixSum(patch, table, patch.size() - table, table + 4);
  }
  if (self_summing) { // the entry's own words sum to 0, as no published file has it
    size_t entry = test::kHeaderBytes + 64 + test::kExtendedHeaderBytes;
    // The entry comes first and the table second, because the table's sum covers the entry's
    // checksum word. In the other order the table would no longer sum to 0.
    test::FixSum(patch, entry, test::kExtendedEntryBytes, entry + 8);
    test::FixSum(patch, entry - test::kExtendedHeaderBytes,
                 patch.size() - (entry - test::kExtendedHeaderBytes),
                 entry - test::kExtendedHeaderBytes + 4);
  }
  return patch;
}

// Refusals are arranged to fail for one reason. The signature 0xA0672 differs from the processor's
// in the stepping alone, and a total size of 64 cannot hold a 48-byte header with its data.
// Addresses 16 and 0xFEE00030 are both multiples of 16, so they get past the alignment check and a
// refused load is recorded; at 16 the header would have to begin below address 0.
INSTANTIATE_TEST_SUITE_P(
    Patches, Loader,
    testing::Values(
        LoaderCase{"Matching", Good, 0, false, true},
        LoaderCase{"RefusingProcessor", Good, 0, true, false},
        LoaderCase{"BadChecksum", [] { return Changed(60, 1, false); }, 0, false, false},
        LoaderCase{"HeaderVersionTwo", [] { return Changed(test::kHeaderVersion, 2, true); }, 0,
                   false, false},
        LoaderCase{"OtherSignature", [] { return Changed(test::kSignature, 0xA0672, true); }, 0,
                   false, false},
        LoaderCase{"OtherPlatform", [] { return Changed(test::kFlags, 0x4, true); }, 0, false,
                   false},
        LoaderCase{"TotalSizeSmallerThanData", [] { return Changed(test::kTotalSize, 64, true); },
                   0, false, false},
        LoaderCase{"ExtendedEntry", [] { return NamedByExtendedEntry(0x8, false); }, 0, false,
                   true},
        LoaderCase{"ExtendedEntryOtherPlatform", [] { return NamedByExtendedEntry(0x1, false); }, 0,
                   false, false},
        LoaderCase{"ExtendedEntryBadSum", [] { return NamedByExtendedEntry(0x8, true); }, 0, false,
                   false},
        LoaderCase{"ExtendedEntrySummingToZeroOnItsOwn",
                   [] { return NamedByExtendedEntry(0x8, false, true); }, 0, false, false},
        LoaderCase{"ExtendedEntryOverDamagedData",
                   [] {
                     Bytes patch = NamedByExtendedEntry(0x8, false);
                     // Byte 60 lies in the update data, ahead of the table at 112. The table still
                     // sums to 0, but the sum formed with the entry's words in the header's place
                     // does not.
                     patch[60] ^= 1;
                     return patch;
                   },
                   0, false, false},
        LoaderCase{"AddressBelowAHeader", Good, 16, false, false},
        LoaderCase{"AddressOutsideMemory", Good, 0xFEE00030, false, false}),
    [](const testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

// The published meaning of an entry's checksum: with the entry's signature, flags and checksum in
// place of the header's, the header and data sum to 0 as a patch made for that processor would.
TEST(PatchBuilder, EachExtendedEntryIsTheHeaderOfThePatchMadeForItsProcessor) {
  Bytes patch = test::BuildPatch({.revision = 0x77,
                                  .signature = 0x000C0000,
                                  .flags = 0x8,
                                  .data_size = 256,
                                  .extended = {{kSignature, 0x8}, {0x000906EA, 0x22}, {1, 0}}});
  // Header and data end at 48 + 256 = 304. The two parts on either side of this offset are summed
  // separately, and both must give 0.
  size_t body = test::kHeaderBytes + 256;
  ASSERT_EQ(test::WordSum(patch, 0, body), 0u);
  ASSERT_EQ(test::WordSum(patch, body, patch.size() - body), 0u) << "the table sums to 0";
  for (size_t entry = body + test::kExtendedHeaderBytes; entry < patch.size();
       entry += test::kExtendedEntryBytes) {
    // A fresh copy for each entry, so the words substituted for one do not carry over to the next.
    Bytes as_made_for_entry = patch;
    test::SetWord(as_made_for_entry, test::kSignature, test::GetWord(patch, entry));
    test::SetWord(as_made_for_entry, test::kFlags, test::GetWord(patch, entry + 4));
    test::SetWord(as_made_for_entry, test::kChecksum, test::GetWord(patch, entry + 8));
    EXPECT_EQ(test::WordSum(as_made_for_entry, 0, body), 0u) << "entry at " << entry;
    EXPECT_NE(test::WordSum(patch, entry, test::kExtendedEntryBytes), 0u)
        << "an entry's own words need not sum to 0";
  }
}

// Update data that does not start on a 16-byte boundary is refused with #GP: the write does not
// take effect and no patch is looked at, however good the patch is.
TEST(LoaderAlignment, UpdateDataOffASixteenByteBoundaryIsAGeneralProtectionFault) {
  // Adding 48 keeps the remainder modulo 16, so shifts 0 and 16 are aligned and the other four are
  // not. Shift 4, for example, gives 0x200034.
  for (uint64_t shift : {0u, 1u, 4u, 8u, 12u, 16u}) {
    // A new machine for each shift starts the logs empty and the revision at 0x11, which the
    // counts below depend on.
    Machine machine(OneProcessor());
    Bytes patch = Good();
    uint64_t header = kPatchAddress + shift;
    std::memcpy(reinterpret_cast<void*>(header), patch.data(), patch.size());
    Processor& cpu = machine.processor(0);
    cpu.ExecuteWrmsr(0x79, header + 48);
    bool aligned = shift % 16 == 0;
    EXPECT_EQ(cpu.microcode_loads.size(), aligned ? 1u : 0u) << "shift " << shift;
    EXPECT_EQ(cpu.microcode_revision, aligned ? 0x77u : 0x11u) << "shift " << shift;
    EXPECT_EQ(cpu.msr_writes.size(), aligned ? 1u : 0u) << "shift " << shift;
    ASSERT_EQ(cpu.faults.size(), aligned ? 0u : 1u) << "shift " << shift;
    if (!aligned) {
      EXPECT_EQ(cpu.faults[0].vector, 13);
      EXPECT_NE(cpu.faults[0].what.find("16-byte"), std::string::npos) << cpu.faults[0].what;
    }
  }
}

} // namespace
} // namespace sim
