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

} // namespace test
