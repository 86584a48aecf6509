// Placing instants and gaps along the timeline's axis.
#include "sim/report/timeline_axis.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

constexpr double kEventWidth = 2.0;
constexpr double kInstantMinWidth = 6.0;
constexpr double kInstantMaxWidth = 480.0;
// Width per decade beyond the linear part of a gap.
constexpr double kCompressedDecadeWidth = 12.0;

double GapWidth(double us, bool* compressed) {
  *compressed = us > kLinearGapUs;
  if (!*compressed) {
    return us * kPixelsPerMicrosecond;
  }
  return kLinearGapUs * kPixelsPerMicrosecond +
         kCompressedDecadeWidth * std::log10(us / kLinearGapUs);
}

double InstantWidth(size_t events) {
  return std::clamp(kEventWidth * static_cast<double>(events), kInstantMinWidth, kInstantMaxWidth);
}

} // namespace

TimelineAxis BuildTimelineAxis(const std::vector<double>& event_times,
                               const std::vector<double>& extra_times) {
  std::vector<double> times = event_times;
  times.insert(times.end(), extra_times.begin(), extra_times.end());
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());

  TimelineAxis axis;
  axis.event_x.resize(event_times.size());
  double x = 0;
  size_t next_event = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    if (i > 0) {
      AxisGap gap{times[i - 1], times[i], x, 0, false};
      gap.width = GapWidth(times[i] - times[i - 1], &gap.compressed);
      axis.gaps.push_back(gap);
      x += gap.width;
    }
    AxisInstant instant{times[i], x, 0, next_event, 0};
    while (next_event < event_times.size() && event_times[next_event] == times[i]) {
      ++next_event;
    }
    instant.event_count = next_event - instant.first_event;
    instant.width = InstantWidth(instant.event_count);
    for (size_t k = 0; k < instant.event_count; ++k) {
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
  for (const AxisInstant& instant : instants) {
    if (instant.t_us == t_us) {
      return instant.x;
    }
  }
  for (const AxisGap& gap : gaps) {
    if (t_us > gap.from_us && t_us < gap.to_us) {
      // Inside a compressed gap the position is only indicative; keep it monotone.
      return gap.x + gap.width * (t_us - gap.from_us) / (gap.to_us - gap.from_us);
    }
  }
  return t_us <= 0 || instants.empty() ? 0 : width;
}

} // namespace sim
