// The APs' parking at the OS hand-off: where the parking buffer lies, what the two wake-ups leave
// in it, and the MP services working through it afterwards.
#include <gtest/gtest.h>

#include "driver/core/status_codes.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/s3/os_hand_off.h"
#include "driver/s3/s3_cpu_data.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

class ApParking : public test::MpServicesFixture {
protected:
  // With the SMM base protocol there, so that the SMRAM half of the hand-off succeeds too.
  void InstallTrigger() {
    session_->firmware().InstallSmmBase();
    ASSERT_EQ(session_->firmware().InstallProtocol(HandOffTriggerProtocolGuid, &trigger_),
              EFI_SUCCESS);
  }
  const WakeUpBufferPage& Parking() {
    return *reinterpret_cast<const WakeUpBufferPage*>(S3Structure->StartupVector);
  }
  uint64_t trigger_ = 0;
};

TEST_F(ApParking, ApsAreParkedOnceInReservedPagesBelow640KiB) {
  BringUp();
  const uint64_t boot_buffer = S3Structure->StartupVector;
  ASSERT_EQ(machine().processor(1).cr0 & 1, 1u) << "the APs halt in 64-bit mode after start-up";
  InstallTrigger();
  const uint64_t parking = S3Structure->StartupVector;
  EXPECT_NE(parking, boot_buffer);
  EXPECT_EQ(parking % 4096, 0u);
  EXPECT_LE(parking + 2 * 4096 - 1, 0x9FFFFu);
  bool reserved = false;
  for (const sim::Allocation& allocation : session_->firmware().allocations) {
    reserved |= allocation.address == parking && allocation.size == 2 * 4096 && !allocation.pool &&
                allocation.type == EfiReservedMemoryType;
  }
  EXPECT_TRUE(reserved) << "the parking pages are not reserved";
  EXPECT_TRUE(HandOffDone);
  EXPECT_EQ(ApParkCount, machine().processor_count() - 1);
  // The second wake-up left every AP halted in real mode, outside the boot-time page tables.
  for (size_t k = 1; k < machine().processor_count(); ++k) {
    EXPECT_EQ(machine().processor(k).cr0 & 1, 0u) << "processor " << k;
    EXPECT_EQ(machine().processor(k).cr4, 0u) << "processor " << k;
  }
  EXPECT_TRUE(test::ErrorCodes(session_->firmware()).empty());

  // The numbering and the procedure of the MP services are back, but BistCollect stays set: an AP
  // woken there later only records its presence and halts in real mode.
  const WakeUpBufferPage& page = Parking();
  const WakeUpBufferPage& saved = *reinterpret_cast<const WakeUpBufferPage*>(WakeUpBufferBackup);
  EXPECT_EQ(uint32_t(page.Data.BistCollect), 1u);
  EXPECT_EQ(uint64_t(page.Data.ApProcedure), reinterpret_cast<uint64_t>(&RunAssignedProcedure));
  EXPECT_EQ(uint32_t(page.Data.BufferStart), parking);
  EXPECT_EQ(std::memcmp(page.Data.ApTable, saved.Data.ApTable, sizeof page.Data.ApTable), 0);

  // A second installation of the trigger does nothing.
  std::vector<sim::IpiRecord> ipis = sim::LocalApicDevice::Active()->ipis();
  InstallTrigger();
  EXPECT_EQ(uint64_t(S3Structure->StartupVector), parking);
  EXPECT_EQ(ApParkCount, machine().processor_count() - 1);
  EXPECT_EQ(sim::LocalApicDevice::Active()->ipis().size(), ipis.size());
}

// Whatever wakes in the parking page after the hand-off (an AP answering the parking late, a
// start-up IPI of other code) records its presence and halts there in real mode.
TEST_F(ApParking, AnApWokenInTheParkingPageLaterHaltsThereInRealMode) {
  BringUp();
  InstallTrigger();
  const uint64_t parking = S3Structure->StartupVector;
  const uint32_t apic_id = ReadShared32(&MpRecord()->CpuData[3].ApicId);
  WakeAp(apic_id, parking);
  machine().SettleProcessor(3);
  EXPECT_EQ(machine().processor(3).cr0 & 1, 0u) << "processor 3 left real mode";
  EXPECT_NE(uint32_t(Parking().Data.ApTable[apic_id].Number), 0u);
  EXPECT_TRUE(session_->errors.empty());
}

TEST_F(ApParking, StartupThisApAfterTheHandOffRunsTheProcedureThroughTheParkingBuffer) {
  BringUp();
  InstallTrigger();
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 10);
  ASSERT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 3, nullptr, 0, &request),
            EFI_SUCCESS);
  EXPECT_EQ(test::RanOn(log), std::vector<uint64_t>{3});
  sim::ProcedureLog all;
  sim::RecordingRequest all_request = Recording(all, 10);
  ASSERT_EQ(
      mp().StartupAllAPs(&mp(), sim::RecordingProcedure, TRUE, nullptr, 0, &all_request, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(all.runs().size(), machine().processor_count() - 1);
  EXPECT_EQ(ApParkCount, machine().processor_count() - 1) << "ParkAp ran again";
}

// An AP still running an abandoned procedure is waited for (bounded), reported, and then parked
// with the others as the OS takes over, as is one the start-up gave up.
TEST_F(ApParking, BusyAndStuckApsAreParkedWithTheOthers) {
  Boot(R"({"machine": {"ap_faults": [{"processor": 5, "stops_in_startup": true}]}})");
  session_->firmware().InstallMemoryTest();
  ASSERT_EQ(CpuDisableCause(5), DisableCauseFailedToStart);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 0, /*never_return=*/true);
  sim::WaitEventRecord* done = NewWaitEvent();
  ASSERT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 2, done->event, 1000, &request),
            EFI_TIMEOUT);
  const uint64_t before_us = now_us();
  InstallTrigger();
  EXPECT_GE(now_us() - before_us, 1000000u) << "the busy AP was not waited for";
  for (size_t k = 1; k < machine().processor_count(); ++k) {
    EXPECT_EQ(machine().processor(k).cr0 & 1, 0u) << "processor " << k << " is not parked";
  }
  EXPECT_EQ(MpRecord()->MpLock, 0u);
  EXPECT_TRUE(done->signalled) << "the timed-out request's caller was not told it ended";
  std::vector<test::StatusCodeEntry> errors = test::ErrorCodes(session_->firmware());
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      test::StatusCodeEntry{CpuErrorMajor, CpuDisabledError, 2}),
            errors.end());
  EXPECT_TRUE(session_->errors.empty());
}

// Parking and a dispatch afterwards on machines whose APs are reached differently: x2APIC mode,
// and a BSP role moved to another processor before the hand-off.
struct ParkingCase {
  const char* name;
  const char* scenario;
  int switch_to; // processor that becomes the BSP first, -1: none
  bool x2apic;   // the processors run in x2APIC mode
};

class ApParkingOn : public ApParking, public ::testing::WithParamInterface<ParkingCase> {};

TEST_P(ApParkingOn, EveryApParksAndAnswersAgain) {
  BringUp(GetParam().scenario);
  if (GetParam().switch_to >= 0) {
    ASSERT_EQ(mp().SwitchBSP(&mp(), GetParam().switch_to, TRUE), EFI_SUCCESS);
  }
  for (size_t k = 0; k < machine().processor_count(); ++k) {
    uint64_t apic_base = machine().processor(k).Msr(0x1B).value_or(0);
    ASSERT_EQ((apic_base >> 10) & 1, GetParam().x2apic ? 1u : 0u) << "processor " << k;
  }
  InstallTrigger();
  const uint64_t bsp = MpBspNumber();
  EXPECT_EQ(ApParkCount, machine().processor_count() - 1);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 10);
  ASSERT_EQ(
      mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &request, nullptr),
      EFI_SUCCESS);
  std::vector<uint64_t> ran = test::RanOn(log);
  std::sort(ran.begin(), ran.end());
  std::vector<uint64_t> aps;
  for (uint64_t n = 0; n < machine().processor_count(); ++n) {
    if (n != bsp) {
      aps.push_back(n);
    }
  }
  EXPECT_EQ(ran, aps);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, ApParkingOn,
    ::testing::Values(ParkingCase{"Default", "{}", -1, false},
                      ParkingCase{"X2ApicMode",
                                  R"({"machine": {"profile": {"x2apic_capable": true}},
                    "platform": {"platform_cpu_info": {"fields": {"Capable200": 1}}}})",
                                  -1, true},
                      ParkingCase{"SwitchedBsp", "{}", 3, false}),
    [](const ::testing::TestParamInfo<ParkingCase>& info) { return info.param.name; });

TEST_F(ApParking, OneProcessorHandsOffWithoutWakingAnything) {
  BringUp(R"({"machine": {"topology": {"packages": 1, "cores_per_package": 1,
              "threads_per_core": 1}},
              "platform": {"protocol": {"processor_counts": [1, 1, 1, 1]}}})");
  InstallTrigger();
  EXPECT_TRUE(HandOffDone);
  EXPECT_EQ(ApParkCount, 0u);
  EXPECT_LT(uint64_t(S3Structure->StartupVector), 0xA0000u);
  EXPECT_TRUE(test::ErrorCodes(session_->firmware()).empty());
}

} // namespace
