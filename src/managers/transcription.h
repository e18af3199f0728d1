#pragma once
// Owner of the one local speech engine of the process.
//
// Lock order: operation lock, then engine slot, then current model. A transcription holds the
// operation lock from its first currency check to its last and the engine slot for the whole
// inference, so loads, unloads (the idle unload too) and is_model_loaded() wait for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "managers/inference_queue.h"
#include "managers/model.h"
#include "result.h"
#include "util/clock.h"

namespace corvale::managers::transcription {

// The settings values this module reads, taken afresh for every decision.
struct SettingsView {
  std::string selected_model;
  std::string selected_language = "auto";
  bool translate_to_english = false;
  std::string medical_specialty = "general";
  std::vector<std::string> custom_words;
  std::string model_unload_timeout = "never";
};

// Idle time after which the engine is unloaded; none for "never", "immediately" and any value
// the table does not know.
std::optional<std::chrono::milliseconds> idle_unload_timeout(std::string_view setting);

struct TranscriptionOptions {
  std::string model;
  std::string language;             // "auto" asks for detection
  std::vector<std::string> vocabulary;  // medical terms in selection order; empty: no guidance
  bool translate = false;

  // (specialty, language, custom words) -> the medical terms of one transcription.
  using VocabularySelector =
      std::function<std::vector<std::string>(const std::string&, const std::string&, const std::vector<std::string>&)>;

  static TranscriptionOptions from_settings(const SettingsView& settings, const VocabularySelector& select = {});
};

// The payload of "model-state-changed".
struct ModelStateEvent {
  std::string event_type;
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
};
nlohmann::json to_json(const ModelStateEvent& event);

using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

enum class EngineKind { Whisper, Parakeet, Placeholder };

struct EngineRequest {
  std::span<const float> samples;  // 16 kHz mono
  const TranscriptionOptions& options;
  bool final = false;
  std::optional<std::string> initial_prompt;
};

// One loaded engine. transcribe() runs with the engine slot held, never concurrently.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual EngineKind kind() const = 0;
  virtual Result<std::string> transcribe(const EngineRequest& request) = 0;
};

using EngineLoader = std::function<Result<std::unique_ptr<SpeechEngine>>(const std::filesystem::path&)>;

class TranscriptionManager {
 public:
  struct Deps {
    std::shared_ptr<model::ModelManager> models;
    EventSink emit;
    std::function<SettingsView()> settings;
    EngineLoader load_whisper;   // defaults to the whisper.cpp engine
    EngineLoader load_parakeet;  // the Parakeet engine; without it a Parakeet load fails
    // The initial Whisper prompt for a transcription's medical terms; none: no prompt.
    std::function<std::optional<std::string>(const std::vector<std::string>&)> whisper_prompt;
    // The transcript clean-up applied to every recognised text.
    std::function<std::string(const std::string&)> normalize_transcript;
    util::Clock* clock = nullptr;  // defaults to the system clock
    std::chrono::milliseconds watch_interval{10000};
  };

  // Starts the idle watcher and loads the selected model before it returns (a failed load is
  // announced and otherwise ignored).
  static Result<std::shared_ptr<TranscriptionManager>> create(Deps deps);
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  Result<> load_model(const std::string& model_id);
  void unload_model();
  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const;

  // Nothing when the job is or becomes stale; a stale job's text or error is discarded.
  Result<std::optional<std::string>> transcribe_if_current(std::span<const float> samples,
                                                           const TranscriptionOptions& options, bool final,
                                                           const std::function<bool()>& is_current);
  // The caller holds operation_lock().
  Result<std::optional<std::string>> transcribe_locked(std::span<const float> samples,
                                                       const TranscriptionOptions& options, bool final,
                                                       const std::function<bool()>& is_current);
  inference_queue::OperationLock& operation_lock();

  // One tick of the idle watcher.
  void idle_check();
  // Stops and joins the idle watcher; the destructor calls it.
  void shutdown();

  // Bodies of the engine-status commands.
  nlohmann::json get_model_load_status() const;
  Result<> unload_model_manually();
  std::optional<std::string> get_transcription_model_status() const;
  bool is_model_loading() const;

 private:
  struct Core;
  explicit TranscriptionManager(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  std::mutex watcher_mu_;
  std::optional<std::thread> watcher_;
};

}  // namespace corvale::managers::transcription
