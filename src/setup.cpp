#include "setup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "commands/clipboard.h"
#include "commands/desktop_auth.h"
#include "commands/llm_sidecar.h"
#include "config/app_config.h"
#include "delivery/last_scribe_cache.h"
#include "delivery/paste_target.h"
#include "dictation/actions.h"
#include "emr/bridge.h"
#include "host/runtime.h"
#include "audio/audio.h"
#include "dictation/chunked_transcription.h"
#include "cloud/cloud_dictation.h"
#include "identity/legacy_cleanup.h"
#include "identity/local_scribes.h"
#include "engines/model.h"
#include "identity/offline_password.h"
#include "engines/parakeet_engine.h"
#include "dictation/streaming.h"
#include "engines/transcription.h"
#include "identity/user_session.h"
#include "sidecars/uzu_sidecar.h"
#include "native/launch_at_login.h"
#include "native/secret_store.h"
#include "net/http_client.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "security/master_key_setup.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"
#include "shell/app_lifecycle/events.h"
#include "shell/operation_controls.h"
#include "dictation/current_operation.h"
#include "shell/tray.h"
#include "util/log.h"

namespace corvale::setup {

using emr_bridge::EmrBridge;
using audio::AudioRecordingManager;
namespace {

using cloud_dictation::CloudDictationManager;
using last_scribe::LastScribeCache;
using chunked_transcription::ChunkedTranscriptionManager;
using local_scribes::LocalScribesManager;
using model::ModelManager;
using offline_password::OfflinePasswordManager;
using paste_target::PasteTargetSession;
using streaming::StreamingTranscriptionManager;
using transcription::TranscriptionManager;
using user_session::UserSession;

auto logger() { return log::get("corvale::setup"); }

// A manager of this build. `failure` prefixes a construction error; the process ends with it.
template <class T, class Make>
ManagerEntry made(std::string_view name, int rank, std::string_view failure, Make make) {
  return ManagerEntry{name, rank,
                      [failure, make](host::App& app, host::StateRegistry& built) -> Result<> {
                        Result<std::shared_ptr<T>> object = make(app, built);
                        if (!object) return fail("{}: {}", failure, object.error().message);
                        built.manage<T>(std::move(*object));
                        return {};
                      },
                      [](host::App& app, host::StateRegistry& built) { app.manage<T>(built.find<T>()); }};
}

// Each sink below holds the settings store, so the manager's settings pointer stays valid as long
// as the manager can be called.
Result<std::shared_ptr<AudioRecordingManager>> build_recording_manager(host::App& app, host::StateRegistry&) {
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());
  return AudioRecordingManager::create({
      .settings = store->get(),
      .resource_dir = app.resource_dir(),
      .simulated_system_audio = app.platform() == host::Platform::Sim,
      .emit =
          [&app, keep = *store](const std::string& event, const nlohmann::json& payload) {
            app.emit_best_effort(event, payload);
          },
  });
}

Result<std::shared_ptr<StreamingTranscriptionManager>> build_streaming_manager(host::App& app, host::StateRegistry&) {
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());
  return StreamingTranscriptionManager::create({
      .settings = store->get(),
      .emit =
          [&app, keep = *store](std::string_view event, const nlohmann::json& payload) {
            return app.emit(event, payload);  // its failure is the start's or the completion's answer
          },
  });
}

Result<std::shared_ptr<ModelManager>> build_model_manager(host::App& app, host::StateRegistry&) {
  auto data_dir = app.data_dir();
  if (!data_dir) return fail("Failed to get app data dir: {}", data_dir.error().message);
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());
  std::error_code ec;
  auto resources = app.resource_dir();
  return ModelManager::create(ModelManager::Deps{
      .app_data_dir = *data_dir,
      .resource_dir = std::filesystem::is_directory(resources, ec) ? std::optional(resources) : std::nullopt,
      .model_host = config::app_config().model_host,
      .settings = store->get(),
      .uzu_registry_origin = config::app_config().uzu_registry_origin,
      .emit =
          [&app](std::string_view event, const nlohmann::ordered_json& payload) {
            app.emit_ordered_best_effort(event, payload);
          },
      .demo_model = config::app_config().demo_model,
  });
}

Result<std::shared_ptr<TranscriptionManager>> build_transcription_manager(host::App& app, host::StateRegistry& built) {
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());
  TranscriptionManager::Deps deps;
  deps.models = built.find<ModelManager>();
  deps.settings = store->get();
  deps.load_parakeet = [](const std::filesystem::path& dir) { return transcription::load_parakeet_engine(dir); };
  if (auto overrides = app.try_state<EngineLoaderOverrides>()) {
    if (overrides->whisper) deps.load_whisper = overrides->whisper;
    if (overrides->parakeet) deps.load_parakeet = overrides->parakeet;
  }
  // The sink holds the store, so the settings pointer stays valid while the idle watcher runs.
  // The payloads carry engine and file error texts, which may not serialise; a lost model-state
  // event leaves the pages waiting, so it at least reaches the log.
  deps.emit = [&app, keep = *store](const std::string& event, const nlohmann::json& payload) {
    if (auto r = app.emit(event, payload); !r) logger()->error("Failed to emit {}: {}", event, r.error().message);
  };
  return TranscriptionManager::create(std::move(deps));
}

// The sessions' companion, tray and overlay calls; the companion is found at each call, so it joins
// whenever its owner registers it.
chunked_transcription::Surfaces session_surfaces(host::App& app) {
  using user_session::OperationContext;
  auto companion = [&app] { return app.try_state<companion::CompanionAccess>(); };
  chunked_transcription::Surfaces s;
  s.update_transcript = [&app, companion](const OperationContext& context, uint32_t sequence, const std::string& text,
                                          bool finalized) {
    if (auto c = companion()) c->update_transcript(app, context, sequence, text, finalized);
  };
  s.preview_failed = [&app, companion](const OperationContext& context) {
    if (auto c = companion()) c->preview_failed(app, context);
  };
  s.report_recording_error = [&app, companion](const OperationContext& context, const std::string& message) {
    if (auto c = companion()) (void)c->report_recording_error(app, context, message);  // stale: nothing to show
  };
  s.set_transcription_backlog = [&app, companion](const OperationContext& context, bool on) {
    if (auto c = companion()) c->set_transcription_backlog(app, context, on);
  };
  s.refresh_companion = [&app, companion] {
    if (auto c = companion()) c->refresh(app);
  };
  s.show_paused = [&app] { tray::change_tray_icon(app, tray::TrayIconState::Paused); };
  s.emit_recording_timer = [&app](const nlohmann::json& payload) { overlay::emit_recording_timer(app, payload); };
  return s;
}

// One client of default settings for every cloud request; each sets its own time limits.
Result<std::shared_ptr<CloudDictationManager>> build_cloud_dictation(host::App& app, host::StateRegistry&) {
  const auto& config = config::app_config();
  cloud_dictation::UploadOptions upload;
  upload.default_url = config.live_dictate_origin + std::string(cloud_dictation::kDictatePath);
  upload.extra_ca_file = config.extra_ca_file;
  cloud_dictation::SonioxOptions soniox;
  soniox.extra_ca_file = config.extra_ca_file;
  return CloudDictationManager::create({
      .api = {net::make_curl_client(), app.runtime().pool().get_executor(), config.backend_origin,
              config.extra_ca_file},
      .upload = std::move(upload),
      .soniox = std::move(soniox),
      .io = app.runtime().executor(),
  });
}

// The cloud session's, the chunked session's and the overlay's slots of the recording manager's
// routing.
void connect_audio_routing(host::App& app) {
  auto audio = app.try_state<AudioRecordingManager>();
  auto chunked = app.try_state<ChunkedTranscriptionManager>();
  if (!audio || !chunked) return;
  std::weak_ptr<ChunkedTranscriptionManager> weak = chunked;
  audio::AudioRouting routing;
  if (auto cloud = app.try_state<CloudDictationManager>()) {
    std::weak_ptr<CloudDictationManager> weak_cloud = cloud;
    routing.cloud_is_active = [weak_cloud] {
      auto c = weak_cloud.lock();
      return c && c->is_active();
    };
    routing.cloud_feed_audio = [weak_cloud](std::span<const float> samples) {
      auto c = weak_cloud.lock();
      return c && c->feed_audio(samples);
    };
  }
  routing.add_mixed_microphone_audio = [weak](std::vector<float> samples, const util::Uuid& id) -> Result<> {
    auto c = weak.lock();
    return c ? c->add_mixed_microphone_audio(std::move(samples), id) : Result<>{};
  };
  routing.add_mixed_audio = [weak](std::vector<float> samples, audio::AudioSource source,
                                   const util::Uuid& id) -> Result<> {
    auto c = weak.lock();
    return c ? c->add_mixed_audio(std::move(samples), source, id) : Result<>{};
  };
  routing.align_mixed_boundary = [weak](const util::Uuid& id) {
    if (auto c = weak.lock()) c->align_mixed_boundary(id);
  };
  routing.ensure_can_resume = [weak](const util::Uuid& id) -> Result<> {
    auto c = weak.lock();
    return c ? c->ensure_can_resume(id) : Result<>{};
  };
  routing.resume_capture = [weak](const util::Uuid& id) {
    if (auto c = weak.lock()) c->resume_capture(id);
  };
  routing.emit_levels = [&app](const util::Uuid& id, audio::AudioSource source, std::vector<float> levels) {
    overlay::emit_levels(app, id, static_cast<int>(source), levels);
  };
  audio->set_routing(std::move(routing));
}

Result<std::shared_ptr<LocalScribesManager>> build_local_scribes(host::App& app, host::StateRegistry& built) {
  auto data_dir = app.data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  // Copies of the password manager share one session list: the store and the commands see the same.
  return LocalScribesManager::create({.app_data_dir = *data_dir, .passwords = *built.find<OfflinePasswordManager>()});
}

// On-device notes need the Uzu engine, which runs only on Apple Silicon. CORVALE_UZU_SERVER may
// name any server that keeps its spawn contract (argv [model, port], UZU_SHARED_SECRET, answering
// POST /chat/completions on 127.0.0.1); the tests run their fake this way.
constexpr host::PlatformText kNoLocalAi{
    "Local AI requires Apple Silicon; Intel Macs are not supported.",
    "Local AI is not available: no on-device AI engine runs on Linux."};

Result<std::shared_ptr<uzu_sidecar::UzuManagerState>> build_uzu_state(host::App& app, host::StateRegistry&) {
  using uzu_sidecar::UzuSidecarManager;
  auto state = std::make_shared<uzu_sidecar::UzuManagerState>();
  const char* server = std::getenv("CORVALE_UZU_SERVER");
  std::error_code ec;
  if (server && *server && std::filesystem::is_regular_file(server, ec) && ::access(server, X_OK) == 0) {
    state->manager = UzuSidecarManager::create({.binary_path = std::filesystem::path(server)});
  } else {
    state->manager = UzuSidecarManager::new_unavailable(std::string(kNoLocalAi.on(app.platform())));
  }
  return state;
}

}  // namespace

const std::vector<ManagerEntry>& manager_table() {
  // In the order of registration; the number is the order of construction.
  static const std::vector<ManagerEntry> table{
      made<AudioRecordingManager>("AudioRecordingManager", 1, "Failed to initialize recording manager",
                                  build_recording_manager),
      made<ModelManager>("ModelManager", 2, "Failed to initialize model manager", build_model_manager),
      made<TranscriptionManager>("TranscriptionManager", 3, "Failed to initialize transcription manager",
                                 build_transcription_manager),
      made<StreamingTranscriptionManager>("StreamingTranscriptionManager", 6, "Failed to initialize streaming manager",
                                          build_streaming_manager),
      made<ChunkedTranscriptionManager>(
          "ChunkedTranscriptionManager", 7, "",
          [](host::App& app, host::StateRegistry& built) -> Result<std::shared_ptr<ChunkedTranscriptionManager>> {
            return ChunkedTranscriptionManager::create({
                .app = app,
                .transcription = built.find<TranscriptionManager>(),
                .surfaces = session_surfaces(app),
            });
          }),
      made<CloudDictationManager>("CloudDictationManager", 11, "", build_cloud_dictation),
      made<LocalScribesManager>("LocalScribesManager", 5, "Failed to initialize local scribes manager",
                                build_local_scribes),
      made<UserSession>("UserSession", 8, "",
                        [](host::App&, host::StateRegistry&) -> Result<std::shared_ptr<UserSession>> {
                          return std::make_shared<UserSession>();
                        }),
      made<OfflinePasswordManager>(
          "OfflinePasswordManager", 4, "",
          [](host::App&, host::StateRegistry&) -> Result<std::shared_ptr<OfflinePasswordManager>> {
            return std::make_shared<OfflinePasswordManager>();
          }),
      made<LastScribeCache>("LastScribeCache", 10, "",
                            [](host::App&, host::StateRegistry&) -> Result<std::shared_ptr<LastScribeCache>> {
                              return std::make_shared<LastScribeCache>();
                            }),
      // The accessibility worker starts inside the session and lives as long as it.
      made<PasteTargetSession>("PasteTargetSession", 12, "",
                               [](host::App&, host::StateRegistry&) -> Result<std::shared_ptr<PasteTargetSession>> {
                                 return std::make_shared<PasteTargetSession>();
                               }),
      made<EmrBridge>("EmrBridge", 13, "",
                      [](host::App& app, host::StateRegistry&) -> Result<std::shared_ptr<EmrBridge>> {
                        return std::make_shared<EmrBridge>(util::system_clock(), app.platform());
                      }),
      made<uzu_sidecar::UzuManagerState>("UzuManagerState", 9, "", build_uzu_state),
  };
  return table;
}

void cleanup_autostart(host::App& app) {
  auto store = settings::app_store(app);
  if (!store) {
    logger()->error("Failed to remove autostart registration: {}", store.error().message);
    return;
  }
  if (settings::is_autostart_cleanup_completed(**store)) return;
  auto facility = native::launch_at_login(app);
  if (!facility) {
    logger()->error("Failed to remove autostart registration: {}", facility.error().message);
    return;
  }
  auto enabled = (*facility)->is_enabled();
  if (!enabled) {
    logger()->error("Failed to remove autostart registration: {}", enabled.error().message);
    return;
  }
  if (*enabled) {
    if (auto r = (*facility)->disable(); !r) {
      logger()->error("Failed to remove autostart registration: {}", r.error().message);
      return;
    }
  }
  if (auto r = settings::mark_autostart_cleanup_completed(**store); !r)
    logger()->error("Failed to save autostart cleanup state: {}", r.error().message);
}

Result<> setup_application(host::App& app) {
  auto store = settings::app_store(app);
  if (!store) return fail("Failed to initialize store: {}", store.error().message);
  if (auto r = settings::open_store(**store); !r) return r;

  // Without the policy the app merely keeps its Dock icon; start-up goes on.
  if (settings::get_settings(**store).start_hidden) (void)app.set_activation_policy(host::ActivationPolicy::Accessory);

  if (auto r = tray::create_tray_icon(app); !r) return r;
  tray::update_tray_menu_with_timer(app, tray::TrayIconState::Idle, std::nullopt);

  cleanup_autostart(app);

  auto data_dir = app.data_dir();
  auto cleaned =
      data_dir ? legacy_cleanup::cleanup_all_temp(*data_dir) : Result<>(std::unexpected(data_dir.error()));
  if (!cleaned) logger()->error("Failed to clean temporary files on startup: {}", cleaned.error().message);

  if (settings::get_settings(**store).start_hidden) {
    if (auto main = app.window("main")) (void)main->hide();  // fails only for a destroyed window
  } else {
    app_lifecycle::show_main_window(app);
  }

  // The notes store seals with the master key; the provider must be in place before it is built.
  master_key_setup::install(app);

  const auto& table = manager_table();
  std::vector<const ManagerEntry*> by_rank;
  for (const auto& entry : table) by_rank.push_back(&entry);
  std::ranges::sort(by_rank, {}, &ManagerEntry::build_rank);
  host::StateRegistry built;
  for (const auto* entry : by_rank) {
    if (auto r = entry->build(app, built); !r) return r;
    logger()->debug("Built {}", entry->name);
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& entry = table[i];
    entry.register_state(app, built);
    logger()->info("Registered managed state {}/{} {}", i + 1, table.size(), entry.name);
  }

  connect_audio_routing(app);
  install_seams(app);

  overlay::create_recording_overlay(app);

  // The start-up settings load and repair, then every stored binding registered.
  auto loaded = shortcut::init_shortcuts(app);
  if (!loaded) return std::unexpected(loaded.error());
  logger()->debug("Settings loaded with {} shortcut bindings", loaded->bindings.size());

  return {};
}

void install_seams(host::App& app) {
  shortcut::TranscribeControls controls;
  controls.recording_state = [](host::App& a) {
    auto audio = a.try_state<AudioRecordingManager>();
    if (audio && audio->is_paused()) return shortcut::RecordingState::Paused;
    if (audio && audio->is_recording()) return shortcut::RecordingState::Recording;
    return shortcut::RecordingState::Idle;
  };
  controls.finish_recording = [](host::App& a) { current_operation::finish_recording(a); };
  controls.resume_visit = [](host::App& a) {
    (void)companion::pause_visit(a, false, std::nullopt);  // a visit that stopped meanwhile has nothing to resume
  };
  app.manage(std::make_shared<shortcut::TranscribeControls>(std::move(controls)));

  app.manage(std::make_shared<shortcut::InstalledActions>(shortcut::InstalledActions{actions::action_map()}));
  app.manage(std::make_shared<operation_controls::OperationControls>(operation_controls::OperationControls{
      .cancel_current_operation = [](host::App& a) { current_operation::cancel_current_operation(a); },
      .finish_recording = [](host::App& a) { current_operation::finish_recording(a); },
      .copy_last_scribe = [](host::App& a) { return commands::copy_last_scribe(a); },
  }));
}

void end_work(host::App& app) {
  // Sets the shutting-down flag, cancels whatever session exists (no context) and shuts the
  // inference worker down, in that order, so no chunk work outlives the exit.
  // A recording that is still running is kept as a recovery note first: an exit (a log-out's
  // SIGTERM) must not take the visit's transcript with it.
  if (auto chunked = app.try_state<chunked_transcription::ChunkedTranscriptionManager>()) {
    if (auto unfinished = chunked->take_unfinished_for_exit()) (void)actions::keep_recording_at_exit(app, *unfinished);
    chunked->shutdown();
  }
  // A browser sign-in waits up to 300 s for the browser; the pool it blocks drains after this.
  commands::desktop_auth::cancel_browser_signin();
  end_children(app);
}

void end_children(host::App& app) {
  if (auto uzu = app.try_state<uzu_sidecar::UzuManagerState>()) uzu->manager->end_with_app();
  commands::llm_sidecar::end_with_app();
}

}  // namespace corvale::setup
