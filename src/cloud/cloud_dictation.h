#pragma once
// CloudDictationManager: the one shared object behind every cloud dictation. It holds the state
// of the cloud road between the press that starts a dictation and the stop task that finishes it:
// the live session (its slot; the live road fills it), the paste session's samples with the
// DictationContext captured at its start, the last raw/cleaned pair of an inserted batch
// dictation (the raw swap, 300 s) and one clip held after a failed upload (900 s, memory only).
// Owner: managed state, created in the setup step; shared by reference counting.
//
// Threads: every method may be called from any thread. feed_audio runs on the recorder's worker
// at frame rate; transcribe_paste and retry_pending are coroutines for the runtime's io threads.
// Locks: four independent mutexes (live, paste samples, paste tracker, pending); no method holds
// two at once or any across an await, so there is no lock order.
//
// States: idle -> paste recording [start_paste_session] -> idle [take_paste_samples,
// cancel_session]; live [the live road's start] -> idle [the stop task taking the session out,
// cancel_session]. The swap and the held clip live beside these states and expire lazily: their
// age is checked when a method looks at them (the clip is valid up to 900 s, the swap up to 300 s).
//
// Errors: transcribe_paste: "OFFLINE_PENDING: {upload error}" when the clip is held, the Soniox
// road's texts unchanged; retry_pending: "No saved recording to retry." or the upload's error.
//
// The live road: start_live_session holds the live session module's ActiveLiveSession in the live
// slot; feed_audio sends it the frames, cancel_live_session (through cancel_session) aborts it, and
// the stop task takes it out with finish_live_session (which blocks up to 8 s: the task pool only,
// never an io thread).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio_toolkit/dictation_format/macros.h"
#include "cloud/dictation_context.h"
#include "cloud/batch_upload.h"
#include "cloud/desktop_api.h"
#include "cloud/soniox.h"
#include "util/clock.h"
#include "util/result.h"

namespace corvale::cloud_dictation {

class ActiveLiveSession;
class RealtimeInserter;
struct LiveFinish;
struct LiveSessionSettings;

using audio_toolkit::dictation_format::DictationMacro;

inline constexpr size_t kPasteInitialCapacity = 240'000;  // 15 s
inline constexpr size_t kPasteMaxSamples = kMaxClipSamples;
inline constexpr size_t kMinPasteSamples = 1'600;  // 0.1 s
inline constexpr std::chrono::seconds kPendingClipLife{900};
inline constexpr std::chrono::seconds kRawSwapLife{300};
inline constexpr std::string_view kOfflinePendingPrefix = "OFFLINE_PENDING: ";
inline constexpr std::string_view kNoSavedRecording = "No saved recording to retry.";

struct PasteDictationOutcome {
  std::string text = {};
  std::string raw_text = {};
  std::optional<int32_t> target_pid = {};
  bool polished = false;
  bool command_mode = false;
  bool operator==(const PasteDictationOutcome&) const = default;
};

struct PendingDictationClip {
  SharedWav wav;
  std::string language;  // as given, not normalised
  std::string mode;      // normalised
  DictationContext context;
  std::chrono::steady_clock::time_point held_at;
};

struct LastDictationSwap {
  std::string cleaned;
  std::string raw;
  std::string user_id;
  std::optional<int32_t> target_pid;
  std::chrono::steady_clock::time_point recorded_at;
};

struct PasteSessionTracker {
  std::optional<LastDictationSwap> last_swap;
  std::optional<DictationContext> context;
};

class CloudDictationManager {
 public:
  struct Deps {
    DesktopApi api = {};              // the desktop service; no client: a new libcurl client
    UploadOptions upload = {};        // the default dictate address, the sleeper
    SonioxOptions soniox = {};        // for languages the dictate service does not take
    util::Clock* clock = nullptr;     // monotonic time of the clip and the swap; null: the system's
    // The live session task's threads (the runtime's io); start_live_session needs it.
    boost::asio::any_io_executor io = {};
  };
  // Idle, with no held clip and no swap.
  static std::shared_ptr<CloudDictationManager> create(Deps deps);

  const DesktopApi& client() const { return deps_.api; }

  // ---- the paste session
  void start_paste_session(DictationContext context);
  // False only when no cloud session runs; beyond 28,800,000 samples the audio is dropped.
  bool feed_audio(std::span<const float> samples);
  std::optional<std::pair<std::vector<float>, DictationContext>> take_paste_samples();
  bool is_active() const;
  void cancel_session();
  bool is_command_mode() const;

  // ---- the batch upload
  boost::asio::awaitable<Result<PasteDictationOutcome>> transcribe_paste(std::string token, std::vector<float> samples,
                                                                         std::string language, std::string mode,
                                                                         std::vector<DictationMacro> macros,
                                                                         std::vector<std::string> custom_words,
                                                                         DictationContext context);

  // ---- the held clip
  void discard_pending();
  bool has_pending_retry();
  boost::asio::awaitable<Result<std::string>> retry_pending(std::string token, std::vector<DictationMacro> macros,
                                                            std::vector<std::string> custom_words);

  // ---- the raw swap
  void record_last_raw_swap(std::string user_id, std::string cleaned, std::string raw,
                            std::optional<int32_t> target_pid);
  bool can_use_raw_for(const std::optional<std::string>& user_id);
  std::optional<LastDictationSwap> take_last_raw_swap_for(const std::string& user_id);
  void clear_last_raw_swap();

  // ---- the live session
  // Cancels any session, drops the held clip and the raw swap first; the task starts at once and
  // types through `inserter`.
  void start_live_session(LiveSessionSettings settings, std::shared_ptr<RealtimeInserter> inserter);
  // Takes the live session out and aborts its task; nothing when none is stored.
  void cancel_live_session();
  bool is_live_active() const;
  // Takes the live session out and drains it; none when no live session was stored.
  std::optional<LiveFinish> finish_live_session();

  // The live session's slot.
  struct LiveSlot {
    mutable std::mutex mu;
    std::shared_ptr<ActiveLiveSession> session;
  };
  LiveSlot live;

 private:
  std::chrono::steady_clock::time_point now() const;
  // Formatter, then polish ("paste"); the polished text trimmed and whether polish changed it.
  boost::asio::awaitable<std::pair<std::string, bool>> shape(const std::string& token, const std::string& text,
                                                             const std::vector<DictationMacro>& macros,
                                                             const std::vector<std::string>& custom_words,
                                                             const std::string& language);
  UploadOptions upload_options() const;

  explicit CloudDictationManager(Deps deps);

  Deps deps_;
  util::Clock& clock_;

  mutable std::mutex samples_mu_;
  std::optional<std::vector<float>> paste_samples_;
  mutable std::mutex tracker_mu_;
  PasteSessionTracker tracker_;
  mutable std::mutex pending_mu_;
  std::optional<PendingDictationClip> pending_;
};

// The language sent to the dictate service: the live service's code, or "multi".
std::string dictate_language(std::string_view language);

}  // namespace corvale::cloud_dictation
