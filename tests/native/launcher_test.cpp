#include "native/launcher.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/sim.h"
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
  auto marker = std::filesystem::temp_directory_path() / "corvale_launcher_marker";
  std::filesystem::remove(marker);
  // The argument with a quote and a semicolon reaches the program as one argument, untouched.
  ASSERT_TRUE(
      l.spawn({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a'; rm -rf x", marker.string()}).has_value());
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(marker);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "a'; rm -rf x");
  std::filesystem::remove(marker);
}

TEST(DesktopSettings, TheToolFollowsTheCurrentDesktop) {
  using P = DesktopSettingsPane;
  using Cmd = std::optional<std::vector<std::string>>;
  struct Case {
    std::string_view desktop;
    P pane;
    Cmd want;
  };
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
