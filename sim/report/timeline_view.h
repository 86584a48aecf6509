// Which part of a run the timeline draws: a window of virtual time (cpusim --timeline-window
// START_US:END_US) and a choice of lanes (cpusim --lanes 0,1,5-9), so that a 64-processor feature
// pass can be read a few lanes and a few milliseconds at a time.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/report/timeline_axis.h"
#include "sim/report/timeline_lanes.h"

namespace sim {

struct TimelineView {
  bool windowed = false;
  double from_us = 0, to_us = 0; // inclusive, when windowed
  std::vector<int> lanes;        // the processors drawn, ascending; empty: all of them

  bool ShowsTime(double t_us) const { return !windowed || (t_us >= from_us && t_us <= to_us); }
  bool ShowsLane(int cpu) const;
  bool whole() const { return !windowed && lanes.empty(); }
};

// Reads an option's value into the view; the problem, naming the option, or "" when it is good.
std::string ParseTimelineWindow(const std::string& text, TimelineView* view);
std::string ParseTimelineLanes(const std::string& text, TimelineView* view);

// What keeps the view from being drawn for this report (a lane the run has no processor for, a
// window that begins after the run ends), naming the option; "" when there is nothing.
std::string CheckTimelineView(const nlohmann::json& report, const TimelineView& view);

// The events the view draws (`events` with the poll runs joined): those of the lanes drawn, the
// machine's, and the IPIs that reach a lane drawn from one that is not.
nlohmann::json EventsInView(const nlohmann::json& events, const TimelineView& view);

// The axis of the view for its events: instants for the events inside the window only, the
// window's ends among them; an event before the window lies at the axis's start, one after it
// at its end.
TimelineAxis BuildViewAxis(const nlohmann::json& events, const TimelineView& view);

// Leaves out the marks, arrows and action lines outside the window.
void KeepInView(TimelineLanes& lanes, const TimelineView& view);

// The lanes "0,1,5-9" as the view's lanes are written.
std::string LanesText(const std::vector<int>& lanes);

} // namespace sim
