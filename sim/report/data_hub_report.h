// The report's Data Hub section: every record the driver logged, as logged, and the decoded view
// of the processors and caches they describe with their strings resolved through the HII model.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/firmware/firmware.h"

namespace sim {

// {"records": [...], "processors": [...], "unlinked_caches": [...]}. Each record carries guid,
// class, record_type, instance, sub_instance and data (hex), and what it says on its own. A
// processor is the processor-subclass records of one instance; its caches are the cache-subclass
// records its association records name.
nlohmann::json DataHubJson(const Firmware& firmware);

std::string RenderDataHubText(const nlohmann::json& report);

} // namespace sim
