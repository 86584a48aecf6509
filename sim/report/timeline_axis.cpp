// Placing instants and gaps along the timeline's axis.
#include "sim/report/timeline_axis.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace sim {
namespace {

constexpr double kEventWidth = 0.5;
constexpr double kInstantMinWidth = 0.5;
// Reached when one lane has 960 events at an instant (960 × 0.5); the width grows no further after
// that.
constexpr double kInstantMaxWidth = 480.0;
// Width per decade beyond the proportional part of a gap.
constexpr double kCompressedDecadeWidth = 12.0;

// The two forms meet at the limit, where the logarithm is 0, so the width never jumps. At a scale
// of 0.1 a gap of 50,000 us takes 500 × 0.1 + 12 × log10(100) = 74 pixels instead of 5,000.
double GapWidth(double us, double scale, bool* compressed) {
  *compressed = us > kLinearGapUs;
  if (!*compressed) {
    return us * scale;
  }
  return kLinearGapUs * scale + kCompressedDecadeWidth * std::log10(us / kLinearGapUs);
}

// Room for the longest sequence one lane has at the instant.
double InstantWidth(const std::vector<int>& lanes, size_t first, size_t count) {
  // Lanes 0, 1, 1 give a most of 2 and so a width of 1.0; an instant without events gets the
  // minimum.
  std::map<int, size_t> per_lane;
  size_t most = 0;
  for (size_t k = first; k < first + count; ++k) {
    most = std::max(most, ++per_lane[lanes[k]]);
  }
  return std::clamp(kEventWidth * static_cast<double>(most), kInstantMinWidth, kInstantMaxWidth);
}

// kPixelsPerMicrosecond, or less so that the proportional parts of the gaps fit the budget.
double ProportionalScale(const std::vector<double>& times) {
  double proportional_us = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    proportional_us += std::min(times[i] - times[i - 1], kLinearGapUs);
  }
  // Thirty gaps of 500 us or more count as 15,000 us, 1,500 pixels at full scale, so the scale
  // drops to 1000 / 15,000. A sum of 0 returns here and never reaches the division.
  if (proportional_us * kPixelsPerMicrosecond <= kLinearBudgetPixels) {
    return kPixelsPerMicrosecond;
  }
  return kLinearBudgetPixels / proportional_us;
}

} // namespace

TimelineAxis BuildTimelineAxis(const std::vector<double>& event_times,
                               const std::vector<int>& event_lanes,
                               const std::vector<double>& extra_times) {
  std::vector<double> times = event_times;
  times.insert(times.end(), extra_times.begin(), extra_times.end());
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());

  TimelineAxis axis;
  axis.pixels_per_us = ProportionalScale(times);
  axis.event_x.resize(event_times.size());
  double x = 0;
  size_t next_event = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    // Gap i - 1 joins instants i - 1 and i; XAt relies on this numbering.
    if (i > 0) {
      AxisGap gap{times[i - 1], times[i], x, 0, false};
      gap.width = GapWidth(times[i] - times[i - 1], axis.pixels_per_us, &gap.compressed);
      axis.gaps.push_back(gap);
      x += gap.width;
    }
    AxisInstant instant{times[i], x, 0, next_event, 0};
    // Exact comparison works because times holds copies of these same values. The cursor only
    // moves forward, so event_times must ascend.
    while (next_event < event_times.size() && event_times[next_event] == times[i]) {
      ++next_event;
    }
    instant.event_count = next_event - instant.first_event;
    instant.width = InstantWidth(event_lanes, instant.first_event, instant.event_count);
    for (size_t k = 0; k < instant.event_count; ++k) {
      // Each event sits in the middle of its slot: four events in a width of 2 land at 0.25, 0.75,
      // 1.25 and 1.75 from the instant's start.
      axis.event_x[instant.first_event + k] = x + instant.width * (static_cast<double>(k) + 0.5) /
                                                      static_cast<double>(instant.event_count);
    }
    axis.instants.push_back(instant);
    x += instant.width;
  }
  axis.width = x;
  return axis;
}

double TimelineAxis::XAt(double t_us) const {
  if (instants.empty() || t_us <= instants.front().t_us) {
    return 0;
  }
  if (t_us >= instants.back().t_us) {
    return t_us == instants.back().t_us ? instants.back().x : width;
  }
  // The time now lies strictly between the first and last instants, so the search always finds
  // one, and never the first.
  auto next =
      std::lower_bound(instants.begin(), instants.end(), t_us,
                       [](const AxisInstant& instant, double t) { return instant.t_us < t; });
  if (next->t_us == t_us) {
    return next->x;
  }
  // Inside the gap before `next`; inside a compressed gap the position is only indicative.
  const AxisGap& gap = gaps[static_cast<size_t>(next - instants.begin()) - 1];
  // Instants are distinct, so the divisor is above 0.
  return gap.x + gap.width * (t_us - gap.from_us) / (gap.to_us - gap.from_us);
}

} // namespace sim
