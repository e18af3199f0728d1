#pragma once
// Answering a request for a path from the embedded asset table: unknown paths fall back to the
// main page, HTML answers carry the content-security policy.
#include <string>
#include <string_view>

#include "host/context.h"
#include "util/result.h"

namespace corvale::host {

struct ServedAsset {
  std::string key;  // the entry that answered
  std::string_view body;
  std::string content_type;
  bool html = false;
};

// Fails with "not found" when neither the path nor any fallback is in the table.
Result<ServedAsset> serve_asset(const Context& context, std::string_view path);

std::string content_type_for(std::string_view key);

}  // namespace corvale::host
