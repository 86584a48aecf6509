// The one error of a bad scenario: a value that cannot be used, with the path of the member that
// holds it ("machine.memory[1].length", "actions[3].us"). Reading a scenario, powering its machine
// on and running its actions throw it; cpusim reports its message and exits with code 2.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

class ScenarioError : public std::runtime_error {
public:
  ScenarioError(const std::string& member, const std::string& reason)
      : std::runtime_error(Message(member, reason)), member_(member), reason_(reason) {}

  const std::string& member() const { return member_; }
  const std::string& reason() const { return reason_; }
  // what() as a string: a NUL in a quoted name does not end it.
  std::string message() const { return Message(member_, reason_); }

  // The same error with its member placed inside `outer` ("actions[3]" and "us" give
  // "actions[3].us").
  ScenarioError Within(const std::string& outer) const {
    if (member_.empty()) {
      return ScenarioError(outer, reason_);
    }
    return ScenarioError(outer + (member_[0] == '[' ? "" : ".") + member_, reason_);
  }

private:
  static std::string Message(const std::string& member, const std::string& reason) {
    return member.empty() ? reason : member + ": " + reason;
  }

  std::string member_;
  std::string reason_;
};

} // namespace sim
