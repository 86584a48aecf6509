// Typed values read out of a scenario document. Every reader is given the path of what it reads
// and throws ScenarioError naming it, so that no value of a scenario, whatever its type, gets past
// the reader as a JSON library exception or as a silently truncated number.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/scenario_error.h"

namespace sim {

// A number given as a JSON number or as a string ("0x1B", "27"), or a boolean as 0 or 1. A
// negative number, and one above `largest`, is refused.
uint64_t ScenarioNumber(const nlohmann::json& value, const std::string& where,
                        uint64_t largest = UINT64_MAX);
bool ScenarioBool(const nlohmann::json& value, const std::string& where);
std::string ScenarioString(const nlohmann::json& value, const std::string& where);
// The value itself, refused unless it is an object (a list).
const nlohmann::json& ScenarioObject(const nlohmann::json& value, const std::string& where);
const nlohmann::json& ScenarioList(const nlohmann::json& value, const std::string& where);

// "where.name", or "name" alone when where is empty (a member of an action, whose place in the
// timeline the session adds).
std::string MemberPath(const std::string& where, const std::string& name);

// Members of the object at `where`, each optional: an absent member gives the fallback, a present
// one must have the member's type. The object itself must be an object.
uint64_t NumberMember(const nlohmann::json& object, const std::string& where, const char* name,
                      uint64_t fallback, uint64_t largest = UINT64_MAX);
bool BoolMember(const nlohmann::json& object, const std::string& where, const char* name,
                bool fallback);
std::string StringMember(const nlohmann::json& object, const std::string& where, const char* name,
                         const std::string& fallback);
// A member that must be given; its absence is refused naming it.
const nlohmann::json& RequiredMember(const nlohmann::json& object, const std::string& where,
                                     const char* name);
nlohmann::json ObjectMember(const nlohmann::json& object, const std::string& where,
                            const char* name); // {} when absent
nlohmann::json ListMember(const nlohmann::json& object, const std::string& where,
                          const char* name); // [] when absent

} // namespace sim
