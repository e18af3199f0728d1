/*
 * Holds one speech engine in a slot, loads it on demand, runs transcriptions on it and drops it
 * when it has been idle too long. The public methods forward to a shared core, which the idle
 * watcher thread also owns, so both work on the same locks and engine. A transcription checks that
 * its job is still wanted, loads the requested model if another or none is in the slot, runs the
 * engine, then normalises and trims the text. Loading, unloading and transcribing all expect the
 * operation lock to be held by whoever calls the core's inner methods. Each load or unload is also
 * announced as an event.
 */
#include "engines/transcription.h"

#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "audio_toolkit/text/normalize.h"
#include "engines/whisper_engine.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::transcription {

using audio_toolkit::medical_vocabulary::MedicalVocabulary;

namespace {

auto logger() { return log::get("corvale::engines::transcription"); }

// Stands in for an engine type that has no model files; it cannot transcribe.
class PlaceholderEngine final : public SpeechEngine {
 public:
  EngineKind kind() const override { return EngineKind::Placeholder; }
  Result<std::string> transcribe(const EngineRequest&) override {
    return fail("Select an installed local speech model for transcription");
  }
};

}  // namespace

std::optional<std::chrono::milliseconds> idle_unload_timeout(settings::ModelUnloadTimeout setting) {
  using std::chrono::milliseconds;
  using T = settings::ModelUnloadTimeout;
  switch (setting) {
    case T::Never:
    case T::Immediately: return std::nullopt;
    case T::Min2: return milliseconds(120000);
    case T::Min5: return milliseconds(300000);
    case T::Min10: return milliseconds(600000);
    case T::Min15: return milliseconds(900000);
    case T::Hour1: return milliseconds(3600000);
    case T::Sec5: return milliseconds(5000);
  }
  // Reached only for a value outside the listed enumerators; it is then treated like Never.
  return std::nullopt;
}

// Takes a snapshot: a job keeps the model, language and vocabulary it was created with, even if
// the settings change while it waits for the engine.
TranscriptionOptions TranscriptionOptions::from_settings(const settings::AppSettings& s) {
  TranscriptionOptions o;
  o.model = s.selected_model;
  o.language = s.selected_language;
  o.vocabulary = MedicalVocabulary::select(s.medical_specialty, s.selected_language, s.custom_words);
  o.translate = s.translate_to_english;
  return o;
}

// Absent values become JSON null instead of being left out, so a listener finds the same four keys
// in every event.
nlohmann::json to_json(const ModelStateEvent& e) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"event_type", e.event_type},
                        {"model_id", opt(e.model_id)},
                        {"model_name", opt(e.model_name)},
                        {"error", opt(e.error)}};
}

struct TranscriptionManager::Core {
  // `clock` is bound from the member `deps`, not from the parameter, which has been moved from by
  // then; this relies on `deps` being declared before `clock`. Activity starts at the construction
  // time, so idle time is not counted from zero.
  explicit Core(Deps d) : deps(std::move(d)), clock(deps.clock ? *deps.clock : util::system_clock()) {
    if (!deps.load_whisper) deps.load_whisper = [](const std::filesystem::path& file) { return load_whisper_engine(file); };
    last_activity.store(now_ms());
  }

  Deps deps;
  util::Clock& clock;
  inference_queue::OperationLock op_lock;
  mutable std::mutex slot_mu;
  // Guarded by slot_mu. It is replaced or cleared together with `current` while both mutexes are
  // held, so code holding both sees a matching pair.
  std::unique_ptr<SpeechEngine> engine;
  mutable std::mutex current_mu;
  std::optional<std::string> current;
  // Milliseconds of the clock's now(), not of its steady time. Atomic because the transcribing
  // thread writes it while the watcher reads it without a lock.
  std::atomic<std::uint64_t> last_activity{0};
  std::atomic<bool> stop{false};
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  std::mutex watcher_failure_mu;
  // Written by the watcher thread if it ends with an exception, read by shutdown() after the join.
  std::optional<std::string> watcher_failure;

  // Times before the epoch become 0, because a negative count would turn into a huge unsigned
  // number.
  std::uint64_t now_ms() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  long long elapsed_ms(std::chrono::steady_clock::time_point since) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady() - since).count();
  }

  settings::AppSettings settings() const {
    return deps.settings ? settings::get_settings(*deps.settings) : settings::get_default_settings();
  }

  void emit(const ModelStateEvent& event) const {
    if (!deps.emit) return;
    try {
      deps.emit("model-state-changed", to_json(event));
    } catch (...) {
      // An announcement never fails the operation it reports.
    }
  }

  bool is_loaded() const {
    std::lock_guard lock(slot_mu);
    return engine != nullptr;
  }

  std::optional<std::string> current_model() const {
    std::lock_guard lock(current_mu);
    return current;
  }

  // Needs `deps.models`; load_inner() gets here only after the model manager has returned the
  // model's info. Touches neither the slot nor the current model, so a failure leaves the loaded
  // engine as it was.
  Result<std::unique_ptr<SpeechEngine>> build_engine(const model::ModelInfo& info, const std::string& id) {
    if (info.engine_type == model::EngineType::Corvale) return std::make_unique<PlaceholderEngine>();
    auto path = deps.models->get_model_path(id);
    if (!path) return std::unexpected(path.error());
    auto run_loader = [&](const EngineLoader& loader, std::string_view kind) -> Result<std::unique_ptr<SpeechEngine>> {
      // This starting value is the answer when no loader was supplied; otherwise the loader's
      // result or its exception replaces it.
      Result<std::unique_ptr<SpeechEngine>> built = fail("the {} engine is not available in this build", kind);
      if (loader) {
        try {
          built = loader(*path);
        } catch (const std::exception& e) {
          built = fail(std::string(e.what()));
        } catch (...) {
          built = fail("unexpected failure");
        }
      }
      // The loader's error becomes the tail of the message, for example "Failed to load whisper
      // model small: unexpected failure" for an id "small" whose loader threw something other than
      // a std::exception.
      if (!built) return fail("Failed to load {} model {}: {}", kind, id, built.error().message);
      return built;
    };
    switch (info.engine_type) {
      case model::EngineType::Whisper: return run_loader(deps.load_whisper, "whisper");
      case model::EngineType::Parakeet: return run_loader(deps.load_parakeet, "parakeet");
      case model::EngineType::Uzu:
        return fail(
            "{} is a Uzu LLM model, not a transcription model. Use it for Privacy Mode AI note generation, not "
            "transcription.",
            info.name);
      // The type was already answered at the top, so neither this case nor the return below is
      // reached for a listed engine type.
      case model::EngineType::Corvale: break;
    }
    return std::make_unique<PlaceholderEngine>();
  }

  // The caller holds the operation lock. The new engine is built completely before the old one
  // leaves the slot, so a failed load keeps the previous model usable, and during a successful
  // load both are in memory for a while.
  Result<> load_inner(const std::string& id) {
    const auto start = clock.steady();
    logger()->debug("Starting to load model: {}", id);
    emit({"loading_started", id, std::nullopt, std::nullopt});
    const auto info = deps.models ? deps.models->get_model_info(id) : std::nullopt;
    // Every failure leaves through here, so each "loading_started" is answered by "loading_failed"
    // with the same text the caller gets. The model's name is included only when the id was known.
    auto failed = [&](std::string message) -> Result<> {
      emit({"loading_failed", id, info ? std::optional(info->name) : std::nullopt, message});
      return fail(std::move(message));
    };
    if (!info) return failed(fmt::format("Model not found: {}", id));
    // The Corvale type is exempt because its engine is a placeholder without files to download.
    if (info->engine_type != model::EngineType::Corvale && !info->is_downloaded) return failed("Model not downloaded");
    auto built = build_engine(*info, id);
    if (!built) return failed(built.error().message);

    std::unique_ptr<SpeechEngine> previous;
    {
      std::lock_guard slot(slot_mu);
      previous = std::move(engine);
      engine = std::move(*built);
      std::lock_guard cur(current_mu);
      current = id;
    }
    // The old engine is destroyed after the slot and current-model locks are released, so its
    // teardown does not hold up their readers, and before completion is announced.
    previous.reset();
    emit({"loading_completed", id, info->name, std::nullopt});
    logger()->debug("Successfully loaded transcription model: {} (took {}ms)", id, elapsed_ms(start));
    return {};
  }

  // The caller holds the operation lock. With an empty slot this still announces the unload; the
  // reset is then a no-op.
  void unload_inner() {
    const auto start = clock.steady();
    logger()->debug("Starting to unload model");
    std::unique_ptr<SpeechEngine> previous;
    {
      std::lock_guard slot(slot_mu);
      previous = std::move(engine);
      std::lock_guard cur(current_mu);
      current.reset();
    }
    previous.reset();
    emit({"unloaded_manually", std::nullopt, std::nullopt, std::nullopt});
    logger()->debug("Model unloaded manually (took {}ms)", elapsed_ms(start));
  }

  void unload() {
    std::lock_guard lock(op_lock.mutex());
    unload_inner();
  }

  // Three outcomes: no value for a stale job, a string (possibly empty) for a finished one, an
  // error otherwise. It calls load_inner() and unload_inner() directly because the operation lock
  // is already held and cannot be taken twice.
  Result<std::optional<std::string>> transcribe_locked(std::span<const float> samples,
                                                       const TranscriptionOptions& options, bool final,
                                                       const std::function<bool()>& is_current,
                                                       const inference_queue::CancellationToken* cancel) {
    auto current_ok = [&] { return !is_current || is_current(); };
    // Counts as activity even when the audio turns out to be empty.
    last_activity.store(now_ms());
    const auto start = clock.steady();
    logger()->debug("Audio vector length: {}", samples.size());
    if (samples.empty()) {
      logger()->debug("Empty audio vector");
      // Empty audio is a success with empty text, not a stale job, and returns before any model is
      // loaded.
      return std::optional<std::string>(std::string());
    }

    bool ready = false;
    {
      std::lock_guard slot(slot_mu);
      std::lock_guard cur(current_mu);
      // An empty `current` compares unequal to any model name, so an unloaded slot leads to a
      // load.
      ready = engine && current == options.model;
    }
    if (!ready) {
      logger()->info("Model not loaded, attempting to load: {}", options.model);
      // Checked before the load so that a job already given up does not cost a model swap.
      if (!current_ok()) return std::nullopt;
      if (auto loaded = load_inner(options.model); !loaded) {
        return fail("Failed to auto-load model '{}': {}. Please check that the model is downloaded and try again.",
                    options.model, loaded.error().message);
      }
    }

    // Read before the engine slot is taken and used after the inference: a change of the unload
    // setting during the inference applies from the next job.
    const settings::AppSettings settings_now = settings();
    if (!current_ok()) return std::nullopt;

    // Stays the answer if the slot is empty below.
    Result<std::string> text = fail("Model failed to load after auto-load attempt. Please check your model settings.");
    {
      std::lock_guard slot(slot_mu);
      if (engine) {
        // Borrows the samples, options and token, so an engine may use the request only during the
        // call.
        EngineRequest request{samples, options, final, std::nullopt, cancel};
        switch (engine->kind()) {
          case EngineKind::Placeholder: text = fail("Select an installed local speech model for transcription"); break;
          case EngineKind::Whisper:
            // Only Whisper receives the vocabulary as a prompt; for Parakeet `initial_prompt`
            // stays empty.
            request.initial_prompt = MedicalVocabulary::whisper_prompt(options.vocabulary);
            text = engine->transcribe(request);
            if (!text) text = fail("Whisper transcription failed: {}", text.error().message);
            break;
          case EngineKind::Parakeet:
            text = engine->transcribe(request);
            if (!text) text = fail("Parakeet transcription failed: {}", text.error().message);
            break;
        }
      }
    }
    // Comes before the error check, so staleness wins over a failed inference.
    if (!current_ok()) return std::nullopt;
    if (!text) return std::unexpected(text.error());

    const std::string normalized = audio_toolkit::text::normalize_transcript(*text);
    logger()->debug("\ntook {}ms{}", elapsed_ms(start), options.translate ? " (translated)" : "");
    // Interim passes keep the engine, or the next pass of the same recording would have to load it
    // again.
    if (final && settings_now.model_unload_timeout == settings::ModelUnloadTimeout::Immediately) {
      logger()->info("⚡ Immediately unloading model after transcription");
      unload_inner();
    }
    return std::optional<std::string>(unicode::ascii_trim(normalized));
  }

  void idle_check() {
    const auto timeout = idle_unload_timeout(settings().model_unload_timeout);
    if (!timeout) return;
    const std::uint64_t now = now_ms();
    const std::uint64_t last = last_activity.load();
    // The clock may have been set back since the last activity. With now 1000 and last 4000 the
    // unsigned difference would wrap to a huge idle time; this gives 0.
    const std::uint64_t idle = now > last ? now - last : 0;
    // The limit itself is not enough: with Min2, 120000 ms idle keeps the model and 120001 ms
    // unloads it. is_loaded() comes last because it may wait for the engine slot.
    if (idle <= static_cast<std::uint64_t>(timeout->count()) || !is_loaded()) return;
    const auto start = clock.steady();
    logger()->debug("Starting to unload model due to inactivity");
    unload();
    // unload() has already announced "unloaded_manually" and released the operation lock, so an
    // idle unload produces two events, this one second.
    emit({"unloaded_due_to_idle", std::nullopt, std::nullopt, std::nullopt});
    logger()->debug("Model unloaded due to inactivity (took {}ms)", elapsed_ms(start));
  }

  // Waits a whole interval before the first check. An exception must not leave a thread function,
  // as that would terminate the process; it is stored for shutdown() and ends the loop.
  void watch() {
    try {
      for (;;) {
        {
          std::unique_lock lock(stop_mu);
          // The predicate makes a stop end the wait at once and ignores spurious wake-ups; a
          // timeout leads to the next idle check.
          stop_cv.wait_for(lock, deps.watch_interval, [&] { return stop.load(); });
        }
        if (stop.load()) break;
        idle_check();
      }
      logger()->debug("Idle watcher thread shutting down gracefully");
    } catch (const std::exception& e) {
      std::lock_guard lock(watcher_failure_mu);
      watcher_failure = e.what();
    } catch (...) {
      std::lock_guard lock(watcher_failure_mu);
      watcher_failure = "unknown failure";
    }
  }
};

TranscriptionManager::TranscriptionManager(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Result<std::shared_ptr<TranscriptionManager>> TranscriptionManager::create(Deps deps) {
  auto core = std::make_shared<Core>(std::move(deps));
  auto manager = std::shared_ptr<TranscriptionManager>(new TranscriptionManager(core));
  {
    std::lock_guard lock(manager->watcher_mu_);
    try {
      // The thread holds its own reference to the core, not to the manager; a reference to the
      // manager would keep the destructor, which stops the thread, from running.
      manager->watcher_.emplace([core] { core->watch(); });
    } catch (const std::system_error& e) {
      // `watcher_` is still empty here, so the manager's destructor finds nothing to join.
      return fail("Failed to start idle watcher: {}", e.what());
    }
  }
  const std::string selected = core->settings().selected_model;
  // A failure is announced as "loading_failed"; the first transcription tries again.
  (void)manager->load_model(selected);
  return manager;
}

TranscriptionManager::~TranscriptionManager() { shutdown(); }

void TranscriptionManager::shutdown() {
  std::optional<std::thread> watcher;
  {
    std::lock_guard lock(watcher_mu_);
    // Taking the thread out under the lock means just one caller joins it; a second call, such as
    // the destructor after an explicit shutdown, returns early. The join itself runs without this
    // lock.
    watcher.swap(watcher_);
  }
  if (!watcher) return;
  logger()->debug("Shutting down TranscriptionManager");
  {
    std::lock_guard lock(core_->stop_mu);
    // Set under stop_mu so that it cannot fall between the watcher's test of the flag and its
    // going to sleep; the notification would then be missed and the join would last up to a full
    // interval.
    core_->stop.store(true);
  }
  core_->stop_cv.notify_all();
  if (watcher->joinable()) watcher->join();
  std::lock_guard lock(core_->watcher_failure_mu);
  if (core_->watcher_failure) {
    logger()->error("Failed to join idle watcher thread: {}", *core_->watcher_failure);
  } else {
    logger()->debug("Idle watcher thread joined successfully");
  }
}

Result<> TranscriptionManager::load_model(const std::string& model_id) {
  if (core_->op_lock.is_broken()) return fail("Inference engine lock failed");
  std::lock_guard lock(core_->op_lock.mutex());
  return core_->load_inner(model_id);
}

// Unloading stays possible with a broken lock: freeing the engine is always safe.
void TranscriptionManager::unload_model() { core_->unload(); }

bool TranscriptionManager::is_model_loaded() const { return core_->is_loaded(); }

std::optional<std::string> TranscriptionManager::get_current_model() const { return core_->current_model(); }

Result<std::optional<std::string>> TranscriptionManager::transcribe_locked(std::span<const float> samples,
                                                                           const TranscriptionOptions& options,
                                                                           bool final,
                                                                           const std::function<bool()>& is_current,
                                                                           const inference_queue::CancellationToken* cancel) {
  return core_->transcribe_locked(samples, options, final, is_current, cancel);
}

Result<std::optional<std::string>> TranscriptionManager::transcribe_if_current(
    std::span<const float> samples, const TranscriptionOptions& options, bool final,
    const std::function<bool()>& is_current, const inference_queue::CancellationToken* cancel) {
  auto current_ok = [&] { return !is_current || is_current(); };
  // Spares a stale job the wait for the operation lock.
  if (!current_ok()) return std::nullopt;
  return inference_queue::with_current_engine(core_->op_lock, [&]() -> Result<std::optional<std::string>> {
    // Checked again because the wait for the lock can last for another job's whole inference.
    if (!current_ok()) return std::nullopt;
    auto result = core_->transcribe_locked(samples, options, final, is_current, cancel);
    // Covers the time after the core's own last check, in which the text is normalised and the
    // model may be unloaded.
    if (!current_ok()) return std::nullopt;
    return result;
  });
}

inference_queue::OperationLock& TranscriptionManager::operation_lock() { return core_->op_lock; }

void TranscriptionManager::idle_check() { core_->idle_check(); }

nlohmann::json TranscriptionManager::get_model_load_status() const {
  const bool loaded = is_model_loaded();
  const auto current = get_current_model();
  // With nothing loaded the answer is is_loaded false and current_model null.
  return nlohmann::json{{"is_loaded", loaded},
                        {"current_model", current ? nlohmann::json(*current) : nlohmann::json(nullptr)}};
}

Result<> TranscriptionManager::unload_model_manually() {
  unload_model();
  return {};
}

std::optional<std::string> TranscriptionManager::get_transcription_model_status() const { return get_current_model(); }

bool TranscriptionManager::is_model_loading() const { return !get_current_model().has_value(); }

}  // namespace corvale::transcription
