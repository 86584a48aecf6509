// A libFuzzer target for scenarios: each input is a scenario's text, read, powered on, booted, run
// through its actions and reported, as cpusim does. A bad scenario must end in ScenarioError, which
// cpusim reports as exit code 2; any other exception (cpusim's exit code 3), a crash, a hang or a
// sanitizer report is a finding.
//
// Microcode files are the only thing a scenario reads from disk. An input may name them by bare
// file name only, resolved in docs/examples, so that the fuzzer reads no file outside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/report/report.h"
#include "sim/scenario/microcode_file.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_text.h"
#include "sim/scenario/session.h"

namespace {

// True when every microcode path of the document is a bare name or no string at all (the reader
// refuses those by itself).
bool NamesOnlyExampleFiles(const nlohmann::json& document) {
  const nlohmann::json* platform = document.contains("platform") ? &document["platform"] : nullptr;
  if (platform == nullptr || !platform->is_object() || !platform->contains("microcode") ||
      !(*platform)["microcode"].is_array()) {
    return true;
  }
  for (const nlohmann::json& path : (*platform)["microcode"]) {
    if (path.is_string()) {
      const std::string name = path.get<std::string>();
      if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) {
        return false;
      }
    }
  }
  return true;
}

void BootAndReport(const sim::Scenario& scenario) {
  sim::Session session(scenario);
  session.Boot();
  session.RunActions();
  nlohmann::json report = sim::BuildReport(session);
  sim::RenderTextReport(report);
  report.dump();
}

// An exception that is no scenario error ends the input as a crash, with its message, so that
// libFuzzer keeps the input.
[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "scenario_fuzzer: exception other than a scenario error: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    nlohmann::json document =
        sim::ParseScenarioText(std::string(reinterpret_cast<const char*>(data), size), "input");
    if (!NamesOnlyExampleFiles(document)) {
      return 0;
    }
    sim::ResolveMicrocodePaths(document, EXAMPLES_DIR);
    BootAndReport(sim::LoadScenario(document));
  } catch (const sim::ScenarioError&) {
    // a bad scenario, refused cleanly
  } catch (const std::exception& error) {
    Finding(error.what());
  } catch (...) {
    Finding("not a std::exception");
  }
  return 0;
}
