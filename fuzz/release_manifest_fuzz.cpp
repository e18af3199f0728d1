// A release manifest as the updater reads it, and the versions it names.
#include "fuzz/input.h"
#include "updater/release_manifest.h"

namespace rm = corvale::release_manifest;

FUZZ_TARGET(data) {
  if (auto m = rm::parse(data)) {
    auto v = rm::parse_semver(m->version);
    if (!v) __builtin_trap();  // parse promised a semantic version
    (void)rm::compare(*v, *v);
  }
  if (auto a = rm::parse_semver(data)) (void)rm::compare(*a, rm::SemVer{});
  return 0;
}
