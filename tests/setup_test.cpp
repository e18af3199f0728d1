/*
 * Starts whole apps and checks what set-up leaves behind: the managers and their two orders, the
 * tray, the main window, and how a start copes with replaced or failing parts. Constructing a
 * ShellApp runs the set-up, so settings, models and overrides have to be in place before that
 * line, and what follows only inspects the result. The last test runs the built program as a child
 * process instead and reads its log, where it expects the same manager order that the table test
 * checks in process.
 */
#include "setup.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "host/bridge_client.h"
#include "host/tray.h"
#include "identity/local_scribes.h"
#include "engines/model.h"
#include "identity/offline_password.h"
#include "engines/transcription.h"
#include "identity/user_session.h"
#include "native/launch_at_login.h"
#include "settings/settings_store.h"
#include "support/dictation_speech.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "support/shell_app.h"
#include "util/fs.h"

namespace corvale {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Must match the order of the entries in the manager table. Both the table itself and the
// program's log are compared with it, so a new or moved manager has to be changed here, in the
// build order and in the list of registered names at the end.
const std::vector<std::string> kRegistrationOrder{"AudioRecordingManager",
                                                  "ModelManager",
                                                  "TranscriptionManager",
                                                  "StreamingTranscriptionManager",
                                                  "ChunkedTranscriptionManager",
                                                  "CloudDictationManager",
                                                  "LocalScribesManager",
                                                  "UserSession",
                                                  "OfflinePasswordManager",
                                                  "LastScribeCache",
                                                  "PasteTargetSession",
                                                  "EmrBridge",
                                                  "UzuManagerState"};

// Registration follows the table and building follows build_rank, and the two differ:
// OfflinePasswordManager is ninth to be registered but fourth to be built, and
// CloudDictationManager moves from sixth to eleventh.
TEST(ManagerTable, KeepsBothOrders) {
  std::vector<std::string> registered, built;
  std::vector<const setup::ManagerEntry*> by_rank;
  for (const auto& e : setup::manager_table()) {
    registered.emplace_back(e.name);
    by_rank.push_back(&e);
  }
  // Sorts pointers by the rank they point to, leaving the table alone. This sort is not stable, so
  // two equal ranks could come out either way round; the expected list relies on distinct ranks.
  std::ranges::sort(by_rank, {}, &setup::ManagerEntry::build_rank);
  for (const auto* e : by_rank) built.emplace_back(e->name);
  EXPECT_EQ(registered, kRegistrationOrder);
  EXPECT_EQ(built,
            (std::vector<std::string>{"AudioRecordingManager", "ModelManager", "TranscriptionManager",
                                      "OfflinePasswordManager", "LocalScribesManager", "StreamingTranscriptionManager",
                                      "ChunkedTranscriptionManager", "UserSession", "UzuManagerState",
                                      "LastScribeCache", "CloudDictationManager", "PasteTargetSession", "EmrBridge"}));
}

TEST(Setup, BuildsTheManagersTheTrayAndShowsTheMainWindow) {
  testing::ShellApp s;
  auto& app = s.app();
  EXPECT_TRUE(app.try_state<model::ModelManager>());
  EXPECT_TRUE(app.try_state<transcription::TranscriptionManager>());
  EXPECT_TRUE(app.try_state<user_session::UserSession>());
  auto passwords = app.try_state<offline_password::OfflinePasswordManager>();
  auto scribes = app.try_state<local_scribes::LocalScribesManager>();
  ASSERT_TRUE(passwords && scribes);
  EXPECT_TRUE(std::filesystem::is_directory(s.t().data_dir() / "users"));

  auto tray = app.sim("tray", json::object());
  ASSERT_TRUE(tray) << tray.error().message;
  EXPECT_EQ((*tray)["icon"], "Idle");
  EXPECT_EQ((*tray)["title"], nullptr);

  auto main = app.window("main");
  EXPECT_TRUE(main->is_visible());
  EXPECT_TRUE(main->is_focused());
  // Regular goes with a visible window; the hidden start below expects Accessory.
  EXPECT_EQ(app.activation_policy(), host::ActivationPolicy::Regular);
  // The start-up load stored the record.
  auto stored = (*settings::app_store(app))->get("settings");
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->contains("bindings"));
}

TEST(Setup, HiddenStartKeepsTheTrayButNoWindowOrDockIcon) {
  // Declared before the app so that it is destroyed after it: the folder outlives the app that
  // uses it.
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  ASSERT_TRUE(util::create_private_dir(data));
  auto record = settings::get_default_settings();
  record.start_hidden = true;
  // Set-up reads start_hidden while the app is being constructed, so the record has to be on disk
  // by then.
  ASSERT_TRUE(corvale::testing::write_settings_file(data, record));
  testing::ShellApp s({.data_dir = data});
  EXPECT_FALSE(s.app().window("main")->is_visible());
  EXPECT_EQ(s.app().activation_policy(), host::ActivationPolicy::Accessory);
  EXPECT_EQ(testing::tray_menu_ids(s.app()).front(), "version");
}

// The selected model loads through an engine loader managed before set-up, not the built-in one.
TEST(Setup, LoadsTheSelectedModelThroughAnOverriddenLoader) {
  // An engine that returns empty text; the test cares only about how it gets loaded.
  struct Silent final : transcription::SpeechEngine {
    transcription::EngineKind kind() const override { return transcription::EngineKind::Parakeet; }
    Result<std::string> transcribe(const transcription::EngineRequest&) override { return std::string(); }
  };
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  ASSERT_TRUE(util::create_private_dir(data));
  // Puts a model under the data folder and returns its id, which the settings then select. Both
  // steps come before the app starts, since the start is what triggers the load.
  auto model = testing::install_parakeet_fixture(data / "models");
  ASSERT_TRUE(model) << model.error().message;
  auto record = settings::get_default_settings();
  record.selected_model = *model;
  record.start_hidden = true;
  ASSERT_TRUE(corvale::testing::write_settings_file(data, record));
  // Shared between the test and the loader, because the loader is stored inside the app and may
  // run after this statement's surroundings have moved on.
  auto loaded_from = std::make_shared<std::vector<std::filesystem::path>>();
  auto engines = std::make_shared<setup::EngineLoaderOverrides>();
  engines->parakeet =
      [loaded_from](
          const std::filesystem::path& dir) -> Result<std::unique_ptr<transcription::SpeechEngine>> {
    loaded_from->push_back(dir);
    return std::make_unique<Silent>();
  };
  testing::ShellApp s({.configure = [engines](host::Builder& b) { b.manage(engines); }, .data_dir = data});
  auto transcription = s.app().try_state<transcription::TranscriptionManager>();
  ASSERT_TRUE(transcription);
  // The model can still be loading once the app is up, so this polls for up to 1000 times 10 ms,
  // ten seconds. The check after the loop turns a timeout into a failure.
  for (int i = 0; i < 1000 && !transcription->is_model_loaded(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(transcription->is_model_loaded());
  // Exactly one entry: the override was used, and the model was not loaded twice.
  ASSERT_EQ(loaded_from->size(), 1u);
  EXPECT_EQ(loaded_from->front().filename(), "parakeet-tdt-0.6b-v3-int8");
}

TEST(Setup, RemovesTheLaunchAtLoginRegistrationOnce) {
  // The marker is set once the clean-up has succeeded, and that includes finding nothing to
  // remove. If the query or the removal fails, it stays unset and the registration stays in place.
  struct Case {
    const char* name;
    bool registered;
    std::optional<std::string> query_error, disable_error;
    bool registered_after, marked;
  };
  for (const auto& c :
       {Case{"registered", true, {}, {}, false, true}, Case{"never registered", false, {}, {}, false, true},
        Case{"query fails", true, "no launch agent", {}, true, false},
        Case{"removal fails", true, {}, "permission denied", true, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto data = dir.path() / "com.corvale.app";
    // One facility serves both starts of a case, as the system's own registration would outlast
    // the app.
    auto facility = std::make_shared<native::SimLaunchAtLogin>(c.registered);
    facility->fail_query(c.query_error);
    facility->fail_disable(c.disable_error);
    auto with_facility = [facility](host::Builder& b) {
      // Managed state is looked up by its type, so the simulation is handed over as the interface
      // rather than as its own class.
      b.manage(std::static_pointer_cast<native::LaunchAtLogin>(facility));
    };
    {
      // The inner block ends the first app before the second one opens the same data folder.
      testing::ShellApp s({.configure = with_facility, .data_dir = data});
      EXPECT_EQ(facility->enabled(), c.registered_after);
      EXPECT_EQ(settings::is_autostart_cleanup_completed(**settings::app_store(s.app())), c.marked);
    }
    // The next start asks again only while the marker is unset.
    int before = facility->calls();
    // The configured errors are still in force on this start. A marked case must not touch the
    // facility at all, so its call count stays put, while an unmarked one must raise it.
    testing::ShellApp again({.configure = with_facility, .data_dir = data});
    EXPECT_EQ(facility->calls() > before, !c.marked);
  }
}

TEST(Setup, FailingTemporaryCleanupStillStartsCompletely) {
  // A chunk folder holding a symbolic link: the clean-up refuses it and fails; the start goes on.
  std::filesystem::path link;
  // The second argument fills the temporary folder before set-up runs its clean-up there. The
  // link's target lies outside the chunk folder, so following the link would harm an unrelated
  // file.
  testing::ShellApp s({}, [&](const std::filesystem::path& tmp) {
    std::filesystem::create_directory(tmp / "corvale_chunks_0b6f1c1e-1b7d-4d47-9d0e-3c2f4a5b6c7d");
    link = tmp / "corvale_chunks_0b6f1c1e-1b7d-4d47-9d0e-3c2f4a5b6c7d" / "chunk_0.wav";
    ASSERT_TRUE(util::write_file_atomic(tmp / "keep.txt", "kept", 0600));
    std::filesystem::create_symlink(tmp / "keep.txt", link);
  });
  // is_symlink looks at the link itself, so together with the next check it shows that neither the
  // link nor its target was touched.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(util::read_file(s.temp_dir() / "keep.txt").value_or(""), "kept");
  EXPECT_TRUE(s.app().try_state<user_session::UserSession>());
  EXPECT_TRUE(s.app().try_state<host::TrayIcon>());
  EXPECT_TRUE(s.app().window("main")->is_visible());
}

// The program on the simulated platform, reached through its bridge.
TEST(SetupProgram, TrayMenuAndManagerLogThroughTheBridge) {
  testing::TempDir dir;
  auto info_file = dir.path() / "ipc.json";
  auto log_file = dir.path() / "corvale.log";
  ASSERT_TRUE(util::create_private_dir(dir.path() / "tmp"));
  // The data and temporary folders are redirected into the test's own directory, so the child does
  // not use those of the person running it. The log setting lets through the info lines of set-up,
  // which are parsed at the end.
  testing::ChildProcess child({std::string(CORVALE_BUILD_DIR) + "/corvale", "--headless", "--platform", "sim",
                               "--ipc-info", info_file.string()},
                              {"XDG_DATA_HOME=" + (dir.path() / "data").string(),
                               "TMPDIR=" + (dir.path() / "tmp").string(), "CORVALE_LOG=corvale::setup=info"},
                              log_file.string());
  // The child writes this file when its bridge can be reached. If ten seconds pass without it, the
  // read below fails and reports why.
  for (int i = 0; i < 1000 && !std::filesystem::exists(info_file); ++i) std::this_thread::sleep_for(10ms);
  auto info = host::read_ipc_info(info_file);
  ASSERT_TRUE(info) << info.error().message;
  host::BridgeClient client(*info);

  auto tray = client.sim("tray");
  ASSERT_TRUE(tray) << tray.error().message;
  const auto& menu = (*tray)["menu"];
  EXPECT_EQ(menu.front(), (json{{"id", "version"}, {"text", "Corvale v0.6.1"}, {"enabled", false}}));
  EXPECT_EQ(menu.back()["text"], "Quit");

  // Opened before the click, since an event sent while nobody listens could be missed.
  auto events = host::EventStream::open(*info, "main");
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_TRUE(client.sim("menu_click", {{"id", "settings"}}));
  std::optional<json> navigate;
  // Other events may come first and are skipped. When nothing arrives for five seconds the loop
  // ends with navigate still empty, and the assertion after it fails.
  while (auto message = (*events)->next(5s)) {
    if ((*message)["event"] == "navigate-to-section") {
      navigate = message;
      break;
    }
  }
  ASSERT_TRUE(navigate);
  EXPECT_EQ((*navigate)["payload"], "general");
  auto windows = client.sim("windows");
  ASSERT_TRUE(windows);
  EXPECT_EQ((*windows)[0]["visible"], true);

  // Quitting and waiting for the exit also ensures that the log is complete before it is read.
  ASSERT_TRUE(client.sim("menu_click", {{"id", "quit"}}));
  EXPECT_EQ(child.wait(), 0);

  // One line per table entry, in the table's order: registered, or not part of this build.
  auto log = util::read_file(log_file).value_or("");
  std::vector<std::string> logged, registered;
  // The search text leaves out the first letter, so it finds both "managed" and "Managed" and
  // thereby both kinds of line.
  for (size_t at = 0; (at = log.find("anaged state ", at)) != std::string::npos;) {
    auto eol = log.find('\n', at);
    std::string line = log.substr(at, eol - at);
    // The name is the word after the one holding the slash: in text of the form "anaged state 2/13
    // ModelManager ..." the first space past the slash ends "2/13", and the name runs up to the
    // next space.
    auto words_start = line.find(' ', line.find('/')) + 1;
    auto name = line.substr(words_start, line.find(' ', words_start) - words_start);
    logged.push_back(name);
    // "Registered m" is twelve characters long and ends just before the match, so this tells
    // registered entries from the other kind of line.
    if (log.compare(at - 12, 12, "Registered m") == 0) registered.push_back(name);
    at = eol;
  }
  EXPECT_EQ(logged, kRegistrationOrder) << log;
  // Lists the names out instead of reusing the constant, so that an entry left out of the build
  // shows up here even though it is still logged.
  EXPECT_EQ(registered,
            (std::vector<std::string>{
                "AudioRecordingManager", "ModelManager", "TranscriptionManager", "StreamingTranscriptionManager",
                "ChunkedTranscriptionManager", "CloudDictationManager", "LocalScribesManager", "UserSession",
                "OfflinePasswordManager", "LastScribeCache", "PasteTargetSession", "EmrBridge", "UzuManagerState"}));
}

}  // namespace
}  // namespace corvale
