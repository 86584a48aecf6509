// What the MP start-up costs: for machines of 1, 8 and 64 processors, the virtual time from the
// installation of the memory test protocol to the end of the start-up, split by the event log into
// the waits that the driver's interfaces prescribe, summed by kind (the counting wait, each
// processor's rate measurement, the IPI waits of the wake-ups and of each pass that hands a
// procedure to the APs, the rate measurement of each bounded call, the APs' waits inside the
// passes' procedures), and the remainder that is the driver's own: polls that look later than what
// they wait for came true, and time in which the BSP does not wait at all. Then the wall time of
// the whole boot in the simulator.
//
// Run it with `make bench`.
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/mp/mp_system_data.h"
#include "sim/report/wait_account.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

struct Machine {
  const char* name;
  const char* overrides;
  unsigned processors;
};

const Machine kMachines[] = {
    {"1 processor", R"({"machine": {"topology": {"packages": 1, "cores_per_package": 1,
                                                 "threads_per_core": 1}},
                        "platform": {"protocol": {"processor_counts": [1, 1, 1, 1]}}})",
     1},
    {"8 processors (default)", "{}", 8},
    {"64 processors", R"({"machine": {"topology": {"packages": 4, "cores_per_package": 8,
                                                   "threads_per_core": 2}},
                          "platform": {"protocol": {"processor_counts": [4, 8, 2, 1]}}})",
     64},
};

double Us(uint64_t ns) {
  return static_cast<double>(ns) / 1000;
}

double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Each kind: how many waits (for IPIs: how many IPIs) and the time they account for.
void PrintAccount(const sim::WaitAccount& account) {
  uint64_t prescribed_ns = 0;
  for (const sim::WaitKind& kind : account.kinds) {
    prescribed_ns += kind.ns;
    std::printf("    %-72s %4llu x %10.1f us", kind.name.c_str(),
                static_cast<unsigned long long>(kind.count), Us(kind.ns));
    if (kind.full_ns != kind.ns) {
      std::printf("  (of %.1f us, the rest beside earlier kinds)", Us(kind.full_ns));
    }
    std::printf("\n");
  }
  std::printf("    %-72s        %10.1f us\n", "the driver's own: polls past what they wait for",
              Us(account.poll_overshoot_ns));
  std::printf("    %-72s        %10.1f us\n", "the driver's own: no wait at all",
              Us(account.unwaited_ns));
  std::printf("    prescribed waits %.1f us; ", Us(prescribed_ns));
  std::printf("remainder %.1f us of %.1f us: %.2f %%\n", Us(account.RemainderNs()),
              Us(account.total_ns), Percent(account.RemainderNs(), account.total_ns));
}

bool Measure(const Machine& m) {
  const auto wall_start = std::chrono::steady_clock::now();
  sim::Scenario scenario = sim::LoadScenario(nlohmann::json::parse(m.overrides));
  scenario.memory_test_after_entry = false; // installed below, to time the start-up alone
  sim::Session session(scenario);
  if (session.Boot() != 0) {
    std::printf("%-24s the driver's entry failed\n", m.name);
    return false;
  }
  const int bsp = static_cast<int>(session.machine().bsp());
  const uint64_t first_sequence = session.machine().events().events().size();
  const uint64_t before_ns = session.machine().clock().now_ns();
  session.firmware().InstallMemoryTest();
  const uint64_t after_ns = session.machine().clock().now_ns();
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
          .count();
  const MpSystemDataRecord* mp = MpRecord();
  const uint64_t started = mp != nullptr ? uint64_t(mp->NumberOfCpus) : 0;
  std::printf("%-24s %3llu started  start-up %9.1f us  boot wall time %7.1f ms\n", m.name,
              static_cast<unsigned long long>(started), Us(after_ns - before_ns), wall_ms);
  PrintAccount(sim::AccountWaits(session.machine().events().events(), first_sequence, before_ns,
                                 after_ns, bsp));
  return started == m.processors && session.machine().hazards().empty();
}

} // namespace

int main() {
  std::printf("MP start-up: virtual time by the waits the interfaces prescribe, and the rest\n");
  bool ok = true;
  for (const Machine& m : kMachines) {
    ok = Measure(m) && ok;
  }
  return ok ? 0 : 1;
}
