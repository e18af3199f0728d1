#pragma once
// Owner of the one local speech engine of the process.
//
// Owner: set-up builds one manager with create(Deps) and registers it as managed state; the
// chunked session holds it too. create() starts the idle watcher thread and loads the selected
// model before it returns; shutdown() (the destructor calls it) stops and joins the watcher. A
// transcription in progress is not stopped: it ends with its job.
//
// Threads: the inference worker (transcribe_if_current), the model commands on the task pool
// (load_model, unload_model), the engine-status commands (get_model_load_status and
// unload_model_manually on the main thread, the others on the pool) and the idle watcher
// (idle_check every watch_interval).
//
// Lock order: operation lock, then engine slot, then current model. A transcription checks its
// currency once before taking the operation lock and then holds it to its last check, and holds
// the engine slot for the whole inference, so loads, unloads (the idle unload too) and
// is_model_loaded() wait for it; so does a direct command that asks for them on the main thread.
// get_current_model() takes only the current model's lock and does not wait for an inference. A
// load runs the loader under the operation lock alone and swaps the engine into the slot
// afterwards. A transcription reads the settings (the store's lock) under the operation lock.
//
// Callbacks: Deps::emit announces "model-state-changed" on the thread that loads or unloads, with
// the operation lock held for every event but "unloaded_due_to_idle". is_current runs on the
// transcribing thread, first before the operation lock is taken, then with it held, never with the
// engine slot. Neither may call what takes the operation lock (load_model, unload_model,
// unload_model_manually, transcribe_if_current, idle_check): it is not re-entrant.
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

#include "audio_toolkit/medical_vocabulary.h"
#include "engines/inference_queue.h"
#include "engines/model.h"
#include "settings/settings.h"
#include "util/clock.h"
#include "util/result.h"

namespace corvale::transcription {

// Idle time after which the engine is unloaded; none for Never and Immediately.
std::optional<std::chrono::milliseconds> idle_unload_timeout(settings::ModelUnloadTimeout setting);

struct TranscriptionOptions {
  std::string model;
  std::string language;  // "auto" asks for detection
  audio_toolkit::medical_vocabulary::MedicalVocabulary vocabulary;
  bool translate = false;

  static TranscriptionOptions from_settings(const settings::AppSettings& settings);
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
  // The job's token, when it has one: an engine stops its inference once it is cancelled (the
  // answer is then discarded as stale).
  const inference_queue::CancellationToken* cancel = nullptr;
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
    // Read afresh for every decision; without a store the defaults apply.
    settings::SettingsStore* settings = nullptr;
    EngineLoader load_whisper;     // defaults to the whisper.cpp engine
    EngineLoader load_parakeet;    // the Parakeet engine; without it a Parakeet load fails
    util::Clock* clock = nullptr;  // defaults to the system clock
    std::chrono::milliseconds watch_interval{10000};
  };

  // Starts the idle watcher and loads the selected model before it returns (a failed load is
  // announced and otherwise ignored).
  static Result<std::shared_ptr<TranscriptionManager>> create(Deps deps);
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  // Both block until the operation lock is free, then for the whole load or unload. A broken lock
  // refuses loads ("Inference engine lock failed"); unloading stays possible.
  Result<> load_model(const std::string& model_id);
  void unload_model();
  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const;

  // Nothing when the job is or becomes stale; a stale job's text or error is discarded. Blocks
  // until the operation lock is free; loads the model first when another one (or none) is loaded.
  Result<std::optional<std::string>> transcribe_if_current(std::span<const float> samples,
                                                           const TranscriptionOptions& options, bool final,
                                                           const std::function<bool()>& is_current,
                                                           const inference_queue::CancellationToken* cancel = nullptr);
  // The caller holds operation_lock().
  Result<std::optional<std::string>> transcribe_locked(std::span<const float> samples,
                                                       const TranscriptionOptions& options, bool final,
                                                       const std::function<bool()>& is_current,
                                                       const inference_queue::CancellationToken* cancel = nullptr);
  inference_queue::OperationLock& operation_lock();

  // One tick of the idle watcher.
  void idle_check();
  // Stops and joins the idle watcher; the destructor calls it. May wait for a transcription in
  // progress: a tick that unloads waits for the operation lock.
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

}  // namespace corvale::transcription
