// The simulator's interrupt delivery: the gate checks, the context it builds and what it restores
// from the context after the handler, as the hardware and CommonInterruptEntry do.
#include <gtest/gtest.h>

#include <functional>

#include "driver/arch/descriptor_tables.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "sim/machine/interrupt_delivery.h"
#include "tests/support/scenario_fixture.h"

namespace {

// The driver takes a plain function pointer, which cannot carry state, so TestHandler reaches the
// current test's lambda through this global. The lambdas capture locals by reference and must not
// run after those locals are gone; TearDown drops the last one.
std::function<void(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT_X64&)> on_interrupt;

EFIAPI VOID TestHandler(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  // The context is passed by reference, so what a lambda changes in it is what the return path
  // sees.
  on_interrupt(Vector, *Context.SystemContextX64);
}

// Boots the driver in a simulated machine of its own for each test. Take puts TestHandler on a
// vector, the test sets on_interrupt to observe or change the context, and Raise delivers the
// interrupt to processor 0.
class Delivery : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(session_.Boot(), EFI_SUCCESS);
    // Calling an empty std::function throws, so a test that installs no lambda gets one that does
    // nothing.
    on_interrupt = [](EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT_X64&) {};
  }
  void TearDown() override { on_interrupt = nullptr; }
  sim::Processor& bsp() { return session_.machine().processor(0); }
  void Take(EFI_EXCEPTION_TYPE vector) {
    EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
    // Registering over an existing handler is refused, so any old one is removed first. The result
    // is ignored because there may be none. This lets a loop call Take repeatedly for the same
    // vector.
    cpu->RegisterInterruptHandler(cpu, vector, nullptr);
    ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, vector, TestHandler), EFI_SUCCESS);
  }
  // The defaults for rip and the fixed stack pointer 0x7000 are the values the tests look for in
  // the context.
  sim::InterruptResult Raise(uint8_t vector, uint64_t error_code = 0, uint64_t rip = 0x1000) {
    sim::InterruptFrame frame;
    frame.vector = vector;
    frame.error_code = error_code;
    frame.rip = rip;
    frame.rsp = 0x7000;
    return sim::DeliverInterrupt(bsp(), frame);
  }

  sim::Session session_{test::ScenarioWith("{}")};
};

TEST_F(Delivery, ExceptionDataIsTheErrorCodeOnlyForExceptionsThatPushOne) {
  struct Case {
    uint8_t vector;
    uint64_t error_code, exception_data;
  };
  // Vectors 13, 14 and 8 push an error code, and that of 8 is 0. The others are given 0x18 as
  // well, to show that it does not reach the handler.
  const Case cases[] = {{13, 0x18, 0x18}, {14, 0x2, 0x2}, {8, 0, 0},
                        {6, 0x18, 0},     {3, 0x18, 0},   {0x80, 0x18, 0}};
  for (const Case& c : cases) {
    Take(c.vector);
    // The checks inside the lambda prove nothing if it never runs, so the calls are counted.
    int calls = 0;
    on_interrupt = [&](EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT_X64& context) {
      ++calls;
      EXPECT_EQ(vector, c.vector);
      EXPECT_EQ(context.ExceptionData, c.exception_data) << "vector " << int(c.vector);
      EXPECT_EQ(context.Rip, 0x1000u);
      EXPECT_EQ(context.Rsp, 0x7000u);
      EXPECT_FALSE(bsp().interrupt_flag); // an interrupt gate
    };
    EXPECT_EQ(Raise(c.vector, c.error_code).outcome, sim::InterruptOutcome::kReturned);
    EXPECT_EQ(calls, 1) << "vector " << int(c.vector);
  }
}

TEST_F(Delivery, ContextHoldsTheProcessorState) {
  Take(14);
  // These values differ from one another so that a context field filled from the wrong register
  // shows up.
  bsp().cr2 = 0xDEAD000;
  bsp().cr3 = 0x7F000;
  bsp().cr4 = 0x20;
  bsp().cr8 = 3;
  bsp().dr[0] = 0x111;
  bsp().dr[6] = 0xFFFF4FF1;
  bsp().dr[7] = 0x403;
  bsp().interrupt_flag = true;
  bsp().ds = 0x18;
  on_interrupt = [&](EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT_X64& context) {
    EXPECT_EQ(context.Cr2, 0xDEAD000u);
    EXPECT_EQ(context.Cr3, 0x7F000u);
    // 0x208 is DE (bit 3) plus OSFXSR (bit 9), so 0x20 becomes 0x228, and it stays so after the
    // return.
    EXPECT_EQ(context.Cr4, 0x20u | 0x208u); // after DE and OSFXSR were set
    EXPECT_EQ(context.Cr8, 3u);
    EXPECT_EQ(context.Cr1, 0u);
    EXPECT_EQ(context.Dr0, 0x111u);
    EXPECT_EQ(context.Dr6, 0xFFFF4FF1u);
    EXPECT_EQ(context.Dr7, 0x403u);
    // The context keeps the interrupted values while the live debug registers are 0, so
    // breakpoints do not fire inside the handler. On return DR7 comes back from the context and
    // DR6 stays 0.
    EXPECT_EQ(bsp().dr[6], 0u); // cleared while the handler runs
    EXPECT_EQ(bsp().dr[7], 0u);
    EXPECT_EQ(context.Rflags & 0x200, 0x200u); // the interrupted code had IF set
    EXPECT_EQ(context.Ds, 0x18u);
    EXPECT_EQ(context.Cs, bsp().cs);
    uint16_t idt_limit;
    uint64_t idt_base;
    // The stored IDTR is a 2-byte limit followed directly by an 8-byte base, which is therefore
    // unaligned and is copied out. The limit is 256 gates * 16 bytes - 1 = 0xFFF.
    std::memcpy(&idt_limit, context.Idtr, 2);
    std::memcpy(&idt_base, reinterpret_cast<uint8_t*>(context.Idtr) + 2, 8);
    EXPECT_EQ(idt_limit, 0x0FFF);
    EXPECT_EQ(idt_base, reinterpret_cast<uint64_t>(Idt));
  };
  Raise(14, 2);
  EXPECT_TRUE(bsp().interrupt_flag); // back as the frame had it
  EXPECT_EQ(bsp().dr[7], 0x403u);
  EXPECT_EQ(bsp().dr[6], 0u);
  EXPECT_EQ(bsp().cr4, 0x228u);
}

TEST_F(Delivery, RestoreRulesOfTheContext) {
  Take(0x41);
  // Changes the saved context in the handler; the checks after Raise show which fields are loaded
  // back and which are ignored.
  on_interrupt = [&](EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT_X64& context) {
    context.Rip += 2;
    context.Dr7 = 0x401;
    context.Dr6 = 0x1234; // no effect
    context.Dr1 = 0x2000;
    context.Cr2 = 0x4242000;
    context.Ds = 0x08;
    context.Es = 0x18;
    context.Fs = 0x08; // no effect
    context.Gs = 0x08; // no effect
    context.Rflags |= 0x200;
  };
  // Starts with interrupts off, so the flag can be on afterwards only through bit 9 that the
  // handler sets in Rflags.
  bsp().interrupt_flag = false;
  sim::InterruptResult result = Raise(0x41, 0, 0x5000);
  EXPECT_EQ(result.context.Rip, 0x5002u);
  EXPECT_EQ(bsp().dr[7], 0x401u);
  EXPECT_EQ(bsp().dr[6], 0u);
  EXPECT_EQ(bsp().dr[1], 0x2000u);
  EXPECT_EQ(bsp().cr2, 0x4242000u);
  EXPECT_EQ(bsp().ds, 0x08);
  EXPECT_EQ(bsp().es, 0x18);
  EXPECT_EQ(bsp().fs, 0x30);
  EXPECT_EQ(bsp().gs, 0x30);
  EXPECT_TRUE(bsp().interrupt_flag); // the handler's Rflags went back through the frame
}

TEST_F(Delivery, VectorWithoutHandlerReturnsAtOnceWithOnlyCr4AndDr6Changed) {
  bsp().dr[6] = 0xFF0;
  bsp().dr[7] = 0x400;
  bsp().cr4 = 0x20;
  bsp().interrupt_flag = true;
  // Makes sure that the vector really has no handler, since otherwise the outcome below would test
  // something else.
  EXPECT_EQ(ExternalVectorTable[0x90], nullptr);
  EXPECT_EQ(Raise(0x90).outcome, sim::InterruptOutcome::kNoHandler);
  EXPECT_EQ(bsp().cr4, 0x228u);
  EXPECT_EQ(bsp().dr[6], 0u);
  EXPECT_EQ(bsp().dr[7], 0x400u);
  EXPECT_TRUE(bsp().interrupt_flag);
}

TEST_F(Delivery, GateThatCannotDeliverIsAHazard) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // Each entry breaks one thing that delivery depends on: the table, the gate's type, the address
  // in the gate, or the pointer to the handler table. Attributes 0x8F00 mark a present trap gate,
  // which unlike an interrupt gate leaves IF as it is.
  const Case cases[] = {
      {"no IDT",
       [&] {
         bsp().idtr = DescriptorRegister{0, 0};
       }},
      {"trap gate", [&] { Idt[0x42].Attributes = 0x8F00; }},
      {"wrong stub", [&] { Idt[0x42].OffsetLow += 8; }},
      {"no vector-table pointer", [&] { SetInterruptTablePointer(nullptr); }},
  };
  for (const Case& c : cases) {
    // Repairs the gate and the table pointer that the case before spoiled. This has to precede the
    // new damage, so that a case fails for its own reason.
    BuildIdt();
    SetInterruptTablePointer(ExternalVectorTable);
    Take(0x42);
    int calls = 0;
    on_interrupt = [&](EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT_X64&) { ++calls; };
    c.spoil();
    // Hazards pile up over the cases, so the count before this one is the base for expecting
    // exactly one more.
    size_t hazards = session_.machine().hazards().size();
    EXPECT_EQ(Raise(0x42).outcome, sim::InterruptOutcome::kNotDelivered) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
    EXPECT_EQ(session_.machine().hazards().size(), hazards + 1) << c.name;
  }
}

// A gate the processor cannot use raises #GP or #NP in the interrupt's place, with an error code
// that names the selector (or the gate, bit 1) and has EXT (bit 0) set unless an INT n
// instruction raised it.
TEST_F(Delivery, GateTheProcessorCannotUseRaisesGeneralProtectionOrNotPresent) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool software;
    uint8_t delivered;
    uint64_t error_code;
  };
  // The gate form of the error code is the vector times 8 with bit 1 set: 0x42 << 3 is 0x210, so
  // this is 0x212, and 0x213 with EXT.
  const uint64_t gate = 0x42 << 3 | 2;
  const Case cases[] = {
      {"32-bit code selector", [] { Idt[0x42].Selector = 0x20; }, false, 13, 0x20 | 1},
      {"data selector", [] { Idt[0x42].Selector = 0x08; }, false, 13, 0x08 | 1},
      {"data selector, INT n", [] { Idt[0x42].Selector = 0x08; }, true, 13, 0x08},
      {"null selector", [] { Idt[0x42].Selector = 0; }, false, 13, 1},
      {"selector past the GDT", [] { Idt[0x42].Selector = 0x48; }, false, 13, 0x48 | 1},
      {"gate not present", [] { Idt[0x42].Attributes = 0x0E00; }, false, 11, gate | 1},
      {"gate past the IDT limit",
       [&] {
         // The limit 16 * 0x42 - 1 = 0x41F ends the table just after gate 0x41. Gates 11 and 13
         // still lie inside it, so the resulting fault can be delivered.
         bsp().idtr = DescriptorRegister{16 * 0x42 - 1, reinterpret_cast<uint64_t>(Idt)};
       },
       false, 13, gate | 1},
  };
  for (const Case& c : cases) {
    BuildIdt();
    // All three vectors get the handler, so the list of calls shows which one arrived, and a wrong
    // one is recorded too.
    Take(0x42);
    Take(11);
    Take(13);
    std::vector<std::pair<EFI_EXCEPTION_TYPE, uint64_t>> calls;
    on_interrupt = [&](EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT_X64& context) {
      calls.emplace_back(vector, context.ExceptionData);
      // The fault reports the interrupted instruction, since nothing of the interrupt's own
      // handler has run.
      EXPECT_EQ(context.Rip, 0x1000u) << c.name;
    };
    c.spoil();
    sim::InterruptFrame frame;
    frame.vector = 0x42;
    frame.rip = 0x1000;
    // Raise has no parameter for a software interrupt, so the frame is built here.
    frame.software = c.software;
    sim::InterruptResult result = sim::DeliverInterrupt(bsp(), frame);
    EXPECT_EQ(result.outcome, sim::InterruptOutcome::kReturned) << c.name;
    EXPECT_EQ(result.delivered_vector, c.delivered) << c.name;
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].first, c.delivered) << c.name;
    EXPECT_EQ(calls[0].second, c.error_code) << c.name;
    // A fault that the processor itself defines is normal behaviour and must not be reported as a
    // hazard.
    EXPECT_TRUE(session_.machine().hazards().empty()) << c.name;
  }
}

// The double-fault rules: a contributory fault while delivering a contributory exception is a
// #DF; while delivering a benign event it is delivered itself; and a fault while delivering #DF
// shuts the processor down.
TEST_F(Delivery, FaultsWhileDeliveringFollowTheDoubleFaultRules) {
  // These are the vectors whose handlers take part: the first exception, the double fault and the
  // general protection fault.
  for (uint8_t vector : {uint8_t(6), uint8_t(8), uint8_t(13)}) {
    Take(vector);
  }
  std::vector<EFI_EXCEPTION_TYPE> calls;
  on_interrupt = [&](EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT_X64&) {
    calls.push_back(vector);
  };
  // Only gate 6 is bad at first, so the #GP gets through gate 13. Once gate 13 is bad too, a #GP
  // cannot be delivered and turns into vector 8, whose gate is still good.
  Idt[6].Selector = 0x08;
  EXPECT_EQ(Raise(6).delivered_vector, 13) << "#UD is benign: its #GP is delivered";
  Idt[13].Selector = 0x08;
  EXPECT_EQ(Raise(13, 0x18).delivered_vector, 8) << "#GP while delivering #GP";
  EXPECT_EQ(calls, (std::vector<EFI_EXCEPTION_TYPE>{13, 8}));
  EXPECT_TRUE(session_.machine().hazards().empty());

  // An INT 8 is no double fault: the #GP of its gate is a first fault, without EXT.
  Idt[13].Selector = DriverCodeSelector;
  // Gate 13 has its proper selector again, because it must carry the #GP that the bad gate 8 now
  // causes. The error code is then the plain selector 0x08.
  Idt[8].Selector = 0x08;
  uint64_t error_code = 0;
  on_interrupt = [&](EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT_X64& context) {
    calls.push_back(vector);
    error_code = context.ExceptionData;
  };
  sim::InterruptFrame int8;
  int8.vector = 8;
  int8.software = true;
  EXPECT_EQ(sim::DeliverInterrupt(bsp(), int8).delivered_vector, 13);
  EXPECT_EQ(error_code, 0x08u);
  EXPECT_TRUE(session_.machine().hazards().empty());

  // The platform's own layout (code at 0x08) in every gate of the driver's GDT: #GP, #DF, then
  // a triple fault.
  for (IdtGate& gate : Idt) {
    // With no usable gate left, vector 0x40 leads to #GP, that to #DF, and that to shutdown,
    // without a single handler call.
    gate.Selector = 0x08;
  }
  calls.clear();
  EXPECT_EQ(Raise(0x40).outcome, sim::InterruptOutcome::kNotDelivered);
  EXPECT_TRUE(calls.empty());
  // The whole chain is told in one hazard, which names the first vector in decimal: 0x40 is 64.
  ASSERT_EQ(session_.machine().hazards().size(), 1u);
  const std::string hazard = session_.machine().hazards()[0];
  EXPECT_NE(hazard.find("vector 64: the gate's selector 0x8"), std::string::npos) << hazard;
  EXPECT_NE(hazard.find("vector 13:"), std::string::npos) << hazard;
  EXPECT_NE(hazard.find("shuts the processor down"), std::string::npos) << hazard;
}

// IRETQ reloads CS and SS, and the entry's MOVs reload DS and ES, from the context: a selector
// the processor refuses there is a #GP (the register keeps its value), and a return to 32-bit
// code leaves the driver in compatibility mode.
TEST_F(Delivery, SelectorsRestoredFromTheContextAreCheckedAsTheirLoads) {
  // What a changed selector leads to: it is loaded, it is refused with a #GP carrying error_code,
  // or the simulator reports a hazard without a fault.
  enum Expect { kTaken, kGeneralProtection, kHazard };
  struct Case {
    const char* name;
    std::function<void(EFI_SYSTEM_CONTEXT_X64&)> change;
    Expect expect;
    uint64_t error_code = 0;
  };
  // The refused selectors appear unchanged as error codes, with EXT clear, because the driver's
  // own instructions load them and no external event does.
  const Case cases[] = {
      {"SS on other read/write data", [](auto& c) { c.Ss = 0x18; }, kTaken},
      {"CS on the other 64-bit code", [](auto& c) { c.Cs = 0x10; }, kTaken},
      {"SS on a code segment", [](auto& c) { c.Ss = 0x38; }, kGeneralProtection, 0x38},
      {"DS on the null descriptor at 0x28", [](auto& c) { c.Ds = 0x28; }, kGeneralProtection, 0x28},
      {"ES past the GDT", [](auto& c) { c.Es = 0x50; }, kGeneralProtection, 0x50},
      {"CS on data", [](auto& c) { c.Cs = 0x30; }, kGeneralProtection, 0x30},
      {"CS on 32-bit code", [](auto& c) { c.Cs = 0x20; }, kHazard},
  };
  for (const Case& c : cases) {
    Take(0x41);
    Take(13);
    std::vector<uint64_t> faults;
    uint64_t wanted_cs = 0, wanted_ss = 0;
    on_interrupt = [&](EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT_X64& context) {
      // Both vectors share this lambda. The change must be made only for 0x41; for the #GP that
      // may follow, the error code is noted and the context left alone.
      if (vector != 0x41) {
        faults.push_back(context.ExceptionData);
        return;
      }
      c.change(context);
      // Read after the change, so these are the selectors the processor should hold once the
      // return has taken them.
      wanted_cs = context.Cs;
      wanted_ss = context.Ss;
    };
    // Taken before Raise, to show that a refused load leaves the data and stack selectors as they
    // were.
    const uint16_t ss = bsp().ss, ds = bsp().ds, es = bsp().es;
    const size_t hazards = session_.machine().hazards().size();
    Raise(0x41);
    switch (c.expect) {
    case kTaken:
      EXPECT_TRUE(faults.empty()) << c.name;
      EXPECT_EQ(bsp().cs, wanted_cs) << c.name;
      EXPECT_EQ(bsp().ss, wanted_ss) << c.name;
      break;
    case kGeneralProtection:
      EXPECT_EQ(faults, std::vector<uint64_t>{c.error_code}) << c.name;
      EXPECT_EQ(bsp().ds, ds) << c.name;
      EXPECT_EQ(bsp().es, es) << c.name;
      EXPECT_EQ(bsp().ss, ss) << c.name;
      break;
    case kHazard:
      EXPECT_TRUE(faults.empty()) << c.name;
      EXPECT_EQ(session_.machine().hazards().size(), hazards + 1) << c.name;
      break;
    }
    // A case that was taken leaves its selector in the register, so the driver's own ones are put
    // back before the next case starts.
    bsp().cs = DriverCodeSelector;
    bsp().ss = bsp().ds = bsp().es = DriverDataSelector;
  }
}

TEST_F(Delivery, AbsentMsrRaisesGeneralProtectionAtTheCaller) {
  Take(13);
  uint64_t rip = 0;
  on_interrupt = [&](EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT_X64& context) {
    EXPECT_EQ(vector, 13);
    EXPECT_EQ(context.ExceptionData, 0u);
    rip = context.Rip;
    // RDMSR is two bytes long. Without this step the return would lead to the same instruction and
    // fault again.
    context.Rip += 2; // skip the RDMSR
  };
  // The read runs in the driver's code, so the saved Rip belongs to the RDMSR there; the caller
  // gets 0 for the register that does not exist.
  EXPECT_EQ(ReadMsr(0xDEAD), 0u);
  EXPECT_NE(rip, 0u);
  ASSERT_EQ(bsp().faults.size(), 1u);
  EXPECT_TRUE(session_.machine().hazards().empty());

  // A handler that returns to the instruction would see it fault for ever.
  on_interrupt = [](EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT_X64&) {};
  // This handler leaves Rip alone, so the WRMSR would be repeated without end. The simulator
  // records one hazard instead, and the call comes back.
  WriteMsr(0xDEAD, 1);
  ASSERT_EQ(session_.machine().hazards().size(), 1u);
  EXPECT_NE(session_.machine().hazards()[0].find("fault for ever"), std::string::npos);
}

// What a timer driver does: its handler turns interrupts on (a TPL change) before it returns.
TEST_F(Delivery, HandlerThatEnablesInterruptsReturnsWithTheInterruptedFlag) {
  EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
  Take(0x68);
  bool flag_inside = false;
  on_interrupt = [&](EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT_X64&) {
    // Turns interrupts on in the live processor only; the saved Rflags are not touched.
    cpu->EnableInterrupt(cpu);
    flag_inside = bsp().interrupt_flag;
  };
  // Both starting values are needed: with true alone, a flag left on by the handler would look the
  // same as one restored from the frame.
  for (bool interrupted_flag : {false, true}) {
    bsp().interrupt_flag = interrupted_flag;
    flag_inside = false;
    EXPECT_EQ(Raise(0x68).outcome, sim::InterruptOutcome::kReturned);
    EXPECT_TRUE(flag_inside);
    EXPECT_EQ(bsp().interrupt_flag, interrupted_flag);
  }
}

TEST_F(Delivery, RegistrationTakesEffectAtTheNextInterrupt) {
  EFI_CPU_ARCH_PROTOCOL* cpu = const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol);
  int calls = 0;
  on_interrupt = [&](EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT_X64&) { ++calls; };
  // The same vector is raised before, during and after registration with no call to BuildIdt in
  // between. The count stays at 1 after the last one, so removal also takes effect at once.
  EXPECT_EQ(Raise(0x70).outcome, sim::InterruptOutcome::kNoHandler);
  Take(0x70);
  EXPECT_EQ(Raise(0x70).outcome, sim::InterruptOutcome::kReturned);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 0x70, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Raise(0x70).outcome, sim::InterruptOutcome::kNoHandler);
  EXPECT_EQ(calls, 1);
}

} // namespace
