// The report of a scenario's whole run (boot and actions), for tests that read a run's report.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/report/report.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace test {

inline nlohmann::json ReportOfRun(const sim::Scenario& scenario) {
  sim::Session session(scenario);
  session.Boot();
  session.RunActions();
  return sim::BuildReport(session);
}

// A run's event log without the host addresses of the driver's functions (a procedure's `address`
// and `assigned`, and an `address`, `assigned` or `notify` that has a `_name` beside it), which the
// host's address-space layout moves from run to run; the names stay.
inline nlohmann::json EventsWithoutHostAddresses(nlohmann::json events) {
  for (nlohmann::json& event : events) {
    const bool procedure = event["kind"] == "procedure_start" || event["kind"] == "procedure_end";
    for (const char* member : {"address", "assigned", "notify"}) {
      if (procedure || event.contains(std::string(member) + "_name")) {
        event.erase(member);
      }
    }
  }
  return events;
}

} // namespace test
