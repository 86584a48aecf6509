// The timeline's lanes written as trace events: the phases, arrows and marks the SVG draws, with
// their virtual times instead of their places on the picture.
#include "sim/report/trace_events.h"

#include <string>
#include <vector>

#include "sim/report/poll_runs.h"
#include "sim/report/timeline_axis.h"
#include "sim/report/timeline_lanes.h"
#include "sim/report/timeline_view.h"

namespace sim {

using nlohmann::json;

namespace {

constexpr int kProcess = 1;
// The machine's own marks (no processor) go on a track of their own after the processors'.
constexpr int kMachineTrack = 10000;

// A mark or IPI end with a negative cpu, such as -1, lands on track 10000; a processor keeps its
// own index as its track.
int TrackOf(int cpu) {
  return cpu < 0 ? kMachineTrack : cpu;
}

// A negative track leaves out "tid", so the event then names the whole process rather than one of
// its threads.
json Metadata(const char* name, int track, const std::string& value) {
  json event = {{"name", name}, {"ph", "M"}, {"pid", kProcess}, {"args", {{"name", value}}}};
  if (track >= 0) {
    event["tid"] = track;
  }
  return event;
}

// Builds names such as "cpu 3 (APIC ID 6)", or plain "cpu 3" when the power-on record carries no
// APIC ID.
std::string LaneName(const json& power_on) {
  const int cpu = power_on["cpu"].get<int>();
  std::string name = "cpu " + std::to_string(cpu);
  if (power_on.contains("apic_id")) {
    name += " (APIC ID " + std::to_string(power_on["apic_id"].get<uint64_t>()) + ")";
  }
  return name;
}

void AddTracks(const TimelineLanes& lanes, json& out) {
  out.push_back(Metadata("process_name", -1, "cpusim"));
  // `cpus` and `power_on` are read in step: entry i of both must describe the same processor.
  for (size_t i = 0; i < lanes.cpus.size(); i++) {
    out.push_back(Metadata("thread_name", lanes.cpus[i], LaneName(lanes.power_on[i])));
    // Viewers order the tracks by this index, so the processors stay in numeric order whatever
    // their names.
    out.push_back({{"name", "thread_sort_index"},
                   {"ph", "M"},
                   {"pid", kProcess},
                   {"tid", lanes.cpus[i]},
                   {"args", {{"sort_index", lanes.cpus[i]}}}});
  }
  out.push_back(Metadata("thread_name", kMachineTrack, "machine"));
}

void AddPhases(const TimelineLanes& lanes, json& out) {
  for (const PhaseSegment& segment : lanes.segments) {
    // The category stays the phase even when a label replaces the name, so segments can still be
    // grouped by phase.
    out.push_back({{"name", segment.label.empty() ? segment.phase : segment.label},
                   {"cat", segment.phase},
                   {"ph", "X"},
                   {"ts", segment.t0_us},
                   {"dur", segment.t1_us - segment.t0_us},
                   {"pid", kProcess},
                   {"tid", segment.cpu}});
  }
}

// Each IPI is a flow from the sender's track to the target's, bound to what encloses it there.
void AddIpis(const TimelineLanes& lanes, json& out) {
  // Both ends of an arrow share one id, which pairs them; a fresh id for each arrow keeps IPIs of
  // the same name apart.
  uint64_t id = 1;
  for (const IpiArrow& arrow : lanes.arrows) {
    const std::string name = "IPI " + arrow.mode;
    json args = {{"vector", arrow.vector}, {"from", arrow.from}, {"to", arrow.to}};
    out.push_back({{"name", name},
                   {"cat", "ipi"},
                   {"ph", "s"},
                   {"id", id},
                   {"ts", arrow.t_us},
                   {"pid", kProcess},
                   {"tid", TrackOf(arrow.from)},
                   {"args", args}});
    out.push_back({{"name", name},
                   {"cat", "ipi"},
                   {"ph", "f"},
                   {"bp", "e"},
                   {"id", id},
                   {"ts", arrow.t_us},
                   {"pid", kProcess},
                   {"tid", TrackOf(arrow.to)},
                   {"args", args}});
    id++;
  }
}

void AddMarks(const TimelineLanes& lanes, json& out) {
  for (const LaneMark& mark : lanes.marks) {
    out.push_back({{"name", mark.text.empty() ? mark.kind : mark.text},
                   {"cat", mark.kind},
                   {"ph", "i"},
                   {"s", mark.cpu < 0 ? "g" : "t"},
                   {"ts", mark.t_us},
                   {"pid", kProcess},
                   {"tid", TrackOf(mark.cpu)}});
  }
  // Actions belong to no processor, so they go on the machine's track with global scope.
  for (const ActionLine& action : lanes.actions) {
    out.push_back({{"name", "action " + std::to_string(action.index) + ": " + action.name},
                   {"cat", "action"},
                   {"ph", "i"},
                   {"s", "g"},
                   {"ts", action.t_us},
                   {"pid", kProcess},
                   {"tid", kMachineTrack}});
  }
}

} // namespace

json TraceEventsJson(const json& report) {
  // The report must hold "events", because indexing a const json inserts nothing. The axis and the
  // lanes are both built from the joined list, so they describe the same events.
  const json events = EventsWithPollRunsJoined(report["events"]);
  const TimelineLanes lanes = BuildTimelineLanes(events, BuildViewAxis(events, {}));
  json trace_events = json::array();
  AddTracks(lanes, trace_events);
  AddPhases(lanes, trace_events);
  AddIpis(lanes, trace_events);
  AddMarks(lanes, trace_events);
  // The unit only sets how a viewer shows times; "ts" and "dur" remain microseconds.
  return {{"traceEvents", trace_events}, {"displayTimeUnit", "ns"}};
}

} // namespace sim
