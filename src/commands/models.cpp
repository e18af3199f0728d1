#include "commands/models.h"

#include <nlohmann/json.hpp>

#include "commands/guards.h"
#include "host/app.h"
#include "managers/model.h"
#include "managers/transcription.h"
#include "overlay/companion.h"
#include "settings/settings_store.h"

namespace corvale::commands::models {
namespace {

using host::ipc::AppRef;
using host::ipc::Arg;
using host::ipc::State;
using managers::model::ModelManager;
using managers::transcription::TranscriptionManager;
using nlohmann::json;
using Models = std::shared_ptr<ModelManager>;
using Engine = std::shared_ptr<TranscriptionManager>;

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
  if (settings::get_settings(**store).selected_model == id) {
    engine->unload_model();
    auto cleared = settings::edit_settings(app, [&](settings::AppSettings& s) {
      // Only clear what is still this model: a selection made meanwhile stands.
      if (s.selected_model == id) s.selected_model.clear();
    });
    if (!cleared) return cleared;
  }
  return models->delete_model(id);
}

}  // namespace

// Each maximal prefix of a valid sequence that cannot be completed becomes one U+FFFD, as the
// Unicode Standard recommends (and as the usual lossy decoders do).
std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    size_t len = 1;
    while (len <= need && i + len < bytes.size()) {
      const unsigned char c = byte(i + len);
      const bool ok = len == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++len;
    }
    if (need > 0 && len == need + 1) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += len;
  }
  return out;
}

void register_commands(host::CommandTable& t) {
  t.task(
      "get_available_models",
      [](Models m) -> Result<host::Answer> {
        host::Answer rows = host::Answer::array();
        for (const auto& info : m->get_available_models()) rows.push_back(managers::model::to_json(info));
        return rows;
      },
      State<ModelManager>{"model_manager"});
  t.task(
      "get_model_info",
      [](Models m, std::string id) -> Result<host::Answer> {
        auto info = m->get_model_info(id);
        return info ? host::Answer(managers::model::to_json(*info)) : host::Answer(nullptr);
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
        return lossy_utf8(path->native());
      },
      State<ModelManager>{"model_manager"}, Arg<std::string>{"modelId"});
  t.task(
      "cancel_download", [](Models m, std::string id) -> Result<> { return m->cancel_download(id); },
      State<ModelManager>{"model_manager"}, Arg<std::string>{"modelId"});
  t.task(
      "has_any_models_available",
      [](Models m) -> Result<bool> { return managers::model::has_any_models_available(*m); },
      State<ModelManager>{"model_manager"});
  t.task(
      "has_any_models_or_downloads",
      [](Models m) -> Result<bool> { return managers::model::has_any_models_or_downloads(*m); },
      State<ModelManager>{"model_manager"});
  t.task("get_recommended_first_model",
         []() -> Result<std::string> { return std::string(managers::model::kRecommendedFirstModel); });
}

}  // namespace corvale::commands::models
