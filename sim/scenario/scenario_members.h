// The members a scenario document may have, object by object, and the actions with their members:
// the one list by which the reader refuses a member the format does not have (a typo would
// otherwise leave the default in place without a word), and which the JSON schema of the format
// in docs/ is checked against.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

struct MemberShape;

struct ShapeMember {
  std::string name;
  const MemberShape* shape;
};

enum class ShapeKind {
  kValue,   // a number, a string, a flag, or a list of them: no members
  kObject,  // an object of the named members
  kList,    // a list, each entry of `element`'s shape
  kMap,     // an object whose names the reader parses (MSR indexes, offsets), each value `element`
  kActions, // the timeline: a list of objects, each with the members of the action its "do" names
};

struct MemberShape {
  ShapeKind kind;
  std::vector<ShapeMember> members; // kObject: its members; kActions: each action and its members
  const MemberShape* element = nullptr; // kList and kMap
};

// The whole document.
const MemberShape& ScenarioShape();

// Throws ScenarioError at the first member of `document` that its object does not have, and at
// an action the timeline does not know, with the path and the closest name: "machine.topolgy: no
// such member; did you mean topology?". Values of another type than their shape are left to the
// reader, which names the type it expects.
void RefuseUnknownMembers(const nlohmann::json& document);

} // namespace sim
