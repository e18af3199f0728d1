// A clinician's first hour on a Linux desktop as shipped: build/corvale --platform linux under
// openbox with its stock key bindings (Alt+Space is its window menu), the session's accessibility
// off (as a fresh session has it), PulseAudio with a null sink whose monitor is the microphone,
// the fake identity provider and the fake cloud. The settings file predates the Linux default, so its
// shortcut is Alt+Space. What the screens show is read as a screen reader reads it
// (build/fake-screen-reader --dump); clicks and keys come from XTest, as a mouse and keyboard.
//
// In order: the insertion row is not ready and "Enable access" turns the desktop's accessibility
// on; Home says the window manager holds the shortcut, and a new one is recorded in Settings; the
// dictation lands in the chart while the tray's timer line runs; the top bar drags the window;
// an AI Scribe recording with call audio hears another program's tone and not its own start cue.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_identity.h"
#include "fakes/fake_text_app.h"
#include "fakes/fake_tray_host.h"
#include "fakes/tone_speech.h"
#include "host/bridge_client.h"
#include "settings/settings.h"
#include "support/dictation_speech.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/wav.h"

#include "desktop/x11_driver.h"  // last: Xlib's macros

namespace corvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kWords = "patient denies chest pain today";
constexpr const char* kRefused =
    "Your shortcut Alt + Space doesn’t work: another application already uses this key combination. Choose another "
    "shortcut.";

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.erase(s.begin());
  return s;
}

struct Element {
  std::string name, role, text;
  int x = 0, y = 0, width = 0, height = 0;
};

// Polls `done` until it holds or `within` has passed on the clock (a screen read takes a while, so
// counting polls would stretch the limit many times over).
template <class Done>
bool within_time(Done done, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

class FirstHour : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Suite();
    s_->start();
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_ && s_->ready) << (s_ ? s_->why : ""); }

  struct Suite {
    testing::TempDir dir;
    std::unique_ptr<testing::ChildProcess> wm, cloud, app;
    std::unique_ptr<testing::PulseServer> pulse;
    fakes::FakeIdentityProvider idp;
    fakes::FakeTrayHost tray;
    std::unique_ptr<testing::FakeTextApp> chart;
    std::unique_ptr<host::BridgeClient> client;
    std::unique_ptr<host::EventStream> events;
    testing::X11 x;
    fs::path speech, log_file;
    ::Window main = 0;
    bool ready = false;
    std::string why;

    void start() {
      if (!x.ok()) return fail("no X display");
      if (!tray.wait_ready()) return fail("no session bus");
      wm = std::make_unique<testing::ChildProcess>(std::vector<std::string>{"/usr/bin/openbox"},
                                                   std::vector<std::string>{},
                                                   (dir.path() / "openbox.log").string());
      if (!testing::eventually([&] { return x.window_manager_running(); }, 30000)) return fail("openbox did not start");
      pulse = std::make_unique<testing::PulseServer>();
      if (!pulse->wait_ready()) return fail("no PulseAudio server");
      // The desktop's accessibility off, as a fresh session has it (a suite before may have turned
      // it on in this session); put back at the end.
      accessibility_was = accessibility_enabled();
      if (!set_accessibility(false)) return fail("the accessibility bus did not take IsEnabled false");
      cloud = std::make_unique<testing::ChildProcess>(std::vector<std::string>{CORVALE_BUILD_DIR "/fake-cloud"},
                                                      std::vector<std::string>{},
                                                      (dir.path() / "cloud.txt").string());
      auto line = testing::first_line((dir.path() / "cloud.txt").string());
      if (!line) return fail("the fake cloud did not start");
      json config = idp.config_overlay();
      config.update(json::parse(*line)["config"]);
      std::ofstream(dir.path() / "config.json") << config.dump();

      const fs::path data = dir.path() / "data" / "com.corvale.app";
      fs::create_directories(data);
      // The local model AI Scribe needs, so that a call-audio recording can start.
      auto model = testing::install_parakeet_fixture(data / "models");
      if (!model) return fail(model.error().message);
      auto record = settings::get_default_settings();  // this process keeps the old default
      record.selected_model = *model;
      record.ai_scribe_enabled = false;
      record.privacy_mode_enabled = false;
      record.start_hidden = false;
      record.overlay_visibility = settings::OverlayVisibility::RecordingOnly;
      if (record.bindings["transcribe"].current_binding != "option+space") return fail("not the old default");
      if (!testing::write_settings_file(data, record)) return fail("settings not written");

      const fs::path info_file = dir.path() / "ipc.json";
      log_file = dir.path() / "corvale.log";
      app = std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{std::string(CORVALE_BUILD_DIR) + "/corvale", "--platform", "linux", "--ipc-info",
                                   info_file.string()},
          std::vector<std::string>{"XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                   "CORVALE_CONFIG=" + (dir.path() / "config.json").string(),
                                   "CORVALE_LOG=corvale::delivery::clipboard=info,corvale::host=debug",
                                   "NO_AT_BRIDGE=0"},
          log_file.string());
      if (!testing::eventually([&] { return fs::exists(info_file); }, 60000)) return fail("no bridge");
      auto info = host::read_ipc_info(info_file);
      if (!info) return fail(info.error().message);
      client = std::make_unique<host::BridgeClient>(*info);
      auto stream = host::EventStream::open(*info, "main");
      if (!stream) return fail(stream.error().message);
      events = std::move(*stream);

      idp.add_account({.uid = "clinician-1", .email = "dr.lee@example.org", .password = "correct horse 7",
                       .display_name = "Dr Lee"});
      if (!testing::eventually([&] { return (main = x.find("Corvale")) != 0 && x.viewable(main); }, 60000))
        return fail("no main window");
      if (!testing::eventually([&] { return slurp_file(log_file).find("from window main") != std::string::npos; },
                               60000))
        return fail("the page did not load");
      x.activate(main);
      if (!testing::eventually([&] { return x.has_focus(main); }, 30000)) return fail("the main window has no focus");
      const std::string win = std::to_string(main);
      const std::vector<std::vector<std::string>> typing{
          {"mousemove", "--window", win, "40", "40", "click", "1"},
          {"key", "--delay", "50", "Tab", "ctrl+a"},
          {"type", "--delay", "20", "dr.lee@example.org"},
          {"key", "--delay", "50", "Tab", "ctrl+a"},
          {"type", "--delay", "20", "correct horse 7"},
          {"key", "Return"}};
      bool signed_in = false;
      for (int attempt = 0; attempt < 4 && !signed_in; ++attempt) {
        for (const auto& args : typing) {
          std::vector<std::string> argv{"/usr/bin/xdotool"};
          argv.insert(argv.end(), args.begin(), args.end());
          if (testing::run_process(argv).status != 0) return fail("xdotool failed");
        }
        signed_in = testing::eventually(
            [&] { return slurp_file(log_file).find("IPC set_current_user") != std::string::npos; }, 10000);
      }
      if (!signed_in) return fail("the sign-in did not reach the program");

      speech = dir.path() / "speech.wav";
      if (!testing::write_wav(speech, fakes::tone_speech({"patient", "denies", "chest", "pain", "today"}), 16000, 1))
        return fail("no speech");
      chart = std::make_unique<testing::FakeTextApp>("Chart");
      if (!chart->ok()) return fail("the chart did not start");
      ready = true;
    }
    void fail(std::string reason) { why = std::move(reason); }
    static std::optional<bool> accessibility_enabled() {
      auto r = testing::run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                     "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Get",
                                     "org.a11y.Status", "IsEnabled"});
      if (r.status != 0) return std::nullopt;
      return r.out.find("true") != std::string::npos;
    }
    static bool set_accessibility(bool on) {
      auto r = testing::run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                     "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                                     "org.a11y.Status", "IsEnabled", on ? "<true>" : "<false>"});
      return r.status == 0 && accessibility_enabled() == on;
    }
    std::optional<bool> accessibility_was;
    ~Suite() {
      chart.reset();
      for (auto* child : {app.get(), cloud.get(), wm.get()}) {
        if (!child) continue;
        child->signal(SIGTERM);
        (void)child->wait(30000);
      }
      if (accessibility_was) (void)set_accessibility(*accessibility_was);
    }
  };

  std::string log() const { return slurp_file(s_->log_file); }

  // What a screen reader finds showing in Corvale's windows now.
  std::vector<Element> screen() {
    auto r = testing::run_process(
        {std::string(CORVALE_BUILD_DIR) + "/fake-screen-reader", "--pid", std::to_string(s_->app->pid()), "--dump"});
    std::vector<Element> out;
    if (r.status != 0) return out;
    auto parsed = json::parse(r.out, nullptr, false);
    if (parsed.is_discarded()) return out;
    for (const auto& e : parsed.value("elements", json::array()))
      out.push_back({e.value("name", ""), e.value("role", ""), e.value("text", ""), e.value("x", 0), e.value("y", 0),
                     e.value("width", 0), e.value("height", 0)});
    return out;
  }
  static std::string words(const std::vector<Element>& elements) {
    std::string all;
    for (const auto& e : elements) all += e.name + "\n" + e.text + "\n";
    return all;
  }
  bool shows(const std::string& text, std::chrono::milliseconds within = 30s) {
    return within_time([&] { return words(screen()).find(text) != std::string::npos; }, within);
  }
  // The showing element whose name is `name` (a button's label), on the screen.
  std::optional<Element> element(const std::string& name, std::chrono::milliseconds within = 30s) {
    std::optional<Element> found;
    within_time(
        [&] {
          for (const auto& e : screen())
            if (trimmed(e.name) == name && e.width > 0 && e.height > 0) {
              found = e;
              return true;
            }
          return false;
        },
        within);
    return found;
  }
  // The element once it stays put between two reads (a page that scrolls it into view moves it).
  std::optional<Element> settled_element(const std::string& name, std::chrono::milliseconds within = 30s) {
    std::optional<Element> last;
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto now = element(name, within);
      if (now && last && now->x == last->x && now->y == last->y) return now;
      last = now;
      std::this_thread::sleep_for(300ms);
    }
    return std::nullopt;
  }
  void click(const Element& e) { s_->x.click(e.x + e.width / 2, e.y + e.height / 2); }

  json invoke(const std::string& command, const json& args = json::object()) {
    auto r = s_->client->invoke(command, args);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message);
    return r ? *r : json();
  }
  json transcribe_status() {
    for (const auto& s : invoke("get_shortcut_status"))
      if (s.value("id", "") == "transcribe") return s;
    return json();
  }
  void focus_main() {
    s_->x.activate(s_->main);
    ASSERT_TRUE(testing::eventually([&] { return s_->x.has_focus(s_->main); }, 30000)) << log();
  }

  bool next_event(const std::function<bool(const json&)>& match, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = s_->events->next(500ms);
      if (e && match(*e)) return true;
    }
    return false;
  }
  void drain_events() {
    while (s_->events->next(10ms)) {
    }
  }

  static inline Suite* s_ = nullptr;
};

TEST_F(FirstHour, WithAccessibilityOffTheInsertionRowIsNotReadyAndEnableAccessTurnsItOn) {
  EXPECT_EQ(invoke("is_accessibility_trusted"), json(false));
  // A new clinician who is not ready meets the setup dialog.
  ASSERT_TRUE(shows("A few quick permissions.")) << log();
  EXPECT_TRUE(shows("The desktop’s accessibility support, which lets Corvale reach other apps’ text fields."));
  const std::string words_now = words(screen());
  EXPECT_EQ(words_now.find("Privacy & Security"), std::string::npos);
  auto enable = element("Enable Insert into other apps");
  ASSERT_TRUE(enable) << words(screen());
  focus_main();
  click(*enable);
  ASSERT_TRUE(testing::eventually([&] { return invoke("is_accessibility_trusted") == json(true); }, 30000)) << log();
  EXPECT_TRUE(shows("Permission setup complete.")) << words(screen());
  auto done = element("Continue to Corvale");
  ASSERT_TRUE(done) << words(screen());
  click(*done);
  EXPECT_TRUE(within_time(
      [&] {
        const std::string now = words(screen());
        return now.find("A few quick permissions.") == std::string::npos &&
               now.find("Permission setup complete.") == std::string::npos;
      },
      30s));
}

TEST_F(FirstHour, AShortcutTheWindowManagerHoldsIsReportedAndAnotherOneIsRecordedInSettings) {
  const json status = transcribe_status();
  EXPECT_EQ(status.value("binding", ""), "option+space");
  EXPECT_EQ(status.value("registered", true), false);
  EXPECT_EQ(status.value("reason", json()), json("another application already uses this key combination")) << status;
  // The walkthrough opens for a new clinician once nothing is missing; closed from its Skip guide.
  if (auto skip = element("Skip guide", 20s)) {
    focus_main();
    click(*skip);
  }
  ASSERT_TRUE(shows(kRefused)) << words(screen());
  auto choose = element("Choose another shortcut");
  ASSERT_TRUE(choose) << words(screen());
  focus_main();
  click(*choose);
  auto change = settled_element("Change recording shortcut");
  ASSERT_TRUE(change) << words(screen());
  click(*change);
  ASSERT_TRUE(shows("Press keys...")) << words(screen());
  s_->x.tap({XK_Control_L, XK_Alt_L}, XK_space);
  ASSERT_TRUE(testing::eventually([&] { return transcribe_status().value("registered", false); }, 30000)) << log();
  EXPECT_EQ(transcribe_status().value("binding", ""), "ctrl+alt+space");
  EXPECT_TRUE(within_time([&] { return words(screen()).find(kRefused) == std::string::npos; }, 30s));
  // The help names the new shortcut (the settings button's name is its label).
  auto help = element("Help & shortcuts");
  ASSERT_TRUE(help) << words(screen());
  click(*help);
  EXPECT_TRUE(shows("Ctrl + Alt + Space")) << words(screen());
}

TEST_F(FirstHour, TheNextDictationLandsInTheChartWhileTheTraysTimerLineRuns) {
  s_->chart->send("set notes Note: ");
  ASSERT_TRUE(s_->chart->wait_for_field("notes", "Note: "));
  ::Window chart = 0;
  ASSERT_TRUE(testing::eventually([&] { return (chart = s_->x.find("Chart")) != 0 && s_->x.viewable(chart); }, 30000));
  s_->x.activate(chart);
  s_->chart->send("focus notes");
  ASSERT_TRUE(s_->chart->clipboard());
  ASSERT_TRUE(testing::eventually([&] { return s_->x.has_focus(chart); }, 30000)) << log();
  s_->x.tap({XK_Control_L}, XK_End);

  drain_events();
  s_->x.tap({XK_Control_L, XK_Alt_L}, XK_space);
  ASSERT_TRUE(next_event([](const json& e) { return e["event"] == "mic-level"; })) << log();
  // The tray's timer line runs with the recording: it reaches one second and more.
  const std::string ticked = s_->tray.wait_for_line(
      [](const std::string& l) {
        return l.find("Recording: 00:0") != std::string::npos && l.find("Recording: 00:00") == std::string::npos;
      },
      20s);
  EXPECT_FALSE(ticked.empty()) << "the tray showed: " << (s_->tray.lines().empty() ? "" : s_->tray.lines().back());
  auto played = s_->pulse->play(s_->speech);
  ASSERT_EQ(played.status, 0) << played.err;
  s_->x.tap({XK_Control_L, XK_Alt_L}, XK_space);
  std::string outcome;
  next_event([&](const json& e) {
    if (e["event"] != "overlay-state-changed") return false;
    outcome = e["payload"]["state"];
    return outcome != "recording" && outcome != "transcribing";
  });
  EXPECT_EQ(outcome, "inserted") << log();
  EXPECT_TRUE(s_->chart->wait_for_field("notes", std::string("Note: ") + kWords))
      << ::testing::PrintToString(s_->chart->lines());
}

TEST_F(FirstHour, TheTopBarDragsTheMainWindow) {
  focus_main();
  auto before = s_->x.box(s_->main);
  ASSERT_TRUE(before);
  // The top bar's title (the section's name), which is no button: where a clinician grabs the bar.
  std::optional<Element> bar;
  for (const auto& e : screen())
    if (e.role == "heading" && e.width > 0 && e.y >= before->y && e.y < before->y + 60 && (!bar || e.y < bar->y))
      bar = e;
  ASSERT_TRUE(bar) << words(screen());
  Display* d = s_->x.display();
  const int from_x = bar->x + bar->width / 2, from_y = bar->y + bar->height / 2;
  XTestFakeMotionEvent(d, DefaultScreen(d), from_x, from_y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(300ms);
  for (int step = 1; step <= 10; ++step) {
    XTestFakeMotionEvent(d, DefaultScreen(d), from_x + 15 * step, from_y + 8 * step, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(50ms);
  }
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  std::optional<testing::X11::Box> after;
  EXPECT_TRUE(testing::eventually(
      [&] {
        after = s_->x.box(s_->main);
        return after && std::abs(after->x - before->x - 150) <= 10 && std::abs(after->y - before->y - 80) <= 10;
      },
      20000))
      << "from " << before->x << "," << before->y << " to " << (after ? after->x : -1) << ","
      << (after ? after->y : -1) << "\n"
      << log();
}

TEST_F(FirstHour, CallAudioHearsAnotherProgramsToneAndNotCorvalesOwnStartCue) {
  invoke("set_recording_mode", {{"aiScribe", true}});
  invoke("change_system_audio_enabled_setting", {{"enabled", true}});
  invoke("change_audio_feedback_setting", {{"enabled", true}});
  ASSERT_EQ(invoke("is_system_audio_available"), json(true));
  const fs::path tone = s_->dir.path() / "call.wav";
  std::vector<float> samples(16000 * 3 / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 440.0 * double(i) / 16000.0));
  ASSERT_TRUE(testing::write_wav(tone, samples, 16000, 1));

  // The call-audio levels that came with the recording so far: how many, and the loudest band.
  int system_events = 0;
  float loudest = 0;
  auto read_levels = [&] {
    while (auto e = s_->events->next(10ms)) {
      if ((*e)["event"] != "mic-level" || (*e)["payload"].value("source", "") != "system") continue;
      ++system_events;
      for (const auto& level : (*e)["payload"]["levels"]) loudest = std::max(loudest, level.get<float>());
    }
  };
  // Corvale's own playback stream on the server, as `pactl list sink-inputs` shows it.
  const std::string own_pid = "application.process.id = \"" + std::to_string(s_->app->pid()) + "\"";
  auto own_stream_plays = [&] { return s_->pulse->pactl({"list", "sink-inputs"}).out.find(own_pid) != std::string::npos; };

  ASSERT_FALSE(own_stream_plays());
  drain_events();
  s_->x.tap({XK_Control_L, XK_Alt_L}, XK_space);
  // The start cue plays while call audio is already being recorded.
  bool cue_played = false;
  const auto cue_end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < cue_end) {
    if (own_stream_plays()) cue_played = true;
    else if (cue_played) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);  // the mix runs a little behind the clock
  read_levels();
  EXPECT_TRUE(cue_played) << log();
  EXPECT_GT(system_events, 0) << "no call-audio levels while the cue played\n" << log();
  EXPECT_LT(loudest, 0.02f) << "the start cue reached the call audio";

  system_events = 0;
  loudest = 0;
  auto played = s_->pulse->play(tone);  // paplay: another program's sound
  ASSERT_EQ(played.status, 0) << played.err;
  std::this_thread::sleep_for(300ms);
  read_levels();
  EXPECT_GT(system_events, 0);
  EXPECT_GT(loudest, 0.1f) << "the other program's tone was not in the call audio";

  invoke("cancel_operation");
  EXPECT_TRUE(testing::eventually(
      [&] {
        const std::string phase = invoke("get_companion_snapshot").value("phase", "");
        return phase != "recording" && phase != "starting";
      },
      30000));
  invoke("change_audio_feedback_setting", {{"enabled", false}});
  invoke("change_system_audio_enabled_setting", {{"enabled", false}});
}

}  // namespace
}  // namespace corvale
