#pragma once
// Which build runs, from which executable, and whether this launch resumes onboarding.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvale::app_lifecycle {

inline constexpr const char* kVersion = CORVALE_VERSION;
inline constexpr const char* kBuildId = "0.6.1-hardened-runtime-2";

// {"buildId", "executable", "resumeSetup", "version"}, keys in that order, from the process
// arguments and executable (util/process.h).
nlohmann::ordered_json get_build_identity();
nlohmann::ordered_json build_identity_for(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& executable);

// …/Name.app/Contents/MacOS/Name gives …/Name.app; anything else gives none.
std::optional<std::filesystem::path> bundle_for_executable(const std::filesystem::path& executable);

}  // namespace corvale::app_lifecycle
