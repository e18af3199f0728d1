// The model and engine-status commands, called as the front end calls them: the whole app with
// its command table, the managers registered by a setup step, a data folder laid out beforehand.
#include "commands/models.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "engines/model.h"
#include "engines/transcription.h"
#include "identity/user_session.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace corvale::commands::models {
namespace {

namespace fs = std::filesystem;
using model::ModelManager;
using corvale::transcription::EngineKind;
using corvale::transcription::EngineRequest;
using corvale::transcription::SpeechEngine;
using corvale::transcription::TranscriptionManager;
using corvale::user_session::UserSession;
using nlohmann::json;

// The same text is expected twice: as the command's error and inside the loading_failed event.
const std::string kUzuRefusal =
    "Corvale Offline AI - Compact is a Uzu LLM model, not a transcription model. Use it for Privacy Mode AI note "
    "generation, not transcription.";
const std::string kBusy = "Finish the active visit before changing recording settings.";
const std::string kNoUser = "Authentication required: No user logged in";

// Stands in for a loaded Whisper model. The tests here look at selecting, loading and unloading,
// so an empty transcript is enough.
class NullEngine final : public SpeechEngine {
 public:
  EngineKind kind() const override { return EngineKind::Whisper; }
  Result<std::string> transcribe(const EngineRequest&) override { return std::string(); }
};

// Parent folders are created as needed, so a name such as "Qwen3-0.6B/config.json" also lays out a
// model that is a folder. The single byte keeps the file from being empty.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
}

// Registers the managers the way the app's setup does; Whisper files load into a null engine.
class ModelCommands : public ::testing::Test {
 protected:
  // The files are written before the app is built, because the setup step already looks for models
  // and selects one. Each test calls this first; until then app_ is null and the helpers below
  // have nothing to work on.
  void start(const std::vector<std::string>& files, bool bridge = false) {
    for (const auto& f : files) touch(models_dir() / f);
    testing::TestAppOptions o;
    o.bridge = bridge;
    o.data_dir = data_dir_;
    o.configure = [](host::Builder& b) {
      b.setup([](host::App& app) -> Result<> {
        auto store = settings::app_store(app);
        if (!store) return std::unexpected(store.error());
        auto data_dir = app.data_dir();
        if (!data_dir) return std::unexpected(data_dir.error());
        auto models = ModelManager::create({*data_dir, std::nullopt, "", store->get()});
        if (!models) return std::unexpected(models.error());
        TranscriptionManager::Deps deps;
        deps.models = *models;
        // Both managers are built on the same settings store, so there is a single record of the
        // selected model.
        deps.settings = store->get();
        // The reference to the app is kept inside a manager that the app itself holds. A failed
        // emit is deliberately dropped.
        deps.emit = [&app](const std::string& name, const json& payload) { (void)app.emit(name, payload); };
        // The path is ignored and loading succeeds at once, which is what lets one-byte files pass
        // for Whisper models.
        deps.load_whisper = [](const fs::path&) -> Result<std::unique_ptr<SpeechEngine>> {
          return std::make_unique<NullEngine>();
        };
        auto engine = TranscriptionManager::create(std::move(deps));
        if (!engine) return std::unexpected(engine.error());
        app.manage(*models);
        app.manage(*engine);
        app.manage(std::make_shared<UserSession>());
        return {};
      });
    };
    app_ = std::make_unique<testing::TestApp>(std::move(o));
    app_->events().clear();  // the set-up load of the selected model
  }

  UserSession& session() { return *app_->app().try_state<UserSession>(); }
  void sign_in() {
    auto ticket = session().begin_auth_transition();
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(session().commit_login(*ticket, "alice"));
  }
  // For calls that should succeed. A refusal is recorded as a failure and the test goes on with a
  // null value. The message is built only when the expectation fails, so error() is not read on a
  // success.
  json call(std::string_view cmd, json args = nullptr) {
    auto r = app_->invoke(cmd, std::move(args));
    EXPECT_TRUE(r) << cmd << ": " << r.error().message;
    return r ? *r : json();
  }
  // The reverse of call: an unexpected answer is recorded as a failure and gives an empty string,
  // which does not match the expected messages either.
  std::string refusal(std::string_view cmd, json args = nullptr) {
    auto r = app_->invoke(cmd, std::move(args));
    EXPECT_FALSE(r) << cmd << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error().message;
  }
  // Reduces the state events to their types, in the order they were emitted, so that a test can
  // compare a whole sequence at once.
  std::vector<std::string> state_events() {
    std::vector<std::string> out;
    for (const auto& e : app_->events().named("model-state-changed")) out.push_back(e.payload["event_type"]);
    return out;
  }

  fs::path models_dir() const { return data_dir_ / "models"; }

  // The data path is derived from temp_, so temp_ must stand before it. With the app last, it is
  // destroyed before the folder is removed.
  testing::TempDir temp_;
  const fs::path data_dir_ = temp_.path() / "com.corvale.app";
  std::unique_ptr<testing::TestApp> app_;
};

TEST_F(ModelCommands, OnlyAnOnDeviceLanguageModelThroughTheBridge) {
  // The only model on disk is a language model. It counts as downloaded in its own record, yet not
  // as an available model, since it cannot transcribe. These reads are made before sign_in and
  // need no user.
  start({"Qwen3-0.6B/config.json"}, true);
  auto client = app_->client();
  auto invoke = [&](std::string_view cmd, json args = nullptr) { return client.invoke(cmd, args); };

  EXPECT_EQ(invoke("get_model_load_status").value(), (json{{"is_loaded", false}, {"current_model", nullptr}}));
  EXPECT_EQ(invoke("get_recommended_first_model").value(), "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(invoke("has_any_models_available").value(), false);
  EXPECT_EQ(invoke("has_any_models_or_downloads").value(), false);
  EXPECT_EQ(invoke("get_model_info", {{"modelId", "uzu-qwen3-0.6b"}}).value()["is_downloaded"], true);

  sign_in();
  auto r = invoke("set_active_model", {{"modelId", "uzu-qwen3-0.6b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kUzuRefusal);
  // Over the bridge the events may arrive after the answer, so the test waits for both before it
  // takes its copy of the list.
  ASSERT_TRUE(app_->events().wait_for("model-state-changed", 2));
  auto events = app_->events().named("model-state-changed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["event_type"], "loading_started");
  EXPECT_EQ(events[1].payload["event_type"], "loading_failed");
  EXPECT_EQ(events[1].payload["error"], kUzuRefusal);
  // The refused model is not kept as the selection. With nothing loaded, is_model_loading answers
  // true, as it does after the loaded model is deleted in a later test.
  EXPECT_EQ(invoke("get_current_model").value(), "");
  EXPECT_EQ(invoke("is_model_loading").value(), true);
}

TEST_F(ModelCommands, RefusalsChangeNothing) {
  // "small" is auto-selected and loaded at start.
  start({"ggml-small.bin", "whisper-medium-q4_1.bin", "ggml-large-v3-q5_0.bin.partial"});

  const std::string missing_key =
      "invalid args `modelId` for command `set_active_model`: command set_active_model "
      "missing required key modelId";
  // One row of the refusal table. The name labels a failure through SCOPED_TRACE, and the error is
  // compared as the start of the message.
  struct Case {
    const char* name;
    std::string cmd;
    json args;
    std::string error;  // a prefix for argument errors
  };
  const std::vector<Case> signed_out = {
      {"no user", "set_active_model", {{"modelId", "small"}}, kNoUser},
      {"delete, no user", "delete_model", {{"modelId", "small"}}, kNoUser},
  };
  // Ids are matched with regard to case, so "Small" is unknown. "turbo" has no file at all and
  // "large" only a .partial one, and both count as not downloaded.
  const std::vector<Case> signed_in = {
      {"unknown id", "set_active_model", {{"modelId", "tiny"}}, "Model not found: tiny"},
      {"letter case", "set_active_model", {{"modelId", "Small"}}, "Model not found: Small"},
      {"absent", "set_active_model", {{"modelId", "turbo"}}, "Model not downloaded: turbo"},
      {"still downloading", "set_active_model", {{"modelId", "large"}}, "Model not downloaded: large"},
      {"missing argument", "set_active_model", json::object(), missing_key},
      {"not text", "set_active_model", {{"modelId", 5}}, "invalid args `modelId` for command `set_active_model`"},
      {"nothing to delete", "delete_model", {{"modelId", "turbo"}}, "No model files found to delete"},
      {"delete unknown", "delete_model", {{"modelId", "tiny"}}, "Model not found: tiny"},
      {"path of absent", "get_model_path", {{"modelId", "turbo"}}, "Model not available: turbo"},
      {"path of unknown", "get_model_path", {{"modelId", "tiny"}}, "Model not found: tiny"},
      {"cancel unknown", "cancel_download", {{"modelId", "tiny"}}, "Model not found: tiny"},
  };
  // The selection is read again after every row, so a refusal that changed it is reported under
  // the name of the row that did so.
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(refusal(c.cmd, c.args).starts_with(c.error));
      EXPECT_EQ(call("get_current_model"), "small");
    }
  };
  // The signed-out rows have to run first, because the fixture has no way to sign out again.
  run(signed_out);
  sign_in();
  run(signed_in);

  // A recording in progress blocks any change of model, whatever the id.
  ASSERT_TRUE(session().begin_recording_internal(true));
  // The three ids would each end differently without a recording: accepted, not found, and refused
  // as a language model. The same busy message for all of them shows that the recording is checked
  // before the id.
  for (const char* id : {"small", "tiny", "uzu-qwen3-0.6b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(refusal("set_active_model", {{"modelId", id}}), kBusy);
  }
  EXPECT_EQ(call("get_current_model"), "small");
  EXPECT_EQ(call("get_transcription_model_status"), "small");
  EXPECT_TRUE(fs::exists(models_dir() / "ggml-small.bin"));
  // The unfinished download survives too, so neither the refused deletes nor the cancel of an
  // unknown id touched it.
  EXPECT_TRUE(fs::exists(models_dir() / "ggml-large-v3-q5_0.bin.partial"));
}

TEST_F(ModelCommands, SelectLoadAndDelete) {
  start({"ggml-small.bin", "whisper-medium-q4_1.bin"});
  sign_in();
  EXPECT_EQ(call("get_transcription_model_status"), "small");

  EXPECT_EQ(call("set_active_model", {{"modelId", "medium"}}), nullptr);
  // start() cleared the events of the automatic load, so these two belong to this selection alone.
  EXPECT_EQ(state_events(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  EXPECT_EQ(app_->events().named("model-state-changed")[1].payload["model_name"], "Corvale Medium");
  EXPECT_EQ(call("get_current_model"), "medium");
  EXPECT_EQ(call("get_model_load_status"), (json{{"is_loaded", true}, {"current_model", "medium"}}));
  EXPECT_EQ(call("is_model_loading"), false);

  // Deleting another model leaves the engine and the selection alone; a recording does not stop it.
  ASSERT_TRUE(session().begin_recording_internal(true));
  // Cleared so that the next check sees only what the deletes emit: nothing for "small", which is
  // not loaded, and one unload for "medium", which is.
  app_->events().clear();
  EXPECT_EQ(call("delete_model", {{"modelId", "small"}}), nullptr);
  EXPECT_FALSE(fs::exists(models_dir() / "ggml-small.bin"));
  EXPECT_EQ(state_events(), std::vector<std::string>{});
  EXPECT_EQ(call("get_current_model"), "medium");
  EXPECT_EQ(call("get_transcription_model_status"), "medium");

  EXPECT_EQ(call("delete_model", {{"modelId", "medium"}}), nullptr);
  EXPECT_EQ(state_events(), std::vector<std::string>{"unloaded_manually"});
  EXPECT_FALSE(fs::exists(models_dir() / "whisper-medium-q4_1.bin"));
  // After the delete the two reads express "none" differently: the selection is an empty string,
  // while the engine's status is null.
  EXPECT_EQ(call("get_current_model"), "");
  EXPECT_EQ(call("get_transcription_model_status"), nullptr);
  EXPECT_EQ(call("is_model_loading"), true);
  EXPECT_EQ(call("has_any_models_available"), false);
}

TEST_F(ModelCommands, DeletingTheSelectedModelDeselectsEvenWhenItsFilesAreGone) {
  start({"ggml-small.bin"});
  sign_in();
  ASSERT_EQ(call("get_current_model"), "small");
  // The file disappears without the manager being told. The delete then reports an error but still
  // clears the selection and unloads the engine, so an error from this command does not mean that
  // nothing changed.
  fs::remove(models_dir() / "ggml-small.bin");
  EXPECT_EQ(refusal("delete_model", {{"modelId", "small"}}), "No model files found to delete");
  EXPECT_EQ(call("get_current_model"), "");
  EXPECT_EQ(call("get_model_load_status")["is_loaded"], false);
}

TEST_F(ModelCommands, CatalogueReadsAndManualUnload) {
  // One model is a single file and the other a folder, since the two kinds report their paths and
  // their is_directory flag differently.
  start({"ggml-small.bin", "parakeet-tdt-0.6b-v3-int8/encoder.onnx"});
  auto rows = call("get_available_models");
  // The catalogue lists every known model, ten of them, although only two are on disk.
  ASSERT_EQ(rows.size(), 10u);
  auto models = app_->app().try_state<ModelManager>();
  EXPECT_EQ(call("get_model_info", {{"modelId", "small"}}),
            json(model::to_json(*models->get_model_info("small"))));
  auto parakeet = call("get_model_info", {{"modelId", "parakeet-tdt-0.6b-v3"}});
  EXPECT_EQ(parakeet["engine_type"], "Parakeet");
  EXPECT_EQ(parakeet["is_directory"], true);
  EXPECT_EQ(parakeet["is_downloaded"], true);
  // An unknown id, here one in the wrong case, is answered with null, whereas get_model_path
  // refuses such an id with an error.
  EXPECT_EQ(call("get_model_info", {{"modelId", "SMALL"}}), nullptr);
  EXPECT_EQ(call("get_model_path", {{"modelId", "small"}}), (models_dir() / "ggml-small.bin").string());
  // For a folder model the path is the folder itself, not the file inside it.
  EXPECT_EQ(call("get_model_path", {{"modelId", "parakeet-tdt-0.6b-v3"}}),
            (models_dir() / "parakeet-tdt-0.6b-v3-int8").string());
  EXPECT_EQ(call("has_any_models_available"), true);
  EXPECT_EQ(call("has_any_models_or_downloads"), true);
  EXPECT_EQ(call("get_recommended_first_model"), "parakeet-tdt-0.6b-v3");
  // Cancelling a known model with no download running succeeds quietly; only an unknown id is
  // refused.
  EXPECT_EQ(call("cancel_download", {{"modelId", "small"}}), nullptr);

  // Auto-selection picked the Parakeet model, whose engine is not installed here.
  EXPECT_EQ(call("get_current_model"), "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(call("unload_model_manually"), nullptr);
  // The unload event is sent even though the selected model has no engine here. Only the last
  // event is checked, so earlier ones do not matter.
  EXPECT_EQ(state_events().back(), "unloaded_manually");
}

}  // namespace
}  // namespace corvale::commands::models
