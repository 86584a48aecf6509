// The isa-debug-exit device at port 0xF4 ends QEMU with status (value << 1) | 1.
#include "qemu/platform/check_log.h"

#include "qemu/platform/hardware.h"
#include "qemu/platform/serial_log.h"

namespace {

// Counts check results, logs each as one record and ends the run with an exit code drawn from the
// two counters. FailRun feeds a failing check into the same path, so the run it ends is reported
// as failed.
constexpr uint16_t DebugExitPort = 0xF4;
constexpr uint32_t ExitPass = 0x10; // QEMU exits with 33
constexpr uint32_t ExitFail = 0x11; // QEMU exits with 35

volatile uint32_t Passed;
volatile uint32_t Failed;

void Count(bool Pass) {
  // Atomic, so checks made on several processors at once do not lose a count.
  __atomic_fetch_add(Pass ? &Passed : &Failed, 1, __ATOMIC_RELAXED);
}

} // namespace

bool Check(const char* Name, bool Pass, uint64_t Expected, uint64_t Seen) {
  Count(Pass);
  LogBegin("check");
  LogString("name", Name);
  LogBool("pass", Pass);
  LogHex("expected", Expected);
  LogHex("seen", Seen);
  LogEnd();
  return Pass;
}

bool CheckText(const char* Name, bool Pass, const char* Expected, const char* Seen) {
  Count(Pass);
  LogBegin("check");
  LogString("name", Name);
  LogBool("pass", Pass);
  LogString("expected", Expected);
  LogString("seen", Seen);
  LogEnd();
  return Pass;
}

void FinishRun() {
  // A run without a single check counts as failed.
  bool AllPassed = Failed == 0 && Passed > 0;
  LogBegin("result");
  LogBool("pass", AllPassed);
  LogDecimal("passed", Passed);
  LogDecimal("failed", Failed);
  LogEnd();
  hw::Out32(DebugExitPort, AllPassed ? ExitPass : ExitFail);
  // Holds the processor if the port write does not end the machine; hlt can return, hence the
  // loop.
  for (;;) {
    asm volatile("cli; hlt");
  }
}

void FailRun(const char* Name, const char* Message) {
  CheckText(Name, false, "no error", Message);
  FinishRun();
}
