#include "shell/app_lifecycle/build_identity.h"

#include <algorithm>

#include "util/process.h"

namespace corvale::app_lifecycle {
nlohmann::ordered_json build_identity_for(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& executable) {
  nlohmann::ordered_json id;
  id["buildId"] = kBuildId;
  id["executable"] = executable ? nlohmann::ordered_json(executable->string()) : nlohmann::ordered_json(nullptr);
  id["resumeSetup"] = std::ranges::find(args, "--resume-setup") != args.end();
  id["version"] = kVersion;
  return id;
}

nlohmann::ordered_json get_build_identity() {
  return build_identity_for(process::process_arguments(), process::current_executable());
}

std::optional<std::filesystem::path> bundle_for_executable(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return std::nullopt;
  auto p1 = executable.parent_path();
  if (!p1.has_parent_path()) return std::nullopt;
  auto p2 = p1.parent_path();
  if (!p2.has_parent_path() || p2 == p2.root_path()) return std::nullopt;
  auto p3 = p2.parent_path();
  if (p1.filename() != "MacOS" || p2.filename() != "Contents" || p3.extension() != ".app") return std::nullopt;
  return p3;
}

}  // namespace corvale::app_lifecycle
