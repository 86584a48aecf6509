// cpusim [SCENARIO] [--json] [--events] [--timeline FILE.svg [--timeline-window START_US:END_US]
// [--lanes LIST]] [--trace FILE.json] [--max-virtual-seconds N]: powers a simulated machine on,
// boots the driver on it, runs the scenario's actions and prints what the driver did. Exits with 1
// when the entry fails or the simulator finds a fault, 2 when the scenario or the command line is
// bad (or the timeline cannot be written), 3 when the simulator itself fails.
//
// cpusim --print-scenario [SCENARIO]: prints the scenario that would run, merged onto the default.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "sim/report/report.h"
#include "sim/report/timeline_svg.h"
#include "sim/report/trace_events.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

// Messages quote names and paths from the scenario; a control character in one would cut the
// line short or garble the terminal, so each is shown as \xNN.
std::string Printable(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += char(c);
    }
  }
  return shown;
}

int Usage(const std::string& problem) {
  std::cerr << "cpusim: " << Printable(problem) << "\n"
            << "usage: cpusim [SCENARIO.json] [--json] [--events] [--timeline FILE.svg]\n"
               "              [--timeline-window START_US:END_US] [--lanes LIST]\n"
               "              [--trace FILE.json] [--max-virtual-seconds N]\n"
               "       cpusim --print-scenario [SCENARIO.json]\n"
               "  without a scenario file the embedded default scenario is booted\n"
               "  --events          the text report lists the event log\n"
               "  --timeline FILE   draws the event log, one lane per processor, as an SVG\n"
               "  --timeline-window START_US:END_US\n"
               "                    draws only that stretch of virtual time, in microseconds\n"
               "  --lanes LIST      draws only these processors' lanes, such as 0,1,5-9\n"
               "  --trace FILE      writes the event log in the Trace Event Format, for Perfetto\n"
               "                    (ui.perfetto.dev) or chrome://tracing\n"
               "  --max-virtual-seconds N\n"
               "                    stops the run when its virtual time reaches N seconds\n"
               "                    (default 600), exit 1\n"
               "  --print-scenario  prints the scenario as it would run (the file merged onto\n"
               "                    the default, the derived values filled in) and boots nothing\n";
  return 2;
}

struct Options {
  std::string path;
  bool as_json = false;
  bool print_scenario = false;
  std::string trace_path;
  uint64_t max_virtual_seconds = sim::kDefaultMaxVirtualSeconds;
  sim::TextReportOptions text;
  sim::TimelineView view;
  bool view_given = false; // --timeline-window or --lanes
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

// The problem with the command line, or an empty string.
std::string ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i++) {
    const std::string argument = argv[i];
    if (argument == "--json") {
      options->as_json = true;
    } else if (argument == "--events") {
      options->text.events = true;
    } else if (argument == "--print-scenario") {
      options->print_scenario = true;
    } else if (argument == "--timeline") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return "--timeline needs the path of the SVG file to write";
      }
      options->text.timeline_path = argv[++i];
    } else if (argument == "--timeline-window" || argument == "--lanes") {
      const std::string value = i + 1 < argc ? argv[++i] : "";
      const std::string problem = argument == "--lanes"
                                      ? sim::ParseTimelineLanes(value, &options->view)
                                      : sim::ParseTimelineWindow(value, &options->view);
      if (!problem.empty()) {
        return problem;
      }
      options->view_given = true;
    } else if (argument == "--max-virtual-seconds") {
      if (i + 1 >= argc || !ParseSeconds(argv[++i], &options->max_virtual_seconds)) {
        return "--max-virtual-seconds needs a whole number of seconds from 1";
      }
    } else if (argument == "--trace") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return "--trace needs the path of the JSON file to write";
      }
      options->trace_path = argv[++i];
    } else if (argument.size() > 1 && argument[0] == '-') {
      return "unknown option " + argument;
    } else if (argument.empty()) {
      return "an empty scenario path";
    } else if (!options->path.empty()) {
      return "more than one scenario: " + options->path + " and " + argument;
    } else {
      options->path = argument;
    }
  }
  if (options->view_given && options->text.timeline_path.empty()) {
    return "--timeline-window and --lanes choose what --timeline FILE.svg draws: give it too";
  }
  return "";
}

bool WriteFile(const std::string& path, const std::string& text, const char* what) {
  std::ofstream file(path);
  file << text;
  file.close();
  if (!file) {
    std::cerr << "cpusim: cannot write the " << what << " to " << Printable(path) << "\n";
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  const std::string problem = ParseOptions(argc, argv, &options);
  if (!problem.empty()) {
    return Usage(problem);
  }
  // A bad scenario, found while reading it, powering its machine on or running its actions, is a
  // message naming the member and exit code 2. Anything else thrown is the simulator's own fault.
  try {
    sim::Scenario scenario = options.path.empty() ? sim::LoadScenario(nlohmann::json::object())
                                                  : sim::LoadScenarioFile(options.path);
    if (options.print_scenario) {
      std::cout << scenario.document.dump(2) << "\n";
      return 0;
    }
    nlohmann::json report;
    {
      sim::Session session(scenario, options.max_virtual_seconds * 1'000'000'000);
      session.Boot();
      session.RunActions();
      report = sim::BuildReport(session);
    }
    if (const std::string view_problem = sim::CheckTimelineView(report, options.view);
        !view_problem.empty()) {
      std::cerr << "cpusim: " << Printable(view_problem) << "\n";
      return 2;
    }
    if (!options.text.timeline_path.empty() &&
        !WriteFile(options.text.timeline_path, sim::RenderTimelineSvg(report, options.view),
                   "timeline")) {
      return 2;
    }
    if (!options.trace_path.empty() &&
        !WriteFile(options.trace_path, sim::TraceEventsJson(report).dump() + "\n", "trace")) {
      return 2;
    }
    if (options.as_json) {
      std::cout << report.dump(2) << "\n";
    } else {
      std::cout << sim::RenderTextReport(report, options.text);
    }
    return sim::ReportFailed(report) ? 1 : 0;
  } catch (const sim::ScenarioError& error) {
    std::cerr << "cpusim: " << Printable(error.message()) << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "cpusim: internal error of the simulator: " << Printable(error.what()) << "\n";
    return 3;
  }
}
