/*
 * Registers the model commands of the front end; each handler passes its work to the ModelManager,
 * the TranscriptionManager or the settings. The manager and the settings are tied by one value,
 * `selected_model`, which holds a model id, or an empty string once the selected model has been
 * deleted. Selecting loads the model before the id is saved, and deleting clears the id before the
 * model goes, so a step that fails returns early and the later ones do not run. Selecting,
 * deleting and downloading need a signed-in user; the lookups do not ask for one.
 */
#include "commands/models.h"

#include <nlohmann/json.hpp>

#include "commands/guards.h"
#include "host/app.h"
#include "engines/model.h"
#include "engines/transcription.h"
#include "overlay/companion.h"
#include "settings/settings_store.h"
#include "util/rate_limiter.h"
#include "util/unicode.h"

namespace corvale::commands::models {

// The function-local static gives every caller the same limiter, so the counts carry over from one
// command call to the next.
rate_limiter::RateLimiter& model_download_limiter() {
  static rate_limiter::RateLimiter limiter("model downloads", 3, 3600);
  return limiter;
}

namespace {

using host::ipc::AppRef;
using host::ipc::Arg;
using host::ipc::State;
using model::ModelManager;
using corvale::transcription::TranscriptionManager;
using nlohmann::json;
using Models = std::shared_ptr<ModelManager>;
using Engine = std::shared_ptr<TranscriptionManager>;

// Refusals come first and change nothing: a companion that is not idle, nobody signed in, an
// unknown id, a model not on disk. The setting is written only after the engine has loaded the
// model, so one that fails to load leaves the earlier selection in the settings.
Result<> set_active_model(host::App& app, const Models& models, const Engine& engine, const std::string& id) {
  if (auto r = companion::ensure_idle(app); !r) return r;
  if (auto r = guards::ensure_signed_in(app); !r) return r;
  auto info = models->get_model_info(id);
  if (!info) return fail("Model not found: {}", id);
  if (!info->is_downloaded) return fail("Model not downloaded: {}", id);
  if (auto r = engine->load_model(id); !r) return r;
  return settings::edit_settings(app, [&](settings::AppSettings& s) { s.selected_model = id; });
}

Result<> delete_model(host::App& app, const Models& models, const Engine& engine, const std::string& id) {
  if (auto r = guards::ensure_signed_in(app); !r) return r;
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());
  // Only deleting the selected model touches the engine and the settings; for another id both stay
  // as they are.
  if (settings::get_settings(**store).selected_model == id) {
    engine->unload_model();
    auto cleared = settings::edit_settings(app, [&](settings::AppSettings& s) {
      // Only clear what is still this model: a selection made meanwhile stands.
      if (s.selected_model == id) s.selected_model.clear();
    });
    if (!cleared) return cleared;
  }
  // Runs last, so a failed settings write returns before the model is deleted. If this call fails
  // instead, the selection has already been cleared.
  return models->delete_model(id);
}

// Every attempt the limiter admits counts, whatever becomes of it; a refused one does not.
Result<> download_model(host::App& app, const Models& models, const std::string& id) {
  auto user = guards::ensure_signed_in_user(app);
  if (!user) return std::unexpected(user.error());
  // The limiter counts by user id, hence the sign-in check before it. After three admitted
  // attempts within the hour a fourth returns the limiter's error and never reaches the manager.
  if (auto admitted = model_download_limiter().check(*user); !admitted) return admitted;
  return models->download_model(id);
}

}  // namespace

void register_commands(host::CommandTable& t) {
  t.task(
      "get_available_models",
      [](Models m) -> Result<host::Answer> {
        host::Answer rows = host::Answer::array();
        for (const auto& info : m->get_available_models()) rows.push_back(model::to_json(info));
        return rows;
      },
      State<ModelManager>{"model_manager"});
  t.task(
      "get_model_info",
      [](Models m, std::string id) -> Result<host::Answer> {
        auto info = m->get_model_info(id);
        // An unknown id is answered with null, not with an error.
        return info ? host::Answer(model::to_json(*info)) : host::Answer(nullptr);
      },
      State<ModelManager>{"model_manager"}, Arg<std::string>{"modelId"});
  t.task(
      "get_current_model",
      [](host::App& app) -> Result<std::string> { return settings::get_settings(app).selected_model; }, AppRef{});
  t.task("set_active_model", set_active_model, AppRef{}, State<ModelManager>{"model_manager"},
         State<TranscriptionManager>{"transcription_manager"}, Arg<std::string>{"modelId"});
  t.task("delete_model", delete_model, AppRef{}, State<ModelManager>{"model_manager"},
         State<TranscriptionManager>{"transcription_manager"}, Arg<std::string>{"modelId"});
  t.task(
      "get_model_path",
      [](Models m, std::string id) -> Result<std::string> {
        auto path = m->get_model_path(id);
        if (!path) return std::unexpected(path.error());
        // The answer travels as text, so path bytes that are not valid UTF-8 are replaced and the
        // result may then differ from the real path.
        return unicode::lossy_utf8(path->native());
      },
      State<ModelManager>{"model_manager"}, Arg<std::string>{"modelId"});
  t.task(
      "cancel_download", [](Models m, std::string id) -> Result<> { return m->cancel_download(id); },
      State<ModelManager>{"model_manager"}, Arg<std::string>{"modelId"});
  t.task(
      "has_any_models_available",
      [](Models m) -> Result<bool> { return model::has_any_models_available(*m); },
      State<ModelManager>{"model_manager"});
  t.task(
      "has_any_models_or_downloads",
      [](Models m) -> Result<bool> { return model::has_any_models_or_downloads(*m); },
      State<ModelManager>{"model_manager"});
  t.task("download_model", download_model, AppRef{}, State<ModelManager>{"model_manager"}, Arg<std::string>{"modelId"});
  t.task(
      "get_recommended_first_model",
      [](Models m) -> Result<std::string> { return std::string(m->recommended_first_model()); },
      State<ModelManager>{"model_manager"});
}

}  // namespace corvale::commands::models
