/*
 * Installs release archives over a bundle in a temporary folder and checks that the result is
 * either the new version in full or the old one untouched. Each install makes a work folder beside
 * the bundle, puts the archive there and hands both to install_archive. The rename operations can
 * be replaced, which lets a test refuse a chosen step. After most installs the folder around the
 * bundle is listed, so leftovers count as failures too.
 */
#include "updater/bundle_update.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"

namespace corvale::bundle_update {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TarEntry;

// Each test starts with version 0.6.1 on disk. The spaces in the bundle's name carry through to
// the work folder's name.
struct Install : ::testing::Test {
  testing::TempDir dir;
  fs::path bundle = dir.path() / "Applications" / "Corvale Desktop App.app";
  fs::path exe = bundle / "Contents" / "MacOS" / "corvale";

  void SetUp() override { testing::write_bundle(bundle, "0.6.1", "old program"); }

  // Takes the same steps as an update after its download. version is the one the archive must
  // contain, and ops stands in for the system's renames.
  Result<> install(const std::vector<TarEntry>& entries, std::string_view version = "0.6.2",
                   const RenameOps& ops = system_renames()) {
    auto work = make_work_dir(bundle);
    EXPECT_TRUE(work);
    if (!work) return fail("no work folder");
    // The work folder must be open to its owner and nobody else.
    EXPECT_EQ(fs::status(*work).permissions() & fs::perms::all, fs::perms::owner_all);
    testing::write_tar_gz(*work / "update.tar.gz", entries);
    return install_archive(*work / "update.tar.gz", bundle, *work, version, ops);
  }

  // Only the bundle is left beside it: every work folder is gone.
  void expect_clean() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bundle.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Corvale Desktop App.app"});
  }
  // Checks a library as well as the program, so a half-replaced bundle does not pass for the old
  // one.
  void expect_old() {
    EXPECT_EQ(slurp(exe), "old program");
    EXPECT_EQ(slurp(bundle / "Contents/MacOS/lib/libexample.so"), "library 0.6.1");
    expect_clean();
  }
};

TEST_F(Install, SwapsTheNewBundleIn) {
  auto entries = testing::bundle_entries("Corvale Desktop App.app", "0.6.2", "new program");
  // A file that the old bundle lacks shows that the whole tree is replaced, not just the files
  // both have.
  entries.push_back({"Corvale Desktop App.app/Contents/MacOS/resources/added.txt", TarEntry::Kind::File, "added"});
  ASSERT_TRUE(install(entries));
  EXPECT_EQ(slurp(exe), "new program");
  EXPECT_EQ(slurp(bundle / "Contents/MacOS/lib/libexample.so"), "library 0.6.2");
  EXPECT_EQ(slurp(bundle / "Contents/MacOS/resources/added.txt"), "added");
  // The executable bit has to survive packing and unpacking, or the new program could not start.
  EXPECT_TRUE((fs::status(exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
  expect_clean();
}

TEST_F(Install, RefusesArchivesThatAreNotThisVersionOfCorvale) {
  auto two = testing::bundle_entries("A.app", "0.6.2", "a");
  auto b = testing::bundle_entries("B.app", "0.6.2", "b");
  two.insert(two.end(), b.begin(), b.end());
  auto no_program = testing::bundle_entries("C.app", "0.6.2", "c");
  // Relies on bundle_entries placing the program at index 3; a change of order there would remove
  // something else.
  no_program.erase(no_program.begin() + 3);
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {"older package", testing::bundle_entries("C.app", "0.6.0", "older"),
       "The downloaded update is not version 0.6.2"},
      {"another app", testing::bundle_entries("C.app", "0.6.2", "x", "com.example.other"),
       "The downloaded update is not a Corvale bundle"},
      {"no program", no_program, "The downloaded update is not a Corvale bundle"},
      {"two top folders", two, "The downloaded update holds no application bundle"},
      {"only escaping entries",
       {{"../evil/Contents/Info.plist", TarEntry::Kind::File, "x"}},
       "The downloaded update holds no application bundle"},
  };
  // The cases share one installation. Each refusal must leave it as it was, which also gives the
  // next case its starting point.
  for (const auto& c : cases) {
    auto r = install(c.entries);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    expect_old();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
}

TEST_F(Install, EscapingEntriesAndLinksAreNotWritten) {
  auto entries = testing::bundle_entries("C.app", "0.6.2", "new program");
  entries.push_back({"C.app/../../outside.txt", TarEntry::Kind::File, "escaped"});
  entries.push_back({"C.app/Contents/MacOS/link", TarEntry::Kind::Symlink, "/etc/passwd"});
  // Bad entries beside a good bundle are skipped and the install goes on, unlike the archive above
  // that held nothing else.
  ASSERT_TRUE(install(entries));
  EXPECT_EQ(slurp(exe), "new program");
  EXPECT_FALSE(fs::exists(dir.path() / "outside.txt"));
  // symlink_status looks at the link itself, where a plain exists would follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle / "Contents/MacOS/link")));
}

TEST_F(Install, FallsBackToTwoRenamesAndRollsBackARefusedSwap) {
  auto entries = testing::bundle_entries("C.app", "0.6.2", "new program");
  auto real = system_renames();
  // EINVAL stands for a system that cannot swap two folders in one step. The install then moves
  // the old bundle aside and the new one in.
  RenameOps no_exchange{.exchange = [](const fs::path&, const fs::path&) { return EINVAL; }, .rename = real.rename};
  ASSERT_TRUE(install(entries, "0.6.2", no_exchange));
  EXPECT_EQ(slurp(exe), "new program");
  expect_clean();

  // The first install succeeded, so the old version has to be put back before the failure is
  // tried.
  fs::remove_all(bundle);  // back to the old installation
  testing::write_bundle(bundle, "0.6.1", "old program");
  int calls = 0;
  // Refuses just the second rename, the one that moves the new bundle into place. The first and
  // third reach the real rename, so the old bundle really moves away and returns.
  RenameOps second_fails{.exchange = no_exchange.exchange, .rename = [&](const fs::path& a, const fs::path& b) {
                           return ++calls == 2 ? EXDEV : real.rename(a, b);
                         }};
  auto r = install(entries, "0.6.2", second_fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 3);  // aside, refused, back
  expect_old();

  // EACCES is a real refusal, not a missing feature. The plain renames would work here, so the
  // failure shows that they are not tried.
  RenameOps exchange_fails{.exchange = [](const fs::path&, const fs::path&) { return EACCES; }, .rename = real.rename};
  ASSERT_FALSE(install(entries, "0.6.2", exchange_fails));
  expect_old();
}

// An install cut off by a kill leaves its folder, with the download and the unpacked tree: the
// next start sweeps it (and the randomly named ones of earlier versions), and the next install
// starts from an empty one. Another bundle's folder beside it stays.
TEST_F(Install, StaleWorkFoldersAreSweptAtStartAndClearedBeforeUse) {
  const fs::path apps = bundle.parent_path();
  // The folder's name comes from the bundle's name, so a later start can find what an interrupted
  // one left.
  const fs::path ours = work_dir_for(bundle);
  EXPECT_EQ(ours, apps / ".corvale-update-Corvale Desktop App.app");
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  testing::spit(outside / "keep.txt", "keep");
  for (const fs::path& stale : {ours, apps / ".corvale-update-Ab12Cd"}) {
    fs::create_directories(stale / "unpacked" / "Corvale Desktop App.app");
    testing::spit(stale / "update.tar.gz", std::string(4096, 'z'));
    // The link leads to a folder with a file in it; a removal that followed links would delete
    // that file.
    fs::create_directory_symlink(outside, stale / "unpacked" / "link");
  }
  const fs::path other = apps / ".corvale-update-Other.app";
  fs::create_directories(other);

  ASSERT_TRUE(sweep_work_dirs(bundle));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ours)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(apps / ".corvale-update-Ab12Cd")));
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep");  // the links were removed, not followed
  // Removed by hand because the sweep rightly leaves it, and expect_clean() at the end accepts
  // nothing beside the bundle.
  fs::remove(other);

  fs::create_directories(ours / "unpacked");
  testing::spit(ours / "update.tar.gz", "left over");
  auto work = make_work_dir(bundle);
  ASSERT_TRUE(work) << work.error().message;
  // The same path is used again, but emptied, so an old download cannot mix with a new one.
  EXPECT_EQ(*work, ours);
  EXPECT_TRUE(fs::is_empty(ours));
  // install() makes the work folder once more over the one just created, and the install still has
  // to succeed and tidy up.
  ASSERT_TRUE(install(testing::bundle_entries("Corvale Desktop App.app", "0.6.2", "new program")));
  expect_clean();
}

}  // namespace
}  // namespace corvale::bundle_update
