// The 4-level page walk: the physical address of a mapped access, and each page-fault condition of
// the paging structures, on tables in simulated memory.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/machine/control_registers.h"
#include "sim/machine/page_walk.h"
#include "tests/machine/machine_config.h"

namespace sim {
namespace {

constexpr uint64_t kNxe = 1ull << 11;
// The execute-disable bit of a paging entry. It is a reserved bit while EFER.NXE is clear, so then
// even a read through the entry faults.
constexpr uint64_t kXd = 1ull << 63;
// PML4, PDPT, page directory and page table, one page each.
constexpr uint64_t kPml4 = 0x100000, kPdpt = 0x101000, kPd = 0x102000, kPt = 0x103000;

// The entries are given from the top level down. Where a PDPTE or PDE maps a large page, the
// levels below it are not reached and stay 0.
struct WalkCase {
  const char* name;
  uint64_t pml4e, pdpte, pde, pte; // the entries on the walk of the address
  uint64_t efer, cr0;
  uint64_t linear;
  PageAccess access;
  const char* fault; // empty: no fault
  uint64_t physical;
};

class PageWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(PageWalk, FaultsAsTheProcessorWouldOrTranslates) {
  const WalkCase& c = GetParam();
  Machine machine(testing::ProcessorsConfig(1));
  Processor& cpu = machine.processor(0);
  // Writes one entry into a table at the index the walk will use: nine bits of the linear address
  // from shift on, times the 8-byte entry size. For 0x40201234 and shift 21 the index is 1, so the
  // entry goes to offset 8.
  auto put = [](uint64_t table, uint64_t linear, unsigned shift, uint64_t entry) {
    std::memcpy(reinterpret_cast<void*>(table + ((linear >> shift) & 0x1FF) * 8), &entry, 8);
  };
  put(kPml4, c.linear, 39, c.pml4e);
  put(kPdpt, c.linear, 30, c.pdpte);
  put(kPd, c.linear, 21, c.pde);
  put(kPt, c.linear, 12, c.pte);
  cpu.cr3 = kPml4;
  cpu.cr0 = c.cr0;
  // 0x500 is LME and LMA, so long mode is active from the start and a case adds only NXE.
  cpu.SetMsr(kEferMsr, 0x500 | c.efer);
  const PageTranslation translation = TranslateLinear(cpu, c.linear, c.access);
  // Checked on its own because a walk that was not done is reported through this flag, not as a
  // fault.
  EXPECT_TRUE(translation.modelled);
  if (*c.fault == '\0') {
    EXPECT_EQ(translation.fault, "");
    EXPECT_EQ(translation.physical, c.physical);
  } else {
    EXPECT_NE(translation.fault.find(c.fault), std::string::npos) << translation.fault;
  }
}

constexpr uint64_t kCr0 = 0x80000011;            // PG, PE, ET; WP clear as after INIT
// With WP set a supervisor write obeys the writable bit too; with it clear such a write to a
// read-only page succeeds.
constexpr uint64_t kCr0Wp = kCr0 | (1ull << 16); // WP set
// The low bits 3 mean present and writable, so the upper levels cause no fault unless a case
// changes them.
constexpr uint64_t kToPdpt = kPdpt | 3, kToPd = kPd | 3, kToPt = kPt | 3;
constexpr uint64_t kLinear = 0x40201234; // PDPTE 1, PDE 1, PTE 1

// The physical address is the page base plus the offset bits left over: 0x7654000 plus 0x234,
// 0x600000 plus the low 21 bits 0x1234, or 0x40000000 plus the low 30 bits 0x201234. In a PDE of
// 0x600083 bit 7 marks the large page, bit 1 makes it writable and bit 0 present; 0x600082 and
// 0x600081 clear the last two in turn. 0x602083 sets bit 13, reserved in a 2 MiB entry.
// XdWithNxeFetches sets execute-disable in the PML4E only, which is enough to forbid the fetch.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageWalk,
    ::testing::Values(WalkCase{"FourKiBPage", kToPdpt, kToPd, kToPt, 0x7654003, 0, kCr0, kLinear,
                               PageAccess::kRead, "", 0x7654234},
                      WalkCase{"TwoMiBPage", kToPdpt, kToPd, 0x600083, 0, 0, kCr0, kLinear,
                               PageAccess::kFetch, "", 0x601234},
                      WalkCase{"OneGiBPage", kToPdpt, 0x40000083, 0, 0, 0, kCr0, kLinear,
                               PageAccess::kWrite, "", 0x40201234},
                      WalkCase{"NotPresent", kToPdpt, kToPd, 0x600082, 0, 0, kCr0, kLinear,
                               PageAccess::kRead, "not present in the PDE", 0},
                      WalkCase{"XdWithoutNxe", kToPdpt, kToPd, 0x600083 | kXd, 0, 0, kCr0, kLinear,
                               PageAccess::kRead,
                               "reserved bit 63 (execute-disable) set while EFER.NXE is clear", 0},
                      WalkCase{"XdWithoutNxeHigherUp", kToPdpt | kXd, kToPd, 0x600083, 0, 0, kCr0,
                               kLinear, PageAccess::kRead, "reserved bit 63", 0},
                      WalkCase{"XdWithNxeReads", kToPdpt, kToPd, 0x600083 | kXd, 0, kNxe, kCr0,
                               kLinear, PageAccess::kRead, "", 0x601234},
                      WalkCase{"XdWithNxeFetches", kToPdpt | kXd, kToPd, 0x600083, 0, kNxe, kCr0,
                               kLinear, PageAccess::kFetch, "the page is execute-disabled", 0},
                      // The processor has 39 address bits (the profile's default).
                      WalkCase{"AddressPastTheWidth", kToPdpt, kToPd, 0x600083 | (1ull << 40), 0, 0,
                               kCr0, kLinear, PageAccess::kRead, "beyond the processor's width", 0},
                      WalkCase{"PageSizeInPml4e", kToPdpt | 0x80, kToPd, 0x600083, 0, 0, kCr0,
                               kLinear, PageAccess::kRead, "reserved bit 7", 0},
                      WalkCase{"LargePageReservedBits", kToPdpt, kToPd, 0x602083, 0, 0, kCr0,
                               kLinear, PageAccess::kRead, "reserved bits of a large page", 0},
                      WalkCase{"ReadOnlyWithoutWp", kToPdpt, kToPd, 0x600081, 0, 0, kCr0, kLinear,
                               PageAccess::kWrite, "", 0x601234},
                      WalkCase{"ReadOnlyWithWp", kToPdpt, kToPd, 0x600081, 0, 0, kCr0Wp, kLinear,
                               PageAccess::kWrite, "read-only", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With CR3 at no usable table there is nothing to judge the access by, so the result must say it
// was not modelled instead of giving a fault or an address.
TEST(PageWalkWithoutTables, CrThreeOutsideMemoryIsNotWalked) {
  Machine machine(testing::ProcessorsConfig(1));
  Processor& cpu = machine.processor(0);
  cpu.cr3 = 0;
  EXPECT_FALSE(TranslateLinear(cpu, 0x1000, PageAccess::kFetch).modelled);
}

TEST(PageWalkWithoutTables, ATableOutsideMemoryFaults) {
  Machine machine(testing::ProcessorsConfig(1));
  Processor& cpu = machine.processor(0);
  cpu.cr3 = kPml4;
  // The low bits 3 make the entry present and writable, so the walk passes those checks and fails
  // on where the entry points.
  const uint64_t to_nowhere = 0xFEE00003; // a PDPT in the APIC page
  // Linear address 0x1000 has PML4 index 0, so the entry goes at the very start of the table. The
  // PML4 itself is in memory, which makes this a fault on the walk and not a walk left undone.
  std::memcpy(reinterpret_cast<void*>(kPml4), &to_nowhere, 8);
  const PageTranslation translation = TranslateLinear(cpu, 0x1000, PageAccess::kRead);
  EXPECT_NE(translation.fault.find("is not memory"), std::string::npos) << translation.fault;
}

} // namespace
} // namespace sim
