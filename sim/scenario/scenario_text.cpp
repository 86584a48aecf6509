// The scenario's JSON text read event by event, so that a member given twice is seen before the
// second value replaces the first, and an error has its position in the text.
#include "sim/scenario/scenario_text.h"

#include <algorithm>

namespace sim {
namespace {

using nlohmann::json;

// The library's message without its "[json.exception.parse_error.101] parse error at line 1,
// column 2: " lead, whose position is given as file:line:column instead.
std::string LibraryReason(const nlohmann::detail::exception& error) {
  std::string text = error.what();
  const size_t bracket = text.find("] ");
  if (bracket != std::string::npos) {
    text.erase(0, bracket + 2);
  }
  if (text.rfind("parse error", 0) == 0) {
    const size_t colon = text.find(": ");
    if (colon != std::string::npos) {
      text.erase(0, colon + 2);
    }
  }
  return text;
}

// "file:line:column" of the character at `offset` (0-based) of the text.
std::string Position(const std::string& name, const std::string& text, size_t offset) {
  offset = std::min(offset, text.size());
  const size_t line = 1 + size_t(std::count(text.begin(), text.begin() + offset, '\n'));
  const size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  const size_t column =
      line_start == std::string::npos || offset == 0 ? offset + 1 : offset - line_start;
  return name + ":" + std::to_string(line) + ":" + std::to_string(column);
}

class DocumentBuilder : public nlohmann::json_sax<json> {
public:
  DocumentBuilder(const std::string& text, const std::string& name) : text_(text), name_(name) {}

  json& document() { return document_; }
  // The error that stopped the parse, when one did.
  const std::optional<ScenarioError>& error() const { return error_; }

  bool null() override { return Add(json(nullptr)); }
  bool boolean(bool value) override { return Add(json(value)); }
  bool number_integer(number_integer_t value) override { return Add(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Add(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Add(json(value)); }
  bool string(string_t& value) override { return Add(json(std::move(value))); }
  bool binary(binary_t& value) override { return Add(json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    const Frame& frame = open_.back();
    if (frame.value->contains(name)) {
      error_ = ScenarioError(Inner(frame, name), "the member is given twice; give it once");
      return false;
    }
    key_ = name;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) override {
    // The library's position is one past the character it stopped at; a number too large for
    // any value is pointed at where it begins.
    const bool overflow = error.id == 406;
    const size_t offset = overflow ? position - std::min(position, last_token.size())
                                   : (position == 0 ? 0 : position - 1);
    const std::string reason = overflow ? "the number " + last_token + " is too large for any value"
                                        : LibraryReason(error);
    error_ = ScenarioError("", Position(name_, text_, offset) + ": " + reason);
    return false;
  }

private:
  struct Frame {
    json* value;
    std::string where;
  };

  static std::string Inner(const Frame& frame, const std::string& key) {
    return frame.where.empty() ? key : frame.where + "." + key;
  }

  // Where the next value goes: the path it will have, and the slot.
  json* Place(std::string* where) {
    if (open_.empty()) {
      where->clear();
      return &document_;
    }
    Frame& frame = open_.back();
    if (frame.value->is_array()) {
      *where = frame.where + "[" + std::to_string(frame.value->size()) + "]";
      frame.value->push_back(nullptr);
      return &frame.value->back();
    }
    *where = Inner(frame, key_);
    return &(*frame.value)[key_];
  }

  bool Add(json value) {
    std::string where;
    *Place(&where) = std::move(value);
    return true;
  }

  bool Open(json empty) {
    if (open_.size() >= size_t(kDeepestScenarioNesting)) {
      error_ = ScenarioTooDeep();
      return false;
    }
    std::string where;
    json* slot = Place(&where);
    *slot = std::move(empty);
    open_.push_back({slot, where});
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  const std::string& text_;
  const std::string& name_;
  json document_;
  std::vector<Frame> open_;
  std::string key_;
  std::optional<ScenarioError> error_;
};

} // namespace

ScenarioError ScenarioTooDeep() {
  return ScenarioError("", "the document nests deeper than " +
                               std::to_string(kDeepestScenarioNesting) + " levels");
}

json ParseScenarioText(const std::string& text, const std::string& name) {
  DocumentBuilder builder(text, name);
  if (!json::sax_parse(text, &builder)) {
    if (builder.error()) {
      throw *builder.error();
    }
    throw ScenarioError("", name + ": not a JSON document");
  }
  return std::move(builder.document());
}

} // namespace sim
