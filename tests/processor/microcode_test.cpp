// Microcode collection and the BSP's update at driver entry, against the simulated platform and
// processors, whose loader checks each patch as hardware does.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/core/status_codes.h"
#include "driver/processor/microcode.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/platform_protocols.h"
#include "tests/support/guarded_bytes.h"
#include "tests/support/microcode_patch_builder.h"
#include "tests/support/scenario_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The entry's collection and the BSP's update, with the APs left asleep: what the MP start-up
// loads into them is tested with it.
sim::Scenario WithPatches(const std::vector<Bytes>& patches, const std::string& overrides = "{}") {
  // The patches are put straight into the parsed scenario instead of going through files, so the
  // loader's file checks do not see a test's bytes. `overrides` must be a complete JSON object,
  // such as the one BspProfile builds.
  sim::Scenario scenario = test::EntryOnly(test::ScenarioWith(overrides));
  scenario.firmware.platform_cpu.microcode_patches = patches;
  return scenario;
}

// `members` may be empty: the profile is then an empty object and processor 0 keeps its defaults,
// among them revision 0x2A.
std::string BspProfile(const std::string& members) {
  return R"({"machine": {"processor_overrides": [{"processor": 0, "profile": {)" + members +
         "}}]}}";
}

// Revisions come back in the order of the loads. Refused loads are left out here, so tests that
// care about them also look at the size of microcode_loads.
std::vector<uint32_t> AcceptedRevisions(const sim::Processor& cpu) {
  std::vector<uint32_t> revisions;
  for (const sim::MicrocodeLoad& load : cpu.microcode_loads) {
    if (load.accepted) {
      revisions.push_back(load.revision);
    }
  }
  return revisions;
}

// Keeps the order in which the codes were reported and drops the codes of other driver parts, so a
// test can compare the whole list.
std::vector<sim::RecordedStatusCode> MicrocodeCodes(const sim::Firmware& firmware) {
  std::vector<sim::RecordedStatusCode> codes;
  for (const sim::RecordedStatusCode& code : firmware.status_codes) {
    if (code.value == CpuMicrocodeUpdateError || code.value == CpuNoMicrocodeUpdate) {
      codes.push_back(code);
    }
  }
  return codes;
}

// The defaulted comparison lets tests compare whole vectors of reports; the members are given in
// the order offer, revision, cause.
struct DroppedReport {
  uint32_t offer, revision, cause;
  bool operator==(const DroppedReport&) const = default;
};

// GoogleTest prints values through this operator when a comparison fails; without it a mismatch
// would show up as raw bytes.
std::ostream& operator<<(std::ostream& out, const DroppedReport& d) {
  return out << "{offer " << d.offer << ", revision " << d.revision << ", cause " << d.cause << "}";
}

// The collection's reports of patches it did not take, checked for their published form.
std::vector<DroppedReport> DroppedReports(const sim::Firmware& firmware) {
  std::vector<DroppedReport> reports;
  for (const sim::RecordedStatusCode& code : MicrocodeCodes(firmware)) {
    // The data starts with a 20-byte header: two 16-bit sizes and a 16-byte GUID. A dropped patch
    // adds three 32-bit words, 12 bytes. A refused load adds only its revision, 4 bytes, and is
    // passed over here, so it never appears among the dropped reports.
    if (code.data.size() != 20 + 12) {
      continue;
    }
    EXPECT_EQ(code.type, CpuErrorMinor);
    EXPECT_EQ(code.value, CpuMicrocodeUpdateError);
    EXPECT_EQ(code.instance, 0u);
    EXPECT_EQ(sim::GuidToString(code.caller_id), sim::GuidToString(EFI_STANDARD_CALLER_ID_GUID));
    // Both sizes are stored low byte first: the header's own length at offset 0, the length of
    // what follows at offset 2.
    EXPECT_EQ(code.data[0] | (code.data[1] << 8), 20);
    EXPECT_EQ(code.data[2] | (code.data[3] << 8), 12);
    EFI_GUID type;
    std::memcpy(&type, code.data.data() + 4, sizeof type);
    EXPECT_EQ(sim::GuidToString(type), sim::GuidToString(EFI_STATUS_CODE_SPECIFIC_DATA_GUID));
    // The words lie in the data as revision, offer, cause at offsets 20, 24 and 28, while
    // DroppedReport starts with the offer. That is why offset 24 is read first.
    reports.push_back(
        {test::GetWord(code.data, 24), test::GetWord(code.data, 20), test::GetWord(code.data, 28)});
  }
  return reports;
}

// Copies the driver's global list. An empty result means that there is no list at all, whereas a
// list without patches gives eleven zeros; the failure tests below tell the two apart.
std::vector<uint64_t> ListSlots() {
  if (MicrocodePatchList == nullptr) {
    return {};
  }
  return std::vector<uint64_t>(MicrocodePatchList, MicrocodePatchList + MicrocodePatchListSlots);
}

// Live ACPI NVS page allocations, the patch copies (the S3 CPU data area aside).
std::vector<sim::Allocation> LiveNvsPages(const sim::Firmware& firmware) {
  std::vector<sim::Allocation> pages;
  for (const sim::Allocation& allocation : firmware.allocations) {
    // The pool test keeps the patch list itself out, since that is ACPI NVS memory too, but
    // allocated from the pool.
    if (!allocation.pool && allocation.type == EfiACPIMemoryNVS && !allocation.freed &&
        allocation.address != reinterpret_cast<uint64_t>(S3CpuData)) {
      pages.push_back(allocation);
    }
  }
  return pages;
}

TEST(Microcode, EntryCopiesThePatchBelow4GiBAndLoadsItIntoTheBsp) {
  Bytes patch = test::BuildPatch({.revision = 0x30});
  sim::Session session(WithPatches({patch}));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);

  std::vector<uint64_t> slots = ListSlots();
  // Ten slots for patches and a last one that stays 0 and ends the list.
  ASSERT_EQ(slots.size(), 11u);
  ASSERT_NE(slots[0], 0u);
  EXPECT_EQ(std::vector<uint64_t>(slots.begin() + 1, slots.end()), std::vector<uint64_t>(10, 0));
  EXPECT_LT(slots[0] + patch.size(), 0x100000000ull);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(slots[0]), patch.data(), patch.size()), 0);
  EXPECT_NE(slots[0], session.firmware().platform().microcode_addresses[0]) << "a copy";

  bool list_in_nvs_pool = false;
  for (const sim::Allocation& allocation : session.firmware().allocations) {
    list_in_nvs_pool |= allocation.pool && allocation.type == EfiACPIMemoryNVS &&
                        allocation.address == reinterpret_cast<uint64_t>(MicrocodePatchList) &&
                        allocation.size == 88;
  }
  EXPECT_TRUE(list_in_nvs_pool);
  std::vector<sim::Allocation> pages = LiveNvsPages(session.firmware());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].address, slots[0]);
  // The patch has 48 + 64 = 112 bytes, but pages are handed out whole.
  EXPECT_EQ(pages[0].size, 4096u);

  const sim::Processor& bsp = session.machine().processor(0);
  ASSERT_EQ(bsp.microcode_loads.size(), 1u);
  // The processor is given the address of the update data, not of the patch, hence the 48 header
  // bytes on top of the copy's address.
  EXPECT_EQ(bsp.microcode_loads[0].data_address, slots[0] + 48);
  // The copy starts a page, so its update data lies on the 16-byte boundary the processor needs.
  EXPECT_EQ(slots[0] % 4096, 0u);
  EXPECT_EQ(bsp.microcode_loads[0].data_address % 16, 0u);
  EXPECT_TRUE(bsp.faults.empty());
  EXPECT_EQ(bsp.microcode_revision, 0x30u);
  EXPECT_TRUE(session.machine().processor(1).microcode_loads.empty()) << "APs load later";
  EXPECT_TRUE(MicrocodeCodes(session.firmware()).empty());
}

// One row of the table below. `accepted` lists successful loads and `attempts` counts all of them,
// so a refused load shows up as the difference: nothing accepted with one attempt is a refusal,
// with none the patch was passed over.
struct SelectionCase {
  const char* name;
  // Called from the test body, so the bytes are built anew when the case runs.
  std::function<std::vector<Bytes>()> patches;
  const char* bsp_profile; // members laid over the BSP's profile
  std::vector<uint32_t> accepted;
  size_t attempts;         // writes to MSR 0x79
  uint32_t final_revision; // what the BSP runs afterwards
  // Status codes expected, in order; empty means that the driver must stay silent.
  std::vector<uint32_t> codes;
};

class BspSelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(BspSelection, LoadsWhatMatchesAndReportsWhatFailed) {
  const SelectionCase& c = GetParam();
  sim::Session session(WithPatches(c.patches(), BspProfile(c.bsp_profile)));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  const sim::Processor& bsp = session.machine().processor(0);
  EXPECT_EQ(AcceptedRevisions(bsp), c.accepted);
  EXPECT_EQ(bsp.microcode_loads.size(), c.attempts);
  EXPECT_EQ(bsp.microcode_revision, c.final_revision);
  std::vector<uint32_t> codes;
  // Type and instance are the same for both kinds of code, so they are checked here and not listed
  // in each case.
  for (const sim::RecordedStatusCode& code : MicrocodeCodes(session.firmware())) {
    codes.push_back(code.value);
    EXPECT_EQ(code.type, CpuErrorMinor);
    EXPECT_EQ(code.instance, 0u);
  }
  EXPECT_EQ(codes, c.codes);
}

Bytes Patch(uint32_t revision) {
  return test::BuildPatch({.revision = revision});
}

// Byte 60 lies in the update data, which starts at 48. Flipping its lowest bit moves the word sum
// by one, so the patch's checksum fails while header and sizes stay as they were.
Bytes BrokenDataWord(Bytes patch) {
  patch[60] ^= 1;
  return patch;
}

// Header signature of another processor; this one named in the extended table.
Bytes ExtendedOnly(std::vector<test::ExtendedEntry> entries) {
  // The platform flags keep their default, so the signature alone rules out a match by the header,
  // and a load proves that the extended table was used.
  return test::BuildPatch({.revision = 0x41, .signature = 0x000B0000, .extended = entries});
}

Bytes WithBrokenEntry(Bytes patch, size_t entry) {
  // The extended table follows the header and 64 bytes of data, so it starts at 48 + 64 = 112.
  // This holds only for patches with that data size, as ExtendedOnly builds them.
  size_t table = test::kHeaderBytes + 64;
  size_t at = table + test::kExtendedHeaderBytes + entry * test::kExtendedEntryBytes;
  // An entry is signature, flags, checksum, so offset 8 is the checksum.
  patch[at + 8] ^= 1;
  // The table's own checksum covers its entries and has to be set right again; otherwise the table
  // would be rejected as a whole and the check of the single entry would not be reached.
  test::FixSum(patch, table, patch.size() - table, table + 4);
  return patch;
}

// The entry's checksum set so that the entry's own three words sum to 0, as no published update
// file has it; the table's checksum stays right.
Bytes WithSelfSummingEntry(Bytes patch, size_t entry) {
  size_t table = test::kHeaderBytes + 64;
  size_t at = table + test::kExtendedHeaderBytes + entry * test::kExtendedEntryBytes;
  // The order matters: the entry changes first, then the table's checksum is worked out over the
  // changed entry.
  test::FixSum(patch, at, test::kExtendedEntryBytes, at + 8);
  test::FixSum(patch, table, patch.size() - table, table + 4);
  return patch;
}

// A 2048-byte patch (data size 0) followed by bytes that are no part of it.
Bytes FixedSizeWithTrailingBytes() {
  // The extra bytes would spoil a sum taken too far: 512 words of 0x5A5A5A5A add up to 0xB4B4B400
  // modulo 2^32, not 0. The patch therefore loads only if the sum stops after 2048 bytes.
  Bytes patch = test::BuildPatch({.revision = 0x33, .data_size = 0});
  patch.resize(4096, 0x5A);
  return patch;
}

// The flags match this processor, so the signature is the one thing that keeps this entry from
// matching.
const test::ExtendedEntry kOtherEntry{0x000C0000, 0x2};
const test::ExtendedEntry kThisEntry{0x000A0671, 0x2};

INSTANTIATE_TEST_SUITE_P(
    Lists, BspSelection,
    testing::Values(
        SelectionCase{"AscendingBothLoaded",
                      [] {
                        return std::vector<Bytes>{Patch(0x35), Patch(0x37)};
                      },
                      "",
                      {0x35, 0x37},
                      2,
                      0x37,
                      {}},
        SelectionCase{"DescendingOnlyTheFirst",
                      [] {
                        return std::vector<Bytes>{Patch(0x37), Patch(0x35)};
                      },
                      "",
                      {0x37},
                      1,
                      0x37,
                      {}},
        SelectionCase{"OtherSignatureOnAProcessorWithMicrocode",
                      [] { return std::vector<Bytes>{test::BuildPatch({.signature = 0xA0672})}; },
                      "",
                      {},
                      0,
                      0x2A,
                      {}},
        SelectionCase{"NothingMatchesOnAProcessorWithout",
                      [] { return std::vector<Bytes>{test::BuildPatch({.signature = 0xA0672})}; },
                      R"("microcode_revision": 0)",
                      {},
                      0,
                      0,
                      {CpuNoMicrocodeUpdate}},
        SelectionCase{"EmptyListOnAProcessorWithout",
                      [] { return std::vector<Bytes>{}; },
                      R"("microcode_revision": 0)",
                      {},
                      0,
                      0,
                      {CpuNoMicrocodeUpdate}},
        SelectionCase{"OtherPlatform",
                      [] { return std::vector<Bytes>{test::BuildPatch({.flags = 0x4})}; },
                      "",
                      {},
                      0,
                      0x2A,
                      {}},
        SelectionCase{"PlatformIdFromMsr17",
                      [] { return std::vector<Bytes>{test::BuildPatch({.flags = 0x40})}; },
                      R"("platform_id": 6)",
                      {0x30},
                      1,
                      0x30,
                      {}},
        // A corrupt matching patch is reported as such, and the processor left without
        // microcode is reported too.
        SelectionCase{"BadChecksumIsReportedWithTheMissingUpdate",
                      [] { return std::vector<Bytes>{BrokenDataWord(Patch(0x30))}; },
                      R"("microcode_revision": 0)",
                      {},
                      0,
                      0,
                      {CpuMicrocodeUpdateError, CpuNoMicrocodeUpdate}},
        SelectionCase{"BadChecksumOnAProcessorWithMicrocode",
                      [] { return std::vector<Bytes>{BrokenDataWord(Patch(0x30))}; },
                      "",
                      {},
                      0,
                      0x2A,
                      {CpuMicrocodeUpdateError}},
        // Once a patch loaded, a corrupt newer one after it leaves the update a success.
        SelectionCase{"GoodPatchThenCorruptNewerOne",
                      [] {
                        return std::vector<Bytes>{Patch(0x31), BrokenDataWord(Patch(0x35))};
                      },
                      "",
                      {0x31},
                      1,
                      0x31,
                      {}},
        // The BSP ignores its current revision only to load the same one again, never an older.
        SelectionCase{"OlderPatchIsNeverLoadedOnTheBsp",
                      [] { return std::vector<Bytes>{Patch(0x31)}; },
                      R"("microcode_revision": "0x40")",
                      {},
                      0,
                      0x40,
                      {}},
        SelectionCase{"HeaderVersionTwoIsSkipped",
                      [] {
                        Bytes patch = Patch(0x30);
                        test::SetWord(patch, test::kHeaderVersion, 2);
                        test::FixHeaderChecksum(patch);
                        return std::vector<Bytes>{patch};
                      },
                      "",
                      {},
                      0,
                      0x2A,
                      {}},
        SelectionCase{"ExtendedEntryMatches",
                      [] {
                        return std::vector<Bytes>{ExtendedOnly({kOtherEntry, kThisEntry})};
                      },
                      "",
                      {0x41},
                      1,
                      0x41,
                      {}},
        SelectionCase{"ExtendedEntryOnAProcessorWithout",
                      [] { return std::vector<Bytes>{ExtendedOnly({kThisEntry})}; },
                      R"("microcode_revision": 0)",
                      {0x41},
                      1,
                      0x41,
                      {}},
        // Its checksum matches the header's, but the update data it serves is damaged.
        SelectionCase{"ExtendedEntryOverDamagedData",
                      [] { return std::vector<Bytes>{BrokenDataWord(ExtendedOnly({kThisEntry}))}; },
                      "",
                      {},
                      0,
                      0x2A,
                      {CpuMicrocodeUpdateError}},
        SelectionCase{"ExtendedEntrySummingToZeroOnItsOwn",
                      [] {
                        return std::vector<Bytes>{
                            WithSelfSummingEntry(ExtendedOnly({kOtherEntry, kThisEntry}), 1)};
                      },
                      "",
                      {},
                      0,
                      0x2A,
                      {CpuMicrocodeUpdateError}},
        SelectionCase{"ExtendedEntryOfAnotherPlatform",
                      [] {
                        return std::vector<Bytes>{ExtendedOnly({{0x000A0671, 0x4}})};
                      },
                      "",
                      {},
                      0,
                      0x2A,
                      {}},
        SelectionCase{"ExtendedTableChecksumBroken",
                      [] {
                        Bytes patch = ExtendedOnly({kThisEntry});
                        patch[test::kHeaderBytes + 64 + 8] ^= 1;
                        return std::vector<Bytes>{patch};
                      },
                      "",
                      {},
                      0,
                      0x2A,
                      {CpuMicrocodeUpdateError}},
        SelectionCase{
            "ExtendedEntryChecksumBroken",
            [] { return std::vector<Bytes>{WithBrokenEntry(ExtendedOnly({kThisEntry}), 0)}; },
            "",
            {},
            0,
            0x2A,
            {CpuMicrocodeUpdateError}},
        // The table and its entry pass their checksums but name another processor: nothing was
        // found, which a processor without microcode reports.
        SelectionCase{"PassingTableNamingOthersIsNotFound",
                      [] { return std::vector<Bytes>{ExtendedOnly({kOtherEntry})}; },
                      R"("microcode_revision": 0)",
                      {},
                      0,
                      0,
                      {CpuNoMicrocodeUpdate}},
        SelectionCase{"DataSizeZeroIsChecksummedOver2048Bytes",
                      [] { return std::vector<Bytes>{FixedSizeWithTrailingBytes()}; },
                      "",
                      {0x33},
                      1,
                      0x33,
                      {}},
        // With the current revision ignored, the revision already running is loaded again.
        SelectionCase{"SameRevisionLoadedAgainOnTheBsp",
                      [] { return std::vector<Bytes>{Patch(0x2A)}; },
                      "",
                      {0x2A},
                      1,
                      0x2A,
                      {}},
        SelectionCase{"RefusedLoadStopsTheScanAndIsReported",
                      [] {
                        return std::vector<Bytes>{Patch(0x35), Patch(0x37)};
                      },
                      R"("rejects_microcode": true)",
                      {},
                      1,
                      0x2A,
                      {CpuMicrocodeUpdateError}},
        SelectionCase{"RefusedLoadOnAProcessorWithout",
                      [] { return std::vector<Bytes>{Patch(5)}; },
                      R"("rejects_microcode": true, "microcode_revision": 0)",
                      {},
                      1,
                      0,
                      {CpuMicrocodeUpdateError}}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST(Microcode, RefusedLoadIsReportedWithThePatchRevision) {
  sim::Session session(WithPatches({Patch(0x35)}, BspProfile(R"("rejects_microcode": true)")));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  std::vector<sim::RecordedStatusCode> codes = MicrocodeCodes(session.firmware());
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(sim::GuidToString(codes[0].caller_id), sim::GuidToString(EFI_STANDARD_CALLER_ID_GUID));
  // 20 header bytes and one 32-bit word, the revision of the refused patch. This length is what
  // sets the report apart from that of a dropped patch, which has 32 bytes.
  ASSERT_EQ(codes[0].data.size(), 24u);
  EXPECT_EQ(codes[0].data[0] | (codes[0].data[1] << 8), 20);
  EXPECT_EQ(codes[0].data[2] | (codes[0].data[3] << 8), 4);
  EFI_GUID type;
  std::memcpy(&type, codes[0].data.data() + 4, sizeof type);
  EXPECT_EQ(sim::GuidToString(type), sim::GuidToString(EFI_STATUS_CODE_SPECIFIC_DATA_GUID));
  EXPECT_EQ(test::GetWord(codes[0].data, 20), 0x35u);
}

// `revision` is what UpdateMicrocode hands back, `running` what the simulated processor holds
// afterwards. `loads` counts attempts, so 0 shows that the loader was not touched.
struct ApUpdate {
  EFI_STATUS status;
  UINT32 revision;
  size_t loads;
  uint32_t running;
};

// The AP start-up passes FALSE: the update compares with the revision the AP runs.
ApUpdate UpdateOnAp(uint32_t patch_revision, size_t ap) {
  // The boot fills MicrocodePatchList and updates the BSP only. The AP still runs 0x2A and has no
  // loads recorded, so what is counted below comes from the one call made in its name.
  sim::Session session(WithPatches({Patch(patch_revision)}));
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  ApUpdate result{EFI_SUCCESS, 0, 0, 0};
  session.machine().RunAs(
      ap, [&] { result.status = UpdateMicrocode(MicrocodePatchList, &result.revision, FALSE); });
  result.loads = session.machine().processor(ap).microcode_loads.size();
  result.running = session.machine().processor(ap).microcode_revision;
  return result;
}

// Each call boots a session of its own. A patch equal to the running 0x2A is not found, and the
// revision handed back is then the running one, not 0. With 0x2B the patch is newer, so it is
// loaded once and its revision returned.
TEST(Microcode, AnApSkipsTheRevisionItRunsAndLoadsANewerOne) {
  ApUpdate same = UpdateOnAp(0x2A, 1);
  EXPECT_EQ(same.status, EFI_NOT_FOUND);
  EXPECT_EQ(same.revision, 0x2Au);
  EXPECT_EQ(same.loads, 0u);
  ApUpdate newer = UpdateOnAp(0x2B, 2);
  EXPECT_EQ(newer.status, EFI_SUCCESS);
  EXPECT_EQ(newer.revision, 0x2Bu);
  EXPECT_EQ(newer.loads, 1u);
  EXPECT_EQ(newer.running, 0x2Bu);
}

TEST(Microcode, TheEleventhPatchOfferedIsNotCopied) {
  std::vector<Bytes> patches;
  for (uint32_t revision = 1; revision <= 11; revision++) {
    patches.push_back(Patch(revision));
  }
  sim::Session session(WithPatches(patches, BspProfile(R"("microcode_revision": 0)")));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  std::vector<uint64_t> slots = ListSlots();
  for (size_t slot = 0; slot < 10; slot++) {
    ASSERT_NE(slots[slot], 0u);
    EXPECT_EQ(test::GetWord(Bytes(reinterpret_cast<const uint8_t*>(slots[slot]),
                                  reinterpret_cast<const uint8_t*>(slots[slot]) + 8),
                            test::kRevision),
              slot + 1);
  }
  EXPECT_EQ(slots[10], 0u);
  EXPECT_EQ(LiveNvsPages(session.firmware()).size(), 10u);
  EXPECT_EQ(session.firmware().platform().next_microcode, 11u);
  EXPECT_EQ(session.machine().processor(0).microcode_revision, 10u);
  EXPECT_EQ(DroppedReports(session.firmware()),
            (std::vector<DroppedReport>{{11, 11, MicrocodeDropTooMany}}));
}

// Update files of current processors reach 1.6 MiB.
TEST(Microcode, APatchOfTodaysLargestSizeIsCollectedAndLoaded) {
  Bytes large = test::BuildPatch({.revision = 0x44, .data_size = 1677720});
  sim::Session session(WithPatches({large}));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  std::vector<uint64_t> slots = ListSlots();
  ASSERT_NE(slots[0], 0u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(slots[0]), large.data(), large.size()), 0);
  // Rounded up to whole pages: 1677720 + 48 = 1677768 bytes need 410 pages, 1679360 bytes.
  EXPECT_EQ(LiveNvsPages(session.firmware()).at(0).size, (large.size() + 4095) / 4096 * 4096);
  EXPECT_EQ(AcceptedRevisions(session.machine().processor(0)), std::vector<uint32_t>{0x44});
  EXPECT_TRUE(DroppedReports(session.firmware()).empty());
}

// Allocation numbers counted in a boot without failures, to fail one of them in the next.
size_t AllocationNumberOf(const std::vector<Bytes>& patches,
                          const std::function<bool(const sim::Allocation&)>& wanted,
                          size_t occurrence) {
  // The number holds for a later boot only if that boot allocates in the same order up to this
  // point, so callers pass the same patches to both.
  sim::Session session(WithPatches(patches));
  session.Boot();
  const std::vector<sim::Allocation>& all = session.firmware().allocations;
  for (size_t i = 0; i < all.size(); i++) {
    // `occurrence` counts down on matching allocations only, because the second operand is not
    // evaluated for others; 0 picks the first match.
    if (wanted(all[i]) && occurrence-- == 0) {
      // The scenario's fail_allocation counts from 1, the vector from 0.
      return i + 1;
    }
  }
  ADD_FAILURE() << "no such allocation";
  return 0;
}

// By default the BSP has no microcode, so an update that finds nothing is visible as a
// CpuNoMicrocodeUpdate code; with the usual 0x2A it would be silent.
std::string FailingAllocation(size_t n, const char* bsp_members = R"("microcode_revision": 0)") {
  return R"({"firmware": {"fail_allocation": )" + std::to_string(n) +
         R"(}, "machine": {"processor_overrides": [{"processor": 0, "profile": {)" + bsp_members +
         "}}]}}";
}

TEST(Microcode, ListAllocationFailureLeavesNoListAndNothingToLoad) {
  std::vector<Bytes> patches = {Patch(5)};
  // The patch list is the first ACPI NVS pool allocation of the boot.
  size_t n = AllocationNumberOf(
      patches, [](const sim::Allocation& a) { return a.pool && a.type == EfiACPIMemoryNVS; }, 0);
  sim::Session session(WithPatches(patches, FailingAllocation(n)));
  // The driver still starts: missing microcode memory costs the update, not the boot.
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(MicrocodePatchList, nullptr);
  EXPECT_TRUE(LiveNvsPages(session.firmware()).empty());
  EXPECT_TRUE(session.machine().processor(0).microcode_loads.empty());
  std::vector<sim::RecordedStatusCode> codes = MicrocodeCodes(session.firmware());
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].value, CpuNoMicrocodeUpdate);
}

TEST(Microcode, PageAllocationFailureFreesEveryCopyAndEmptiesTheList) {
  std::vector<Bytes> patches = {Patch(5), test::BuildPatch({.revision = 7, .data_size = 5000}),
                                Patch(9)};
  // Occurrence 2 is the third page allocation, the copy of the last patch. Two copies exist by
  // then, and both have to be given back.
  size_t n = AllocationNumberOf(
      patches, [](const sim::Allocation& a) { return !a.pool && a.type == EfiACPIMemoryNVS; }, 2);
  sim::Session session(WithPatches(patches, FailingAllocation(n)));
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  ASSERT_NE(MicrocodePatchList, nullptr) << "the list stays allocated";
  // Addresses of freed pages must not stay behind, since a processor walking the list later would
  // load from them.
  EXPECT_EQ(ListSlots(), std::vector<uint64_t>(11, 0));
  size_t freed_pages = 0;
  for (const sim::Allocation& allocation : session.firmware().allocations) {
    // Freed pages are wanted here as well, so LiveNvsPages, which skips them, cannot be used.
    if (!allocation.pool && allocation.type == EfiACPIMemoryNVS &&
        allocation.address != reinterpret_cast<uint64_t>(S3CpuData)) {
      EXPECT_TRUE(allocation.freed);
      freed_pages += allocation.size / 4096;
    }
  }
  EXPECT_EQ(freed_pages, 1u + 2u); // 4144 bytes take two pages
  EXPECT_TRUE(session.machine().processor(0).microcode_loads.empty());
}

// After an error from the platform no patch is kept, not even a good one: the slots are all 0, no
// copy is left and the BSP stays at 0x2A.
TEST(Microcode, PlatformErrorFreesEveryCopy) {
  sim::Scenario scenario = WithPatches({Patch(5), Patch(7)});
  scenario.firmware.platform_cpu.microcode_end_status = EFI_DEVICE_ERROR;
  sim::Session session(scenario);
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(ListSlots(), std::vector<uint64_t>(11, 0));
  EXPECT_TRUE(LiveNvsPages(session.firmware()).empty());
  EXPECT_EQ(session.machine().processor(0).microcode_revision, 0x2Au);
}

// The sizes are written into the header of a patch that really has 112 bytes; `cause` is the
// reason expected in the report.
struct DamagedCase {
  const char* name;
  uint32_t data_size, total_size;
  uint32_t cause;
};

class DamagedSizes : public testing::TestWithParam<DamagedCase> {};

// The platform serves the damaged patch from bytes that end where an inaccessible page begins, and
// a good patch after it: the damaged one is neither copied nor read past its end, but reported;
// the good one is copied.
TEST_P(DamagedSizes, PatchIsDroppedWithoutReadingPastIt) {
  const DamagedCase& c = GetParam();
  Bytes damaged = Patch(0x50);
  // The checksum is not repaired after the sizes change. The reported cause shows that the sizes
  // decide, before any sum is taken over a length they give.
  test::SetWord(damaged, test::kDataSize, c.data_size);
  test::SetWord(damaged, test::kTotalSize, c.total_size);
  test::GuardedBytes guarded(damaged);
  sim::Session session(WithPatches({Patch(1), Patch(0x60)}));
  // Patch(1) only holds the place of the first offer. Its address has to be replaced after the
  // session has set up the platform and before Boot reads it. `guarded` is declared before the
  // session and so outlives it.
  session.firmware().platform().microcode_addresses[0] = guarded.address();
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  std::vector<uint64_t> slots = ListSlots();
  ASSERT_NE(slots[0], 0u);
  EXPECT_EQ(test::GetWord(Bytes(reinterpret_cast<const uint8_t*>(slots[0]),
                                reinterpret_cast<const uint8_t*>(slots[0]) + 8),
                          test::kRevision),
            0x60u);
  // A dropped offer leaves no gap: the good patch, offer 2, sits in slot 0. A zero in slot 0 would
  // end the list before it.
  EXPECT_EQ(slots[1], 0u);
  EXPECT_EQ(LiveNvsPages(session.firmware()).size(), 1u) << "only the good patch is copied";
  EXPECT_EQ(AcceptedRevisions(session.machine().processor(0)), std::vector<uint32_t>{0x60});
  EXPECT_EQ(DroppedReports(session.firmware()), (std::vector<DroppedReport>{{1, 0x50, c.cause}}));
}

// The real patch needs 48 + 64 = 112 bytes, so a total of 100 is too small; 62 and 114 are not
// multiples of 4. In the wrapping case 0xFFFFFFF0 + 48 is 0x20 in 32 bits, which would seem to fit
// into the total of 0x40, so the sum must not be allowed to wrap. 0x1000004 is one word above 16
// MiB.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DamagedSizes,
    testing::Values(DamagedCase{"TotalSmallerThanHeaderAndData", 64, 100, MicrocodeDropBadSizes},
                    DamagedCase{"DataSizeNotWhole32BitWords", 62, 112, MicrocodeDropBadSizes},
                    DamagedCase{"TotalSizeNotWhole32BitWords", 64, 114, MicrocodeDropBadSizes},
                    DamagedCase{"DataSizeWrapsPast32Bits", 0xFFFFFFF0, 0x40, MicrocodeDropBadSizes},
                    DamagedCase{"AbsurdTotalSize", 64, 0x7FFFFFF0, MicrocodeDropTooLarge},
                    DamagedCase{"JustOverTheLargestPatch", 64, 0x1000004, MicrocodeDropTooLarge}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

TEST(Microcode, NullPatchAddressIsDroppedAsAnOffer) {
  sim::Session session(WithPatches({Patch(1), Patch(0x60)}));
  session.firmware().platform().microcode_addresses[0] = 0;
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_NE(ListSlots()[0], 0u);
  EXPECT_EQ(ListSlots()[1], 0u);
  EXPECT_EQ(session.machine().processor(0).microcode_revision, 0x60u);
  // Without a patch there is no header to read, so the revision is reported as 0; the offer number
  // still identifies it.
  EXPECT_EQ(DroppedReports(session.firmware()),
            (std::vector<DroppedReport>{{1, 0, MicrocodeDropNoPatch}}));
}

// Dropped offers count towards the ten, so a good patch offered after ten dropped ones is the
// eleventh offer, and reported as such.
TEST(Microcode, EveryDroppedOfferIsReportedInOrder) {
  std::vector<Bytes> patches;
  for (uint32_t revision = 1; revision <= 11; revision++) {
    patches.push_back(Patch(revision));
  }
  for (size_t damaged : {1u, 4u}) {
    test::SetWord(patches[damaged], test::kTotalSize, 100);
  }
  test::SetWord(patches[7], test::kTotalSize, MicrocodeMaximumPatchSize + 4);
  // A BSP without microcode, which every one of these revisions updates.
  sim::Session session(WithPatches(patches, BspProfile(R"("microcode_revision": 0)")));
  session.firmware().platform().microcode_addresses[9] = 0;
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(DroppedReports(session.firmware()),
            (std::vector<DroppedReport>{{2, 2, MicrocodeDropBadSizes},
                                        {5, 5, MicrocodeDropBadSizes},
                                        {8, 8, MicrocodeDropTooLarge},
                                        {10, 0, MicrocodeDropNoPatch},
                                        {11, 11, MicrocodeDropTooMany}}));
  EXPECT_EQ(LiveNvsPages(session.firmware()).size(), 6u);
  EXPECT_EQ(session.machine().processor(0).microcode_revision, 9u);
}

TEST(Microcode, PatchSizeBoundIsTheLargestFirmwareFlashWindow) {
  // Cause 0 means accepted. With a data size of 0 the total is ignored and the size is 2048.
  // Exactly 16 MiB passes and one word more does not. 0xFFFFFFF0 plus the header exceeds even a
  // total of 0xFFFFFFFC, so it counts as bad sizes. The last row breaks two rules at once, and bad
  // sizes takes precedence over too large.
  struct Case {
    uint32_t data_size, total_size, cause, size;
  } cases[] = {
      {0, 0xFFFFFFFF, 0, 2048},
      {64, 112, 0, 112},
      {1677720, 1677768, 0, 1677768},
      {64, 16u << 20, 0, 16u << 20},
      {64, (16u << 20) + 4, MicrocodeDropTooLarge, 0},
      {0x00FFFFF0, 0xFFFFFFFC, MicrocodeDropTooLarge, 0},
      {0xFFFFFFF0, 0xFFFFFFFC, MicrocodeDropBadSizes, 0},
      {64, 108, MicrocodeDropBadSizes, 0},
      {62, (16u << 20) + 4, MicrocodeDropBadSizes, 0},
  };
  for (const Case& c : cases) {
    MicrocodeHeader header{};
    header.DataSize = c.data_size;
    header.TotalSize = c.total_size;
    // Starts at 0, which is also the size expected after a refusal: a caller gets no length for a
    // patch that was turned down.
    UINT32 size = 0;
    EXPECT_EQ(MicrocodePatchSizeCheck(&header, &size), c.cause)
        << c.data_size << "/" << c.total_size;
    EXPECT_EQ(size, c.size) << c.data_size << "/" << c.total_size;
  }
}

TEST(Microcode, ExtendedCountRunningPastThePatchIsNotScanned) {
  // One entry present, a count of 1000 announced, all checksums right: the scan must stay inside.
  Bytes patch = ExtendedOnly({kOtherEntry});
  size_t table = test::kHeaderBytes + 64;
  // The count is the table's first word, its checksum the second. The sum is set right over the
  // bytes really present, so the false count is the only fault.
  test::SetWord(patch, table, 1000);
  test::FixSum(patch, table, patch.size() - table, table + 4);
  // The patch ends where an inaccessible page begins, so reading a second entry would crash the
  // test instead of passing unnoticed.
  test::GuardedBytes guarded(patch);
  // Booted without patches, so that the direct call below is the only update and any load recorded
  // would be its doing.
  sim::Session session(WithPatches({}));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  // The slots not named are set to 0, which ends the list after this one patch.
  UINT64 list[MicrocodePatchListSlots] = {guarded.address()};
  UINT32 revision = 0;
  EXPECT_EQ(FindAndLoadMicrocode(0x000A0671, list, &revision), EFI_NOT_FOUND);
  EXPECT_EQ(revision, 0u);
  EXPECT_TRUE(session.machine().processor(0).microcode_loads.empty());
}

TEST(Microcode, ChecksumIsTheWordSumModulo2To32) {
  const uint32_t zero_sum[] = {0x80000000, 0x80000000, 5, 0xFFFFFFFB};
  const uint32_t off_by_one[] = {0x80000000, 0x80000000, 5, 0xFFFFFFFC};
  // The two words of 0x80000000 cancel out modulo 2^32, and so do 5 and 0xFFFFFFFB. With
  // 0xFFFFFFFC in place of the last word the sum is 1.
  EXPECT_EQ(MicrocodeChecksum(zero_sum, 4), EFI_SUCCESS);
  EXPECT_EQ(MicrocodeChecksum(off_by_one, 4), EFI_CRC_ERROR);
  // The count is in words, not bytes: three words leave a sum of 5, and the first two alone sum to
  // 0.
  EXPECT_EQ(MicrocodeChecksum(off_by_one, 3), EFI_CRC_ERROR);
  EXPECT_EQ(MicrocodeChecksum(off_by_one, 2), EFI_SUCCESS);
}

} // namespace
