// cpusim [SCENARIO] [--json] [--events] [--timeline FILE.svg] [--max-virtual-seconds N]: powers a
// simulated machine on, boots the driver on it, runs the scenario's actions and prints what the
// driver did. Exits with 1 when the entry fails or the simulator finds a fault, 2 when the scenario
// or the command line is bad (or the timeline cannot be written), 3 when the simulator itself
// fails.
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "sim/report/report.h"
#include "sim/report/timeline_svg.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

int Usage() {
  std::cerr << "usage: cpusim [SCENARIO.json] [--json] [--events] [--timeline FILE.svg]\n"
               "              [--max-virtual-seconds N]\n"
               "  without a scenario file the embedded default scenario is booted\n"
               "  --events          the text report lists the event log\n"
               "  --timeline FILE   draws the event log, one lane per processor, as an SVG\n"
               "  --max-virtual-seconds N\n"
               "                    stops the run when its virtual time reaches N seconds\n"
               "                    (default 600), exit 1\n";
  return 2;
}

struct Options {
  std::string path;
  bool as_json = false;
  sim::TextReportOptions text;
  uint64_t max_virtual_seconds = sim::kDefaultMaxVirtualSeconds;
};

// A whole number of seconds from 1 up to what the clock's nanoseconds hold.
bool ParseSeconds(const char* text, uint64_t* seconds) {
  constexpr uint64_t kMost = UINT64_MAX / 1'000'000'000;
  uint64_t value = 0;
  if (*text == '\0') {
    return false;
  }
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > (kMost - (*c - '0')) / 10) {
      return false;
    }
    value = value * 10 + (*c - '0');
  }
  *seconds = value;
  return value != 0;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--json") == 0) {
      options->as_json = true;
    } else if (std::strcmp(argv[i], "--events") == 0) {
      options->text.events = true;
    } else if (std::strcmp(argv[i], "--timeline") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return false;
      }
      options->text.timeline_path = argv[++i];
    } else if (std::strcmp(argv[i], "--max-virtual-seconds") == 0) {
      if (i + 1 >= argc || !ParseSeconds(argv[++i], &options->max_virtual_seconds)) {
        return false;
      }
    } else if (argv[i][0] == '-' || !options->path.empty()) {
      return false;
    } else {
      options->path = argv[i];
    }
  }
  return true;
}

bool WriteTimeline(const std::string& path, const nlohmann::json& report) {
  std::ofstream file(path);
  file << sim::RenderTimelineSvg(report);
  file.close();
  if (!file) {
    std::cerr << "cpusim: cannot write the timeline to " << path << "\n";
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    return Usage();
  }
  // A bad scenario, found while reading it, powering its machine on or running its actions, is a
  // message naming the member and exit code 2. Anything else thrown is the simulator's own fault.
  try {
    sim::Scenario scenario = options.path.empty() ? sim::LoadScenario(nlohmann::json::object())
                                                  : sim::LoadScenarioFile(options.path);
    nlohmann::json report;
    {
      sim::Session session(scenario, options.max_virtual_seconds * 1'000'000'000);
      session.Boot();
      session.RunActions();
      report = sim::BuildReport(session);
    }
    if (!options.text.timeline_path.empty() && !WriteTimeline(options.text.timeline_path, report)) {
      return 2;
    }
    if (options.as_json) {
      std::cout << report.dump(2) << "\n";
    } else {
      std::cout << sim::RenderTextReport(report, options.text);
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
