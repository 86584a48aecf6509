// Reading the JSON text of a scenario into a document. The text is refused, as a ScenarioError,
// when it is no JSON (naming the line and column), when a number in it is too large for any
// value, when an object gives one member twice (which JSON parsers would otherwise settle by
// taking one of the two without a word) and when it nests deeper than any scenario does.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/scenario_error.h"

namespace sim {

// No scenario nests this deep (the default's deepest value is five levels down); a document that
// does would exhaust the stack of the JSON library's recursive copies.
constexpr int kDeepestScenarioNesting = 64;

ScenarioError ScenarioTooDeep();

// `name` (the file's path) begins the messages of errors in the text itself:
// "scenario.json:3:14: syntax error while parsing object ...".
nlohmann::json ParseScenarioText(const std::string& text, const std::string& name);

} // namespace sim
