// Reading numbers, flags, strings, objects and lists out of scenario documents.
#include "sim/scenario/scenario_values.h"

#include <cctype>
#include <stdexcept>

namespace sim {

using nlohmann::json;

namespace {

// "a number", "an object", ... for the messages.
std::string TypeName(const json& value) {
  std::string name = value.type_name();
  // Of the JSON type names, "array" and "object" are the ones that start with a vowel, so the
  // first letter settles the article: "an array", "a string".
  return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

uint64_t ParseNumberText(const std::string& text, const std::string& where) {
  // std::stoull would take a leading sign or blanks; a scenario's numbers are plain digits.
  bool plain = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]));
  size_t used = 0;
  uint64_t number = 0;
  if (plain) {
    try {
      // Base 0 takes the base from the prefix: "0x1B" is 27, "27" is 27 and "010" is octal, giving
      // 8. `used` receives the count of characters consumed.
      number = std::stoull(text, &used, 0);
    } catch (const std::out_of_range&) {
      throw ScenarioError(where, "\"" + text + "\" does not fit 64 bits");
    } catch (const std::invalid_argument&) {
      used = 0;
    }
  }
  // The whole text must have been consumed. "12k" stops after 2 of 3 characters and "08" after 1
  // of 2, since 8 is no octal digit, so both are refused. Text that failed the first-digit test
  // arrives with `used` still 0.
  if (used == 0 || used != text.size()) {
    throw ScenarioError(where, "\"" + text + "\" is not a number");
  }
  return number;
}

} // namespace

uint64_t ScenarioNumber(const json& value, const std::string& where, uint64_t largest) {
  uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<int64_t>() < 0) {
      throw ScenarioError(where, "a negative number is not allowed here");
    }
    number = value.get<uint64_t>();
  } else if (value.is_boolean()) {
    number = value.get<bool>() ? 1 : 0;
  } else if (value.is_string()) {
    number = ParseNumberText(value.get<std::string>(), where);
  } else if (value.is_number_float()) {
    // 1.5, -0.0 and 1e19 alike: a double holds no 64-bit value exactly beyond 2^53.
    throw ScenarioError(where, value.dump() +
                                   " has a fraction or an exponent: give a whole number in "
                                   "digits, or as a string such as \"0x1B\"");
  } else {
    throw ScenarioError(where, "expected a number, not " + TypeName(value));
  }
  if (number > largest) {
    throw ScenarioError(where, std::to_string(number) + " is more than the largest value here, " +
                                   std::to_string(largest));
  }
  return number;
}

// Stricter than ScenarioNumber, which takes booleans as numbers: here 0 and 1 are refused.
bool ScenarioBool(const json& value, const std::string& where) {
  if (!value.is_boolean()) {
    throw ScenarioError(where, "expected true or false, not " + TypeName(value));
  }
  return value.get<bool>();
}

std::string ScenarioString(const json& value, const std::string& where) {
  if (!value.is_string()) {
    throw ScenarioError(where, "expected a string, not " + TypeName(value));
  }
  return value.get<std::string>();
}

// Returns its argument so that a check and a lookup fit in one expression. The reference is good
// for as long as the argument lives, so the result for a temporary must not be kept.
const json& ScenarioObject(const json& value, const std::string& where) {
  if (!value.is_object()) {
    throw ScenarioError(where, "expected an object, not " + TypeName(value));
  }
  return value;
}

const json& ScenarioList(const json& value, const std::string& where) {
  if (!value.is_array()) {
    throw ScenarioError(where, "expected a list, not " + TypeName(value));
  }
  return value;
}

std::string MemberPath(const std::string& where, const std::string& name) {
  return where.empty() ? name : where + "." + name;
}

uint64_t NumberMember(const json& object, const std::string& where, const char* name,
                      uint64_t fallback, uint64_t largest) {
  // A member that is present but null does not count as absent: it goes to ScenarioNumber and is
  // refused. The fallback is returned without being compared with `largest`.
  if (!ScenarioObject(object, where).contains(name)) {
    return fallback;
  }
  return ScenarioNumber(object.at(name), MemberPath(where, name), largest);
}

bool BoolMember(const json& object, const std::string& where, const char* name, bool fallback) {
  if (!ScenarioObject(object, where).contains(name)) {
    return fallback;
  }
  return ScenarioBool(object.at(name), MemberPath(where, name));
}

std::string StringMember(const json& object, const std::string& where, const char* name,
                         const std::string& fallback) {
  if (!ScenarioObject(object, where).contains(name)) {
    return fallback;
  }
  return ScenarioString(object.at(name), MemberPath(where, name));
}

const json& RequiredMember(const json& object, const std::string& where, const char* name) {
  if (!ScenarioObject(object, where).contains(name)) {
    throw ScenarioError(MemberPath(where, name), "must be given");
  }
  return object.at(name);
}

// Returns a copy because an absent member has no object to refer to. Changing the result does not
// change the document.
json ObjectMember(const json& object, const std::string& where, const char* name) {
  if (!ScenarioObject(object, where).contains(name)) {
    return json::object();
  }
  return ScenarioObject(object.at(name), MemberPath(where, name));
}

json ListMember(const json& object, const std::string& where, const char* name) {
  if (!ScenarioObject(object, where).contains(name)) {
    return json::array();
  }
  return ScenarioList(object.at(name), MemberPath(where, name));
}

} // namespace sim
