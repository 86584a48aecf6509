// The interrupt action: external interrupts of vector 32 or more wait for the processor's
// interrupt flag; exceptions and software INT n come in at once; the report shows what still waits
// and what came in late.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "driver/arch/descriptor_tables.h"
#include "driver/arch/primitives.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "sim/report/report.h"
#include "tests/support/scenario_fixture.h"

namespace {

// (processor, vector) of every call.
std::vector<std::pair<uint32_t, EFI_EXCEPTION_TYPE>> handled;

// Machine::Current() is the processor running at the moment of the call, so a recorded pair tells
// on which processor the handler ran, not which one the action named.
EFIAPI VOID CountingHandler(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT) {
  handled.push_back({sim::Machine::Current()->index(), Vector});
}

TEST(InterruptAction, ExternalInterruptsWaitForTheFlagWhileExceptionsAndIntNComeInAtOnce) {
  // The list is shared by the whole file and outlives a test, so a repeated run in the same
  // process would otherwise start with old calls.
  handled.clear();
  sim::Session session(test::ScenarioWith(R"({"actions": [
      {"do": "interrupt", "cpu": 0, "vector": 64},
      {"do": "interrupt", "cpu": 0, "vector": 64},
      {"do": "interrupt", "cpu": 0, "vector": 65, "kind": "software"},
      {"do": "interrupt", "cpu": 0, "vector": 7},
      {"do": "interrupt", "cpu": 1, "vector": 64},
      {"do": "interrupt", "cpu": 0, "vector": 64, "kind": "nmi"}]})"));
  ASSERT_GE(session.machine().processor_count(), 2u);
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
  for (EFI_EXCEPTION_TYPE vector : {7, 64, 65}) {
    ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, vector, CountingHandler), EFI_SUCCESS);
  }
  // The handlers were registered on the boot processor. Giving the AP the same GDT and IDT
  // registers lets a vector that arrives there find the same gates and handlers.
  sim::Processor& ap = session.machine().processor(1);
  ap.gdtr = session.machine().processor(0).gdtr;
  ap.idtr = session.machine().processor(0).idtr;
  // Must come before the actions: with the boot processor's flag set, vector 64 would be delivered
  // at once and nothing would be pending.
  cpu->DisableInterrupt(cpu); // the AP's flag is clear since power-on
  session.RunActions();

  struct Expected {
    EFI_STATUS status;
    const char* detail;
  };
  // One row per action, in order. The second vector 64 for processor 0 finds the first still held,
  // vector 7 lies below 32 and so ignores the flag, and "nmi" is no accepted kind.
  const Expected expected[] = {
      {EFI_NOT_READY, "pending until the processor sets its interrupt flag"},
      {EFI_NOT_READY, "pending already"},
      {EFI_SUCCESS, "the handler returned"},
      {EFI_SUCCESS, "the handler returned"},
      {EFI_NOT_READY, "pending until the processor sets its interrupt flag"},
      {EFI_INVALID_PARAMETER, "interrupt.kind"},
  };
  ASSERT_EQ(session.action_results.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(session.action_results[i].status, expected[i].status) << "action " << i;
    EXPECT_NE(session.action_results[i].detail.find(expected[i].detail), std::string::npos)
        << session.action_results[i].detail;
  }
  using Calls = std::vector<std::pair<uint32_t, EFI_EXCEPTION_TYPE>>;
  EXPECT_EQ(handled, (Calls{{0, 65}, {0, 7}}));
  nlohmann::json report = sim::BuildReport(session);
  // Three requests were held back but two entries remain, one per processor, because the repeated
  // vector 64 on processor 0 is held once.
  ASSERT_EQ(report["pending_interrupts"].size(), 2u);
  EXPECT_EQ(report["pending_interrupts"][0]["processor"], 0);
  EXPECT_EQ(report["pending_interrupts"][0]["pending"], nlohmann::json({"vector 64"}));
  EXPECT_EQ(report["pending_interrupts"][1]["processor"], 1);
  EXPECT_NE(sim::RenderTextReport(report).find("Interrupts still waiting for the interrupt flag"),
            std::string::npos);

  // The BSP turns interrupts on: its held interrupt comes in, once.
  cpu->EnableInterrupt(cpu);
  EXPECT_EQ(handled, (Calls{{0, 65}, {0, 7}, {0, 64}}));
  // The AP sets its flag in code of its own.
  session.machine().RunAs(1, [] { InterruptsOn(); });
  // RunAs makes processor 1 the current one while the lambda runs, which is why the new pair
  // carries 1.
  EXPECT_EQ(handled, (Calls{{0, 65}, {0, 7}, {0, 64}, {1, 64}}));
  report = sim::BuildReport(session);
  EXPECT_TRUE(report["pending_interrupts"].empty()) << report["pending_interrupts"];
  ASSERT_EQ(report["late_interrupts"].size(), 2u);
  EXPECT_EQ(report["late_interrupts"][1]["processor"], 1);
  EXPECT_EQ(report["late_interrupts"][1]["vector"], 64);
  EXPECT_NE(report["late_interrupts"][0]["outcome"].get<std::string>().find("handler returned"),
            std::string::npos);
  // Interrupts that waited or came in late are not counted as problems, and neither is the refused
  // kind.
  EXPECT_TRUE(report["problems"].empty()) << report["problems"];
}

} // namespace

namespace {

// A gate the processor cannot use has its #GP delivered instead, and the action says so.
TEST(InterruptAction, DetailNamesTheVectorDeliveredInPlaceOfTheRaisedOne) {
  handled.clear();
  sim::Session session(test::ScenarioWith(R"({"actions": [
      {"do": "interrupt", "cpu": 0, "vector": 66, "kind": "software"},
      {"do": "interrupt", "cpu": 0, "vector": 67, "kind": "software"}]})"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 13, nullptr), EFI_SUCCESS);
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 13, CountingHandler), EFI_SUCCESS);
  Idt[66].Selector = 0x20; // 32-bit code
  session.RunActions();
  ASSERT_EQ(session.action_results.size(), 2u);
  EXPECT_EQ(session.action_results[0].status, EFI_SUCCESS);
  EXPECT_NE(session.action_results[0].detail.find("its gate raised vector 13 (#GP"),
            std::string::npos)
      << session.action_results[0].detail;
  EXPECT_EQ(session.action_results[1].detail.find("instead"), std::string::npos)
      << session.action_results[1].detail;
  EXPECT_EQ(handled, (std::vector<std::pair<uint32_t, EFI_EXCEPTION_TYPE>>{{0, 13}}));
}

} // namespace

namespace {

// After a switch the action still reaches the processor it names: the old BSP holds an external
// interrupt while its flag is clear, and an exception stops it alone; the new BSP takes what is
// raised on it, and an exception that stops it ends the boot as a failure.
TEST(InterruptAction, TargetsTheProcessorNamedAfterABspSwitch) {
  handled.clear();
  sim::Session session(test::ScenarioWith(R"({"actions": [
      {"do": "switch_bsp", "cpu": 1},
      {"do": "interrupt", "cpu": 0, "vector": 64},
      {"do": "interrupt", "cpu": 1, "vector": 65, "kind": "software"},
      {"do": "interrupt", "cpu": 0, "vector": 6},
      {"do": "interrupt", "cpu": 1, "vector": 6},
      {"do": "advance_clock", "us": 10}]})"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
  for (EFI_EXCEPTION_TYPE vector : {64, 65}) {
    ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, vector, CountingHandler), EFI_SUCCESS);
  }
  session.RunActions();
  std::vector<EFI_STATUS> statuses;
  for (const sim::ActionResult& result : session.action_results) {
    statuses.push_back(result.status);
  }
  EXPECT_EQ(statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_NOT_READY, EFI_SUCCESS, EFI_SUCCESS,
                                               EFI_ABORTED, EFI_ABORTED}));
  EXPECT_EQ(handled, (std::vector<std::pair<uint32_t, EFI_EXCEPTION_TYPE>>{{1, 65}}));
  EXPECT_EQ(session.machine().processor(0).pending_interrupts.Names(),
            (std::vector<std::string>{"vector 64"}));

  nlohmann::json report = sim::BuildReport(session);
  ASSERT_EQ(report["stopped_processors"].size(), 2u);
  EXPECT_EQ(report["stopped_processors"][0]["processor"], 0);
  EXPECT_EQ(report["stopped_processors"][0]["state"], "parked");
  EXPECT_EQ(report["stopped_processors"][1]["processor"], 1);
  EXPECT_EQ(report["stopped_processors"][1]["state"], "stopped");
  EXPECT_TRUE(sim::ReportFailed(report));
  ASSERT_EQ(report["problems"].size(), 1u) << report["problems"];
  EXPECT_NE(report["problems"][0].get<std::string>().find(
                "actions[4]: the BSP (processor 1) stopped in the exception handler for vector 6"),
            std::string::npos)
      << report["problems"];
}

} // namespace
