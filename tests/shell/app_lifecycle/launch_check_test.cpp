/*
 * Runs prepare_launch_for against simulated launch services and real folders in a temporary
 * directory. True means that this process goes on starting; false means that it ends, be it after
 * a successful hand-over, a declined alert or a failed installation. Running copies are dealt with
 * first, and only then comes the question of installing into an Applications folder. The tests
 * script the answers to the alerts, launch one bundle of a Scene, and read back the alerts, quit
 * requests, spawned commands and registrations together with the files left on disk.
 */
#include "shell/app_lifecycle/launch_check.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "native/bundle_info.h"
#include "native/launch_services.h"
#include "support/temp_dir.h"

namespace corvale::app_lifecycle {
namespace {

namespace fs = std::filesystem;
using native::Alert;
using native::SimLaunchServices;
using Quit = SimLaunchServices::QuitBehaviour;

// An empty id leaves the identifier key out altogether, which is how a bundle without an
// identifier is made.
std::string plist(std::string_view id, std::string_view version) {
  std::string out = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n";
  if (!id.empty()) out += "  <key>CFBundleIdentifier</key>\n  <string>" + std::string(id) + "</string>\n";
  out +=
      "  <key>CFBundleShortVersionString</key>\n  <string>" + std::string(version) + "</string>\n</dict>\n</plist>\n";
  return out;
}

// The payload stands in for the program's contents, so that a test can read the file at a target
// and tell which copy is there.
void make_bundle(const fs::path& app, std::string_view id, std::string_view version, std::string_view payload = "new") {
  fs::create_directories(app / "Contents" / "MacOS");
  testing::spit(app / "Contents" / "Info.plist", plist(id, version));
  testing::spit(app / "Contents" / "MacOS" / "corvale", payload);
}

// A home folder, a system Applications folder and this copy in Downloads.
struct Scene {
  // Members are initialised in the order of their declaration, and the paths below are built from
  // this one, so it has to stay first. It is also destroyed last.
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path system = dir.path() / "Applications";
  fs::path downloads = home / "Downloads" / "Corvale.app";
  fs::path system_target = system / "Corvale Desktop App.app";
  fs::path home_target = home / "Applications" / "Corvale Desktop App.app";
  fs::path backups = home / "Library/Application Support/com.corvale.app/installation-backups";
  SimLaunchServices sim;

  // Only the system folder and the downloaded bundle are created. The Applications folder in the
  // home is left out, so a test can tell whether the launch made one.
  Scene() {
    fs::create_directories(system);
    make_bundle(downloads, "com.corvale.app", "0.6.1");
    sim.set_home(home);
    sim.set_system_applications(system);
  }
  bool launch(const fs::path& bundle) { return prepare_launch_for(sim, bundle.string()); }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& a : sim.alerts()) out.push_back(a.title);
    return out;
  }
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  // An empty result therefore means "nothing there", not "the folder exists and is empty".
  static std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
    return out;
  }
};

TEST(LaunchCheck, TheSameCopyRunningIsActivatedAndTheLaunchGoesOn) {
  Scene s;
  make_bundle(s.system_target, "com.corvale.app", "0.6.1");
  s.sim.add_running({.pid = ::getpid(), .bundle = s.system_target});  // this process is skipped
  // Contents/.. leads back to the bundle itself. The copy must still count as the same one, so the
  // paths cannot be compared as plain text.
  s.sim.add_running({.pid = 4001, .bundle = s.system_target / "Contents" / ".."});
  EXPECT_TRUE(s.launch(s.system_target));
  EXPECT_EQ(s.sim.activated(), std::vector<int32_t>{4001});
  EXPECT_TRUE(s.sim.alerts().empty());
  EXPECT_TRUE(s.sim.registered().empty());  // nothing more was checked
}

TEST(LaunchCheck, ACopyElsewhereOffersTheSwitchAndEndsWhenTheOtherDoesNotQuit) {
  Scene s;
  make_bundle(s.system_target, "com.corvale.app", "0.6.1");
  // This copy takes the request to quit but stays open, so the launch has to wait for it and
  // finally give up.
  s.sim.add_running({.pid = 4001, .bundle = s.system_target, .on_quit = Quit::NeverQuits});
  s.sim.answer_alerts({true});
  EXPECT_FALSE(s.launch(s.downloads));
  ASSERT_EQ(s.sim.alerts().size(), 2u);
  EXPECT_EQ(s.sim.alerts()[0], (Alert{"Switch to this Corvale?",
                                      "Another copy is open at " + s.system_target.string() +
                                          ". Finish any recording before switching. This will close that copy and "
                                          "open Corvale 0.6.1.",
                                      "Switch to this version"}));
  EXPECT_EQ(s.sim.alerts()[1],
            (Alert{"The other copy is still open", "Finish your work and quit it, then reopen this version.", "OK"}));
  EXPECT_EQ(s.sim.quit_requests(), std::vector<int32_t>{4001});
  // The simulation adds up the time waited. The limit is 15 seconds, with at most 100 ms on top.
  EXPECT_GE(s.sim.waited(), std::chrono::seconds(15));
  EXPECT_LE(s.sim.waited(), std::chrono::milliseconds(15100));

  Scene refused;
  // A refusal gets a different second alert from a copy that simply stays open.
  refused.sim.add_running({.pid = 4002, .bundle = refused.system_target, .on_quit = Quit::Refuses});
  refused.sim.answer_alerts({true});
  EXPECT_FALSE(refused.launch(refused.downloads));
  EXPECT_EQ(refused.titles(), (std::vector<std::string>{"Switch to this Corvale?", "Close the other copy first"}));

  // A "%@" in the other copy's path is not a placeholder for the version.
  Scene declined;
  // If the placeholders were filled one after another in the growing text, the version would land
  // in the path and "100%@ sure" would read "1000.6.1 sure".
  const auto odd = declined.home / "100%@ sure" / "Corvale.app";
  declined.sim.add_running({.pid = 4003, .bundle = odd});
  EXPECT_FALSE(declined.launch(declined.downloads));  // unscripted: "Quit"
  EXPECT_TRUE(declined.sim.quit_requests().empty());
  ASSERT_EQ(declined.sim.alerts().size(), 1u);
  EXPECT_EQ(declined.sim.alerts()[0].text, "Another copy is open at " + odd.string() +
                                               ". Finish any recording before switching. This will close that "
                                               "copy and open Corvale 0.6.1.");
}

TEST(LaunchCheck, AStaleCopyAtTheSamePlaceIsSwitchedOverToo) {
  Scene s;
  make_bundle(s.system_target, "com.corvale.app", "0.6.1");
  // Launched long before this executable was last written.
  s.sim.add_running({.pid = 4001,
                     .bundle = s.system_target,
                     .launch_date = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30)});
  s.sim.answer_alerts({true});
  EXPECT_TRUE(s.launch(s.system_target));  // it quit; this copy runs from the install target
  EXPECT_EQ(s.titles(), std::vector<std::string>{"Switch to this Corvale?"});
  // Already at its install target, this copy is registered in place and no move is offered.
  EXPECT_EQ(s.sim.registered(), std::vector<fs::path>{s.system_target});
}

TEST(LaunchCheck, InstallsIntoTheHomeFolderWithABackupAndHandsOver) {
  Scene s;
  s.sim.set_system_applications(s.dir.path() / "NoApplications");  // not writable: it does not exist
  make_bundle(s.home_target, "com.corvale.app", "0.5.0", "old");
  s.sim.answer_alerts({true});
  // False although the installation worked: the installed copy is started by the spawned command,
  // and this process has to make way for it.
  EXPECT_FALSE(s.launch(s.downloads));
  EXPECT_EQ(s.titles(), std::vector<std::string>{"Move Corvale to Applications"});
  EXPECT_EQ(testing::slurp(s.home_target / "Contents" / "MacOS" / "corvale"), "new");
  auto backups = Scene::entries(s.backups);
  ASSERT_EQ(backups.size(), 1u);
  // Only the beginning and the extension of the backup's name are checked, as the part between
  // them is not fixed.
  EXPECT_TRUE(backups[0].string().starts_with("Corvale-") && backups[0].extension() == ".app") << backups[0];
  EXPECT_EQ(testing::slurp(s.backups / backups[0] / "Contents" / "MacOS" / "corvale"), "old");
  // A single entry shows that no temporary copy stays behind next to the installed bundle.
  EXPECT_EQ(Scene::entries(s.home_target.parent_path()), std::vector<fs::path>{"Corvale Desktop App.app"});
  ASSERT_EQ(s.sim.spawned().size(), 1u);
  // With sh -c the word after the script becomes $0, so the script sees the process id as $1 and
  // the bundle path as $2.
  EXPECT_EQ(s.sim.spawned()[0],
            (std::vector<std::string>{"/bin/sh", "-c", std::string(kInstallScript), "corvale-install",
                                      std::to_string(::getpid()), s.home_target.string()}));
  EXPECT_EQ(s.sim.registered(), std::vector<fs::path>{s.home_target});
}

TEST(LaunchCheck, AFailedCopyOrFinalMoveLeavesThePreviousCopy) {
  Scene s;
  make_bundle(s.system_target, "com.corvale.app", "0.5.0", "old");
  // The copy tool starts but ends with status 1, which brings up an alert, unlike a tool that
  // cannot start at all.
  s.sim.set_copy_status(1);
  s.sim.answer_alerts({true});
  EXPECT_FALSE(s.launch(s.downloads));
  EXPECT_EQ(s.titles(), (std::vector<std::string>{"Move Corvale to Applications", "Couldn’t install Corvale"}));
  // No half-made copy is left beside the old one.
  EXPECT_EQ(Scene::entries(s.system), std::vector<fs::path>{"Corvale Desktop App.app"});
  EXPECT_EQ(testing::slurp(s.system_target / "Contents" / "MacOS" / "corvale"), "old");

  // The copy tool cannot start: silent.
  Scene silent;
  silent.sim.fail_copy_tool_start(true);
  silent.sim.answer_alerts({true});
  EXPECT_FALSE(silent.launch(silent.downloads));
  EXPECT_EQ(silent.titles(), std::vector<std::string>{"Move Corvale to Applications"});

  // The backup cannot be made: the installed copy stays.
  Scene stuck;
  make_bundle(stuck.system_target, "com.corvale.app", "0.5.0", "old");
  stuck.sim.answer_alerts({true});
  // The parent has to exist for the next line to put a plain file where the backup folder belongs.
  // That file is what makes creating the folder fail.
  fs::create_directories(stuck.backups.parent_path());
  testing::spit(stuck.backups, "not a folder");
  EXPECT_FALSE(stuck.launch(stuck.downloads));
  EXPECT_EQ(stuck.titles(),
            (std::vector<std::string>{"Move Corvale to Applications", "Couldn’t replace the installed copy"}));
  EXPECT_EQ(Scene::entries(stuck.system), std::vector<fs::path>{"Corvale Desktop App.app"});
  EXPECT_EQ(testing::slurp(stuck.system_target / "Contents" / "MacOS" / "corvale"), "old");

  // The final move fails: the backup comes back and the temporary copy goes.
  Scene rollback;
  make_bundle(rollback.system_target, "com.corvale.app", "0.5.0", "old");
  rollback.sim.answer_alerts({true});
  rollback.sim.fail_move_to(rollback.system_target);
  EXPECT_FALSE(rollback.launch(rollback.downloads));
  EXPECT_EQ(rollback.titles(),
            (std::vector<std::string>{"Move Corvale to Applications", "Couldn’t finish installation"}));
  // After a failed installation there must be no hand-over, as it would start the old copy.
  EXPECT_TRUE(rollback.sim.spawned().empty());
  EXPECT_EQ(Scene::entries(rollback.system), std::vector<fs::path>{"Corvale Desktop App.app"});
  EXPECT_EQ(testing::slurp(rollback.system_target / "Contents" / "MacOS" / "corvale"), "old");
  // Empty because the backup was moved back to the target and not copied.
  EXPECT_TRUE(Scene::entries(rollback.backups).empty());
}

// The Linux platform's alerts name its file manager where the simulated one's name Finder, and its
// hand-over runs the installed bundle's program, there being no bundle opener.
TEST(LaunchCheck, OnLinuxTheAlertsNameTheFileManagerAndTheHandOverRunsTheInstalledProgram) {
  for (auto platform : {host::Platform::Sim, host::Platform::Linux}) {
    Scene s;
    s.sim.set_platform(platform);
    // A failing copy is used here to reach the alert whose text depends on the platform.
    s.sim.set_copy_status(1);
    s.sim.answer_alerts({true});
    EXPECT_FALSE(s.launch(s.downloads));
    ASSERT_EQ(s.sim.alerts().size(), 2u);
    EXPECT_EQ(s.sim.alerts()[1].text, platform == host::Platform::Sim
                                          ? "Drag this app into Applications in Finder, then open the installed copy."
                                          : "Drag this app into Applications in your file manager, then open the "
                                            "installed copy.");
  }
  // A fresh Scene, where the copy succeeds and the hand-over is reached. Only the script differs
  // from the other platform; its arguments keep their order.
  Scene s;
  s.sim.set_platform(host::Platform::Linux);
  s.sim.answer_alerts({true});
  EXPECT_FALSE(s.launch(s.downloads));
  ASSERT_EQ(s.sim.spawned().size(), 1u);
  EXPECT_EQ(s.sim.spawned()[0], (std::vector<std::string>{"/bin/sh", "-c", kLinuxInstallScript, "corvale-install",
                                                           std::to_string(::getpid()), s.system_target.string()}));
}

TEST(LaunchCheck, ANewerOrForeignInstalledAppIsNeverReplaced) {
  Scene s;
  // 0.10.0 is newer than 0.6.1 because 10 is greater than 6. Compared as text it would come first
  // and be replaced.
  make_bundle(s.system_target, "com.corvale.app", "0.10.0", "newer");
  // The first answer accepts the move, the second the offer made by the alert about the newer
  // copy.
  s.sim.answer_alerts({true, true});
  EXPECT_FALSE(s.launch(s.downloads));
  EXPECT_EQ(s.titles(), (std::vector<std::string>{"Move Corvale to Applications", "A newer Corvale is installed"}));
  EXPECT_EQ(testing::slurp(s.system_target / "Contents" / "MacOS" / "corvale"), "newer");
  ASSERT_EQ(s.sim.spawned().size(), 1u);
  // The hand-over goes to the newer copy already installed, whose contents were just shown to be
  // untouched.
  EXPECT_EQ(s.sim.spawned()[0].back(), s.system_target.string());

  Scene foreign;
  // The version 9.0 is higher than this copy's, yet the alert speaks of a different app: the
  // identifier decides before the versions are looked at.
  make_bundle(foreign.system_target, "com.example.other", "9.0");
  foreign.sim.answer_alerts({true});
  EXPECT_FALSE(foreign.launch(foreign.downloads));
  EXPECT_EQ(foreign.titles(),
            (std::vector<std::string>{"Move Corvale to Applications", "Applications contains a different app"}));
}

TEST(LaunchCheck, NoIdentifierEndsSilentlyAndQuitChangesNothing) {
  Scene s;
  // Writes the plist of the downloaded bundle anew, this time without an identifier.
  make_bundle(s.downloads, "", "0.6.1");
  EXPECT_FALSE(s.launch(s.downloads));
  EXPECT_TRUE(s.sim.alerts().empty());

  Scene quit;
  // No answer is scripted, and an alert without one counts as declined.
  EXPECT_FALSE(quit.launch(quit.downloads));
  EXPECT_EQ(quit.titles(), std::vector<std::string>{"Move Corvale to Applications"});
  EXPECT_TRUE(Scene::entries(quit.system).empty());
  EXPECT_FALSE(fs::exists(quit.home / "Applications"));
}

TEST(BundleInfo, ReadsTopLevelKeysAndComparesVersionsNumerically) {
  // The identifier inside the nested dict and the one in the XML comment are decoys: only a key
  // directly in the outer dict counts. The line break before the string is skipped, and &amp; is
  // decoded to &.
  const std::string xml =
      "<plist><dict><key>Nested</key><dict><key>CFBundleIdentifier</key><string>no</string>"
      "</dict><!-- <key>CFBundleIdentifier</key> --><key>CFBundleIdentifier</key>\n"
      "<string>com.corvale.app&amp;x</string></dict></plist>";
  EXPECT_EQ(native::plist_string(xml, "CFBundleIdentifier"), "com.corvale.app&x");
  EXPECT_EQ(native::plist_string(xml, "Missing"), std::nullopt);
  // Parts are compared as numbers from the left: 10 beats 9 in the first row, and 01 equals 1.
  // When one version runs out of parts it is the lower one, so 1.0 comes before 1.0.0 and the
  // empty version before 0.1.
  for (auto [a, b, want] : std::vector<std::tuple<const char*, const char*, int>>{{"0.10.0", "0.9.0", 1},
                                                                                  {"0.6.1", "0.6.1", 0},
                                                                                  {"1.0", "1.0.0", -1},
                                                                                  {"0.6.01", "0.6.1", 0},
                                                                                  {"", "0.1", -1}})
    EXPECT_EQ(native::compare_versions(a, b), want) << a << " " << b;
}

}  // namespace
}  // namespace corvale::app_lifecycle
