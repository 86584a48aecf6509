// Simulated APs started under the BSP's own page tables: an identity map of the first 4 GiB with
// 2 MiB pages in simulated memory, with the execute-disable bit where firmware memory protection
// puts it. The start-up code turns paging on with these tables, so an AP whose EFER.NXE is clear
// finds XD as a reserved bit and faults; the driver sets NXE on the AP when the BSP has it.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/core/service_layer.h"
#include "driver/mp/local_apic.h"
#include "sim/machine/local_apic.h"
#include "tests/mp/wake_up_fixture.h"

namespace {

constexpr uint64_t kEferMsr = 0xC0000080;
constexpr uint64_t kEferNxe = 1ull << 11;
constexpr uint64_t kExecuteDisable = 1ull << 63;
constexpr uint64_t k2MiB = 1ull << 21;

bool procedure_ran = false;
EFIAPI VOID MarkingProcedure() {
  procedure_ran = true;
}

enum class XdPages { kNone, kAllButTheBuffers, kAll };

struct PagingCase {
  const char* name;
  uint64_t bsp_efer;
  XdPages xd;
  const char* hazard; // nullptr: the AP runs its procedure
};

class ApPaging : public test::WakeUpFixture, public testing::WithParamInterface<PagingCase> {
protected:
  void SetUp() override { Boot(); }

  // PML4, PDPT and four page directories in simulated memory; returns the PML4's address.
  uint64_t BuildIdentityMap(XdPages xd) {
    EFI_PHYSICAL_ADDRESS tables = 0;
    EXPECT_EQ(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 6, &tables),
              EFI_SUCCESS);
    auto* entries = reinterpret_cast<uint64_t*>(tables);
    std::memset(entries, 0, 6 * 0x1000);
    entries[0] = (tables + 0x1000) | 3; // PML4E: present, writable
    for (uint64_t directory = 0; directory < 4; ++directory) {
      entries[512 + directory] = (tables + 0x2000 + 0x1000 * directory) | 3;
      for (uint64_t entry = 0; entry < 512; ++entry) {
        const uint64_t base = (directory << 30) + (entry << 21);
        uint64_t pde = base | 0x83; // present, writable, 2 MiB
        const bool holds_buffer = base == (WakeUpBufferHighestCandidate & ~(k2MiB - 1));
        if (xd == XdPages::kAll || (xd == XdPages::kAllButTheBuffers && !holds_buffer)) {
          pde |= kExecuteDisable;
        }
        entries[1024 + 512 * directory + entry] = pde;
      }
    }
    return tables;
  }
};

TEST_P(ApPaging, ApRunsUnderTheBspsTablesOnlyWithTheBspsNoExecuteSetting) {
  const PagingCase& c = GetParam();
  sim::Machine& machine = session_->machine();
  constexpr size_t kAp = 1;
  sim::Processor& ap = machine.processor(kAp);
  machine.processor(0).SetMsr(kEferMsr, c.bsp_efer);
  const uint64_t tables = BuildIdentityMap(c.xd);
  Prepare(4, reinterpret_cast<uint64_t>(MarkingProcedure), tables);
  ASSERT_LT(buffer_ + WakeUpBufferSize, k2MiB) << "the buffer lies in the first 2 MiB page";
  ASSERT_GE(stacks_, k2MiB) << "the stacks lie in pages of their own";
  auto wake = [&] {
    SendApicIpi(ApicNoShorthand, ap.apic_id(), 0, ApicDeliveryModeInit, ApicTriggerModeEdge, TRUE);
    SendApicIpi(ApicNoShorthand, ap.apic_id(), uint32_t(buffer_ >> 12), ApicDeliveryModeStartup,
                ApicTriggerModeEdge, TRUE);
    machine.WaitIdle(kAp);
  };
  wake(); // counted
  page().Data.ApTable[ap.apic_id()].Number = 1;
  SetNumberOwner(buffer_, 1, uint8_t(ap.apic_id()));
  page().Data.BistCollect = 0;
  procedure_ran = false;
  hazards_expected_ = c.hazard != nullptr;
  wake();

  const std::vector<std::string> hazards = machine.hazards();
  if (c.hazard == nullptr) {
    EXPECT_TRUE(hazards.empty()) << hazards.front();
    EXPECT_TRUE(procedure_ran);
    EXPECT_EQ(*ap.Msr(kEferMsr) & kEferNxe, c.bsp_efer & kEferNxe) << "NXE as the BSP has it";
    return;
  }
  ASSERT_EQ(hazards.size(), 1u);
  EXPECT_NE(hazards[0].find(c.hazard), std::string::npos) << hazards[0];
  EXPECT_FALSE(procedure_ran);
}

// EFER 0xD01: SCE, LME, LMA and NXE, as a BSP running with memory protection has it; 0x501 the
// same without NXE.
INSTANTIATE_TEST_SUITE_P(
    Tables, ApPaging,
    testing::Values(PagingCase{"NxeWithXdOnData", 0xD01, XdPages::kAllButTheBuffers, nullptr},
                    PagingCase{"NoNxeWithoutXd", 0x501, XdPages::kNone, nullptr},
                    PagingCase{"NxeWithoutXd", 0xD01, XdPages::kNone, nullptr},
                    PagingCase{"NoNxeWithXdOnData", 0x501, XdPages::kAllButTheBuffers,
                               "reserved bit 63 (execute-disable) set while EFER.NXE is clear"},
                    PagingCase{"NxeWithXdOnTheBuffer", 0xD01, XdPages::kAll,
                               "the page is execute-disabled"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
