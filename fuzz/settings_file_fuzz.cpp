// A settings store file as the program reads it back: JSON, then the settings record.
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "settings/settings.h"

FUZZ_TARGET(data) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) return 0;
  if (auto s = corvale::settings::settings_from_json(j)) (void)corvale::settings::to_json_text(*s);
  return 0;
}
