/*
 * Converts macros to and from JSON with strict type checks. The readers meet in from_value, which
 * picks the object or the array reader by the shape of the value. The text readers first parse
 * with a callback that records repeated keys, because the finished value no longer shows them, and
 * pass each object its own finding. The first error ends a read, so a list gives either its
 * complete set of macros or one error.
 */
#include "audio_toolkit/dictation_format/macro_json.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace corvale::audio_toolkit::dictation_format {

namespace {

using nlohmann::json;

// Order matters: from_object takes the first four as required and treats the last as optional, and
// from_array expects its elements in this same order.
constexpr std::array<std::string_view, 5> kFields = {"id", "trigger", "replacement", "enabled", "noLeadingSpace"};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // dump adds the quotes and escapes. The replace handler substitutes invalid UTF-8, where the
    // default handler would throw while an error message is being built.
    case json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<Error> invalid_type(const json& v, std::string_view expected) {
  return fail("invalid type: {}, expected {}", describe(v), expected);
}

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// An explicit null is accepted and gives an unset option, the same result as leaving the value
// out.
Result<std::optional<bool>> read_optional_bool(const json& v) {
  if (v.is_null()) return std::optional<bool>{};
  auto b = read_bool(v);
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>{*b};
}

// The fifth element may be left out, so lengths 4 and 5 pass; 3 gets the first length message and
// 6 the second. Elements are then read in order, so the first one of a wrong type decides the
// error.
Result<DictationMacro> from_array(const json& arr) {
  if (arr.size() < 4) {
    return fail("invalid length {}, expected struct DictationMacro with 5 elements", arr.size());
  }
  if (arr.size() > 5) return fail("invalid length {}, expected fewer elements in array", arr.size());
  DictationMacro m;
  auto id = read_string(arr[0]);
  if (!id) return std::unexpected(id.error());
  auto trigger = read_string(arr[1]);
  if (!trigger) return std::unexpected(trigger.error());
  auto replacement = read_string(arr[2]);
  if (!replacement) return std::unexpected(replacement.error());
  auto enabled = read_bool(arr[3]);
  if (!enabled) return std::unexpected(enabled.error());
  m.id = std::move(*id);
  m.trigger = std::move(*trigger);
  m.replacement = std::move(*replacement);
  m.enabled = *enabled;
  if (arr.size() == 5) {
    auto nls = read_optional_bool(arr[4]);
    if (!nls) return std::unexpected(nls.error());
    m.noLeadingSpace = *nls;
  }
  return m;
}

// A repeated key is reported before a missing field or a wrong type. Keys outside kFields are not
// looked at, so extra ones are ignored.
Result<DictationMacro> from_object(const json& obj, const std::optional<std::string>& duplicate) {
  if (duplicate) return fail("duplicate field `{}`", *duplicate);
  DictationMacro m;
  // Fields are checked in table order, not in the order of the text: {"enabled":1} fails with the
  // missing "id", not with the type of "enabled".
  for (const auto field : std::span(kFields).first<4>()) {
    const auto it = obj.find(field);
    if (it == obj.end()) return fail("missing field `{}`", field);
    // The one boolean among the four required fields; the other three are strings and share the
    // code below.
    if (field == "enabled") {
      auto b = read_bool(*it);
      if (!b) return std::unexpected(b.error());
      m.enabled = *b;
      continue;
    }
    auto s = read_string(*it);
    if (!s) return std::unexpected(s.error());
    (field == "id" ? m.id : field == "trigger" ? m.trigger : m.replacement) = std::move(*s);
  }
  if (const auto it = obj.find("noLeadingSpace"); it != obj.end()) {
    auto nls = read_optional_bool(*it);
    if (!nls) return std::unexpected(nls.error());
    m.noLeadingSpace = *nls;
  }
  return m;
}

Result<DictationMacro> from_value(const json& v, const std::optional<std::string>& duplicate) {
  if (v.is_object()) return from_object(v, duplicate);
  if (v.is_array()) return from_array(v);
  return invalid_type(v, "struct DictationMacro");
}

// Parses the text and notes, for each object that a macro may be written as (the outermost
// objects), the first of the macro's keys that it gives twice. The ordinary reader would keep the
// last value silently.
struct Parsed {
  json value;
  std::vector<std::optional<std::string>> duplicates;  // by order of the outermost objects
};

Result<Parsed> parse_noting_duplicates(std::string_view text) {
  Parsed parsed;
  // One key set for each object now open, so the size is the object nesting depth. Arrays are not
  // counted, which lets an object inside a list still be an outermost one.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int, json::parse_event_t event, json& value) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        // The entry is added even when no key repeats, so that positions in duplicates match the
        // order of the outermost objects.
        if (open_objects.size() == 1) parsed.duplicates.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // Deeper keys are passed over: {"x":{"id":1,"id":2}} records nothing.
        if (open_objects.size() == 1 && value.is_string()) {
          const auto& key = value.get_ref<const std::string&>();
          const bool known = std::find(kFields.begin(), kFields.end(), key) != kFields.end();
          // insert reports false for a key already in the set. Just the first repeat is kept: with
          // "id" twice and then "trigger" twice, "id" is recorded.
          if (known && !open_objects.back().insert(key).second && !parsed.duplicates.back()) {
            parsed.duplicates.back() = key;
          }
        }
        break;
      default: break;
    }
    // Returning false would make the parser drop the value.
    return true;
  };
  try {
    parsed.value = json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception& e) {
    return fail("{}", e.what());
  }
  return parsed;
}

}  // namespace

nlohmann::ordered_json dictation_macro_to_json(const DictationMacro& macro) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = macro.id;
  out["trigger"] = macro.trigger;
  out["replacement"] = macro.replacement;
  out["enabled"] = macro.enabled;
  // An unset option is omitted rather than written as null, so reading the object back leaves it
  // unset again.
  if (macro.noLeadingSpace) out["noLeadingSpace"] = *macro.noLeadingSpace;
  return out;
}

nlohmann::ordered_json dictation_macros_to_json(const std::vector<DictationMacro>& macros) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& m : macros) out.push_back(dictation_macro_to_json(m));
  return out;
}

Result<DictationMacro> dictation_macro_from_json(const json& value) { return from_value(value, std::nullopt); }

Result<std::vector<DictationMacro>> dictation_macros_from_json(const json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<DictationMacro> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto m = from_value(element, std::nullopt);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<DictationMacro> parse_dictation_macro(std::string_view json_text) {
  auto parsed = parse_noting_duplicates(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  // A root object is the first to open, so its finding is at the front. With an array as root, the
  // front entry would belong to some object inside it, hence the is_object test.
  const auto duplicate =
      parsed->value.is_object() && !parsed->duplicates.empty() ? parsed->duplicates.front() : std::nullopt;
  return from_value(parsed->value, duplicate);
}

Result<std::vector<DictationMacro>> parse_dictation_macros(std::string_view json_text) {
  auto parsed = parse_noting_duplicates(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& value = parsed->value;
  if (!value.is_array()) return invalid_type(value, "a sequence");
  // Each object element of the list is one outermost object, in order.
  std::vector<DictationMacro> out;
  out.reserve(value.size());
  // Counts object elements, not list positions, because an element in array form adds no entry. An
  // array element that holds an object would add one, but from_array refuses it and the loop ends
  // there, so the index stays in step.
  size_t object_index = 0;
  for (const auto& element : value) {
    std::optional<std::string> duplicate;
    if (element.is_object() && object_index < parsed->duplicates.size()) duplicate = parsed->duplicates[object_index++];
    auto m = from_value(element, duplicate);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace corvale::audio_toolkit::dictation_format
