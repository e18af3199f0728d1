#pragma once
// One SAX pass over a JSON text that finds a key given twice in one object, which the DOM parser
// would silently keep the last of. Pure; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace corvale::util {

struct JsonKeyCheck {
  bool ok = false;                       // the text is JSON and no object repeats a key
  std::optional<std::string> duplicate;  // the first repeated key
  std::string parse_error;               // the reader's text, its "[json.exception...] " prefix removed
};
JsonKeyCheck check_json_keys(std::string_view text);

}  // namespace corvale::util
