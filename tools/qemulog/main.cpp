// qemulog LOG: prints the boot log of the QEMU test platform (one JSON object per line) in
// readable form. Exits 0 only when the log ends with a passing result line and no check failed;
// a line that is not JSON (a crash message, a cut-off line) is shown as it is and fails the log.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/report/names.h"

namespace {

using nlohmann::json;

// Gives a member as display text: strings without their quotes, other values as JSON, and "?" when
// the member is missing, so an incomplete line still prints.
std::string Text(const json& line, const char* name) {
  if (!line.contains(name)) {
    return "?";
  }
  const json& value = line[name];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Accepts an unsigned JSON number or a string. Base 0 lets the prefix choose the radix, so "0x10"
// gives 16 and "10" gives 10. A missing member or another type gives 0.
uint64_t Number(const json& line, const char* name) {
  if (!line.contains(name)) {
    return 0;
  }
  const json& value = line[name];
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>();
  }
  return value.is_string() ? std::stoull(value.get<std::string>(), nullptr, 0) : 0;
}

void PrintStatusCode(const json& line) {
  uint32_t type = uint32_t(Number(line, "type"));
  uint32_t value = uint32_t(Number(line, "value"));
  // The value's name is looked up by the low byte of the type only: a type of 0x1234 passes 0x34.
  std::cout << "status code  " << sim::StatusCodeTypeName(type) << " " << sim::Hex(value) << " ("
            << sim::StatusCodeValueName(type & 0xFF, value) << ") from APIC "
            << Text(line, "apic_id") << "\n";
}

// A check without a "pass" member prints as failed, the same default PrintLine uses for the
// verdict.
void PrintCheck(const json& line) {
  bool pass = line.value("pass", false);
  std::cout << (pass ? "check PASS   " : "check FAIL   ") << Text(line, "name");
  if (!pass) {
    std::cout << ": expected " << Text(line, "expected") << ", saw " << Text(line, "seen");
  }
  std::cout << "\n";
}

void PrintMtrrs(const json& line) {
  std::cout << "MTRRs        " << Text(line, "label") << " on APIC " << Text(line, "apic_id")
            << ": default " << Text(line, "def_type") << "\n";
  const json& bases = line.value("base", json::array());
  const json& masks = line.value("mask", json::array());
  // Stops at the shorter array, so a base without its mask is not printed.
  for (size_t pair = 0; pair < bases.size() && pair < masks.size(); pair++) {
    // Bit 11 of a variable-range MTRR mask is its valid bit. Pairs with it clear are not in use
    // and are left out.
    if ((std::stoull(masks[pair].get<std::string>(), nullptr, 0) & 0x800) != 0) {
      std::cout << "             pair " << pair << ": base " << bases[pair].get<std::string>()
                << " mask " << masks[pair].get<std::string>() << "\n";
    }
  }
}

// Returns whether the line is a passing result.
bool PrintLine(const json& line, bool& failed) {
  // The return value speaks for this line alone, while failed is only ever set, so one failed
  // check outlasts all later lines.
  const std::string kind = Text(line, "kind");
  if (kind == "status_code") {
    PrintStatusCode(line);
  } else if (kind == "check") {
    PrintCheck(line);
    failed = failed || !line.value("pass", false);
  } else if (kind == "mtrrs") {
    PrintMtrrs(line);
  } else if (kind == "result") {
    bool pass = line.value("pass", false);
    std::cout << "result       " << (pass ? "PASS" : "FAIL") << ": " << Text(line, "passed")
              << " passed, " << Text(line, "failed") << " failed\n";
    return pass;
  } else {
    // Pads the kind to a 13-character column: 5 characters get 8 spaces, and 12 or more get a
    // single one.
    std::cout << kind << std::string(kind.size() < 12 ? 13 - kind.size() : 1, ' ');
    bool first = true;
    for (auto& [name, value] : line.items()) {
      if (name != "kind") {
        std::cout << (first ? "" : ", ") << name << " "
                  << (value.is_string() ? value.get<std::string>() : value.dump());
        first = false;
      }
    }
    std::cout << "\n";
  }
  return false;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qemulog LOG\n";
    return 2;
  }
  std::ifstream log(argv[1]);
  if (!log) {
    std::cerr << "qemulog: cannot read " << argv[1] << "\n";
    return 2;
  }
  bool failed = false;
  bool passed = false;
  std::string text;
  while (std::getline(log, text)) {
    if (text.empty()) {
      continue;
    }
    // With exceptions turned off, bad input comes back as a discarded value. Valid JSON that is no
    // object, such as 42, is rejected with it because PrintLine looks members up by name.
    json line = json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      std::cout << "not JSON     " << text << "\n";
      failed = true;
      continue;
    }
    // Overwritten by each object line, so a passing result followed by another event no longer
    // counts. Empty lines leave it alone.
    passed = PrintLine(line, failed);
  }
  if (!passed) {
    std::cout << "qemulog: the log does not end with a passing result\n";
  }
  return passed && !failed ? 0 : 1;
}
