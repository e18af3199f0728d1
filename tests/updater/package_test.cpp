// `make package`'s archive is what the updater installs: unpacked by the updater's own code into
// a bundle, its program runs and names the build's version.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "updater/bundle_update.h"

namespace corvale {
namespace {

namespace fs = std::filesystem;

TEST(Package, TheReleaseArchiveInstallsThroughTheUpdater) {
  testing::TempDir dir;
  auto packaged = testing::run_process(
      {std::string(CORVALE_SOURCE_DIR) + "/scripts/package.sh", CORVALE_BUILD_DIR, dir.path().string()});
  ASSERT_EQ(packaged.status, 0) << packaged.err;
  const fs::path archive = dir.path() / "corvale-0.6.1-linux-x86_64.tar.gz";
  ASSERT_TRUE(fs::exists(archive));

  const fs::path bundle = dir.path() / "Applications" / "Corvale Desktop App.app";
  testing::write_bundle(bundle, "0.6.0", "old program");
  auto work = bundle_update::make_work_dir(bundle);
  ASSERT_TRUE(work);
  fs::rename(archive, *work / "update.tar.gz");
  auto installed = bundle_update::install_archive(*work / "update.tar.gz", bundle, *work, "0.6.1");
  ASSERT_TRUE(installed) << installed.error().message;

  auto run = testing::run_process({(bundle / "Contents/MacOS/corvale").string(), "--build-info"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto identity = nlohmann::json::parse(run.out);
  EXPECT_EQ(identity["version"], "0.6.1");
  EXPECT_EQ(identity["executable"], (bundle / "Contents/MacOS/corvale").string());
  EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/MacOS/corvale-atspi"));  // started from beside the program
  EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/MacOS/lib/libonnxruntime.so.1"));
  // The desktop library, and the EGL vendor with the file glvnd finds it by (its path is relative).
  for (const char* file : {"libcorvale_desktop.so", "libcorvale_egl_no_gl.so", "corvale_egl_no_gl.json"})
    EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/MacOS/lib" / file)) << file;
  EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/MacOS/resources/medical_vocabulary.json"));
}

}  // namespace
}  // namespace corvale
