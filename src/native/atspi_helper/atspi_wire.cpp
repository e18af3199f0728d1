/*
 * Turns accessibility values into JSON and back, and reads single members out of one-line JSON
 * messages. value_to_json and value_from_json mirror each other over the five value shapes, while
 * line_of and parse_line do the same for a whole message. The readers test a member's type before
 * they take it, so a wrong type ends as an empty optional or a skipped entry. The functions share
 * no state and can be called in any order.
 */
#include "native/atspi_helper/atspi_wire.h"

namespace corvale::native::atspi_wire {

using json = nlohmann::json;

json value_to_json(const AxValue& value) {
  struct Visit {
    json operator()(std::monostate) const { return nullptr; }
    json operator()(const std::string& s) const { return s; }
    json operator()(bool b) const { return b; }
    json operator()(const AxRange& r) const { return {{"location", r.location}, {"length", r.length}}; }
    json operator()(const AxElement& e) const { return {{"element", e.id}}; }
  };
  return std::visit(Visit{}, value);
}

std::optional<AxValue> value_from_json(const json& j) {
  if (j.is_null()) return AxValue{};
  if (j.is_string()) return AxValue{j.get<std::string>()};
  if (j.is_boolean()) return AxValue{j.get<bool>()};
  if (!j.is_object()) return std::nullopt;
  // The exact member count keeps an object with extra members from passing as an element:
  // {"element":5,"x":1} ends in nullopt.
  if (j.size() == 1 && j.contains("element") && j["element"].is_number_unsigned())
    return AxValue{AxElement{j["element"].get<uint64_t>()}};
  if (j.size() == 2 && j.contains("location") && j.contains("length") && j["location"].is_number_integer() &&
      j["length"].is_number_integer())
    return AxValue{AxRange{j["location"].get<int64_t>(), j["length"].get<int64_t>()}};
  return std::nullopt;
}

// An indent of -1 keeps the dump on one line, and newlines inside strings are escaped, so the one
// added here is the line's end.
std::string line_of(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

std::optional<json> parse_line(std::string_view line) {
  auto j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::vector<uint64_t> held_elements(const json& answer) {
  std::vector<uint64_t> out;
  auto it = answer.find("held");
  if (it == answer.end() || !it->is_array()) return out;
  // Id 0 means no element, so it is left out: [0,7,"x"] gives just 7.
  for (const auto& e : *it)
    if (e.is_number_unsigned() && e.get<uint64_t>() != 0) out.push_back(e.get<uint64_t>());
  return out;
}

std::optional<uint64_t> unsigned_field(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<bool> bool_field(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<AxError> error_of(const json& answer) {
  auto it = answer.find("err");
  if (it == answer.end() || !it->is_number_integer()) return std::nullopt;
  switch (const auto code = static_cast<AxError>(it->get<int>())) {
    case AxError::Success:
    case AxError::Failure:
    case AxError::IllegalArgument:
    case AxError::InvalidElement:
    case AxError::CannotComplete:
    case AxError::AttributeUnsupported:
    case AxError::ActionUnsupported:
    case AxError::APIDisabled:
    case AxError::NoValue: return code;
  }
  return std::nullopt;
}

}  // namespace corvale::native::atspi_wire
