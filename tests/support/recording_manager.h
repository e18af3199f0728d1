#pragma once
// The recording manager of a test's app, given what the setup step gives it: the app's settings
// store, resources, platform and events; and one outside any app, on the audio host the slot
// holds, that collects every microphone frame.
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "host/app.h"
#include "settings/settings_store.h"
#include "support/heard_tone.h"
#include "support/memory_settings_store.h"
#include "util/clock.h"

namespace corvale::testing {

inline std::shared_ptr<audio::AudioRecordingManager> recording_manager(host::App& app,
                                                                                 util::Clock* clock = nullptr) {
  auto store = settings::app_store(app);  // the app holds it, so the pointer below stays valid
  return audio::AudioRecordingManager::create({
      .settings = store ? store->get() : nullptr,
      .resource_dir = app.resource_dir(),
      .simulated_system_audio = app.platform() == host::Platform::Sim,
      .emit = [&app](const std::string& event, const nlohmann::json& payload) { (void)app.emit(event, payload); },
      .clock = clock,
  });
}

// The stored microphone selection given, the fixtures' speech detector; the cloud slot of the
// routing takes every frame into `frames`.
struct FramesRecording {
  MemorySettingsStore store;
  Frames frames;
  std::shared_ptr<audio::AudioRecordingManager> m;

  explicit FramesRecording(std::optional<std::string> selected = std::nullopt) {
    auto record = settings::get_default_settings();
    record.selected_microphone = std::move(selected);
    settings::write_settings(store, record);
    m = audio::AudioRecordingManager::create({.settings = &store, .resource_dir = CORVALE_FIXTURES_DIR});
    audio::AudioRouting routing;
    routing.cloud_is_active = [] { return true; };
    routing.cloud_feed_audio = [this](std::span<const float> f) {
      frames.add(f.data(), f.size());
      return true;
    };
    m->set_routing(std::move(routing));
  }
  ~FramesRecording() { m.reset(); }  // its threads use the frames
};

}  // namespace corvale::testing
