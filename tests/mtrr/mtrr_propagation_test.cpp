// After SetMemoryAttributes the BSP's MTRRs reach every AP through the MP services protocol's
// StartupAllAPs with LoadSavedMtrrs. The protocol here is a stand-in that runs the procedure on
// each AP in turn, as the driver's own will.
#include "driver/core/service_layer.h"
#include "driver/mtrr/memory_attributes.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/mp_services.h"
#include "sim/firmware/firmware.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace sim::testing {
namespace {

struct StartupCall {
  EFI_AP_PROCEDURE procedure;
  BOOLEAN single_thread;
  EFI_EVENT wait_event;
  UINTN timeout;
  VOID* argument;
  UINTN* failed_list;
};
std::vector<StartupCall> startup_calls;

EFIAPI EFI_STATUS StandInStartupAllAPs(EFI_MP_SERVICES_PROTOCOL*, EFI_AP_PROCEDURE Procedure,
                                       BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                                       UINTN TimeoutInMicroSecs, VOID* ProcArguments,
                                       UINTN* FailedCPUList) {
  startup_calls.push_back(
      {Procedure, SingleThread, WaitEvent, TimeoutInMicroSecs, ProcArguments, FailedCPUList});
  Machine& machine = *Machine::Active();
  for (size_t k = 1; k < machine.processor_count(); ++k) {
    machine.RunAs(k, [&] { Procedure(ProcArguments); });
  }
  return EFI_TIMEOUT; // ignored by the caller
}

class MtrrPropagationTest : public MtrrTest {
protected:
  void SetUp() override {
    MtrrMachineShape shape;
    shape.vcnt = {8, 8, 8};
    PowerOn(shape);
    FirmwareConfig config;
    config.memory = {{0x100000, 0x400000}};
    firmware_ = std::make_unique<Firmware>(machine(), config);
    InitializeServiceTables(firmware_->image_handle(), firmware_->system_table());
    startup_calls.clear();
  }
  void TearDown() override {
    firmware_.reset();
    MtrrTest::TearDown();
  }
  void InstallMpServices() {
    mp_.StartupAllAPs = StandInStartupAllAPs;
    ASSERT_EQ(firmware_->InstallProtocol(EFI_MP_SERVICES_PROTOCOL_GUID, &mp_), EFI_SUCCESS);
  }
  bool ApsMatchBsp() {
    MtrrState bsp = ReadMtrrState(cpu(0));
    for (size_t k = 1; k < 3; ++k) {
      MtrrState ap = ReadMtrrState(cpu(k));
      if (ap.fixed != bsp.fixed || ap.default_type != bsp.default_type) {
        return false;
      }
      for (size_t n = 0; n < 8; ++n) {
        if (ap.variable[n].base != bsp.variable[n].base ||
            ap.variable[n].mask != bsp.variable[n].mask) {
          return false;
        }
      }
    }
    return true;
  }

  std::unique_ptr<Firmware> firmware_;
  EFI_MP_SERVICES_PROTOCOL mp_{};
};

TEST_F(MtrrPropagationTest, WithoutMpServicesOnlyTheBspChanges) {
  EXPECT_EQ(SetMemoryAttributes(0, 0x80000000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(0x1000000, 0), kWb);
  EXPECT_EQ(TypeAt(0x1000000, 1), kUc);
  EXPECT_TRUE(startup_calls.empty());
}

TEST_F(MtrrPropagationTest, EveryApLoadsTheBspsMtrrsOneAtATime) {
  InstallMpServices();
  EXPECT_EQ(SetMemoryAttributes(0, 0x70000000, EFI_MEMORY_WB), EFI_SUCCESS);
  ASSERT_EQ(startup_calls.size(), 1u);
  const StartupCall& call = startup_calls[0];
  EXPECT_EQ(call.procedure, &LoadSavedMtrrs);
  EXPECT_EQ(call.single_thread, TRUE);
  EXPECT_EQ(call.wait_event, nullptr);
  EXPECT_EQ(call.timeout, 0u);
  EXPECT_EQ(call.argument, nullptr);
  EXPECT_EQ(call.failed_list, nullptr);
  EXPECT_TRUE(ApsMatchBsp());
  EXPECT_EQ(TypeAt(0x6FFFF000, 2), kWb);
  EXPECT_EQ(TypeAt(0x70000000, 2), kUc);
}

// A refusal after the fixed ranges were written still hands them on; a refusal in the fixed
// ranges themselves does not.
TEST_F(MtrrPropagationTest, FailuresPropagateExactlyWhereTheFailureTableSays) {
  InstallMpServices();
  SetPair(0, 0x80000000, 0x80000000, kWb);
  EXPECT_EQ(SetMemoryAttributes(0xF0000, 0x10000 + 0xC0000000 - 0x100000, EFI_MEMORY_WC),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(startup_calls.size(), 1u);
  EXPECT_TRUE(ApsMatchBsp());
  EXPECT_EQ(TypeAt(0xF0000, 1), kWc);
  EXPECT_EQ(SetMemoryAttributes(0x1000, 0x1000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  EXPECT_EQ(startup_calls.size(), 1u);
  EXPECT_EQ(SetMemoryAttributes(0x100000, 0, EFI_MEMORY_WB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(startup_calls.size(), 1u);
  EXPECT_EQ(SetMemoryAttributes(0x40000000, 0x80000000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  EXPECT_EQ(startup_calls.size(), 2u);
}

} // namespace
} // namespace sim::testing
