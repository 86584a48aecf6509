// Boot, runtime and DXE services belong to the BSP: called on an AP each one is a hazard and does
// nothing. The status-code protocol may be called anywhere and records who called it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "driver/uefi/guids.h"
#include "sim/firmware/firmware.h"
#include "sim/firmware/platform_protocols.h"
#include "sim/firmware/system_tables.h"
#include "tests/firmware/firmware_fixture.h"
#include "tests/machine/machine_config.h"

namespace sim::testing {
namespace {

// Runs service calls on processor 1 of a two-processor machine through RunAs, then looks from the
// BSP at the state each service would have changed. One test expects exactly one new hazard per
// call, naming the service and the processor; the other expects status codes reported from both
// processors to be recorded with no hazard. The fixture derives from the plain gtest class because
// the TearDown of FirmwareTest expects an empty hazard list, which the first test fills.
class BspServices : public ::testing::Test {
protected:
  BspServices()
      : machine_(ProcessorsConfig(2)),
        firmware_(std::make_unique<Firmware>(machine_, SmallMemoryConfig())) {}
  EFI_BOOT_SERVICES* bs() { return firmware_->system_table()->BootServices; }
  EFI_RUNTIME_SERVICES* rt() { return firmware_->system_table()->RuntimeServices; }
  DXE_SERVICES* dxe() { return &firmware_->tables().dxe; }

  // Members are built in declaration order, and the firmware is constructed over machine_, so
  // machine_ has to come first; it is then also destroyed last.
  Machine machine_;
  std::unique_ptr<Firmware> firmware_;
};

TEST_F(BspServices, EachServiceCalledOnAnApIsAHazardAndDoesNothing) {
  struct Case {
    const char* service;
    std::function<void()> call;      // on the AP
    std::function<bool()> untouched; // afterwards, on the BSP
  };
  uint8_t bytes[4] = {1, 2, 3, 4};
  EFI_EVENT event = nullptr;
  // This event has no notify, so a signal that got through would stay visible to CheckEvent, which
  // the SignalEvent case relies on.
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  // Counted after CreateEvent, so that whatever the setup allocated is already part of the
  // baseline.
  size_t allocations = firmware_->allocations.size();
  const Case cases[] = {
      {"AllocatePool",
       [&] {
         VOID* buffer = nullptr;
         EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 64, &buffer), EFI_UNSUPPORTED);
       },
       [&] { return firmware_->allocations.size() == allocations; }},
      {"CopyMem", [&] { bs()->CopyMem(bytes, bytes + 2, 2); }, [&] { return bytes[0] == 1; }},
      {"SetMem", [&] { bs()->SetMem(bytes, 4, 0); }, [&] { return bytes[3] == 4; }},
      {"RaiseTPL", [&] { EXPECT_EQ(bs()->RaiseTPL(TPL_HIGH_LEVEL), TPL_APPLICATION); },
       [&] {
         // At TPL_HIGH_LEVEL interrupts are off, so a raise that took effect would show in the
         // BSP's interrupt flag as well as in current_tpl.
         return firmware_->current_tpl == TPL_APPLICATION && machine_.processor(0).interrupt_flag;
       }},
      {"SignalEvent", [&] { EXPECT_EQ(bs()->SignalEvent(event), EFI_UNSUPPORTED); },
       [&] { return bs()->CheckEvent(event) == EFI_NOT_READY; }},
      {"Stall", [&] { EXPECT_EQ(bs()->Stall(100), EFI_UNSUPPORTED); },
       [&] { return machine_.clock().now_ns() == 0; }},
      {"LocateProtocol",
       [&] {
         VOID* found = nullptr;
         EXPECT_EQ(bs()->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &found),
                   EFI_UNSUPPORTED);
         // Checked inside the call because found is local to it; that leaves the untouched check
         // of this case nothing to look at.
         EXPECT_EQ(found, nullptr);
       },
       [] { return true; }},
      {"SetVariable",
       [&] {
         EXPECT_EQ(rt()->SetVariable(u"Probe", &EFI_GLOBAL_VARIABLE,
                                     EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, bytes),
                   EFI_UNSUPPORTED);
       },
       [&] { return firmware_->variables.empty(); }},
      {"GetMemorySpaceMap",
       [&] {
         UINTN count = 0;
         EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
         EXPECT_EQ(dxe()->GetMemorySpaceMap(&count, &map), EFI_UNSUPPORTED);
       },
       [&] { return firmware_->allocations.size() == allocations; }},
  };
  for (const Case& c : cases) {
    // Hazards pile up over the cases, so each call is measured against the count just before it.
    size_t hazards = machine_.hazards().size();
    machine_.RunAs(1, c.call);
    std::vector<std::string> now = machine_.hazards();
    // Has to be an ASSERT: the lines below call back(), which needs a non-empty vector.
    ASSERT_EQ(now.size(), hazards + 1) << c.service;
    EXPECT_NE(now.back().find(c.service), std::string::npos) << now.back();
    EXPECT_NE(now.back().find("processor 1"), std::string::npos) << now.back();
    EXPECT_TRUE(c.untouched()) << c.service;
  }
}

TEST_F(BspServices, TheStatusCodeProtocolRecordsTheApThatCalledIt) {
  EFI_STATUS_CODE_RUNTIME_PROTOCOL* protocol = &firmware_->platform().status_code;
  machine_.RunAs(1, [&] {
    EXPECT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE, 0x1100D, 1, nullptr, nullptr),
              EFI_SUCCESS);
  });
  // Called outside RunAs, so this report comes from the BSP and becomes the second record, with
  // processor 0.
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 0x11020, 0, nullptr, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(firmware_->status_codes.size(), 2u);
  EXPECT_EQ(firmware_->status_codes[0].processor, 1u);
  EXPECT_EQ(firmware_->status_codes[1].processor, 0u);
  EXPECT_TRUE(machine_.hazards().empty());
}

} // namespace
} // namespace sim::testing
