// The timeline picture (cpusim --timeline FILE.svg): one lane per processor against virtual time,
// drawn from the report's event log as a plain, self-contained SVG document.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/report/timeline_view.h"

namespace sim {

// `view` picks a window of time and the lanes to draw; by default the whole run.
std::string RenderTimelineSvg(const nlohmann::json& report, const TimelineView& view = {});

} // namespace sim
