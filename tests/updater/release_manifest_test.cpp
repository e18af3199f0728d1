/*
 * Pins down how versions are ordered and which manifest bodies are accepted. A manifest that is
 * sound but has nothing for linux-x86_64 parses with an empty entry, while a broken one is an
 * error.
 */
#include "updater/release_manifest.h"

#include <gtest/gtest.h>

namespace corvale::release_manifest {
namespace {

// The 99 only stands in after a failed parse. It would satisfy EXPECT_GT, but the EXPECT_TRUE
// above it has already failed the test by then.
int order(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  return x && y ? compare(*x, *y) : 99;
}

TEST(ReleaseManifest, SemanticVersionOrder) {
  EXPECT_EQ(order("0.6.1", "0.6.1"), 0);
  EXPECT_LT(order("0.6.1", "0.6.10"), 0);
  EXPECT_LT(order("0.6.9", "0.6.10"), 0);
  EXPECT_GT(order("0.6.2", "0.6.1"), 0);
  EXPECT_GT(order("1.0.0", "0.99.99"), 0);
  EXPECT_LT(order("0.6.2-beta.1", "0.6.2"), 0);
  // Numeric parts compare as numbers, 2 before 10; as text "10" would come first.
  EXPECT_LT(order("0.6.2-beta.2", "0.6.2-beta.10"), 0);
  EXPECT_LT(order("0.6.2-1", "0.6.2-alpha"), 0);
  EXPECT_EQ(order("0.6.2+build.5", "v0.6.2"), 0);
  for (const char* bad : {"0.6.1.0", "0.6", "06.1.0", "0.6.x", "", "0.6.1-", "0.6.1-a..b"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ReleaseManifest, ParsesOurManifestAndRefusesOtherBodies) {
  auto m = parse(R"({"version": "0.6.2", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
                     "platforms": {"linux-x86_64": {"url": "https://cdn.example/u.tar.gz", "signature": "c2ln"},
                                   "darwin-aarch64": {"url": "x", "signature": "y"}}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version, "0.6.2");
  EXPECT_EQ(m->notes, "Fixes");
  ASSERT_TRUE(m->entry);
  EXPECT_EQ(m->entry->url, "https://cdn.example/u.tar.gz");

  auto other_platform =
      parse(R"({"version": "0.6.2", "platforms": {"darwin-aarch64": {"url": "x", "signature": "y"}}})");
  ASSERT_TRUE(other_platform);
  EXPECT_FALSE(other_platform->entry);

  // The last body has an entry for our platform with a number as its url, which refuses the whole
  // manifest instead of leaving the entry empty.
  for (const char* bad :
       {"<html>", "[]", R"({"platforms": {}})", R"({"version": "0.6.1.0", "platforms": {}})", R"({"version": "0.6.2"})",
        R"({"version": "0.6.2", "platforms": {"linux-x86_64": {"url": 1}}})"})
    EXPECT_FALSE(parse(bad)) << bad;
}

}  // namespace
}  // namespace corvale::release_manifest
