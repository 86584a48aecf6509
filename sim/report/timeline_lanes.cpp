// Reading the event log lane by lane: each processor's phases as a small stack (a lock wait or a
// procedure sits on top of what the processor was doing), and its marks.
#include "sim/report/timeline_lanes.h"

#include <algorithm>
#include <map>

#include "sim/report/event_report.h"
#include "sim/report/names.h"

namespace sim {

using nlohmann::json;

namespace {

// Equality covers the label as well as the id, so two procedures with different names running back
// to back become two segments.
struct Phase {
  std::string id, label;
  bool operator==(const Phase&) const = default;
};

// What a lane is doing now (base and stack) is kept apart from what its open segment shows; Show
// compares the two to decide whether a new segment must begin.
struct LaneState {
  Phase base;
  std::vector<Phase> stack;
  double stall_end_us = -1; // the end of the stall on the stack, if any
  Phase shown;              // what the open segment shows
  double x0 = 0, t0 = 0;
  bool open = false;
  Phase Top() const { return stack.empty() ? base : stack.back(); }
};

// Where a run state of the start-up code leaves an AP.
std::string RunStatePhase(const std::string& state) {
  static const std::map<std::string, std::string> phases = {
      {"reset", "reset"},           {"wait_for_sipi", "wait-sipi"}, {"answer_pending", "wait-sipi"},
      {"starting", "startup-code"}, {"running", "startup-code"},    {"halted", "halted"},
  };
  // A state missing from the table counts as start-up code instead of failing.
  auto found = phases.find(state);
  return found == phases.end() ? "startup-code" : found->second;
}

std::string ProcedureLabel(const json& event) {
  // The order is the preference: the first name present wins, then the address in hex, then a
  // plain word.
  for (const char* member : {"name", "assigned_name", "address_name"}) {
    if (event.contains(member)) {
      return event[member].get<std::string>();
    }
  }
  return event.contains("address") ? Hex(event["address"].get<uint64_t>()) : "procedure";
}

// Searches from the top and drops the entry found together with everything above it: removing
// "procedure" from procedure, lock-held leaves nothing. When the id is not on the stack, nothing
// changes.
void Remove(std::vector<Phase>& stack, const std::string& id) {
  for (size_t k = stack.size(); k-- > 0;) {
    if (stack[k].id == id) {
      stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k), stack.end());
      return;
    }
  }
}

// A run of polls says how many and how long each; a stall on its own needs no label.
std::string StallLabel(const json& event) {
  if (!event.contains("polls")) {
    return "";
  }
  return std::to_string(event["polls"].get<uint64_t>()) + " polls of " +
         FormatMicroseconds(event["poll_us"].get<double>());
}

// The phase change an event makes on its own lane; false for an event that changes none.
bool ApplyPhase(LaneState& lane, int cpu, const json& event) {
  // True means only that the state was touched; whether the picture changes is left to Show, which
  // ignores an unchanged top.
  const std::string kind = event["kind"].get<std::string>();
  if (kind == "power_on") {
    lane.base = {cpu == 0 ? "bsp" : "reset", ""};
    lane.stack.clear();
  } else if (kind == "ap_state") {
    // A new run state abandons whatever was in progress, so a procedure or lock still on the stack
    // does not hide it.
    lane.base = {RunStatePhase(event["state"].get<std::string>()), ""};
    lane.stack.clear();
  } else if (kind == "count") {
    // Only the base changes here: a lock or procedure on the stack stays visible, and counting
    // shows once the stack is empty.
    lane.base = {"counting", ""};
  } else if (kind == "procedure_start") {
    lane.stack.push_back({"procedure", ProcedureLabel(event)});
  } else if (kind == "procedure_end") {
    Remove(lane.stack, "procedure");
  } else if (kind == "lock_request") {
    lane.stack.push_back({"lock-wait", event.value("lock", std::string())});
  } else if (kind == "lock_taken") {
    // Waiting turns into holding in one step. A lock taken without a recorded request works too,
    // since the removal then does nothing.
    Remove(lane.stack, "lock-wait");
    lane.stack.push_back({"lock-held", event.value("lock", std::string())});
  } else if (kind == "lock_release") {
    Remove(lane.stack, "lock-held");
  } else if (kind == "stop") {
    lane.base = {"stopped", ""};
    lane.stack.clear();
  } else if (kind == "stall") {
    // A stall inside a lock or a procedure is part of it: the lane keeps showing that.
    if (!lane.stack.empty()) {
      return false;
    }
    lane.stack.push_back({"stall", StallLabel(event)});
    // The log has no event for the end of a stall, so the end is noted here and EndStalls acts on
    // it later.
    lane.stall_end_us = event["t_us"].get<double>() + event["us"].get<double>();
  } else {
    return false;
  }
  return true;
}

// A member shown in hex, or "none" where the event has no value for it.
std::string HexOrNone(const json& event, const char* member) {
  // A member that is null or negative also gives "none", not just an absent one.
  return event.contains(member) && event[member].is_number_unsigned()
             ? Hex(event[member].get<uint64_t>())
             : "none";
}

// Has a branch for every event kind listed in MarkKinds; a kind added there without one here gets
// a mark with empty text.
std::string MarkText(const json& event) {
  const std::string kind = event["kind"].get<std::string>();
  if (kind == "status_code") {
    return Hex(event["value"].get<uint64_t>()) + " " + event["value_name"].get<std::string>() +
           " (" + event["type_name"].get<std::string>() + ", instance " + event["instance"].dump() +
           ")";
  }
  if (kind == "hazard") {
    return event["what"].get<std::string>();
  }
  if (kind == "exception" || kind == "interrupt") {
    return kind + " vector " + event["vector"].dump();
  }
  if (kind == "timer") {
    // The fallback is evaluated even when a name is present, so the event must carry "notify" in
    // either case.
    return "timer notify " + event.value("notify_name", Hex(event["notify"].get<uint64_t>()));
  }
  if (kind == "timeout") {
    return event["call"].get<std::string>() + " timed out";
  }
  if (kind == "set_memory_attributes") {
    return "SetMemoryAttributes " + Hex(event["base"].get<uint64_t>()) + " +" +
           Hex(event["length"].get<uint64_t>()) + " attributes " +
           Hex(event["attributes"].get<uint64_t>()) + ": " +
           event["status_name"].get<std::string>();
  }
  if (kind == "microcode_load") {
    return std::string("microcode load ") +
           (event["accepted"].get<bool>()
                ? "accepted, revision " + Hex(event["revision"].get<uint64_t>())
                : "refused");
  }
  if (kind == "smi") {
    return "SMI, data " + HexOrNone(event, "data") + ", command " + HexOrNone(event, "command") +
           ": " + event.value("verdict", std::string());
  }
  if (kind == "state") {
    return "State of processor " + event["number"].dump() + ": " + event["name"].get<std::string>();
  }
  return "";
}

// The mark kinds, by event kind.
const std::map<std::string, std::string>& MarkKinds() {
  static const std::map<std::string, std::string> kinds = {
      {"status_code", "status-code"},
      {"hazard", "hazard"},
      {"exception", "exception"},
      {"interrupt", "exception"},
      {"timer", "timer"},
      {"timeout", "timeout"},
      {"set_memory_attributes", "memory-attributes"},
      {"microcode_load", "microcode"},
      {"state", "state"},
      {"smi", "smi"},
  };
  return kinds;
}

// Turns events into segments, marks, arrows and actions in one pass. Events must come in time
// order, followed by one call of Finish, without which the last segment of each lane is lost. Axis
// and output are held by reference and must outlive the builder.
class LaneBuilder {
public:
  LaneBuilder(const TimelineAxis& axis, TimelineLanes& out) : axis_(axis), out_(out) {}

  void Event(const json& event, double x) {
    const double t = event["t_us"].get<double>();
    // Stalls that are over by now are closed first, so that this event's phase change applies to
    // the state after them.
    EndStalls(t);
    const std::string kind = event["kind"].get<std::string>();
    // An event without a processor becomes -1: it can still leave a mark, an action or an arrow,
    // but touches no lane's phases.
    const int cpu = event["cpu"].is_null() ? -1 : event["cpu"].get<int>();
    if (kind == "power_on") {
      out_.cpus.push_back(cpu);
      out_.power_on.push_back(event);
      x = axis_.XAt(t); // every lane starts where its instant does
    }
    if (kind == "action") {
      out_.actions.push_back({event["index"].get<size_t>(), event["do"].get<std::string>(), x, t});
    }
    if (kind == "ipi") {
      // One arrow for each target: an IPI sent to three processors gives three arrows at the same
      // x.
      for (const json& target : event["to"]) {
        out_.arrows.push_back({cpu, target.get<int>(), x, t, event["mode"].get<std::string>(),
                               event["vector"].get<uint64_t>()});
      }
    }
    auto mark = MarkKinds().find(kind);
    if (mark != MarkKinds().end()) {
      out_.marks.push_back({cpu, mark->second, x, t, MarkText(event)});
    }
    if (cpu >= 0) {
      // The lane's state is created on first use, but no segment opens until an event changes its
      // phase.
      LaneState& lane = lanes_[cpu];
      if (ApplyPhase(lane, cpu, event)) {
        Show(cpu, lane, x, t);
      }
    }
  }

  void Finish(double t_end) {
    EndStalls(t_end);
    for (auto& [cpu, lane] : lanes_) {
      // Closing at the full axis width, not at the x of the end time, carries the last phase
      // across the whole of the last instant.
      Close(cpu, lane, axis_.width, t_end);
    }
  }

private:
  // Every lane is checked at each event, because a stall often ends while only other processors
  // are logging. The segment closes at the stall's own end: one begun at 100 us for 50 us ends at
  // 150 us even if the next event comes at 400 us.
  void EndStalls(double t) {
    for (auto& [cpu, lane] : lanes_) {
      if (lane.stall_end_us >= 0 && lane.stall_end_us <= t) {
        Remove(lane.stack, "stall");
        const double end = lane.stall_end_us;
        // Reset so that the same stall is not ended again at the next event.
        lane.stall_end_us = -1;
        Show(cpu, lane, axis_.XAt(end), end);
      }
    }
  }

  void Show(int cpu, LaneState& lane, double x, double t) {
    const Phase top = lane.Top();
    // An unchanged phase extends the open segment, so repeated events do not cut it into pieces.
    if (lane.open && top == lane.shown) {
      return;
    }
    Close(cpu, lane, x, t);
    lane.shown = top;
    lane.x0 = x;
    lane.t0 = t;
    lane.open = true;
  }

  void Close(int cpu, LaneState& lane, double x, double t) {
    // A phase replaced at the x where it began has no width and is dropped; the lane is still
    // marked closed.
    if (lane.open && x > lane.x0) {
      out_.segments.push_back({cpu, lane.shown.id, lane.shown.label, lane.x0, x, lane.t0, t});
    }
    lane.open = false;
  }

  const TimelineAxis& axis_;
  TimelineLanes& out_;
  std::map<int, LaneState> lanes_;
};

} // namespace

// The ids must match the strings that ApplyPhase and RunStatePhase use. The picture takes its fill
// colours and legend entries from this list, in this order, so a phase missing here would have
// neither.
const std::vector<PhaseKind>& PhaseKinds() {
  static const std::vector<PhaseKind> kinds = {
      {"bsp", "BSP running driver code", "#c7c1e0"},
      {"stall", "stalling", "#ece9f4"},
      {"reset", "reset", "#d0d0d0"},
      {"wait-sipi", "waiting for start-up", "#c6dbef"},
      {"startup-code", "start-up code", "#9ecae1"},
      {"counting", "counting", "#fd8d3c"},
      {"lock-wait", "waiting for MpLock", "#ef3b2c"},
      {"lock-held", "holding MpLock", "#31a354"},
      {"procedure", "running a procedure", "#3182bd"},
      {"halted", "halted", "#f7f7f7"},
      {"stopped", "stopped", "#252525"},
  };
  return kinds;
}

std::vector<double> StallEnds(const json& events) {
  std::vector<double> ends;
  for (const json& event : events) {
    if (event["kind"] == "stall") {
      // The same sum as in ApplyPhase, so both give the identical double. An axis built with these
      // times therefore has an instant exactly at the stall's end, which XAt finds by equality.
      ends.push_back(event["t_us"].get<double>() + event["us"].get<double>());
    }
  }
  return ends;
}

TimelineLanes BuildTimelineLanes(const json& events, const TimelineAxis& axis) {
  TimelineLanes lanes;
  LaneBuilder builder(axis, lanes);
  double t_end = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    // Positions go by index, so the axis must have been built from these same events in the same
    // order.
    builder.Event(events[i], axis.event_x[i]);
    t_end = events[i]["t_us"].get<double>();
  }
  // A stall may outlast the log: if the last event is a stall at 1,000 us for 500 us, the lanes
  // end at 1,500 us. Finish needs the latest end to close every stall.
  for (double end : StallEnds(events)) {
    t_end = std::max(t_end, end);
  }
  builder.Finish(t_end);
  return lanes;
}

} // namespace sim
