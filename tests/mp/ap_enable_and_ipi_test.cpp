// EnableDisableAP and SendIPI: the checks before anything is changed or sent, the state and cause
// each leaves, the disabling report, and what the simulated target does with each IPI.
#include <gtest/gtest.h>

#include <atomic>

#include "driver/arch/primitives.h"
#include "driver/core/status_codes.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/mp/ap_enable.h"
#include "driver/mp/local_apic.h"
#include "sim/machine/local_apic.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

constexpr uint32_t kExceptionType = 0x90000002;
constexpr EFI_GUID kSpecificData = {
    0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};

// The APs run on a copy of the driver's own IDT, so that interrupts reach its handlers.
class ApRolesTest : public test::MpServicesFixture {
protected:
  // The IDT register is saved after Boot and put back after BringUpBooted, because the copy for
  // the APs has to be made while the BSP has the driver's table loaded. The page is given the
  // copy's descriptor last, since ApIdtDescriptor is filled in by the copying.
  void SetUp() override {
    Boot();
    const DescriptorRegister driver_idt = machine().processor(0).idtr;
    BringUpBooted();
    machine().processor(0).idtr = driver_idt;
    ASSERT_EQ(CopyDescriptorTablesForAps(&S3CpuData->ApGdtDescriptor, &S3CpuData->ApIdtDescriptor),
              EFI_SUCCESS);
    page().Data.ApIdtr = S3CpuData->ApIdtDescriptor;
  }

  // Returns copies in the order of recording, and an empty list if there are none, so tests can
  // count one type whatever else was reported.
  std::vector<sim::RecordedStatusCode> Reports(uint32_t type) {
    std::vector<sim::RecordedStatusCode> found;
    for (const sim::RecordedStatusCode& code : session_->firmware().status_codes) {
      if (code.type == type) {
        found.push_back(code);
      }
    }
    return found;
  }
  // The log is copied into a member so that the returned reference outlives the call; the next
  // call replaces it. At least one IPI must have been sent, as back() on an empty vector is
  // undefined.
  const sim::IpiRecord& LastIpi() {
    last_ipis_ = sim::LocalApicDevice::Active()->ipis();
    return last_ipis_.back();
  }
  std::vector<sim::IpiRecord> last_ipis_;
};

struct BadNumber {
  const char* name;
  UINTN cpu;
};

class EnableDisableRefused : public ApRolesTest, public testing::WithParamInterface<BadNumber> {};

TEST_P(EnableDisableRefused, NothingChangesAndNothingIsReported) {
  EFI_MP_HEALTH health{7, 8};
  EXPECT_EQ(mp().EnableDisableAP(&mp(), GetParam().cpu, FALSE, &health), EFI_INVALID_PARAMETER);
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
  EXPECT_TRUE(Reports(test::kDisabledType).empty());
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(test::Value(CpuDataOf(k)->HealthFlags), 0u);
  }
}

// Index 0 is the BSP, 8 is the first number past the last processor, and the largest value would
// wrap in a check that adds to it.
INSTANTIATE_TEST_SUITE_P(Cases, EnableDisableRefused,
                         testing::Values(BadNumber{"TheBsp", 0}, BadNumber{"NumberOfCpus", 8},
                                         BadNumber{"PastTheBlocks", 64},
                                         BadNumber{"Huge", ~UINTN{0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApRolesTest, DisablingReportsCause0x80AndEnablingReportsNothing) {
  EXPECT_EQ(mp().EnableDisableAP(&mp(), 4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CpuDataState(4), CpuStateDisabled);
  EXPECT_EQ(CpuDisableCause(4), 0x80u);
  std::vector<sim::RecordedStatusCode> reports = Reports(test::kDisabledType);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value, test::kDisabledValue);
  EXPECT_EQ(reports[0].instance, 4u);
  EXPECT_EQ(std::memcmp(&reports[0].caller_id, &EFI_STANDARD_CALLER_ID_GUID, sizeof(EFI_GUID)), 0);
  const std::vector<uint8_t>& data = reports[0].data;
  ASSERT_EQ(data.size(), 0x14u + 8u);
  uint16_t header_size, size;
  std::memcpy(&header_size, data.data(), 2);
  std::memcpy(&size, data.data() + 2, 2);
  EXPECT_EQ(header_size, 0x14);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(std::memcmp(data.data() + 4, &kSpecificData, sizeof kSpecificData), 0);
  uint32_t cause = 0;
  std::memcpy(&cause, data.data() + 0x14, 4);
  EXPECT_EQ(cause, 0x80u);
  EXPECT_EQ(data[0x18], 1) << "SoftwareDisabled";

  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1);
  EXPECT_EQ(
      mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &request, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(test::RanOn(log), (std::vector<uint64_t>{1, 2, 3, 5, 6, 7}));

  EXPECT_EQ(mp().EnableDisableAP(&mp(), 4, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CpuDataState(4), CpuStateIdle);
  EXPECT_EQ(CpuDisableCause(4), 0u) << "an enabled AP has no disable cause";
  EXPECT_EQ(Reports(test::kDisabledType).size(), 1u);
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 4, nullptr, 0, &request),
            EFI_SUCCESS);
}

// Both halves are kept; the context reports Flags alone, and the block's SecondaryThread, which
// follows Flags, is untouched.
TEST_F(ApRolesTest, HealthKeepsBothHalvesWithoutTouchingSecondaryThread) {
  // Set beforehand so that a store of the whole health structure into HealthFlags, which would
  // spill TestStatus into this field, is noticed.
  CpuDataOf(5)->SecondaryThread = 1;
  EFI_MP_HEALTH health{0xF1A6, 0x7E57};
  EXPECT_EQ(mp().EnableDisableAP(&mp(), 5, TRUE, &health), EFI_SUCCESS);
  EXPECT_EQ(test::Value(CpuDataOf(5)->HealthFlags), 0xF1A6u);
  EXPECT_EQ(HealthTestStatus[5], 0x7E57u);
  EXPECT_EQ(CpuDataOf(5)->SecondaryThread, 1);
  EFI_MP_PROC_CONTEXT context{};
  UINTN size = sizeof context;
  ASSERT_EQ(mp().GetProcessorContext(&mp(), 5, &size, &context), EFI_SUCCESS);
  EXPECT_EQ(context.Health.Flags, 0xF1A6u);
  EXPECT_EQ(context.Health.TestStatus, 0u);
}

struct IpiRefusal {
  const char* name;
  UINTN cpu, vector, mode;
};

class SendIpiRefused : public ApRolesTest, public testing::WithParamInterface<IpiRefusal> {};

TEST_P(SendIpiRefused, NothingIsSent) {
  const IpiRefusal& c = GetParam();
  // The comparison is with the count before the call because starting the APs already sends IPIs.
  size_t ipis = IpiCount();
  EXPECT_EQ(mp().SendIPI(&mp(), c.cpu, c.vector, c.mode), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IpiCount(), ipis);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendIpiRefused,
    testing::Values(IpiRefusal{"NumberOfCpus", 8, 0x40, 0}, IpiRefusal{"Huge", ~UINTN{0}, 0x40, 0},
                    IpiRefusal{"TheBsp", 0, 0x40, 0}, IpiRefusal{"Vector256", 1, 256, 0},
                    IpiRefusal{"Mode7", 1, 0x40, 7}, IpiRefusal{"Reserved3", 1, 0x42, 3},
                    IpiRefusal{"FixedIllegalVector0", 1, 0, 0},
                    IpiRefusal{"FixedIllegalVector15", 1, 15, 0},
                    IpiRefusal{"FixedExceptionVector16", 1, 16, 0},
                    IpiRefusal{"FixedExceptionVector31", 1, 31, 0},
                    IpiRefusal{"LowestPriorityVector2", 1, 2, 1},
                    IpiRefusal{"LowestPriorityVector31", 1, 31, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct IpiSent {
  const char* name;
  UINTN mode, vector;
  uint32_t sent_vector;
};

class SendIpiAccepted : public ApRolesTest, public testing::WithParamInterface<IpiSent> {};

// Every mode from fixed to start-up is sent to the AP's APIC ID, edge-triggered and asserted; an
// SMI and an INIT carry vector 0.
TEST_P(SendIpiAccepted, SentToTheApsApicId) {
  const IpiSent& c = GetParam();
  hazards_expected_ = true; // an NMI stops the AP in the exception handler
  EXPECT_EQ(mp().SendIPI(&mp(), 3, c.vector, c.mode), EFI_SUCCESS);
  const sim::IpiRecord& ipi = LastIpi();
  // The low ICR word has the vector in bits 0 to 7 and the delivery mode in bits 8 to 10. The mask
  // 0xCC000 picks the shorthand (bits 18 and 19), the trigger mode (15) and the level (14), of
  // which just the level may be set.
  EXPECT_EQ(ipi.icr_low & 0xFF, c.sent_vector);
  EXPECT_EQ((ipi.icr_low >> 8) & 7, c.mode);
  EXPECT_EQ(ipi.icr_low & 0xCC000, 0x4000u) << "no shorthand, edge, assert";
  // The destination sits in the top byte of the high ICR word, and it is compared with the APIC ID
  // because that need not equal the processor's index.
  EXPECT_EQ(ipi.destination >> 24, machine().processor(3).apic_id());
  EXPECT_EQ(ipi.targets, (std::vector<uint32_t>{3}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SendIpiAccepted,
    testing::Values(IpiSent{"Fixed", 0, 0x40, 0x40}, IpiSent{"LowestPriority", 1, 0x41, 0x41},
                    IpiSent{"Fixed32", 0, 32, 32}, IpiSent{"SmiTakesVector0", 2, 0x40, 0},
                    IpiSent{"Nmi", 4, 0x43, 0x43}, IpiSent{"NmiVector2", 4, 2, 2},
                    IpiSent{"InitTakesVector0", 5, 0x40, 0}, IpiSent{"Startup", 6, 0x20, 0x20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApRolesTest, AnInitFromSendIpiResetsTheApWhichStillRunsProceduresAfterwards) {
  EXPECT_EQ(mp().SendIPI(&mp(), 2, 0x40, 5), EFI_SUCCESS);
  EXPECT_EQ(sim::LocalApicDevice::Active()->run_state(2), sim::ApRunState::kWaitForSipi);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1);
  // Starting a procedure has to bring the AP out of its wait for a start-up IPI, so a reset
  // through SendIPI does not lose the processor.
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 2, nullptr, 0, &request),
            EFI_SUCCESS);
  EXPECT_EQ(test::RanOn(log), (std::vector<uint64_t>{2}));
}

// A fixed interrupt waits in the halted AP's APIC, its interrupt flag being clear, and goes with
// the next INIT.
TEST_F(ApRolesTest, AFixedInterruptToAHaltedApIsHeldUntilTheNextInit) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1);
  // Run first to leave AP 6 halted with its interrupt flag clear, the state in which a fixed
  // interrupt is held.
  ASSERT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 6, nullptr, 0, &request),
            EFI_SUCCESS);
  EXPECT_EQ(mp().SendIPI(&mp(), 6, 0x40, 0), EFI_SUCCESS);
  EXPECT_NE(LastIpi().note.find("holds vector 64"), std::string::npos) << LastIpi().note;
  EXPECT_EQ(machine().processor(6).pending_interrupts.Names(),
            (std::vector<std::string>{"vector 64"}));
  // Starting the second procedure sends the INIT that discards the held vector, so it is not
  // delivered late.
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 6, nullptr, 0, &request),
            EFI_SUCCESS);
  EXPECT_TRUE(machine().processor(6).pending_interrupts.Names().empty());
}

// Shared between the test's thread and the AP's, hence atomic; -1 in the other two means that the
// handler has not run.
std::atomic<bool> release_ap{false};
std::atomic<int> handled_on{-1};
std::atomic<int> handled_vector{-1};

// Spins with the flag clear until the test has sent its interrupt. A held request is taken inside
// InterruptsOn, so the flag can be cleared again straight away.
EFIAPI VOID EnableInterruptsWhenReleased(VOID*) {
  while (!release_ap.load()) {
    PauseCpu();
  }
  InterruptsOn();
  InterruptsOff();
}

// Runs on the thread of the processor that took the interrupt, which is why Machine::Current()
// identifies it.
EFIAPI VOID RecordHandler(EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT) {
  handled_vector = static_cast<int>(vector);
  handled_on = static_cast<int>(sim::Machine::Current()->index());
}

constexpr UINT64 kSpuriousVectorRegister = 0xFEE000F0;
constexpr UINT32 kApicSoftwareEnable = 0x100;
std::atomic<UINT32> spurious_seen{0};

EFIAPI VOID RecordSpuriousVectorRegister(VOID*) {
  spurious_seen = MmioRead32(kSpuriousVectorRegister);
}

// INIT leaves a local APIC software-disabled, which holds every fixed interrupt: each wake-up
// enables it again before the procedure runs, so that a procedure can take the IPIs sent to it.
TEST_F(ApRolesTest, EveryWakeUpRunsTheProcedureWithTheApicSoftwareEnabled) {
  for (UINTN cpu : {UINTN(1), UINTN(3)}) {
    spurious_seen = 0;
    ASSERT_EQ(mp().StartupThisAP(&mp(), RecordSpuriousVectorRegister, cpu, nullptr, 0, nullptr),
              EFI_SUCCESS);
    EXPECT_NE(spurious_seen.load() & kApicSoftwareEnable, 0u) << "processor " << cpu;
  }
}

EFIAPI VOID DisableApicThenEnableWhenReleased(VOID*) {
  MmioWrite32(kSpuriousVectorRegister, MmioRead32(kSpuriousVectorRegister) & ~kApicSoftwareEnable);
  InterruptsOn();
  while (!release_ap.load()) {
    PauseCpu();
  }
  MmioWrite32(kSpuriousVectorRegister, MmioRead32(kSpuriousVectorRegister) | kApicSoftwareEnable);
  InterruptsOff();
}

// With its APIC software-disabled an AP holds a fixed interrupt even with its flag set, and takes
// it once the APIC is enabled again.
TEST_F(ApRolesTest, ASoftwareDisabledApicHoldsAFixedInterruptUntilItIsEnabled) {
  ASSERT_EQ(CpuArchProtocol.RegisterInterruptHandler(
                const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol), 0x40, RecordHandler),
            EFI_SUCCESS);
  release_ap = false;
  handled_on = -1;
  ASSERT_EQ(mp().StartupThisAP(&mp(), DisableApicThenEnableWhenReleased, 2, nullptr, 1000, nullptr),
            EFI_TIMEOUT);
  EXPECT_EQ(mp().SendIPI(&mp(), 2, 0x40, 0), EFI_SUCCESS);
  EXPECT_NE(LastIpi().note.find("software-disabled"), std::string::npos) << LastIpi().note;
  AdvanceUs(1000);
  EXPECT_EQ(handled_on.load(), -1) << "taken while the APIC was software-disabled";
  release_ap = true;
  AdvanceUs(1000);
  EXPECT_EQ(handled_on.load(), 2);
}

// An AP running a procedure takes the held interrupt through its IDT once it sets its flag; an
// exception vector is refused, so the AP goes on with its procedure and is not stopped.
TEST_F(ApRolesTest, AnApTakesAFixedInterruptThroughItsIdtWhenItSetsItsFlag) {
  struct Case {
    UINTN cpu, vector;
  };
  ASSERT_EQ(CpuArchProtocol.RegisterInterruptHandler(
                const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol), 0x40, RecordHandler),
            EFI_SUCCESS);
  hazards_expected_ = true;
  for (Case c : {Case{2, 0x40}, Case{5, 0x13}}) {
    release_ap = false;
    handled_on = -1;
    ASSERT_EQ(
        mp().StartupThisAP(&mp(), EnableInterruptsWhenReleased, c.cpu, nullptr, 1000, nullptr),
        EFI_TIMEOUT);
    EXPECT_EQ(mp().SendIPI(&mp(), c.cpu, c.vector, 0),
              c.vector == 0x40 ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    release_ap = true;
    AdvanceUs(1000);
    if (c.vector == 0x40) {
      EXPECT_EQ(handled_on.load(), 2);
      EXPECT_EQ(handled_vector.load(), 0x40);
      EXPECT_EQ(CpuDataState(2), CpuStateIdle) << "the procedure went on and was collected";
    } else {
      EXPECT_TRUE(Reports(kExceptionType).empty());
      EXPECT_FALSE(machine().processor(5).stopped.load());
      EXPECT_EQ(CpuDataState(5), CpuStateIdle) << "the procedure went on and was collected";
    }
  }
}

// An NMI is taken through vector 2 whatever the flag: the halted AP wakes into the exception
// report. A processor waiting for a start-up IPI takes none; an SMI is said not to be modelled.
TEST_F(ApRolesTest, AnNmiWakesTheHaltedApAndAnSmiIsNotModelled) {
  hazards_expected_ = true;
  // Mode 5 is INIT, which puts AP 7 into its wait for a start-up IPI. The NMI that follows is
  // ignored there, yet SendIPI succeeds because it answers for the sending alone.
  EXPECT_EQ(mp().SendIPI(&mp(), 7, 0, 5), EFI_SUCCESS);
  EXPECT_EQ(mp().SendIPI(&mp(), 7, 0, 4), EFI_SUCCESS);
  EXPECT_NE(LastIpi().note.find("waits for a start-up IPI"), std::string::npos) << LastIpi().note;
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1);
  // Takes the AP from that wait to the halted state, in which an NMI does reach it.
  ASSERT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 7, nullptr, 0, &request),
            EFI_SUCCESS);
  EXPECT_EQ(mp().SendIPI(&mp(), 7, 0, 2), EFI_SUCCESS);
  EXPECT_NE(LastIpi().note.find("not modelled"), std::string::npos) << LastIpi().note;
  EXPECT_EQ(mp().SendIPI(&mp(), 7, 0, 4), EFI_SUCCESS);
  // The NMI is handled on the AP's own thread, so the reports are complete only after this wait.
  machine().WaitIdle(7);
  std::vector<sim::RecordedStatusCode> exceptions = Reports(kExceptionType);
  // Exactly one report shows that the NMI sent during the wait was not kept and delivered later.
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].processor, 7u);
  EXPECT_EQ(exceptions[0].value & 0xFF, 2u);
  EXPECT_TRUE(machine().processor(7).stopped.load());
}

} // namespace

namespace {

// The exception handler's stop loop does not hold off INIT: an INIT takes the AP out of it, as on
// a board, with no hazard, and leaves it waiting for a start-up IPI.
TEST_F(ApRolesTest, AnApStoppedInTheExceptionHandlerLeavesItsStopLoopAtAnInit) {
  ASSERT_EQ(mp().SendIPI(&mp(), 3, 2, 4), EFI_SUCCESS);
  machine().WaitIdle(3);
  ASSERT_TRUE(machine().processor(3).stopped.load());
  EXPECT_EQ(mp().SendIPI(&mp(), 3, 0, 5), EFI_SUCCESS);
  EXPECT_FALSE(machine().processor(3).stopped.load());
  EXPECT_EQ(machine().processor(3).stopped_in_vector.load(), -1);
  EXPECT_EQ(sim::LocalApicDevice::Active()->run_state(3), sim::ApRunState::kWaitForSipi);
  EXPECT_TRUE(machine().hazards().empty()) << machine().hazards()[0];
}

// A procedure that faults: it reads an MSR the processor lacks.
EFIAPI VOID ReadAbsentMsr(VOID*) {
  ReadMsr(0xC0DE0004);
}

// An AP that stopped inside a procedure takes the INIT too: it no longer runs the procedure, so
// the INIT is no hazard, and it comes out in its INIT state waiting for a start-up IPI. (The
// driver gives up an AP that stops in the exception handler, so the call ends at once.)
TEST_F(ApRolesTest, AnApStoppedInsideAProcedureTakesAnInitWithoutAHazard) {
  ASSERT_EQ(mp().StartupThisAP(&mp(), ReadAbsentMsr, 4, nullptr, 1000, nullptr), EFI_ABORTED);
  sim::Processor& ap = machine().processor(4);
  ASSERT_TRUE(ap.stopped.load());
  ASSERT_EQ(sim::LocalApicDevice::Active()->run_state(4), sim::ApRunState::kRunning);
  EXPECT_EQ(mp().SendIPI(&mp(), 4, 0, 5), EFI_SUCCESS);
  EXPECT_FALSE(ap.stopped.load());
  EXPECT_EQ(sim::LocalApicDevice::Active()->run_state(4), sim::ApRunState::kWaitForSipi);
  EXPECT_EQ(ap.cr0 & 1, 0u) << "real mode";
  EXPECT_TRUE(machine().hazards().empty()) << machine().hazards()[0];
}

// An AP that stops in the exception handler (here an NMI) is no longer idle: it is given up as a
// silent AP is (disabled, cause "failed to start", reported), so that no dispatch waits for it and
// no switch hands the BSP role to it.
TEST_F(ApRolesTest, AnApStoppedByAnExceptionIsGivenUpAndRefusedWork) {
  hazards_expected_ = true;
  ASSERT_EQ(mp().SendIPI(&mp(), 6, 2, 4), EFI_SUCCESS);
  machine().WaitIdle(6);
  ASSERT_TRUE(machine().processor(6).stopped.load());
  EXPECT_EQ(CpuDataState(6), CpuStateDisabled);
  EXPECT_EQ(CpuDisableCause(6), DisableCauseFailedToStart);
  const sim::RecordedStatusCode& last = session_->firmware().status_codes.back();
  EXPECT_EQ(last.type, uint32_t(CpuErrorMajor));
  EXPECT_EQ(last.value, CpuDisabledError);
  EXPECT_EQ(last.instance, 6u);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1);
  const uint64_t before_us = now_us();
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 6, nullptr, 100000, &request),
            EFI_INVALID_PARAMETER);
  UINTN failed[8] = {99, 99, 99, 99, 99, 99, 99, 99};
  EXPECT_EQ(
      mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 100000, &request, failed),
      EFI_SUCCESS);
  EXPECT_EQ(failed[0], 6u);
  EXPECT_LT(now_us() - before_us, 100000u) << "nothing waited for the stopped AP";
  EXPECT_EQ(mp().SwitchBSP(&mp(), 6, TRUE), EFI_NOT_READY);
  EXPECT_EQ(MpBspNumber(), 0u);
}

} // namespace
