// The timeline picture (cpusim --timeline FILE.svg): one lane per processor against virtual time,
// drawn from the report's event log as a plain, self-contained SVG document.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim {

std::string RenderTimelineSvg(const nlohmann::json& report);

} // namespace sim
