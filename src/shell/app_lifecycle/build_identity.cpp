/*
 * Gathers what identifies the running build into one JSON object, from two compile-time constants
 * and two facts about the process. get_build_identity reads the live process; build_identity_for
 * works only from its parameters and the constants.
 */
#include "shell/app_lifecycle/build_identity.h"

#include <algorithm>

#include "native/bundle_info.h"
#include "util/process.h"

namespace corvale::app_lifecycle {
nlohmann::ordered_json build_identity_for(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& executable) {
  nlohmann::ordered_json id;
  id["buildId"] = kBuildId;
  // An unknown executable becomes JSON null, so the key is present either way.
  id["executable"] = executable ? nlohmann::ordered_json(executable->string()) : nlohmann::ordered_json(nullptr);
  id["resumeSetup"] = std::ranges::find(args, "--resume-setup") != args.end();
  id["version"] = kVersion;
  return id;
}

nlohmann::ordered_json get_build_identity() {
  return build_identity_for(process::process_arguments(), process::current_executable());
}

std::optional<std::filesystem::path> bundle_for_executable(const std::filesystem::path& executable) {
  return native::bundle_of_executable(executable);
}

}  // namespace corvale::app_lifecycle
