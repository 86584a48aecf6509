#include "tests/support/json_schema.h"

#include <cmath>
#include <regex>
#include <set>

namespace test {
namespace {

using nlohmann::json;

const std::set<std::string> kAnnotations = {"$schema", "$id", "$defs", "title", "description"};

bool HasType(const json& value, const std::string& type) {
  if (type == "object") {
    return value.is_object();
  }
  if (type == "array") {
    return value.is_array();
  }
  if (type == "string") {
    return value.is_string();
  }
  if (type == "boolean") {
    return value.is_boolean();
  }
  if (type == "null") {
    return value.is_null();
  }
  if (type == "number") {
    return value.is_number();
  }
  if (type == "integer") { // a number without a fraction, 1.0 too
    return value.is_number_integer() ||
           (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>());
  }
  return false;
}

// Characters, not bytes: UTF-8 continuation bytes are not counted.
size_t CodePoints(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) {
    count += (c & 0xC0) != 0x80;
  }
  return count;
}

class Validator {
public:
  explicit Validator(const json& root) : root_(root) {}

  std::vector<std::string> Check(const json& schema, const json& value, const std::string& where) {
    std::vector<std::string> errors;
    Validate(schema, value, where, errors);
    return errors;
  }

private:
  void Validate(const json& schema, const json& value, const std::string& where,
                std::vector<std::string>& errors) {
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) {
        errors.push_back(where + ": not allowed here");
      }
      return;
    }
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      if (!kAnnotations.contains(it.key())) {
        Keyword(it.key(), it.value(), schema, value, where, errors);
      }
    }
  }

  void Keyword(const std::string& keyword, const json& argument, const json& schema,
               const json& value, const std::string& where, std::vector<std::string>& errors) {
    auto fail = [&](const std::string& problem) { errors.push_back(where + ": " + problem); };
    if (keyword == "$ref") {
      Validate(ResolveSchemaRef(root_, schema), value, where, errors);
    } else if (keyword == "type") {
      const json types = argument.is_array() ? argument : json::array({argument});
      bool any = false;
      for (const json& type : types) {
        any |= HasType(value, type.get<std::string>());
      }
      if (!any) {
        fail("expected " + argument.dump() + ", not " + value.dump());
      }
    } else if (keyword == "properties") {
      for (auto it = argument.begin(); value.is_object() && it != argument.end(); ++it) {
        if (value.contains(it.key())) {
          Validate(it.value(), value[it.key()], where + "/" + it.key(), errors);
        }
      }
    } else if (keyword == "additionalProperties") {
      const json none = json::object();
      const json& named = schema.contains("properties") ? schema["properties"] : none;
      for (auto it = value.begin(); value.is_object() && it != value.end(); ++it) {
        if (!named.contains(it.key())) {
          Validate(argument, it.value(), where + "/" + it.key(), errors);
        }
      }
    } else if (keyword == "required") {
      for (const json& name : argument) {
        if (value.is_object() && !value.contains(name.get<std::string>())) {
          fail("missing " + name.dump());
        }
      }
    } else if (keyword == "propertyNames") {
      for (auto it = value.begin(); value.is_object() && it != value.end(); ++it) {
        Validate(argument, json(it.key()), where + "/" + it.key() + " (name)", errors);
      }
    } else if (keyword == "items") {
      for (size_t i = 0; value.is_array() && i < value.size(); i++) {
        Validate(argument, value[i], where + "/" + std::to_string(i), errors);
      }
    } else if (keyword == "minItems" || keyword == "maxItems") {
      const size_t bound = argument.get<size_t>();
      if (value.is_array() &&
          (keyword == "minItems" ? value.size() < bound : value.size() > bound)) {
        fail(std::to_string(value.size()) + " items, against " + keyword + " " + argument.dump());
      }
    } else if (keyword == "enum") {
      if (std::find(argument.begin(), argument.end(), value) == argument.end()) {
        fail(value.dump() + " is none of " + argument.dump());
      }
    } else if (keyword == "const") {
      if (value != argument) {
        fail(value.dump() + " is not " + argument.dump());
      }
    } else if (keyword == "anyOf" || keyword == "oneOf") {
      size_t passed = 0;
      std::string reasons;
      for (const json& alternative : argument) {
        std::vector<std::string> failures = Check(alternative, value, where);
        passed += failures.empty();
        reasons += failures.empty() ? "" : " [" + failures.front() + "]";
      }
      if (passed == 0 || (keyword == "oneOf" && passed > 1)) {
        fail(std::to_string(passed) + " of the " + keyword + " alternatives match" + reasons);
      }
    } else if (keyword == "minimum" || keyword == "maximum") {
      if (value.is_number() && (keyword == "minimum" ? value < argument : value > argument)) {
        fail(value.dump() + " is beyond the " + keyword + " " + argument.dump());
      }
    } else if (keyword == "pattern") {
      if (value.is_string() &&
          !std::regex_search(value.get<std::string>(), std::regex(argument.get<std::string>()))) {
        fail(value.dump() + " does not match " + argument.dump());
      }
    } else if (keyword == "minLength" || keyword == "maxLength") {
      const size_t bound = argument.get<size_t>();
      if (value.is_string()) {
        const size_t length = CodePoints(value.get<std::string>());
        if (keyword == "minLength" ? length < bound : length > bound) {
          fail(value.dump() + " is against " + keyword + " " + argument.dump());
        }
      }
    } else {
      fail("the schema uses the keyword " + keyword + ", which this validator does not check");
    }
  }

  const json& root_;
};

} // namespace

const json& ResolveSchemaRef(const json& root, const json& schema) {
  if (!schema.is_object() || !schema.contains("$ref")) {
    return schema;
  }
  const std::string ref = schema["$ref"].get<std::string>();
  if (ref.rfind("#/", 0) != 0) {
    throw std::runtime_error("only references into the schema itself are followed: " + ref);
  }
  return root.at(json::json_pointer(ref.substr(1)));
}

std::vector<std::string> SchemaErrors(const json& schema, const json& value) {
  return Validator(schema).Check(schema, value, "");
}

} // namespace test
