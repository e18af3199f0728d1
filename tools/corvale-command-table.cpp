// Prints the application's command table as JSON, each command with the payload keys it reads:
//   corvale-command-table   {"get_settings": {"required": [], "optional": []}, ...}
// The pages' test compares it with the typed command layer (web/src/commands/index.ts).
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_table.h"

int main() {
  std::map<std::string, nlohmann::json> sorted;
  for (const auto& [name, entry] : corvale::commands::command_table().entries()) {
    nlohmann::json required = nlohmann::json::array(), optional = nlohmann::json::array();
    for (const auto& argument : entry.arguments) (argument.required ? required : optional).push_back(argument.key);
    sorted[name] = {{"required", required}, {"optional", optional}};
  }
  std::printf("%s\n", nlohmann::json(sorted).dump(1).c_str());
  return 0;
}
