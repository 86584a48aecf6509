// What the timeline draws in each processor's lane, read from the report's event log: the phases
// the processor went through, the IPIs between lanes, and the marks (status codes, exceptions,
// hazards, time-outs, timer notifications, SetMemoryAttributes calls, microcode loads, SMIs).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/report/timeline_axis.h"

namespace sim {

// The phases, by the class name the picture gives them.
struct PhaseKind {
  const char* id;     // "lock-wait", ...
  const char* legend; // "waiting for MpLock", ...
  const char* colour;
};
const std::vector<PhaseKind>& PhaseKinds();

struct PhaseSegment {
  int cpu;
  std::string phase; // a PhaseKind id
  std::string label; // the procedure's name, for "procedure"
  double x0, x1;
  double t0_us, t1_us;
};

struct LaneMark {
  int cpu;          // -1: the machine's (drawn across every lane)
  std::string kind; // "hazard", "exception", "status-code", ...
  double x, t_us;
  std::string text;
};

struct IpiArrow {
  int from, to;
  double x, t_us;
  std::string mode;
  uint64_t vector;
};

struct ActionLine {
  size_t index;
  std::string name;
  double x, t_us;
};

struct TimelineLanes {
  std::vector<int> cpus;                // in lane order
  std::vector<nlohmann::json> power_on; // the power_on event of each lane
  std::vector<PhaseSegment> segments;
  std::vector<LaneMark> marks;
  std::vector<IpiArrow> arrows;
  std::vector<ActionLine> actions;
};

// Lanes for the events (the report's "events", in time order) placed on the axis built from them.
TimelineLanes BuildTimelineLanes(const nlohmann::json& events, const TimelineAxis& axis);

// The times the axis needs beside the events' own: where each stall ends.
std::vector<double> StallEnds(const nlohmann::json& events);

} // namespace sim
