// Reading a raw CPUID dump: header lines "CPU:" or "CPU n:", and leaf lines of two hex numbers
// and four registers. Blank lines are allowed; anything else is refused with its line number.
#include "sim/scenario/cpuid_dump.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "sim/scenario/scenario_error.h"

namespace sim {
namespace {

constexpr uintmax_t kLargestDump = 1u << 20; // a dump of 255 processors is far smaller

// Matches "CPU:" and "CPU 12:"; the trailing \s* also takes the carriage return of a file with
// CRLF line ends.
bool IsHeader(const std::string& line) {
  static const std::regex header(R"(^CPU( [0-9]+)?:\s*$)");
  return std::regex_match(line, header);
}

bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

} // namespace

CpuidLeaves ReadCpuidDump(const std::string& path, const std::string& where) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    throw ScenarioError(where, path + " does not exist");
  }
  // Checked before opening, since a pipe or device has no size that the next test could bound.
  if (!std::filesystem::is_regular_file(path, error)) {
    throw ScenarioError(where, path + " is not a regular file");
  }
  // On an error file_size returns the largest uintmax_t, so a file whose size cannot be read is
  // refused here too.
  if (std::filesystem::file_size(path, error) > kLargestDump) {
    throw ScenarioError(where, path + " is larger than a CPUID dump can be (1 MiB)");
  }
  std::ifstream in(path);
  if (!in) {
    throw ScenarioError(where, "cannot read " + path);
  }
  // Groups 1 and 2 are the leaf and sub-leaf, 3 to 6 the registers in the order EAX, EBX, ECX,
  // EDX.
  static const std::regex leaf_line(
      R"(^\s+0x([0-9a-fA-F]{8}) 0x([0-9a-fA-F]{2}): eax=0x([0-9a-fA-F]{8}) )"
      R"(ebx=0x([0-9a-fA-F]{8}) ecx=0x([0-9a-fA-F]{8}) edx=0x([0-9a-fA-F]{8})\s*$)");
  CpuidLeaves leaves;
  std::string line;
  unsigned headers = 0;
  // Blank and header lines advance the number too, so an error names the line's real place in the
  // file.
  for (unsigned number = 1; std::getline(in, line); number++) {
    std::smatch match;
    if (IsBlank(line)) {
      continue;
    }
    if (IsHeader(line)) {
      // Leaf lines ahead of the first header are taken as well; nothing from the second header on
      // is read or checked.
      if (++headers > 1) {
        break; // the next processor's block
      }
      continue;
    }
    if (!std::regex_match(line, match, leaf_line)) {
      throw ScenarioError(where, path + ":" + std::to_string(number) +
                                     ": not a line of a raw CPUID dump (cpuid -r)");
    }
    // The pattern admits at most eight hex digits, so the value fits in 32 bits.
    auto hex = [&](size_t group) { return uint32_t(std::stoul(match[group].str(), nullptr, 16)); };
    // Leaf 4, sub-leaf 1 becomes 0x0000000400000001. A repeated pair overwrites the earlier
    // registers.
    const uint64_t key = (uint64_t(hex(1)) << 32) | hex(2);
    leaves[key] = {hex(3), hex(4), hex(5), hex(6)};
  }
  // An empty file, or one with headers alone, ends here.
  if (!leaves.count(0)) {
    throw ScenarioError(where, path + ": the dump has no leaf 0");
  }
  return leaves;
}

void ResolveCpuidDumpPaths(nlohmann::json& document, const std::string& directory) {
  auto resolve = [&](nlohmann::json& profile) {
    // The tests run in this order because get<std::string>() throws on a value that is not a
    // string. Absolute paths stay as they are.
    if (profile.is_object() && profile.contains("cpuid_dump") &&
        profile["cpuid_dump"].is_string() &&
        std::filesystem::path(profile["cpuid_dump"].get<std::string>()).is_relative()) {
      // With the directory "boards", "dumps/a.txt" becomes "boards/dumps/a.txt".
      profile["cpuid_dump"] =
          (std::filesystem::path(directory) / profile["cpuid_dump"].get<std::string>()).string();
    }
  };
  // A document of another shape is left unchanged without an error.
  if (!document.is_object() || !document.contains("machine") || !document["machine"].is_object()) {
    return;
  }
  nlohmann::json& machine = document["machine"];
  if (machine.contains("profile")) {
    resolve(machine["profile"]);
  }
  if (machine.contains("processor_overrides") && machine["processor_overrides"].is_array()) {
    for (nlohmann::json& entry : machine["processor_overrides"]) {
      if (entry.is_object() && entry.contains("profile")) {
        resolve(entry["profile"]);
      }
    }
  }
}

} // namespace sim
