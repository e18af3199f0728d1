// Reads a service reply that must be one JSON object, refusing repeated keys; the desktop API
// replies and the dictate reply share these error texts. Included only by .cpp files (it brings
// nlohmann/json).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_keys.h"
#include "util/result.h"

namespace corvale::cloud_dictation {

inline Result<nlohmann::json> read_reply_object(std::string_view body) {
  auto check = util::check_json_keys(body);
  if (!check.ok) {
    if (check.duplicate) return fail("duplicate field `{}`", *check.duplicate);
    return fail(check.parse_error.empty() ? "not JSON" : check.parse_error);
  }
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return fail("invalid type: expected an object");
  return j;
}

}  // namespace corvale::cloud_dictation
