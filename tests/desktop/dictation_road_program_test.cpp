// The whole shortcut dictation as a clinician meets it on the Linux desktop: build/corvale
// --platform linux on the session's display under a real window manager (openbox), its main
// window shown, signed in through the fake identity provider, the fake cloud transcribing, tones
// played into a PulseAudio null sink whose monitor is the microphone. The clinician clicks into a
// chart field that already holds text, presses the shortcut, speaks, presses again: the chart's
// text stays and the dictation follows it.
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <ctime>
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
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/wav.h"
#include "util/fs.h"

#include "desktop/x11_driver.h"  // last: Xlib's macros

namespace corvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kWords = "patient denies chest pain today";

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<int> menu_id(const std::string& line, const std::string& label) {
  if (line.empty()) return std::nullopt;
  const json menu = json::parse(line)["menu"];  // a range over a temporary's member would dangle
  for (const auto& item : menu)
    if (item["label"] == label) return item["id"].get<int>();
  return std::nullopt;
}

// One program, window manager, sound server and chart for the suite: GTK and WebKit take long to
// start on a loaded machine. The tests run in the order written.
class DictationRoad : public ::testing::Test {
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
    bool ready = false;
    std::string why;

    void start() {
      if (!x.ok()) return fail("no X display");
      if (!tray.wait_ready()) return fail("no session bus");
      wm = std::make_unique<testing::ChildProcess>(std::vector<std::string>{"/usr/bin/openbox"},
                                                   std::vector<std::string>{},
                                                   (dir.path() / "openbox.log").string());
      if (!testing::eventually([&] { return x.window_manager_running(); }, 30000)) return fail("openbox did not start");
      pulse = std::make_unique<testing::PulseServer>();  // PULSE_SERVER for the program started below
      if (!pulse->wait_ready()) return fail("no PulseAudio server");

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
      auto record = settings::get_default_settings();
      record.ai_scribe_enabled = false;
      record.privacy_mode_enabled = false;
      record.start_hidden = false;
      // The pill shows while a dictation runs and goes when it is over.
      record.overlay_visibility = settings::OverlayVisibility::RecordingOnly;
      // The window manager keeps alt+space (the default) for its window menu.
      record.bindings["transcribe"].current_binding = "ctrl+shift+d";
      if (!testing::write_settings_file(data, record)) return fail("settings not written");

      const fs::path info_file = dir.path() / "ipc.json";
      log_file = dir.path() / "corvale.log";
      app = std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{std::string(CORVALE_BUILD_DIR) + "/corvale", "--platform", "linux", "--ipc-info",
                                   info_file.string()},
          std::vector<std::string>{"XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                   "CORVALE_CONFIG=" + (dir.path() / "config.json").string(),
                                   "CORVALE_LOG=corvale::delivery::clipboard=info,corvale::host=debug",
                                   // Its own windows on the accessibility bus, as on a clinician's desktop.
                                   "NO_AT_BRIDGE=0"},
          log_file.string());
      if (!testing::eventually([&] { return fs::exists(info_file); }, 60000)) return fail("no bridge");
      auto info = host::read_ipc_info(info_file);
      if (!info) return fail(info.error().message);
      client = std::make_unique<host::BridgeClient>(*info);
      auto stream = host::EventStream::open(*info, "main");
      if (!stream) return fail(stream.error().message);
      events = std::move(*stream);

      // The clinician signs in on the page: the page, not the bridge, owns who is signed in.
      idp.add_account({.uid = "clinician-1", .email = "dr.lee@example.org", .password = "correct horse 7",
                       .display_name = "Dr Lee"});
      ::Window main = 0;
      if (!testing::eventually([&] { return (main = x.find("Corvale")) != 0 && x.viewable(main); }, 60000))
        return fail("no main window");
      if (!testing::eventually([&] { return slurp_file(log_file).find("from window main") != std::string::npos; },
                               60000))
        return fail("the page did not load");
      x.activate(main);
      if (!testing::eventually([&] { return x.has_focus(main); }, 30000)) return fail("the main window has no focus");
      // What the onboarding's Accessibility step does: turns the desktop's accessibility on. Done
      // before the sign-in, so that the first check of the signed-in page finds everything granted
      // and opens the walkthrough every time.
      auto trusted = client->invoke("request_accessibility_trust");
      if (!trusted || *trusted != json(true)) return fail("the desktop's accessibility could not be turned on");
      // The form shows once the page knows nobody is signed in: keys sent before that are lost, so
      // the clinician's typing is tried again until the sign-in reaches the program.
      const std::string win = std::to_string(main);
      const std::vector<std::vector<std::string>> typing{
          {"mousemove", "--window", win, "40", "40", "click", "1"},  // the page's empty margin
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
      // A new clinician meets the walkthrough, which rehearses the shortcut instead of recording.
      // Its level preview answers only while it rehearses: what tells this test it is open.
      auto rehearsing = [&] {
        auto r = client->invoke("start_mic_level_preview", {{"previewId", "walkthrough-probe"}});
        if (!r) return r.error().message.find("only available in the walkthrough") == std::string::npos;
        (void)client->invoke("stop_mic_level_preview", {{"previewId", "walkthrough-probe"}});
        return true;
      };
      if (!testing::eventually(rehearsing, 60000)) return fail("the walkthrough did not open");
      // Closed with its close button, the first control of the dialog, from the keyboard.
      bool closed = false;
      for (int attempt = 0; attempt < 4 && !closed; ++attempt) {
        x.activate(main);
        if (!testing::eventually([&] { return x.has_focus(main); }, 30000)) return fail("the main window has no focus");
        x.tap({}, XK_Tab);
        x.tap({}, XK_Return);
        closed = testing::eventually([&] { return !rehearsing(); }, 10000);
      }
      if (!closed) return fail("the walkthrough did not close");

      speech = dir.path() / "speech.wav";
      if (!testing::write_wav(speech, fakes::tone_speech({"patient", "denies", "chest", "pain", "today"}), 16000, 1))
        return fail("no speech");
      chart = std::make_unique<testing::FakeTextApp>("Chart");
      if (!chart->ok()) return fail("the chart did not start");
      ready = true;
    }
    void fail(std::string reason) { why = std::move(reason); }
    ~Suite() {
      chart.reset();
      for (auto* child : {app.get(), cloud.get(), wm.get()}) {
        if (!child) continue;
        child->signal(SIGTERM);
        (void)child->wait(30000);
      }
    }
  };

  std::string log() const { return slurp_file(s_->log_file); }
  ::Window window(const std::string& title) {
    ::Window w = 0;
    EXPECT_TRUE(testing::eventually([&] { return (w = s_->x.find(title)) != 0 && s_->x.viewable(w); }, 60000))
        << title << "\n" << log();
    return w;
  }

  // The clinician clicks into the chart's field, which holds `text` with the caret at its end.
  void click_into(const std::string& field, const std::string& text) {
    s_->chart->send("set " + field + " " + text);
    ASSERT_TRUE(s_->chart->wait_for_field(field, text));
    ::Window chart = window("Chart");
    s_->x.activate(chart);
    s_->chart->send("focus " + field);
    ASSERT_TRUE(s_->chart->clipboard());  // a barrier: the focus has been given
    ASSERT_TRUE(testing::eventually([&] { return s_->x.has_focus(chart); }, 30000)) << log();
    // An entry selects all of its text when it takes the focus; the clinician's click leaves the
    // caret where the typing goes on.
    s_->x.tap({XK_Control_L}, XK_End);
  }

  // Press, wait until the microphone delivers, speak, press again; the overlay's outcome.
  // `recording` runs while the microphone listens.
  std::string dictate(const std::function<void()>& recording = {}) {
    drain_events();
    s_->x.tap({XK_Control_L, XK_Shift_L}, XK_d);
    if (!next_event([](const json& e) { return e["event"] == "mic-level"; })) return "no microphone levels";
    if (recording) recording();
    auto played = s_->pulse->play(s_->speech);
    if (played.status != 0) return "paplay failed: " + played.err;
    s_->x.tap({XK_Control_L, XK_Shift_L}, XK_d);
    std::string outcome;
    next_event([&](const json& e) {
      if (e["event"] != "overlay-state-changed") return false;
      outcome = e["payload"]["state"];
      return outcome != "recording" && outcome != "transcribing";
    });
    return outcome;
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

  // The pill's place on the primary display's work area: 54 px from the right edge, its middle at
  // three quarters of the height (scale 1).
  testing::X11::Box pill_place() {
    auto area = s_->x.work_area();
    EXPECT_TRUE(area);
    if (!area) return {};
    return {area->x + area->width - 54, area->y + static_cast<int>(std::lround(0.75 * area->height - 36)), 36, 72};
  }
  static bool same(const std::optional<testing::X11::Box>& a, const testing::X11::Box& b) {
    return a && a->x == b.x && a->y == b.y && a->width == b.width && a->height == b.height;
  }
  static std::string text(const std::optional<testing::X11::Box>& b) {
    return b ? std::to_string(b->width) + "x" + std::to_string(b->height) + "+" + std::to_string(b->x) + "+" +
                   std::to_string(b->y)
             : "none";
  }
  json invoke(const std::string& command, const json& args = json::object()) {
    auto r = s_->client->invoke(command, args);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message);
    return r ? *r : json();
  }

  static inline Suite* s_ = nullptr;
};

TEST_F(DictationRoad, AfterANormalStartTheChartKeepsItsTextAndTheDictationFollowsIt) {
  ::Window main = window("Corvale");
  ASSERT_NE(main, 0u);
  struct Case {
    const char* field;
    const char* before;
  };
  for (const Case& c : {Case{"name", "Plan: "}, Case{"notes", "Note: BP 120/80. "}}) {
    SCOPED_TRACE(c.field);
    click_into(c.field, c.before);
    EXPECT_EQ(dictate(), "inserted") << log();
    const std::string after = std::string(c.before) + kWords;
    EXPECT_TRUE(s_->chart->wait_for_field(c.field, after)) << ::testing::PrintToString(s_->chart->lines());
    // The clinician types on after the dictation: nothing of the field is selected, the caret
    // stands after the words.
    const json caret = {{"field", c.field}, {"selection", {after.size(), after.size()}}};  // ASCII: bytes are characters
    const size_t from = s_->chart->lines().size();
    s_->chart->send(std::string("selection ") + c.field);
    EXPECT_TRUE(s_->chart->wait_for([&](const json& l) { return l == caret; }, 15s, from))
        << ::testing::PrintToString(s_->chart->lines());
  }
}

TEST_F(DictationRoad, AfterTheTraysOpenCorvaleTheDictationStillReachesTheChart) {
  ::Window main = window("Corvale");
  ASSERT_NE(main, 0u);
  // The click goes to the menu the tray shows now: after the last test's dictation that is the
  // idle menu only once the program has published it again.
  std::optional<int> open;
  std::string shown;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto lines = s_->tray.lines();
        auto last = std::find_if(lines.rbegin(), lines.rend(),
                                 [](const std::string& l) { return l.find("\"menu\"") != std::string::npos; });
        shown = last == lines.rend() ? std::string() : *last;
        open = menu_id(shown, "Open Corvale");
        return open.has_value();
      },
      30000))
      << "the tray shows: " << shown;
  s_->tray.click(*open);
  ASSERT_TRUE(testing::eventually([&] { return s_->x.has_focus(main); }, 30000)) << log();

  click_into("name", "Plan: ");
  EXPECT_EQ(dictate(), "inserted") << log();
  EXPECT_TRUE(s_->chart->wait_for_field("name", std::string("Plan: ") + kWords)) << log();
}

// The clinician looks at Corvale's window while speaking: the program then holds the focus when
// the text goes out, and its own tree, served by the thread that pastes, is never asked for it.
TEST_F(DictationRoad, AClickIntoCorvaleWhileRecordingStillLandsTheDictationInTheChart) {
  ::Window main = window("Corvale");
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(s_->x.viewable(main)) << "the last test leaves the main window shown";
  click_into("name", "Plan: ");
  EXPECT_EQ(dictate([&] {
              s_->x.activate(main);
              EXPECT_TRUE(testing::eventually([&] { return s_->x.has_focus(main); }, 30000)) << log();
            }),
            "inserted")
      << log();
  EXPECT_TRUE(s_->chart->wait_for_field("name", std::string("Plan: ") + kWords)) << log();
}

// With the overlay shown while recording only, the pill comes up at its place when the dictation
// starts and keeps showing the outcome after it, until the next recording or a cancel.
TEST_F(DictationRoad, ThePillShowsAtItsPlaceWhileTheDictationRunsAndKeepsItsOutcome) {
  // The dictations before this one left their outcome on it: the pill is already up.
  ::Window pill = 0;
  const auto place = pill_place();
  click_into("name", "Plan: ");
  std::optional<testing::X11::Box> seen;
  std::array<int, 3> corner{};
  const auto outcome = dictate([&] {
    EXPECT_TRUE(testing::eventually(
        [&] {
          pill = s_->x.find("Corvale Overlay");
          return pill != 0 && s_->x.viewable(pill) && same(seen = s_->x.box(pill), place);
        },
        30000))
        << "the pill is " << text(seen) << ", not " << text(place);
    // No compositor runs here: the see-through corners are the pill's own dark surface, not black.
    EXPECT_TRUE(testing::eventually(
        [&] {
          corner = s_->x.pixel(place.x + 1, place.y + 1);
          return corner[0] == corner[1] && corner[1] == corner[2] && corner[0] >= 16 && corner[0] <= 48;
        },
        30000))
        << corner[0] << "," << corner[1] << "," << corner[2];
    EXPECT_TRUE(s_->x.has_focus(window("Chart"))) << "the pill took the focus";
  });
  EXPECT_EQ(outcome, "inserted") << log();
  EXPECT_TRUE(s_->x.viewable(pill) && same(s_->x.box(pill), place)) << "the outcome left its place";
  EXPECT_TRUE(s_->chart->wait_for_field("name", std::string("Plan: ") + kWords)) << log();
}

TEST_F(DictationRoad, TheControlsPanelOpensBesideThePillAndAClickElsewhereClosesIt) {
  invoke("set_overlay_visibility", {{"visibility", "always"}});
  ::Window pill = window("Corvale Overlay");
  ::Window chart = window("Chart");
  const auto place = pill_place();
  auto area = s_->x.work_area();
  ASSERT_TRUE(area);
  // Near the right edge the panel opens to the left of the pill, 124 px above its top.
  const testing::X11::Box expected{place.x - 328, place.y - 124, 320, 320};
  ASSERT_GE(expected.y, area->y);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const json layout = invoke("set_overlay_expanded", {{"expanded", true}});
    EXPECT_EQ(layout.value("expanded", false), true) << layout.dump();
    EXPECT_EQ(layout.value("panelLeft", 0.0), -328.0) << layout.dump();
    EXPECT_EQ(layout.value("panelTop", 0.0), -124.0) << layout.dump();
    ::Window panel = window("Corvale Recording Controls");
    ASSERT_NE(panel, 0u);
    std::optional<testing::X11::Box> seen;
    EXPECT_TRUE(testing::eventually([&] { return same(seen = s_->x.box(panel), expected); }, 30000))
        << "the panel is " << text(seen) << ", not " << text(expected);
    EXPECT_TRUE(s_->x.viewable(pill));

    drain_events();
    // A click inside the panel, then one on the pill, leave it open.
    s_->x.click(expected.x + 160, expected.y + 160);
    s_->x.click(place.x + 18, place.y + 36);
    // A barrier: the program has seen both clicks once it answers after them.
    invoke("get_overlay_layout");
    EXPECT_TRUE(s_->x.viewable(panel));
    EXPECT_EQ(invoke("get_overlay_layout").value("expanded", false), true);

    // One in the chart closes it.
    const auto chart_box = s_->x.box(chart);
    ASSERT_TRUE(chart_box);
    s_->x.click(chart_box->x + chart_box->width / 2, chart_box->y + 10);
    EXPECT_TRUE(next_event([](const json& e) {
      return e["event"] == "overlay-layout" && e["payload"].value("expanded", true) == false;
    })) << log();
    EXPECT_TRUE(testing::eventually([&] { return !s_->x.viewable(panel); }, 30000)) << "the panel stayed";
  }
}

TEST_F(DictationRoad, TheCompanionMenuOpensOverThePanelAndCarriesOutItsChoice) {
  invoke("set_overlay_visibility", {{"visibility", "always"}});
  (void)window("Corvale Overlay");
  invoke("set_overlay_expanded", {{"expanded", true}});
  ::Window panel = window("Corvale Recording Controls");
  const auto box = s_->x.box(panel);
  ASSERT_TRUE(box);
  // The menu opens where the clinician clicked its button in the panel.
  XTestFakeMotionEvent(s_->x.display(), DefaultScreen(s_->x.display()), box->x + 40, box->y + 40, CurrentTime);
  XSync(s_->x.display(), False);
  drain_events();
  invoke("companion_menu");
  ASSERT_TRUE(testing::eventually([&] { return s_->x.pointer_grabbed(); }, 30000)) << "no menu opened\n" << log();
  // While it is open a click on it is no click outside: the panel stays.
  EXPECT_EQ(invoke("get_overlay_layout").value("expanded", false), true);
  // The first item, "Open Corvale", chosen with the keyboard the open menu holds.
  s_->x.tap({}, XK_Down);
  s_->x.tap({}, XK_Return);
  EXPECT_TRUE(next_event([](const json& e) {
    return e["event"] == "navigate-to-section" && e["payload"] == "home";
  })) << log();
  EXPECT_TRUE(testing::eventually([&] { return !s_->x.viewable(panel); }, 30000)) << "the panel stayed";
  EXPECT_TRUE(testing::eventually([&] { return s_->x.viewable(window("Corvale")); }, 30000));
}

}  // namespace
}  // namespace corvale
