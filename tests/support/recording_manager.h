#pragma once
// The recording manager of a test's app, given what the setup step gives it: the app's settings
// store, resources, platform and events.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "host/app.h"
#include "settings/settings_store.h"
#include "util/clock.h"

namespace corvale::testing {

inline std::shared_ptr<managers::audio::AudioRecordingManager> recording_manager(host::App& app,
                                                                                 util::Clock* clock = nullptr) {
  auto store = settings::app_store(app);  // the app holds it, so the pointer below stays valid
  return managers::audio::AudioRecordingManager::create({
      .settings = store ? store->get() : nullptr,
      .resource_dir = app.resource_dir(),
      .simulated_system_audio = app.platform() == host::Platform::Sim,
      .emit = [&app](const std::string& event, const nlohmann::json& payload) { (void)app.emit(event, payload); },
      .clock = clock,
  });
}

}  // namespace corvale::testing
