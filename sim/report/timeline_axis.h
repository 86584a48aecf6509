// The time axis of the timeline picture. Virtual time is mostly still: the APs' own work takes
// none, so many events share one instant, and between instants lie stretches in which nothing
// happens (a 50 ms count wait). The axis therefore gives each instant a width for its events,
// drawn side by side in the order they happened (as wide as the most events one lane has there),
// and each stretch between instants a width in proportion to its length up to a point and only
// slowly beyond: such a stretch is compressed, and the picture marks it so. The proportional scale
// shrinks as needed for all proportional stretches together to fit kLinearBudgetPixels.
#pragma once

#include <cstddef>
#include <vector>

namespace sim {

struct AxisInstant {
  double t_us;
  double x, width;
  size_t first_event, event_count; // the events drawn in it, by their index in the log
};

struct AxisGap {
  double from_us, to_us;
  double x, width;
  bool compressed; // drawn shorter than the linear scale would
};

struct TimelineAxis {
  std::vector<AxisInstant> instants;
  std::vector<AxisGap> gaps;
  std::vector<double> event_x; // by index in the log
  double width = 0;
  double pixels_per_us = 0; // the proportional scale

  // Where a time lies: inside its instant's span (its start), or proportionally inside a gap; a
  // time before the first instant at the axis's start, one after the last at its end.
  double XAt(double t_us) const;
};

// Proportional up to kLinearGapUs at kPixelsPerMicrosecond at most; a longer gap is compressed.
constexpr double kPixelsPerMicrosecond = 0.1;
constexpr double kLinearGapUs = 500.0;
constexpr double kLinearBudgetPixels = 1000.0;

// event_times: each event's time in log (time) order, event_lanes its processor (-1: none);
// extra_times: further instants without events of their own (the ends of stalls).
TimelineAxis BuildTimelineAxis(const std::vector<double>& event_times,
                               const std::vector<int>& event_lanes,
                               const std::vector<double>& extra_times);

} // namespace sim
