// A validator of the part of JSON Schema (draft 2020-12) that docs/scenario.schema.json uses:
// type, properties, additionalProperties, required, propertyNames, items, minItems, maxItems,
// enum, const, anyOf, oneOf, minimum, maximum, pattern, minLength, maxLength and $ref to
// "#/$defs/...", plus the annotations $schema, $id, $defs, title and description. Any other
// keyword is reported as an error of the schema, so that the schema cannot lean on a check that
// is never made.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace test {

// Each way `value` fails `schema`, as "path: problem" ("/machine/tsc_hz: ..."); empty when it
// is valid.
std::vector<std::string> SchemaErrors(const nlohmann::json& schema, const nlohmann::json& value);

// The schema that a "$ref" names, or the schema itself when it has none.
const nlohmann::json& ResolveSchemaRef(const nlohmann::json& root, const nlohmann::json& schema);

} // namespace test
