// cpusim [SCENARIO] [--json]: powers a simulated machine on, boots the driver on it, runs the
// scenario's actions and prints what the driver did. Exits with 1 when the entry fails or the
// simulator finds a fault, 2 when the scenario or the command line is bad, 3 when the simulator
// itself fails.
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "sim/report/report.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

int Usage() {
  std::cerr << "usage: cpusim [SCENARIO.json] [--json]\n"
               "  without a scenario file the embedded default scenario is booted\n";
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  std::string path;
  bool as_json = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--json") == 0) {
      as_json = true;
    } else if (argv[i][0] == '-' || !path.empty()) {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  // A bad scenario, found while reading it, powering its machine on or running its actions, is a
  // message naming the member and exit code 2. Anything else thrown is the simulator's own fault.
  try {
    sim::Scenario scenario =
        path.empty() ? sim::LoadScenario(nlohmann::json::object()) : sim::LoadScenarioFile(path);
    nlohmann::json report;
    {
      sim::Session session(scenario);
      session.Boot();
      session.RunActions();
      report = sim::BuildReport(session);
    }
    if (as_json) {
      std::cout << report.dump(2) << "\n";
    } else {
      std::cout << sim::RenderTextReport(report);
    }
    return sim::ReportFailed(report) ? 1 : 0;
  } catch (const sim::ScenarioError& error) {
    std::cerr << "cpusim: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "cpusim: internal error of the simulator: " << error.what() << "\n";
    return 3;
  }
}
