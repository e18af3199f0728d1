/*
 * Checks how programs and web addresses are started for the app, and which settings tool belongs
 * to which desktop. The simulated launcher is driven through the Launcher interface and read back
 * through the "opened" verb. The Linux launcher starts real processes: /bin/sh for plain spawning,
 * and small generated scripts in place of the desktop's opener. What the programs received comes
 * back through files they write.
 */
#include "native/launcher.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/sim.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace corvale::native {
namespace {

TEST(SimLauncher, RecordsWhatItWasAskedAndTheVerbShowsIt) {
  testing::TestApp t;
  install_launcher(t.app());
  auto launcher = t.app().try_state<Launcher>();
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(launcher->open_url("https://corvale.example/auth?x=1").has_value());
  ASSERT_TRUE(launcher->spawn({"/bin/sh", "-c", "exit 0", "a b"}).has_value());
  auto opened = t.app().sim_verbs().call(t.app(), "opened", nlohmann::json::object());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(*opened, nlohmann::json::parse(R"([{"kind":"url","what":"https://corvale.example/auth?x=1"},
      {"kind":"process","what":["/bin/sh","-c","exit 0","a b"]}])"));

  // The failure is set through the concrete type and met through the Launcher pointer fetched
  // earlier, so both must lead to the same object.
  t.app().try_state<SimLauncher>()->fail_with("no browser");
  auto refused = launcher->open_url("https://x.example");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "no browser");
}

TEST(LinuxLauncher, SpawnsWithAnArgumentVectorAndReportsAMissingProgram) {
  LinuxLauncher l;
  auto missing = l.spawn({"corvale-no-such-program-xyz"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("corvale-no-such-program-xyz"), std::string::npos);
  // The path is the same on each run; a leftover marker would end the wait below at once with old
  // content.
  auto marker = std::filesystem::temp_directory_path() / "corvale_launcher_marker";
  std::filesystem::remove(marker);
  // The argument with a quote and a semicolon reaches the program as one argument, untouched.
  ASSERT_TRUE(
      l.spawn({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a'; rm -rf x", marker.string()}).has_value());
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The shell creates the file for the redirection before printf fills it, so its existence does
  // not yet mean the text is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(marker);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "a'; rm -rf x");
  std::filesystem::remove(marker);
}

// The desktop's opener as the sign-in meets it: a failure in its first moments is the answer, an
// opener that keeps running (a browser it started in the foreground) counts as opened.
TEST(LinuxLauncher, AConfirmedOpenReportsAnOpenerThatFails) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const auto args = dir.path() / "args";
  auto opener = [&](std::string_view name, std::string_view body) {
    auto path = dir.path() / name;
    // Each script records its argument count and first argument before its body runs, giving "1:"
    // plus the address. Were the address split at its space, the count would be 2.
    testing::spit(path, fmt::format("#!/bin/sh\nprintf '%s:%s' \"$#\" \"$1\" > '{}'\n{}\n", args.string(), body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  struct Case {
    std::string opener;
    std::chrono::milliseconds grace;
    std::string error;  // empty: opened
  };
  const std::string url = "https://corvale.example/auth?port=1&state=a b";
  const Case cases[] = {
      {opener("opens", "exit 0"), 5s, ""},
      {opener("no-browser", "exit 3"), 5s, dir.path().string() + "/no-browser failed (exit status: 3)"},
      {opener("killed", "kill -9 $$"), 5s, dir.path().string() + "/killed failed (signal: 9 (SIGKILL))"},
      {opener("keeps-the-browser", "sleep 5"), 200ms, ""},
      {(dir.path() / "absent").string(), 5s, "Failed to start " + dir.path().string() + "/absent: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(args);
    LinuxLauncher l(c.opener);
    const auto began = std::chrono::steady_clock::now();
    auto r = l.open_url_confirmed(url, c.grace, [] { return true; });
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.opener;
    // 3 s lies below both the 5 s grace and the 5 s sleep: a script that exits must be noticed
    // early, the sleeping one answered after its 200 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.opener;
    if (!c.opener.ends_with("absent")) {
      EXPECT_EQ(testing::slurp(args), "1:" + url) << c.opener;
    }
  }
  // A caller that stops waiting is answered at once.
  LinuxLauncher slow(opener("slow", "sleep 5"));
  const auto began = std::chrono::steady_clock::now();
  // The last argument asks whether to go on waiting; false cuts the 60 s grace short and still
  // counts as opened.
  EXPECT_TRUE(slow.open_url_confirmed(url, 60s, [] { return false; }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST(DesktopSettings, TheToolFollowsTheCurrentDesktop) {
  using P = DesktopSettingsPane;
  using Cmd = std::optional<std::vector<std::string>>;
  struct Case {
    std::string_view desktop;
    P pane;
    Cmd want;
  };
  // The desktop is a colon-separated list, matched by whole entries without regard to case:
  // "ubuntu:GNOME" matches by its second entry and "kde" like "KDE", but "GNOME-Flashback" is not
  // GNOME. Without a match the result is nullopt.
  const Case cases[] = {
      {"GNOME", P::Accessibility, Cmd({"gnome-control-center", "universal-access"})},
      {"ubuntu:GNOME", P::Sound, Cmd({"gnome-control-center", "sound"})},
      {"KDE", P::Accessibility, Cmd({"systemsettings", "kcm_access"})},
      {"kde", P::Sound, Cmd({"systemsettings", "kcm_pulseaudio"})},
      {"X-Cinnamon", P::Sound, std::nullopt},
      {"", P::Accessibility, std::nullopt},
      {"GNOME-Flashback", P::Accessibility, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_settings_command(c.pane, c.desktop), c.want) << c.desktop;
}

}  // namespace
}  // namespace corvale::native
