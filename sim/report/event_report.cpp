// The event log as the report shows it.
#include "sim/report/event_report.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "driver/mp/mp_startup.h"
#include "sim/report/host_symbols.h"
#include "sim/report/names.h"
#include "sim/report/poll_runs.h"

namespace sim {

using nlohmann::json;

namespace {

// Adds "<member>_name" beside each address member that names a known function.
void NameAddress(json& event, const char* member) {
  auto found = event.find(member);
  // An event without the member, or with one that is not an unsigned number, is left as it is, so
  // the callers need not know which kinds of event carry which address.
  if (found == event.end() || !found->is_number_unsigned()) {
    return;
  }
  std::string name = DriverFunctionName(found->get<uint64_t>());
  if (!name.empty()) {
    event[std::string(member) + "_name"] = name;
  }
}

void NameStatus(json& event) {
  if (event.contains("status")) {
    event["status_name"] = StatusName(event["status"].get<uint64_t>());
  }
}

json EventJson(const MachineEvent& event) {
  // Times are logged in whole nanoseconds and shown in microseconds with the fraction kept: 1500
  // becomes 1.5.
  json entry = {{"t_us", static_cast<double>(event.t_ns) / 1000.0},
                {"cpu", event.processor == kNoProcessor ? json(nullptr) : json(event.processor)},
                {"kind", event.kind}};
  // The details are copied before the naming calls below, which look for their members in the
  // entry. A detail called t_us, cpu or kind would replace the value set above.
  for (auto& [key, value] : event.detail.items()) {
    entry[key] = value;
  }
  if (event.folded != 0) {
    entry["repeated_after"] = event.folded;
    entry["repeated_until_us"] = static_cast<double>(event.folded_until_ns) / 1000.0;
  }
  NameAddress(entry, "address");
  NameAddress(entry, "assigned");
  NameAddress(entry, "notify");
  NameStatus(entry);
  // Events of this kind must carry type and value; the name of a value depends on its type, so
  // both are passed.
  if (event.kind == "status_code") {
    uint32_t type = entry["type"].get<uint32_t>();
    entry["type_name"] = StatusCodeTypeName(type);
    entry["value_name"] = StatusCodeValueName(type, entry["value"].get<uint32_t>());
  }
  return entry;
}

// Members that are addresses, bit fields or codes, shown in hex.
const std::set<std::string> kHexMembers = {"address",    "assigned", "notify", "base",   "length",
                                           "attributes", "value",    "rip",    "status", "revision",
                                           "type",       "vector",   "apic_id"};

// One event's members after t_us, cpu and kind, as "name value" pairs.
std::string DetailText(const json& event) {
  std::ostringstream out;
  // The JSON object keeps its members sorted by name, so the pairs come out alphabetically and not
  // in the order EventJson added them.
  for (auto& [key, value] : event.items()) {
    if (key == "t_us" || key == "cpu" || key == "kind") {
      continue;
    }
    out << "  " << key << " ";
    if (value.is_string()) {
      out << value.get<std::string>();
    } else if (value.is_number_unsigned() && kHexMembers.count(key) != 0) {
      out << Hex(value.get<uint64_t>());
    } else {
      out << value.dump();
    }
  }
  return out.str();
}

} // namespace

std::string DriverFunctionName(uint64_t address) {
  return FunctionNameAt(address);
}

namespace {

// A time in us, ms or s, each with its format.
std::string FormatMicrosecondsWith(double us, const char* in_us, const char* in_ms,
                                   const char* in_s) {
  char text[32];
  // The unit is chosen before rounding, so a time just under a limit can round up within the
  // smaller unit: 999999.9 us prints as "1000.000 ms" in the long form.
  if (us < 1000.0) {
    std::snprintf(text, sizeof text, in_us, us);
  } else if (us < 1e6) {
    std::snprintf(text, sizeof text, in_ms, us / 1e3);
  } else {
    std::snprintf(text, sizeof text, in_s, us / 1e6);
  }
  return text;
}

} // namespace

std::string FormatMicroseconds(double us) {
  return FormatMicrosecondsWith(us, "%g us", "%.3f ms", "%.6f s");
}

std::string FormatMicrosecondsShort(double us) {
  return FormatMicrosecondsWith(us, "%.3g us", "%.3g ms", "%.3g s");
}

json EventsJson(Session& session) {
  json list = json::array();
  for (const MachineEvent& event : session.machine().events().events()) {
    list.push_back(EventJson(event));
  }
  return list;
}

// A run of polls is one line: its first stall, with the count and span of the run instead of the
// log's own count of folded repeats.
std::string RenderEventsText(const json& report) {
  std::ostringstream out;
  const json& events = report["events"];
  const std::vector<PollRun> runs = PollRuns(events);
  out << "\nEvents (" << events.size() << "):\n";
  for (size_t i = 0; i < events.size(); ++i) {
    // The runs are indexed like the events. A count of 0 marks an event already covered by the
    // line of its run, so fewer lines than the heading's count may follow.
    if (runs[i].polls == 0) {
      continue;
    }
    // A copy, because the fold members may be erased below and the report is const.
    json event = events[i];
    char head[64];
    // The padded columns take 48 characters; an overlong kind is cut at the buffer's end rather
    // than written past it.
    std::snprintf(head, sizeof head, "  %14.3f us  %-4s %-22s", event["t_us"].get<double>(),
                  event["cpu"].is_null() ? "-" : event["cpu"].dump().c_str(),
                  event["kind"].get<std::string>().c_str());
    std::string run;
    // A stall that stands alone keeps its own fold members. A run of 5 that starts at 100 us and
    // ends at 350 us adds "5 in a row until 350 us, 250 us in all".
    if (event["kind"] == "stall" && runs[i].polls > 1) {
      event.erase("repeated_after");
      event.erase("repeated_until_us");
      const double t = event["t_us"].get<double>();
      run = "  " + std::to_string(runs[i].polls) + " in a row until " +
            FormatMicroseconds(runs[i].end_us) + ", " + FormatMicroseconds(runs[i].end_us - t) +
            " in all";
    }
    out << head << DetailText(event) << run << "\n";
  }
  return out.str();
}

} // namespace sim
