// Reading the timeline's view from the command line and cutting the events and the axis to it.
#include "sim/report/timeline_view.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include "sim/report/event_report.h"
#include "sim/report/timeline_lanes.h"

namespace sim {

using nlohmann::json;

namespace {

constexpr const char* kWindowForm =
    "--timeline-window needs START_US:END_US, two numbers of microseconds such as 53000:80000";
constexpr const char* kLanesForm =
    "--lanes needs processor numbers and ranges of them such as 0,1,5-9";

// Microseconds: whole ones, and up to three digits after a point (nanoseconds).
bool ParseMicroseconds(const std::string& text, double* us) {
  // The whole text must match, so signs, exponents, blanks, ".5" and "5." are refused while
  // "53000.125" passes. The cap of 15 whole digits also keeps std::stod below from throwing on an
  // out-of-range number.
  static const std::regex number(R"([0-9]{1,15}(\.[0-9]{1,3})?)");
  if (!std::regex_match(text, number)) {
    return false;
  }
  *us = std::stod(text);
  return true;
}

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// The processors the run powered on, in index order.
std::vector<int> Processors(const json& events) {
  std::vector<int> cpus;
  for (const json& event : events) {
    if (event["kind"] == "power_on" && !event["cpu"].is_null()) {
      cpus.push_back(event["cpu"].get<int>());
    }
  }
  // Callers rely on this order: CheckTimelineView does a binary search in the list and LanesText
  // joins neighbouring numbers.
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

// Where the run ends: its last event, or the end of a stall after it.
double RunEndUs(const json& events) {
  // An empty event log leaves the end at 0.
  double end = 0;
  for (const json& event : events) {
    end = std::max(end, event["t_us"].get<double>());
  }
  for (double stall_end : StallEnds(events)) {
    end = std::max(end, stall_end);
  }
  return end;
}

// True for an IPI with at least one target among the lanes shown. The contains test has to come
// first, because indexing a const json object with a missing key is undefined behaviour.
bool ReachesALaneShown(const json& event, const TimelineView& view) {
  if (event["kind"] != "ipi" || !event.contains("to")) {
    return false;
  }
  const json& targets = event["to"];
  return std::any_of(targets.begin(), targets.end(),
                     [&](const json& target) { return view.ShowsLane(target.get<int>()); });
}

} // namespace

// The binary search needs `lanes` in ascending order, which ParseTimelineLanes ensures; code that
// fills the field by hand must sort it too.
bool TimelineView::ShowsLane(int cpu) const {
  return lanes.empty() || std::binary_search(lanes.begin(), lanes.end(), cpu);
}

// Splits at the first colon, so "1:2:3" fails on its second half "2:3", and a missing number fails
// as an empty string. The view is written only after every check has passed.
std::string ParseTimelineWindow(const std::string& text, TimelineView* view) {
  const size_t colon = text.find(':');
  double from = 0, to = 0;
  if (colon == std::string::npos || !ParseMicroseconds(text.substr(0, colon), &from) ||
      !ParseMicroseconds(text.substr(colon + 1), &to)) {
    return std::string(kWindowForm) + ", not " + Quoted(text);
  }
  if (from >= to) {
    return "--timeline-window: START_US " + text.substr(0, colon) + " is not below END_US " +
           text.substr(colon + 1);
  }
  view->windowed = true;
  view->from_us = from;
  view->to_us = to;
  return "";
}

std::string ParseTimelineLanes(const std::string& text, TimelineView* view) {
  // Five digits at most keep std::stoi in range and limit how many numbers a single range can add
  // to the set.
  static const std::regex item(R"(([0-9]{1,5})(-([0-9]{1,5}))?)");
  std::set<int> lanes;
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    // Without a further comma the count is npos, which takes the rest of the text. An empty part,
    // as in "0,,1" or after a trailing comma, fails the match below.
    const std::string part = text.substr(begin, comma == std::string::npos ? comma : comma - begin);
    std::smatch match;
    if (!std::regex_match(part, match, item)) {
      return std::string(kLanesForm) + ", not " + Quoted(text);
    }
    const int first = std::stoi(match[1].str());
    // Group 2 includes the dash and group 3 is the number alone; a single number such as "5"
    // becomes the range 5 to 5.
    const int last = match[3].matched ? std::stoi(match[3].str()) : first;
    if (last < first) {
      return "--lanes: the range " + part + " runs backwards";
    }
    for (int cpu = first; cpu <= last; ++cpu) {
      // Overlapping ranges count as repeats too: "1-3,2" is refused for processor 2.
      if (!lanes.insert(cpu).second) {
        return "--lanes names processor " + std::to_string(cpu) + " twice";
      }
    }
    if (comma == std::string::npos) {
      break;
    }
    begin = comma + 1;
  }
  // The set iterates in ascending order, whatever order the user typed, and that is the order
  // ShowsLane needs.
  view->lanes.assign(lanes.begin(), lanes.end());
  return "";
}

std::string CheckTimelineView(const json& report, const TimelineView& view) {
  const json& events = report["events"];
  const std::vector<int> cpus = Processors(events);
  for (int lane : view.lanes) {
    if (!std::binary_search(cpus.begin(), cpus.end(), lane)) {
      return "--lanes: the run has no processor " + std::to_string(lane) + " (it has " +
             (cpus.empty() ? std::string("none")
                           : std::to_string(cpus.size()) + ": " + LanesText(cpus)) +
             ")";
    }
  }
  const double end = RunEndUs(events);
  // Only the start is checked here; an end past the run is accepted and cut back in BuildViewAxis.
  if (view.windowed && view.from_us >= end) {
    char start[32];
    std::snprintf(start, sizeof start, "%.3f", view.from_us);
    return "--timeline-window: the run ends at " + FormatMicroseconds(end) + ", before START_US " +
           start;
  }
  return "";
}

// Filters by lane only. Events outside the window stay in, and events with a null cpu are kept
// whatever lanes are chosen.
json EventsInView(const json& events, const TimelineView& view) {
  if (view.lanes.empty()) {
    return events;
  }
  json kept = json::array();
  for (const json& event : events) {
    if (event["cpu"].is_null() || view.ShowsLane(event["cpu"].get<int>()) ||
        ReachesALaneShown(event, view)) {
      kept.push_back(event);
    }
  }
  return kept;
}

TimelineAxis BuildViewAxis(const json& events, const TimelineView& view) {
  const double run_end = RunEndUs(events);
  // Capping the start at the run's end keeps from <= run_end, which std::clamp on the next line
  // requires of its bounds. A window of 53000:80000 on events ending at 60000 becomes 53000 to
  // 60000.
  const double from = view.windowed ? std::min(view.from_us, run_end) : 0;
  const double to = view.windowed ? std::clamp(view.to_us, from, run_end) : run_end;
  // Holds the index in `events` of each entry in `times`, so that the positions computed for the
  // window's events can be put back in the right slots.
  std::vector<size_t> inside;
  std::vector<double> times, extra;
  std::vector<int> cpus;
  for (size_t i = 0; i < events.size(); ++i) {
    const double t = events[i]["t_us"].get<double>();
    if (!view.windowed || (t >= from && t <= to)) {
      inside.push_back(i);
      times.push_back(t);
      cpus.push_back(events[i]["cpu"].is_null() ? -1 : events[i]["cpu"].get<int>());
    }
  }
  // A stall may end at a moment when no event happens, so its end is handed to the axis
  // separately.
  for (double end : StallEnds(events)) {
    if (end >= from && end <= to) {
      extra.push_back(end);
    }
  }
  if (view.windowed) {
    extra.push_back(from);
    extra.push_back(to);
  }
  TimelineAxis axis = BuildTimelineAxis(times, cpus, extra);
  // Every event gets its place: those inside the window theirs in their instant, the others the
  // axis's start or end.
  std::vector<double> inside_x = std::move(axis.event_x);
  // BuildTimelineAxis was given only the inside events, so its positions are moved out first and
  // the list is resized to one entry per event.
  axis.event_x.assign(events.size(), 0);
  for (size_t i = 0; i < events.size(); ++i) {
    axis.event_x[i] = axis.XAt(events[i]["t_us"].get<double>());
  }
  // This must follow the loop above, which places events by time alone and would otherwise
  // overwrite these positions.
  for (size_t k = 0; k < inside.size(); ++k) {
    axis.event_x[inside[k]] = inside_x[k];
  }
  return axis;
}

// Both ends of the window are kept, and a view without a window removes nothing.
void KeepInView(TimelineLanes& lanes, const TimelineView& view) {
  const auto outside = [&](const auto& drawn) { return !view.ShowsTime(drawn.t_us); };
  std::erase_if(lanes.marks, outside);
  std::erase_if(lanes.arrows, outside);
  std::erase_if(lanes.actions, outside);
}

// Expects ascending numbers and writes each consecutive run, even of two, as a range: 1, 5, 6, 7
// gives "1,5-7". An empty list gives an empty string.
std::string LanesText(const std::vector<int>& lanes) {
  std::string text;
  for (size_t k = 0; k < lanes.size();) {
    size_t last = k;
    while (last + 1 < lanes.size() && lanes[last + 1] == lanes[last] + 1) {
      ++last;
    }
    text += (text.empty() ? "" : ",") + std::to_string(lanes[k]);
    if (last > k) {
      text += "-" + std::to_string(lanes[last]);
    }
    // Jumps past the whole run just written, which is why the for statement has no increment.
    k = last + 1;
  }
  return text;
}

} // namespace sim
