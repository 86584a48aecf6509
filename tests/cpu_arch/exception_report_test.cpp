// Exception reports: the default handler on its 17 vectors, the 880-byte record, the status code
// it sends, the lock that makes reports one at a time, and the processor that never resumes.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>

#include "driver/arch/descriptor_tables.h"
#include "driver/core/status_codes.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/cpu_arch/exception_report.h"
#include "driver/uefi/guids.h"
#include "sim/machine/interrupt_delivery.h"
#include "sim/report/report.h"
#include "tests/support/scenario_fixture.h"

namespace {

// Raises exceptions on simulated processors and follows them through the vector table and
// DefaultExceptionHandler to the status code the firmware recorded and the stopped processor. The
// fixture boots a session first, because the boot registers the handlers; tests that fault on an
// AP then give it the BSP's descriptor tables. ExceptionCodes picks the reports out of the
// firmware's log and ContextOf reads the registers back from their data. A stop on the BSP reaches
// the test as a thrown BspStopped, while an AP stays stopped and the test goes on. The scenario
// tests at the end take the same path through actions and the JSON report.
constexpr int kDefaultVectors[] = {0, 1, 2, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19};

// Keeps the unrecovered errors, type 0x90000002, and so leaves out the progress codes the boot
// sends. The result points into the firmware's own log, so use it before anything more is recorded
// there.
std::vector<const sim::RecordedStatusCode*> ExceptionCodes(const sim::Firmware& firmware) {
  std::vector<const sim::RecordedStatusCode*> codes;
  for (const sim::RecordedStatusCode& code : firmware.status_codes) {
    if (code.type == 0x90000002) {
      codes.push_back(&code);
    }
  }
  return codes;
}

EFI_SYSTEM_CONTEXT_X64 ContextOf(const sim::RecordedStatusCode& code) {
  EFI_SYSTEM_CONTEXT_X64 context;
  // The context starts at 24, not 20: the 20-byte header is followed by 4 bytes of padding that
  // align the 64-bit registers. The copy ends at 24 + 856 = 880, so the data must have at least
  // that many bytes; callers check the size or the number of reports first.
  std::memcpy(&context, code.data.data() + 24, sizeof context);
  return context;
}

sim::InterruptFrame Frame(uint8_t vector, uint64_t error_code, uint64_t rip) {
  sim::InterruptFrame frame;
  frame.vector = vector;
  frame.error_code = error_code;
  frame.rip = rip;
  return frame;
}

int counted_calls = 0;
// Unlike the default handler it returns, so the interrupted processor resumes.
EFIAPI VOID CountingHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  counted_calls++;
}

class Exceptions : public testing::Test {
protected:
  // Takes the overrides as an argument because the session is built in the initialiser list: a
  // derived fixture has no later chance to change the scenario.
  explicit Exceptions(const std::string& overrides = "{}")
      : session_(test::ScenarioWith(overrides)) {}
  void SetUp() override { ASSERT_EQ(session_.Boot(), EFI_SUCCESS); }
  sim::Machine& machine() { return session_.machine(); }
  // What the AP start-up gives every AP: the BSP's descriptor tables.
  void ShareDescriptorTables(size_t k) {
    // Delivery goes through the faulting processor's own IDTR, so an AP without these values would
    // not reach the driver's handlers. The CS value is a selector into the GDT and is copied along
    // with it.
    machine().processor(k).gdtr = machine().processor(0).gdtr;
    machine().processor(k).idtr = machine().processor(0).idtr;
    machine().processor(k).cs = machine().processor(0).cs;
  }

  sim::Session session_;
};

TEST_F(Exceptions,
       DefaultHandlerHoldsExactlyTheSeventeenVectorsAndItsRegistrationTurnsInterruptsOff) {
  // Checks both directions: the listed vectors hold the default handler, and the others, among
  // them 7, 9 and 15, hold nothing.
  for (int v = 0; v < 256; ++v) {
    bool expected = std::find(std::begin(kDefaultVectors), std::end(kDefaultVectors), v) !=
                    std::end(kDefaultVectors);
    EXPECT_EQ(ExternalVectorTable[v] == &DefaultExceptionHandler, expected) << "vector " << v;
    if (!expected) {
      EXPECT_EQ(ExternalVectorTable[v], nullptr) << "vector " << v;
    }
  }
  // After the entry the DXE core's event services have turned interrupts on again, through
  // EnableInterrupt; the registration itself leaves them off.
  EXPECT_EQ(InterruptState, TRUE);
  EXPECT_TRUE(machine().processor(0).interrupt_flag);
  EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
  // The slots are still occupied from the boot, so success here also shows that registering twice
  // is allowed.
  EXPECT_EQ(RegisterDefaultExceptionHandlers(cpu), EFI_SUCCESS);
  // InterruptState is the driver's own copy of the processor's interrupt flag; both are checked
  // because one could change without the other.
  EXPECT_EQ(InterruptState, FALSE);
  EXPECT_FALSE(machine().processor(0).interrupt_flag);
}

TEST_F(Exceptions, RegistrationReplacesAHandlerAlreadyInTheSlot) {
  EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
  // A null handler empties the slot first. The CPU protocol refuses a new handler for an occupied
  // one, which is the difference from RegisterDefaultExceptionHandlers, which replaces it.
  cpu->RegisterInterruptHandler(cpu, 14, nullptr);
  cpu->RegisterInterruptHandler(cpu, 14, CountingHandler);
  // Turns interrupts on so that the FALSE below is the registration's doing.
  cpu->EnableInterrupt(cpu);
  EXPECT_EQ(RegisterDefaultExceptionHandlers(cpu), EFI_SUCCESS);
  EXPECT_EQ(ExternalVectorTable[14], &DefaultExceptionHandler);
  EXPECT_EQ(InterruptState, FALSE);
}

TEST_F(Exceptions, RecordIsThePublishedExtendedDataLayout) {
  EFI_SYSTEM_CONTEXT_X64 context = {};
  EFI_SYSTEM_CONTEXT system;
  system.SystemContextX64 = &context;
  // Called directly, the report returns to the caller; stopping the processor is not part of it.
  ASSERT_EQ(ReportException(6, system), EFI_SUCCESS);
  EFI_STATUS_CODE_DATA header;
  std::memcpy(&header, &ExceptionReport, sizeof header);
  EXPECT_EQ(header.HeaderSize, 20);
  // The padding and the whole context follow the header: a consumer that copies HeaderSize + Size
  // bytes has every register.
  EXPECT_EQ(header.HeaderSize + header.Size, sizeof ExceptionReport);
  // Computes the end from the last register: R15 must be the final member, and its last byte the
  // last one the header's sizes cover. With HeaderSize 20 that makes Size 860.
  EXPECT_EQ(header.HeaderSize + header.Size,
            offsetof(EFI_STATUS_CODE_EXCEPTION_EXTENDED_DATA, Context) +
                offsetof(EFI_SYSTEM_CONTEXT_X64, R15) + sizeof(UINT64));
  EXPECT_EQ(sim::GuidToString(header.Type),
            sim::GuidToString(EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID));
  EXPECT_EQ(sizeof ExceptionReport, 880u);
}

// The expected value is 0x03051000 plus the vector, so vector 14 gives 0x0305100E and vector 19,
// which is 0x13, gives 0x03051013. The exception data is the error code, or 0 for a vector that
// has none.
struct ReportCase {
  uint8_t vector;
  uint64_t error_code;
  uint32_t value;
  uint64_t exception_data;
};

class ExceptionOnTheBsp : public Exceptions, public testing::WithParamInterface<ReportCase> {};

TEST_P(ExceptionOnTheBsp, SendsTheContextAsAnUnrecoveredErrorAndNeverResumes) {
  const ReportCase& c = GetParam();
  sim::Processor& bsp = machine().processor(0);
  // Set before the delivery, since the handler takes CR2 into the context while it runs.
  bsp.cr2 = 0xBAD000;
  bool resumed = false;
  EXPECT_THROW(
      {
        sim::DeliverInterrupt(bsp, Frame(c.vector, c.error_code, 0xC0DE));
        resumed = true;
      },
      sim::BspStopped);
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(bsp.stopped.load());
  EXPECT_EQ(bsp.stopped_in_vector.load(), c.vector);

  auto codes = ExceptionCodes(session_.firmware());
  ASSERT_EQ(codes.size(), 1u);
  const sim::RecordedStatusCode& code = *codes[0];
  EXPECT_EQ(code.value, c.value);
  EXPECT_EQ(code.instance, 0u);
  EXPECT_EQ(code.processor, 0u);
  EXPECT_EQ(sim::GuidToString(code.caller_id), sim::GuidToString(EFI_STANDARD_CALLER_ID_GUID));
  // The firmware copied HeaderSize + Size bytes, as every consumer of extended data does.
  ASSERT_EQ(code.data.size(), 880u);
  EFI_SYSTEM_CONTEXT_X64 context = ContextOf(code);
  EXPECT_EQ(context.ExceptionData, c.exception_data);
  EXPECT_EQ(context.Rip, 0xC0DEu);
  EXPECT_EQ(context.Cr2, 0xBAD000u);
  EXPECT_EQ(ExceptionReportLock, 0); // released before the stop
  EXPECT_TRUE(machine().hazards().empty());
}

INSTANTIATE_TEST_SUITE_P(Vectors, ExceptionOnTheBsp,
                         testing::Values(ReportCase{3, 0, 0x03051003, 0},
                                         ReportCase{13, 0x1C, 0x0305100D, 0x1C},
                                         ReportCase{14, 0x2, 0x0305100E, 0x2},
                                         ReportCase{0, 0, 0x03051000, 0},
                                         ReportCase{19, 0, 0x03051013, 0}));

// The default handler is not registered for 0x40 by itself, so the test puts it there. The value
// then has neither the 0x1000 nor the vector in it, and 0x03050000 is all that is left.
TEST_F(Exceptions, VectorOutsideTheTableReportsTheBareValue) {
  EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 0x40, DefaultExceptionHandler), EFI_SUCCESS);
  EXPECT_THROW(sim::DeliverInterrupt(machine().processor(0), Frame(0x40, 0, 1)), sim::BspStopped);
  auto codes = ExceptionCodes(session_.firmware());
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0]->value, 0x03050000u);
}

TEST_F(Exceptions, ReplacedPageFaultHandlerNoLongerReports) {
  EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
  // The slot holds the default handler since the boot and has to be emptied before another can be
  // registered.
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 14, nullptr), EFI_SUCCESS);
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 14, CountingHandler), EFI_SUCCESS);
  counted_calls = 0;
  sim::InterruptResult result = sim::DeliverInterrupt(machine().processor(0), Frame(14, 2, 5));
  EXPECT_EQ(result.outcome, sim::InterruptOutcome::kReturned);
  EXPECT_EQ(counted_calls, 1) << "the new handler took the page fault";
  EXPECT_TRUE(ExceptionCodes(session_.firmware()).empty());
  EXPECT_FALSE(machine().processor(0).stopped.load());
}

// Reading an MSR the processor lacks raises a general protection fault, vector 13, so the report's
// value is 0x03051000 + 0xD. RunAs comes back although the AP has stopped, and the BSP must be
// unaffected.
TEST_F(Exceptions, AbsentMsrOnAnApStopsItWithAGeneralProtectionReport) {
  ShareDescriptorTables(1);
  machine().RunAs(1, [] { ReadMsr(0xC0DE0001); });
  EXPECT_TRUE(machine().processor(1).stopped.load());
  EXPECT_FALSE(machine().processor(0).stopped.load());
  auto codes = ExceptionCodes(session_.firmware());
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0]->value, 0x0305100Du);
  EXPECT_EQ(codes[0]->processor, 1u);
  EXPECT_NE(ContextOf(*codes[0]).Rip, 0u); // the driver code that called ReadMsr
  EXPECT_TRUE(machine().hazards().empty());
}

// One package with three single-threaded cores gives the BSP and exactly the two APs the tests
// need.
class TwoAps : public Exceptions {
protected:
  TwoAps()
      : Exceptions(
            R"({"machine": {"topology": {"packages": 1, "cores_per_package": 3, "threads_per_core": 1}}})") {
  }
};

// Both APs fault at nearly the same time and compete for the one report buffer. If the second
// wrote its context before the first had been sent, a report would carry the wrong RIP or error
// code, so each is matched to its processor.
TEST_F(TwoAps, FaultingAtOnceGivesTwoReportsInTurnEachWithItsOwnContext) {
  ASSERT_GE(machine().processor_count(), 3u);
  ShareDescriptorTables(1);
  ShareDescriptorTables(2);
  // Neither AP passes the latch until both have arrived. This needs Post, which does not wait;
  // RunAs would block on the first AP. The lambdas refer to this local, so the test must wait for
  // both APs before it returns.
  std::latch together(2);
  machine().Post(1, [&] {
    together.arrive_and_wait();
    sim::DeliverInterrupt(*sim::Machine::Current(), Frame(13, 0x10, 0x1111));
  });
  machine().Post(2, [&] {
    together.arrive_and_wait();
    sim::DeliverInterrupt(*sim::Machine::Current(), Frame(6, 0, 0x2222));
  });
  machine().WaitIdle(1);
  machine().WaitIdle(2);
  EXPECT_TRUE(machine().processor(1).stopped.load());
  EXPECT_TRUE(machine().processor(2).stopped.load());

  auto codes = ExceptionCodes(session_.firmware());
  ASSERT_EQ(codes.size(), 2u);
  for (const sim::RecordedStatusCode* code : codes) {
    EFI_SYSTEM_CONTEXT_X64 context = ContextOf(*code);
    // Which AP wins the lock is not fixed, so reports are told apart by processor and not by
    // position.
    if (code->processor == 1) {
      EXPECT_EQ(code->value, 0x0305100Du);
      EXPECT_EQ(context.Rip, 0x1111u);
      EXPECT_EQ(context.ExceptionData, 0x10u);
    } else {
      EXPECT_EQ(code->processor, 2u);
      EXPECT_EQ(code->value, 0x03051006u);
      EXPECT_EQ(context.Rip, 0x2222u);
      EXPECT_EQ(context.ExceptionData, 0u);
    }
  }
  // Two reports from the same processor would satisfy the loop above.
  EXPECT_NE(codes[0]->processor, codes[1]->processor);
}

TEST_F(TwoAps, SecondProcessorWaitsOnTheReportLock) {
  ShareDescriptorTables(1);
  ExceptionReportLock = 1; // as if another processor were reporting
  machine().Post(1, [] { sim::DeliverInterrupt(*sim::Machine::Current(), Frame(3, 0, 9)); });
  // A waiter exchanges 0xFF into the byte, then puts back what it read: 0xFF shows it is spinning.
  while (__atomic_load_n(&ExceptionReportLock, __ATOMIC_ACQUIRE) != 0xFF) {
    std::this_thread::yield();
  }
  // While the lock is held, the waiter has neither sent anything nor gone on to the stop.
  EXPECT_TRUE(ExceptionCodes(session_.firmware()).empty());
  EXPECT_FALSE(machine().processor(1).stopped.load());
  __atomic_store_n(&ExceptionReportLock, 0, __ATOMIC_RELEASE);
  machine().WaitIdle(1);
  EXPECT_EQ(ExceptionCodes(session_.firmware()).size(), 1u);
  EXPECT_TRUE(machine().processor(1).stopped.load());
}

class WithoutStatusCodes : public Exceptions {
protected:
  WithoutStatusCodes() : Exceptions(R"({"firmware": {"absent_protocols": ["status_code"]}})") {}
};

// Without the protocol the report has nowhere to go, but that failure must not let the processor
// resume, nor leave the lock held for the next one that faults.
TEST_F(WithoutStatusCodes, ReportIsDroppedAndTheProcessorStillStops) {
  EXPECT_THROW(sim::DeliverInterrupt(machine().processor(0), Frame(3, 0, 1)), sim::BspStopped);
  EXPECT_TRUE(session_.firmware().status_codes.empty());
  EXPECT_TRUE(machine().processor(0).stopped.load());
  EXPECT_EQ(ExceptionReportLock, 0);
}

TEST(ExceptionScenario, InterruptActionOnTheBspEndsTheTimelineAndTheReportDecodesIt) {
  sim::Session session(test::ScenarioWith(R"({"actions": [
      {"do": "interrupt", "cpu": 0, "vector": 14, "error_code": "0x2", "rip": "0xFEED"},
      {"do": "advance_clock", "us": 10}]})"));
  // The action has no field for CR2, so the test sets it here and later finds it in the report.
  session.machine().processor(0).cr2 = 0x5000;
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  session.RunActions();
  // The second action gets a result too, although it never runs: both are marked EFI_ABORTED, the
  // first because it stopped the BSP and the second because nothing can follow.
  ASSERT_EQ(session.action_results.size(), 2u);
  EXPECT_EQ(session.action_results[0].status, EFI_ABORTED);
  EXPECT_NE(session.action_results[0].detail.find("stopped"), std::string::npos);
  EXPECT_EQ(session.action_results[1].status, EFI_ABORTED);

  nlohmann::json report = sim::BuildReport(session);
  ASSERT_EQ(report["exceptions"].size(), 1u);
  const nlohmann::json& e = report["exceptions"][0];
  EXPECT_EQ(e["vector"], 14);
  EXPECT_EQ(e["vector_name"], "#PF page fault");
  EXPECT_EQ(e["value"], 0x0305100E);
  EXPECT_EQ(e["rip"], 0xFEED);
  EXPECT_EQ(e["error_code"], 2);
  EXPECT_EQ(e["cr2"], 0x5000);
  ASSERT_EQ(report["stopped_processors"].size(), 1u);
  EXPECT_EQ(report["stopped_processors"][0]["processor"], 0);
  EXPECT_EQ(report["stopped_processors"][0]["vector"], 14);
  // The boot cannot go on without its BSP, even when the exception was raised on purpose.
  EXPECT_TRUE(sim::ReportFailed(report));
  // The stop is listed once, under the action that caused it.
  ASSERT_EQ(report["problems"].size(), 1u);
  EXPECT_NE(report["problems"][0].get<std::string>().find("actions[0]: the BSP (processor 0)"),
            std::string::npos)
      << report["problems"];
  std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("#PF page fault"), std::string::npos);
  EXPECT_NE(text.find("RIP 0xFEED"), std::string::npos);
}

// The five actions are, in order: an AP that takes the exception and parks, the same AP again, now
// not ready, a processor number out of range, a vector above 255, and a vector without a handler,
// which succeeds and says so in its detail.
TEST(ExceptionScenario, InterruptActionOnAnApParksItAndChecksItsArguments) {
  sim::Session session(test::ScenarioWith(R"({"actions": [
      {"do": "interrupt", "cpu": 1, "vector": 3},
      {"do": "interrupt", "cpu": 1, "vector": 3},
      {"do": "interrupt", "cpu": 99, "vector": 3},
      {"do": "interrupt", "cpu": 0, "vector": 300},
      {"do": "interrupt", "cpu": 0, "vector": 32}]})"));
  ASSERT_GE(session.machine().processor_count(), 2u);
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  sim::Processor& ap = session.machine().processor(1);
  // The actions deliver through the AP's own table registers, and these are set after the boot
  // because the BSP's values exist only then.
  ap.gdtr = session.machine().processor(0).gdtr;
  ap.idtr = session.machine().processor(0).idtr;
  session.RunActions();
  std::vector<EFI_STATUS> statuses;
  for (const sim::ActionResult& result : session.action_results) {
    statuses.push_back(result.status);
  }
  EXPECT_EQ(statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_NOT_READY, EFI_INVALID_PARAMETER,
                                               EFI_INVALID_PARAMETER, EFI_SUCCESS}));
  EXPECT_NE(session.action_results[4].detail.find("no handler"), std::string::npos);
  nlohmann::json report = sim::BuildReport(session);
  ASSERT_EQ(report["stopped_processors"].size(), 1u);
  EXPECT_EQ(report["stopped_processors"][0]["state"], "parked");
  EXPECT_EQ(report["exceptions"][0]["processor"], 1);
  // A parked AP is not a problem for the boot, in contrast to a stopped BSP.
  EXPECT_TRUE(report["problems"].empty()) << report["problems"];
}

} // namespace

namespace {

TEST(ExceptionScenario, BspStoppingDuringTheEntryIsAProblemAndEndsTheBoot) {
  sim::Session session(test::ScenarioWith(R"({"actions": [{"do": "advance_clock", "us": 1}]})"));
  // Driver code that reads an MSR the processor lacks, run on the BSP inside the entry's GCD
  // refresh, after the default handlers are registered.
  session.firmware().cpu_set_memory_attributes = [](uint64_t, uint64_t, uint64_t) {
    ReadMsr(0xC0DE0002);
    return EFI_SUCCESS;
  };
  // Boot turns the stop into a status, so no BspStopped reaches the test.
  EXPECT_EQ(session.Boot(), EFI_ABORTED);
  EXPECT_TRUE(session.machine().processor(0).stopped.load());
  ASSERT_EQ(session.errors.size(), 1u);
  // These two progress codes are the only ones: the entry ended where the exception struck and
  // sent none of its later ones.
  EXPECT_EQ(test::ProgressCodes(session.firmware()),
            (std::vector<uint32_t>{0x00011020, 0x00011021}));
  auto codes = ExceptionCodes(session.firmware());
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0]->value, 0x0305100Du);
  // Running actions after the failed boot is allowed; the action is recorded as aborted and not
  // carried out.
  session.RunActions();
  ASSERT_EQ(session.action_results.size(), 1u);
  EXPECT_EQ(session.action_results[0].status, EFI_ABORTED);
  EXPECT_TRUE(sim::ReportFailed(sim::BuildReport(session)));
}

} // namespace
