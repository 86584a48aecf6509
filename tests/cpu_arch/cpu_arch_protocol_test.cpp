// EFI_CPU_ARCH_PROTOCOL as a booted driver installs it: the instance, the interrupt state, handler
// registration, cache flushes and the time-stamp-counter timer.
#include <gtest/gtest.h>

#include <climits>

#include "driver/arch/descriptor_tables.h"
#include "driver/core/driver_interfaces.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/uefi/guids.h"
#include "tests/support/scenario_fixture.h"

namespace {

// Both handlers are empty because the tests only compare their addresses; they are never entered.
// They must remain two separate functions, or a replaced handler could not be told from the first.
EFIAPI VOID FirstHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}
EFIAPI VOID SecondHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}

// Boots the complete driver on simulated firmware and takes the protocol from the firmware's
// database, so the tests call what a DXE core would call. Driver globals such as Metronome and
// ExternalVectorTable belong to the latest boot. A test that needs another scenario resets
// session_ and calls Boot again, and TearDown fails any test whose final machine recorded a
// hazard.
class CpuArch : public testing::Test {
protected:
  void Boot(sim::Scenario scenario = test::ScenarioWith("{}")) {
    session_ = std::make_unique<sim::Session>(scenario);
    // Stored and not asserted, because one scenario below boots with an error status and still
    // installs the protocol.
    boot_status_ = session_->Boot();
    cpu_ = static_cast<EFI_CPU_ARCH_PROTOCOL*>(
        session_->firmware().FindProtocol(EFI_CPU_ARCH_PROTOCOL_GUID));
    ASSERT_NE(cpu_, nullptr);
  }
  void SetUp() override { Boot(); }
  void TearDown() override {
    EXPECT_TRUE(session_->machine().hazards().empty()) << session_->machine().hazards().front();
  }
  sim::Processor& bsp() { return session_->machine().processor(0); }

  std::unique_ptr<sim::Session> session_;
  EFI_STATUS boot_status_ = EFI_NOT_STARTED;
  EFI_CPU_ARCH_PROTOCOL* cpu_ = nullptr;
};

// Callers reach the members by position. Swapping two of the same type, such as EnableInterrupt
// and DisableInterrupt, would still compile but fails here.
TEST_F(CpuArch, InstalledInstanceIsTheConstantRecordInPublishedOrder) {
  EXPECT_EQ(cpu_, &CpuArchProtocol);
  EXPECT_EQ(cpu_->FlushDataCache, &FlushDataCache);
  EXPECT_EQ(cpu_->EnableInterrupt, &EnableInterrupt);
  EXPECT_EQ(cpu_->DisableInterrupt, &DisableInterrupt);
  EXPECT_EQ(cpu_->GetInterruptState, &GetInterruptState);
  EXPECT_EQ(cpu_->Init, &Init);
  EXPECT_EQ(cpu_->RegisterInterruptHandler, &RegisterInterruptHandler);
  EXPECT_EQ(cpu_->GetTimerValue, &GetTimerValue);
  EXPECT_NE(cpu_->SetMemoryAttributes, nullptr);
  EXPECT_EQ(cpu_->NumberOfTimers, 1u);
  EXPECT_EQ(cpu_->DmaBufferAlignment, 4u);
}

TEST_F(CpuArch, FlushDataCacheByType) {
  struct Case {
    UINT32 type;
    UINT64 length;
    EFI_STATUS status;
    uint64_t wbinvd, invd;
  };
  // Type 0 executes one WBINVD and type 2 one INVD. Other types are refused without touching the
  // cache, whatever the length, including values outside the enumeration.
  const Case cases[] = {
      {0, 0x1000, EFI_SUCCESS, 1, 0},     {2, 0x1000, EFI_SUCCESS, 0, 1},
      {1, 0, EFI_UNSUPPORTED, 0, 0},      {1, 0x1000, EFI_UNSUPPORTED, 0, 0},
      {3, 0x1000, EFI_UNSUPPORTED, 0, 0}, {0xFFFFFFFF, 1, EFI_UNSUPPORTED, 0, 0},
  };
  for (const Case& c : cases) {
    // The counters run from power-on through the boot, so only the difference across the call says
    // anything.
    uint64_t wbinvd = bsp().wbinvd_count, invd = bsp().invd_count;
    EXPECT_EQ(cpu_->FlushDataCache(cpu_, 0x100000, c.length, EFI_CPU_FLUSH_TYPE(c.type)), c.status)
        << "type " << c.type;
    EXPECT_EQ(bsp().wbinvd_count - wbinvd, c.wbinvd) << "type " << c.type;
    EXPECT_EQ(bsp().invd_count - invd, c.invd) << "type " << c.type;
  }
}

TEST_F(CpuArch, InterruptStateIsTheDriversRecordNotTheFlag) {
  // Neither TRUE nor FALSE, so the check below proves the output was written.
  BOOLEAN state = 7;
  // The entry turned interrupts off while registering the exception handlers. The event services
  // it called afterwards restored the TPL below TPL_HIGH_LEVEL, which a DXE core does through
  // EnableInterrupt: after the entry interrupts are on, and the record says so.
  EXPECT_EQ(cpu_->GetInterruptState(cpu_, &state), EFI_SUCCESS);
  EXPECT_EQ(state, TRUE);
  EXPECT_TRUE(bsp().interrupt_flag);

  EXPECT_EQ(cpu_->DisableInterrupt(cpu_), EFI_SUCCESS);
  EXPECT_FALSE(bsp().interrupt_flag);
  EXPECT_EQ(cpu_->EnableInterrupt(cpu_), EFI_SUCCESS);
  EXPECT_TRUE(bsp().interrupt_flag);
  cpu_->GetInterruptState(cpu_, &state);
  EXPECT_EQ(state, TRUE);

  InterruptsOff(); // outside the protocol: not seen
  cpu_->GetInterruptState(cpu_, &state);
  EXPECT_EQ(state, TRUE);

  // Sets the flag again so that DisableInterrupt has something to clear; otherwise the next check
  // would pass without any effect.
  InterruptsOn();
  EXPECT_EQ(cpu_->DisableInterrupt(cpu_), EFI_SUCCESS);
  EXPECT_FALSE(bsp().interrupt_flag);
  cpu_->GetInterruptState(cpu_, &state);
  EXPECT_EQ(state, FALSE);

  EXPECT_EQ(cpu_->GetInterruptState(cpu_, nullptr), EFI_INVALID_PARAMETER);
}

// The record is updated in each case, and only the STI depends on SMM. Without the SMM base
// protocol there is nobody to ask, so the first case counts as outside SMM although the scenario
// says otherwise.
TEST_F(CpuArch, EnableInterruptInSmmRecordsButExecutesNoSti) {
  struct Case {
    const char* name;
    bool smm_base, in_smm;
    EFI_STATUS in_smm_status;
    bool sti;
  };
  const Case cases[] = {
      {"no SMM base protocol", false, true, EFI_SUCCESS, true},
      {"outside SMM", true, false, EFI_SUCCESS, true},
      {"in SMM", true, true, EFI_SUCCESS, false},
      // InSmm fails without answering: taken as outside SMM.
      {"InSmm fails", true, true, EFI_DEVICE_ERROR, true},
  };
  for (const Case& c : cases) {
    sim::Scenario scenario = test::ScenarioWith("{}");
    scenario.firmware.smm_base_at_start = c.smm_base;
    scenario.firmware.in_smm = c.in_smm;
    scenario.firmware.in_smm_status = c.in_smm_status;
    // Boot would otherwise construct the new session while the old one still exists, since the
    // assignment destroys the old one last.
    session_.reset();
    Boot(scenario);
    ASSERT_EQ(SmmBase != nullptr, c.smm_base) << c.name;
    EXPECT_EQ(cpu_->EnableInterrupt(cpu_), EFI_SUCCESS) << c.name;
    // In the SMM case the flag is still off from the driver's entry, because the TPL restores
    // during the boot also go through EnableInterrupt.
    EXPECT_EQ(bsp().interrupt_flag, c.sti) << c.name;
    BOOLEAN state = FALSE;
    cpu_->GetInterruptState(cpu_, &state);
    EXPECT_EQ(state, TRUE) << c.name;
  }
}

TEST_F(CpuArch, InitIsUnsupportedForEveryType) {
  for (UINT32 type : {0u, 1u, 0x80000000u}) {
    EXPECT_EQ(cpu_->Init(cpu_, EFI_CPU_INIT_TYPE(type)), EFI_UNSUPPORTED) << type;
  }
}

TEST_F(CpuArch, RegisterInterruptHandlerRejectsVectorsOutsideTheTable) {
  // 256 is the first vector past the table and -1 catches an unsigned mix-up. The extremes catch
  // narrowing: the low 32 bits of LLONG_MIN are 0, which would look like a valid vector.
  for (EFI_EXCEPTION_TYPE vector : {INTN(-1), INTN(256), INTN(LLONG_MIN), INTN(LLONG_MAX)}) {
    EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, vector, FirstHandler), EFI_UNSUPPORTED)
        << vector;
    // The range is checked before the handler: a null handler for an empty slot inside the table
    // gives EFI_INVALID_PARAMETER instead.
    EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, vector, nullptr), EFI_UNSUPPORTED) << vector;
  }
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, 255, FirstHandler), EFI_SUCCESS);
  EXPECT_EQ(ExternalVectorTable[255], &FirstHandler);
}

// A null handler means removal. Removing from an empty slot is an invalid parameter and
// registering over an occupied one is refused, so a replacement has to remove first and then
// register.
TEST_F(CpuArch, RegisterTwiceKeepsTheFirstAndReplacingTakesTwoCalls) {
  const EFI_EXCEPTION_TYPE vector = 0x40;
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, vector, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ExternalVectorTable[vector], nullptr);

  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, vector, FirstHandler), EFI_SUCCESS);
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, vector, SecondHandler), EFI_ALREADY_STARTED);
  EXPECT_EQ(ExternalVectorTable[vector], &FirstHandler);

  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, vector, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ExternalVectorTable[vector], nullptr);
  EXPECT_EQ(cpu_->RegisterInterruptHandler(cpu_, vector, SecondHandler), EFI_SUCCESS);
  EXPECT_EQ(ExternalVectorTable[vector], &SecondHandler);
  // Neighbours are untouched.
  EXPECT_EQ(ExternalVectorTable[vector - 1], nullptr);
  EXPECT_EQ(ExternalVectorTable[vector + 1], nullptr);
}

TEST_F(CpuArch, GetTimerValueRejectsBadArgumentsAndWritesNothing) {
  UINT64 value = 0x5A5A, period = 0xA5A5;
  // The protocol publishes one timer, so index 0 is the only valid one.
  EXPECT_EQ(cpu_->GetTimerValue(cpu_, 1, &value, &period), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu_->GetTimerValue(cpu_, 1, &value, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 0x5A5Au);
  EXPECT_EQ(period, 0xA5A5u);
  EXPECT_EQ(cpu_->GetTimerValue(cpu_, 0, nullptr, &period), EFI_INVALID_PARAMETER);
  EXPECT_EQ(period, 0xA5A5u);
}

TEST_F(CpuArch, GetTimerValueWithoutPeriodIsOneCounterRead) {
  session_->machine().clock().Advance(12345);
  uint64_t now = session_->machine().clock().now_ns();
  UINT64 value = 0;
  EXPECT_EQ(cpu_->GetTimerValue(cpu_, 0, &value, nullptr), EFI_SUCCESS);
  // Reading the counter takes no virtual time, so a second read here must give the identical
  // value.
  EXPECT_EQ(value, session_->machine().clock().Tsc());
  EXPECT_EQ(session_->machine().clock().now_ns(), now); // no stall
}

struct TimerCase {
  uint64_t tsc_hz;
  EFI_STATUS status;
  uint64_t period_fs; // only when status is EFI_SUCCESS
};

class CpuArchTimerPeriod : public CpuArch, public testing::WithParamInterface<TimerCase> {
protected:
  // Replaces the default boot, because the counter's rate has to be in the scenario before the
  // session is created.
  void SetUp() override {
    sim::Scenario scenario = test::ScenarioWith("{}");
    scenario.machine.tsc_hz = GetParam().tsc_hz;
    Boot(scenario);
  }
};

// The rate is measured in whole ticks per microsecond and the period is 1,000,000,000 divided by
// it, rounded down. At 2.4 GHz that is 1,000,000,000 / 2400 = 416,666.
TEST_P(CpuArchTimerPeriod, PeriodIsFemtosecondsPerTickOverAThreeMillisecondStall) {
  const TimerCase& c = GetParam();
  uint64_t before_ns = session_->machine().clock().now_ns();
  UINT64 value = 0, period = 0xDEAD;
  EXPECT_EQ(cpu_->GetTimerValue(cpu_, 0, &value, &period), c.status);
  // 3000 microseconds pass even when no period results, since the failure shows only after the
  // measurement.
  EXPECT_EQ(session_->machine().clock().now_ns() - before_ns, 3000u * 1000);
  EXPECT_EQ(period, c.status == EFI_SUCCESS ? c.period_fs : 0xDEADu);
  UINT64 rate = 77;
  // At 500 kHz the measurement itself succeeds with a rate of 0; it is GetTimerValue that turns
  // this into EFI_DEVICE_ERROR.
  EXPECT_EQ(MeasureTscFrequency(Metronome, &rate), EFI_SUCCESS);
  EXPECT_EQ(rate, c.tsc_hz / 1000000);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, CpuArchTimerPeriod,
    testing::Values(TimerCase{2'000'000'000, EFI_SUCCESS, 500'000},
                    TimerCase{2'400'000'000, EFI_SUCCESS, 416'666},
                    TimerCase{1'000'000, EFI_SUCCESS, 1'000'000'000},
                    // Less than one tick per microsecond measures 0: no period can be given.
                    TimerCase{500'000, EFI_DEVICE_ERROR, 0}));

TEST_F(CpuArch, PeriodBeforeTheMetronomeIsKnownIsNotReady) {
  session_.reset();
  Boot(test::ScenarioWith(R"({"firmware": {"absent_protocols": ["metronome"]}})"));
  EXPECT_EQ(boot_status_, EFI_NOT_FOUND);
  ASSERT_EQ(Metronome, nullptr);
  UINT64 value = 0, period = 0xDEAD;
  // The missing metronome affects the period only: the counter value is still delivered, as the
  // last check on value shows.
  EXPECT_EQ(cpu_->GetTimerValue(cpu_, 0, &value, &period), EFI_NOT_READY);
  EXPECT_EQ(period, 0xDEADu);
  EXPECT_EQ(value, session_->machine().clock().Tsc());

  UINT64 rate = 77;
  // A null metronome is an argument error and leaves the output alone, unlike the missing platform
  // protocol in the next test, which sets it to 0.
  EXPECT_EQ(MeasureTscFrequency(nullptr, &rate), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rate, 77u);
}

TEST_F(CpuArch, MeasurementWithoutThePlatformProtocolIsNotReadyAndStallsNothing) {
  // The metronome is valid here, so the platform protocol is the one thing missing.
  EFI_METRONOME_ARCH_PROTOCOL* metronome = Metronome;
  PlatformCpuProtocol = nullptr;
  uint64_t before_ns = session_->machine().clock().now_ns();
  UINT64 rate = 77;
  EXPECT_EQ(MeasureTscFrequency(metronome, &rate), EFI_NOT_READY);
  EXPECT_EQ(rate, 0u);
  // An unchanged clock shows that the check comes before the stall.
  EXPECT_EQ(session_->machine().clock().now_ns(), before_ns);
}

TEST_F(CpuArch, MeasurementRunsWithInterruptsOffAndRestoresOnlyWhatItTurnedOff) {
  std::vector<bool> flag_during_stall;
  // Samples the interrupt flag whenever the virtual clock moves, which is how the test sees inside
  // the stall. The lambda refers to a local, so nothing may advance the clock after the body
  // returns.
  session_->machine().clock().OnAdvance(
      [&](uint64_t) { flag_during_stall.push_back(bsp().interrupt_flag); });
  UINT64 rate = 0;

  cpu_->EnableInterrupt(cpu_);
  EXPECT_EQ(MeasureTscFrequency(Metronome, &rate), EFI_SUCCESS);
  ASSERT_FALSE(flag_during_stall.empty());
  EXPECT_FALSE(flag_during_stall.back());
  EXPECT_TRUE(bsp().interrupt_flag);
  BOOLEAN state = FALSE;
  cpu_->GetInterruptState(cpu_, &state);
  EXPECT_EQ(state, TRUE);

  // With the record at 0 nothing is turned off or on, whatever the flag says.
  cpu_->DisableInterrupt(cpu_);
  // Builds a mismatch that the protocol alone cannot produce: record off, flag on.
  InterruptsOn();
  flag_during_stall.clear();
  EXPECT_EQ(MeasureTscFrequency(Metronome, &rate), EFI_SUCCESS);
  ASSERT_FALSE(flag_during_stall.empty());
  // The flag stayed on during the stall, because the measurement goes by the record and found
  // nothing to turn off.
  EXPECT_TRUE(flag_during_stall.back());
  EXPECT_TRUE(bsp().interrupt_flag);
  cpu_->GetInterruptState(cpu_, &state);
  EXPECT_EQ(state, FALSE);
}

// Context for RecordTimerRun. The two lists grow together, so entry n of each describes the same
// run.
struct TimerRuns {
  sim::Machine* machine;
  std::vector<uint64_t> at_ns;
  std::vector<bool> interrupts_on;
};

EFIAPI VOID RecordTimerRun(EFI_EVENT, VOID* context) {
  auto* runs = static_cast<TimerRuns*>(context);
  runs->at_ns.push_back(runs->machine->clock().now_ns());
  runs->interrupts_on.push_back(runs->machine->processor(0).interrupt_flag);
}

TEST_F(CpuArch, NoTimerEventFiresDuringTheMeasurementAndTheHeldTickComesInAfterIt) {
  EFI_BOOT_SERVICES* bs = session_->firmware().system_table()->BootServices;
  TimerRuns runs{&session_->machine(), {}};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(
      bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordTimerRun, &runs, &event),
      EFI_SUCCESS);
  // SetTimer counts in units of 100 nanoseconds, so 1000 units are 100,000 nanoseconds.
  ASSERT_EQ(bs->SetTimer(event, TimerPeriodic, 1000), EFI_SUCCESS); // every 100 microseconds
  // The test needs interrupts on beforehand; otherwise no EnableInterrupt would follow the
  // measurement to let the held tick in.
  ASSERT_TRUE(bsp().interrupt_flag);
  uint64_t start = session_->machine().clock().now_ns();
  UINT64 rate = 0;
  ASSERT_EQ(MeasureTscFrequency(Metronome, &rate), EFI_SUCCESS);
  EXPECT_EQ(rate, session_->machine().clock().tsc_hz() / 1000000);
  // Thirty periods passed with interrupts off: the one tick held pending came in at
  // EnableInterrupt, after the measurement, and the notify ran with interrupts on.
  EXPECT_EQ(runs.at_ns, (std::vector<uint64_t>{start + 3'000'000}));
  // A single entry: the 30 periods in 3 milliseconds do not pile up into 30 runs.
  EXPECT_EQ(runs.interrupts_on, (std::vector<bool>{true}));
  // The event's context is a local of this test, so the event must be closed before the body
  // returns.
  bs->CloseEvent(event);
}

} // namespace
