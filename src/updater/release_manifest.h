#pragma once
// The release manifest we publish ("latest.json") and semantic-version order:
//   {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature", "size"}}}
// `signature` is the Base64 of the whole .minisig file; `size`, optional, the archive's bytes. A body that is not such an object, or
// whose version is not a semantic version, is not a manifest. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace corvale::release_manifest {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::string pre;  // the pre-release part after "-", empty for a release
};

// MAJOR.MINOR.PATCH with an optional "-pre" and "+build" (ignored for order); a leading "v" is
// allowed. "0.6.1.0" is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence: negative, zero or positive.
int compare(const SemVer& a, const SemVer& b);

struct PlatformEntry {
  std::string url;
  std::string signature;
  std::optional<uint64_t> size = {};  // the download may not be longer
};

struct Manifest {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::optional<PlatformEntry> entry;  // the "linux-x86_64" entry, none when absent
  std::string raw_json;                // the manifest as received
};

// Fails with the reason the body is not a manifest.
Result<Manifest> parse(std::string_view body);

}  // namespace corvale::release_manifest
