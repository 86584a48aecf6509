// What the MP start-up costs: for machines of 1, 8 and 64 processors, the virtual time from the
// installation of the memory test protocol to the end of the start-up, beside the floor that the
// start-up's own waits make (the 50 ms counting wait, the four IPIs of the two wake-ups with their
// 110 microseconds each, and each processor's 3000-microsecond rate measurement, which the BSP
// takes for itself and the APs one after another under MpLock), and the wall time of the whole
// boot in the simulator.
//
// Run it with `make bench`.
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/mp/mp_system_data.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

constexpr double kCountingWaitUs = 50000;
constexpr double kIpiUs = 110; // 10 + 100 microseconds inside each send
constexpr double kStartupIpis = 4;
constexpr double kRateMeasurementUs = 3000;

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

bool Measure(const Machine& m) {
  const auto wall_start = std::chrono::steady_clock::now();
  sim::Scenario scenario = sim::LoadScenario(nlohmann::json::parse(m.overrides));
  scenario.memory_test_after_entry = false; // installed below, to time the start-up alone
  sim::Session session(scenario);
  if (session.Boot() != 0) {
    std::printf("%-24s the driver's entry failed\n", m.name);
    return false;
  }
  const uint64_t before_ns = session.machine().clock().now_ns();
  session.firmware().InstallMemoryTest();
  const uint64_t after_ns = session.machine().clock().now_ns();
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
          .count();
  const MpSystemDataRecord* mp = MpRecord();
  const uint64_t started = mp != nullptr ? uint64_t(mp->NumberOfCpus) : 0;
  const double virtual_us = double(after_ns - before_ns) / 1000;
  const double floor_us =
      kCountingWaitUs + kStartupIpis * kIpiUs + m.processors * kRateMeasurementUs;
  std::printf("%-24s %3llu started  start-up %9.1f us  floor %9.1f us  ratio %.4f  "
              "(overhead %+.2f %%)  boot wall time %7.1f ms\n",
              m.name, static_cast<unsigned long long>(started), virtual_us, floor_us,
              virtual_us / floor_us, 100 * (virtual_us - floor_us) / floor_us, wall_ms);
  return started == m.processors && session.machine().hazards().empty();
}

} // namespace

int main() {
  std::printf("MP start-up: virtual time against the floor of its mandated waits\n");
  bool ok = true;
  for (const Machine& m : kMachines) {
    ok = Measure(m) && ok;
  }
  return ok ? 0 : 1;
}
