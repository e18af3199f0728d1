/*
 * Checks what the program reports about its own build: the argument scan that asks for the report,
 * the JSON record itself, and the search for the macOS bundle around an executable. The last test
 * starts the built program and compares its real output with the same record, so a new version or
 * build id has to be entered in both expected strings.
 */
#include "shell/app_lifecycle/build_identity.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "startup.h"
#include "support/process.h"

namespace corvale {
namespace {

const std::string kBinary = std::string(CORVALE_BUILD_DIR) + "/corvale";

TEST(ArgumentScan, FindsOnlyTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  } cases[] = {
      {{"corvale"}, false},
      {{"corvale", "--build-info"}, true},
      {{"corvale", "--foo", "--resume-setup", "--build-info"}, true},
      {{"corvale", "--build-info", "--build-info"}, true},
      {{"corvale", "--build-info=1"}, false},
      {{"corvale", "--Build-Info"}, false},
      {{"corvale", "-build-info"}, false},
      {{"--build-info"}, true},  // the program path itself is scanned too
  };
  for (const auto& c : cases)
    EXPECT_EQ(startup::wants_build_info(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(BuildIdentity, RecordInKeyOrder) {
  // The record is compared as text, so the order of the keys counts too. "--restarted" leaves no
  // trace in it.
  auto id = app_lifecycle::build_identity_for({"corvale", "--restarted"}, std::filesystem::path("/opt/x/corvale"));
  EXPECT_EQ(
      id.dump(),
      R"({"buildId":"0.6.1-hardened-runtime-2","executable":"/opt/x/corvale","resumeSetup":false,"version":"0.6.1"})");
  auto resumed = app_lifecycle::build_identity_for({"corvale", "--resume-setup"}, std::nullopt);
  EXPECT_EQ(resumed["resumeSetup"], true);
  EXPECT_TRUE(resumed["executable"].is_null());
  // Like the build-info switch, this one must match exactly; a value after "=" makes it a
  // different argument.
  EXPECT_EQ(app_lifecycle::build_identity_for({"corvale", "--resume-setup=1"}, std::nullopt)["resumeSetup"], false);
}

TEST(BuildIdentity, BundleForExecutable) {
  using app_lifecycle::bundle_for_executable;
  // The bundle is three levels above the program, past MacOS and Contents. Those names and the
  // .app ending are matched with case.
  EXPECT_EQ(bundle_for_executable("/Applications/Corvale.app/Contents/MacOS/Corvale"),
            std::filesystem::path("/Applications/Corvale.app"));
  EXPECT_EQ(bundle_for_executable("/x/Corvale.APP/Contents/MacOS/Corvale"), std::nullopt);
  EXPECT_EQ(bundle_for_executable("/x/Corvale.app/contents/MacOS/Corvale"), std::nullopt);
  EXPECT_EQ(bundle_for_executable("/x/Corvale.app/Contents/macos/Corvale"), std::nullopt);
  EXPECT_EQ(bundle_for_executable("/work/build/corvale"), std::nullopt);
  EXPECT_EQ(bundle_for_executable("corvale"), std::nullopt);
}

TEST(BuildInfoCommandLine, PrintsOneCompactLineAndExits) {
  // The program prints its resolved path, so a build folder reached through a symbolic link would
  // not match without canonical().
  auto exe = std::filesystem::canonical(kBinary).string();
  // Trace logging is requested so that a logger, had one started, would have something to write to
  // stderr.
  auto r = testing::run_process({kBinary, "--foo", "--build-info", "--build-info"}, {"CORVALE_LOG=trace"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"buildId":"0.6.1-hardened-runtime-2","executable":")" + exe +
                       R"(","resumeSetup":false,"version":"0.6.1"})" + "\n");
  EXPECT_EQ(r.err, "");  // nothing else ran, not even the logger

  auto resumed = testing::run_process({kBinary, "--resume-setup", "--build-info"});
  EXPECT_EQ(resumed.status, 0);
  EXPECT_NE(resumed.out.find(R"("resumeSetup":true)"), std::string::npos);
}

}  // namespace
}  // namespace corvale
