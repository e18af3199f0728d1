#pragma once
// Application bundles on disk: which bundle holds an executable (…/Name.app/Contents/MacOS/x),
// and the identifier and short version of a bundle's "Contents/Info.plist" (the XML form).
// Pure file reads, safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::native {

std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable);

struct BundleInfo {
  std::optional<std::string> identifier;  // "CFBundleIdentifier"
  std::string short_version;              // "CFBundleShortVersionString"; empty when absent
};

// None when the bundle has no readable Info.plist.
std::optional<BundleInfo> read_bundle_info(const std::filesystem::path& bundle);
// The string value of a key of the top-level dictionary of an XML property list.
std::optional<std::string> plist_string(std::string_view xml, std::string_view key);

// Digit runs compare as numbers, so "0.10.0" is greater than "0.9.0"; negative, zero, positive.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace corvale::native
