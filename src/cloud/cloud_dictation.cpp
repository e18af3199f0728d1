/*
 * Runs dictation sessions and keeps what outlives them. Audio goes through feed_audio to a live
 * session or, without one, into the paste buffer; take_paste_samples ends the recording, and
 * transcribe_paste turns samples into text through the batch upload or Soniox, then shapes it as
 * the mode and reply require. A failed upload leaves its clip in pending_ for retry_pending, and
 * the last cleaned and raw pair waits in tracker_ until it is taken, replaced or expires. The live
 * slot, paste buffer, clip and tracker each have their own mutex; no method here holds two at once
 * or keeps one across a co_await.
 */
#include "cloud/cloud_dictation.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "audio_toolkit/dictation_format/formatter.h"
#include "audio_toolkit/dictation_format/languages.h"
#include "cloud/live_session.h"
#include "cloud/polish.h"
#include "settings/settings.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::cloud_dictation {

namespace asio = boost::asio;
namespace fmtx = audio_toolkit::dictation_format;

namespace {

auto logger() { return log::get("corvale::cloud::cloud_dictation"); }

bool blank(std::string_view s) { return unicode::unicode_trim(s).empty(); }

bool has_selection(const DictationContext& c) { return c.selected_text.has_value(); }

}  // namespace

// A language the normalizer gives no value for is sent as "multi".
std::string dictate_language(std::string_view language) {
  return fmtx::normalize_nemotron_language(language).value_or("multi");
}

std::shared_ptr<CloudDictationManager> CloudDictationManager::create(Deps deps) {
  if (!deps.api.http) deps.api.http = net::make_curl_client();
  return std::shared_ptr<CloudDictationManager>(new CloudDictationManager(std::move(deps)));
}

// clock_ reads deps_ because the parameter has been moved from, so deps_ must be declared before
// clock_.
CloudDictationManager::CloudDictationManager(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : util::system_clock()) {}

// Expiry is measured on the steady clock, so changing the system time does not shorten or extend
// it.
std::chrono::steady_clock::time_point CloudDictationManager::now() const { return clock_.steady(); }

UploadOptions CloudDictationManager::upload_options() const { return deps_.upload; }

// ---------------------------------------------------------------- the paste session

void CloudDictationManager::start_paste_session(DictationContext context) {
  // Must come before the new context is stored, as cancel_session clears tracker_.context.
  cancel_session();
  discard_pending();
  {
    std::lock_guard lock(tracker_mu_);
    tracker_.last_swap.reset();
    tracker_.context = std::move(context);
  }
  std::vector<float> buffer;
  buffer.reserve(kPasteInitialCapacity);
  std::lock_guard lock(samples_mu_);
  paste_samples_ = std::move(buffer);
}

bool CloudDictationManager::feed_audio(std::span<const float> samples) {
  {
    // The lock is held through send_audio, so finish or cancel cannot take the session out in the
    // middle of a chunk.
    std::lock_guard lock(live.mu);
    if (live.session) {
      live.session->send_audio(samples);
      return true;
    }
  }
  std::lock_guard lock(samples_mu_);
  if (!paste_samples_) return false;
  auto& buffer = *paste_samples_;
  // A full buffer keeps its start: with room for 100 of 480 samples, the first 100 are added.
  // Later calls add nothing but still return true, since the session is still on.
  if (!samples.empty() && buffer.size() < kPasteMaxSamples) {
    const size_t n = std::min(kPasteMaxSamples - buffer.size(), samples.size());
    buffer.insert(buffer.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return true;
}

std::optional<std::pair<std::vector<float>, DictationContext>> CloudDictationManager::take_paste_samples() {
  std::optional<std::vector<float>> samples;
  {
    std::lock_guard lock(samples_mu_);
    // Emptying the optional ends the paste session, so a second call returns none.
    samples = std::exchange(paste_samples_, std::nullopt);
  }
  if (!samples) return std::nullopt;
  std::optional<DictationContext> context;
  {
    std::lock_guard lock(tracker_mu_);
    context = std::exchange(tracker_.context, std::nullopt);
  }
  return std::pair{std::move(*samples), context.value_or(DictationContext{})};
}

bool CloudDictationManager::is_active() const {
  {
    std::lock_guard lock(live.mu);
    if (live.session) return true;
  }
  std::lock_guard lock(samples_mu_);
  return paste_samples_.has_value();
}

void CloudDictationManager::cancel_session() {
  // A cancel leaves the held clip and the raw swap alone; the start methods drop those themselves.
  cancel_live_session();
  {
    std::lock_guard lock(samples_mu_);
    paste_samples_.reset();
  }
  std::lock_guard lock(tracker_mu_);
  tracker_.context.reset();
}

void CloudDictationManager::start_live_session(LiveSessionSettings settings,
                                               std::shared_ptr<RealtimeInserter> inserter) {
  cancel_session();
  discard_pending();
  clear_last_raw_swap();
  LiveSessionDeps deps{deps_.api, deps_.io, deps_.upload.extra_ca_file, {}};
  // Starting happens outside live.mu, so feed_audio does not wait on it; the session gets audio
  // only once it is in the slot.
  auto session = cloud_dictation::start_live_session(std::move(deps), std::move(inserter), std::move(settings));
  std::shared_ptr<ActiveLiveSession> raced;
  {
    std::lock_guard lock(live.mu);
    raced = std::exchange(live.session, std::move(session));
  }
  if (raced) cloud_dictation::cancel_live_session(std::move(raced));  // another start won the slot meanwhile
}

void CloudDictationManager::cancel_live_session() {
  std::shared_ptr<ActiveLiveSession> gone;
  {
    std::lock_guard lock(live.mu);
    // Taking the pointer under the lock gives the session to one caller only; the cancel itself
    // then runs without holding up feed_audio.
    gone = std::exchange(live.session, nullptr);
  }
  if (gone) cloud_dictation::cancel_live_session(std::move(gone));
}

bool CloudDictationManager::is_live_active() const {
  std::lock_guard lock(live.mu);
  return live.session != nullptr;
}

std::optional<LiveFinish> CloudDictationManager::finish_live_session() {
  std::shared_ptr<ActiveLiveSession> taken;
  {
    std::lock_guard lock(live.mu);
    taken = std::exchange(live.session, nullptr);
  }
  if (!taken) return std::nullopt;
  return cloud_dictation::finish_live_session(std::move(taken));
}

bool CloudDictationManager::is_command_mode() const {
  std::lock_guard lock(tracker_mu_);
  return tracker_.context && has_selection(*tracker_.context);
}

// ---------------------------------------------------------------- the batch upload

asio::awaitable<std::pair<std::string, bool>> CloudDictationManager::shape(const std::string& token,
                                                                           const std::string& text,
                                                                           const std::vector<DictationMacro>& macros,
                                                                           const std::vector<std::string>& custom_words,
                                                                           const std::string& language) {
  fmtx::StreamingDictationFormatter formatter(macros, custom_words);
  (void)formatter.push(text);  // the whole output is read below
  (void)formatter.flush();
  std::string formatted = formatter.output();
  // Formatting that leaves nothing falls back to the unformatted text, so the dictated words are
  // not lost.
  if (blank(formatted)) formatted = text;
  auto polished = co_await polish_dictation(deps_.api, token, std::move(formatted), custom_words, language, "paste");
  co_return std::pair{unicode::unicode_trimmed(polished.text), polished.changed};
}

asio::awaitable<Result<PasteDictationOutcome>> CloudDictationManager::transcribe_paste(
    std::string token, std::vector<float> samples, std::string language, std::string mode,
    std::vector<DictationMacro> macros, std::vector<std::string> custom_words, DictationContext context) {
  // A new dictation gives up the earlier held clip, even when this one turns out too short below.
  discard_pending();
  mode = settings::normalize_dictation_mode(mode);
  PasteDictationOutcome outcome;
  outcome.target_pid = context.pid;
  outcome.command_mode = has_selection(context);
  // Too short a clip is a success with empty text, as is a blank transcript; target_pid and
  // command_mode are already filled in.
  if (samples.size() < kMinPasteSamples) co_return outcome;

  if (fmtx::is_batch_dictation_language(language)) {
    auto wav = std::make_shared<const std::string>(encode_wav_pcm16_from_f32(samples, kDictationSampleRate));
    // The floats are not needed once encoded; a 30-minute clip is 115 MB of them.
    std::vector<float>().swap(samples);
    auto r = co_await upload_wav_to_parakeet(deps_.api, token, wav, dictate_language(language), mode, context,
                                             upload_options());
    if (!r) {
      logger()->warn("Cloud Parakeet dictation failed, holding clip in RAM: {}", r.error().message);
      {
        std::lock_guard lock(pending_mu_);
        // The language is stored as given, not as dictate_language maps it, since a retry needs it
        // for both the upload and shape.
        pending_ = PendingDictationClip{wav, language, mode, context, now()};
      }
      // Only an error whose clip was just held for a retry gets this prefix.
      co_return fail("{}{}", kOfflinePendingPrefix, r.error().message);
    }
    if (blank(r->text)) co_return outcome;
    // Raw mode bypasses macros and polish, a reply the service has cleaned gets macros only, and
    // any other goes through shape, where polished tells whether polishing changed the text.
    if (mode == "raw") {
      outcome.text = r->raw_text;
      outcome.raw_text = r->raw_text;
    } else if (r->cleaned) {
      outcome.text = unicode::unicode_trimmed(fmtx::apply_custom_macros_preserving_newlines(r->text, macros));
      outcome.raw_text = r->raw_text;
      outcome.polished = true;
    } else {
      auto [text, changed] = co_await shape(token, r->text, macros, custom_words, language);
      outcome.text = std::move(text);
      outcome.raw_text = r->raw_text;
      outcome.polished = changed;
    }
    co_return outcome;
  }

  // The samples are handed over and no clip is held, so after a failure here retry_pending has
  // nothing of this dictation to send.
  auto t = co_await transcribe_batch_soniox(deps_.api, token, std::move(samples), language, custom_words, deps_.soniox);
  if (!t) co_return std::unexpected(t.error());
  if (blank(*t)) co_return outcome;
  outcome.raw_text = unicode::unicode_trimmed(*t);
  if (mode == "raw") {
    outcome.text = outcome.raw_text;
  } else {
    auto [text, changed] = co_await shape(token, *t, macros, custom_words, language);
    outcome.text = std::move(text);
    outcome.polished = changed;
  }
  co_return outcome;
}

// ---------------------------------------------------------------- the held clip

void CloudDictationManager::discard_pending() {
  std::lock_guard lock(pending_mu_);
  pending_.reset();
}

bool CloudDictationManager::has_pending_retry() {
  std::lock_guard lock(pending_mu_);
  if (!pending_) return false;
  // A clip exactly kPendingClipLife old still counts; an older one is dropped here, which also
  // lets go of its audio.
  if (now() - pending_->held_at > kPendingClipLife) {
    pending_.reset();
    return false;
  }
  return true;
}

asio::awaitable<Result<std::string>> CloudDictationManager::retry_pending(std::string token,
                                                                          std::vector<DictationMacro> macros,
                                                                          std::vector<std::string> custom_words) {
  std::optional<PendingDictationClip> clip;
  {
    std::lock_guard lock(pending_mu_);
    if (pending_ && now() - pending_->held_at > kPendingClipLife) pending_.reset();
    // A copy, so the clip stays held while the upload runs and after it fails. Its held_at is
    // unchanged, so a failed retry does not extend its life.
    clip = pending_;
  }
  if (!clip) co_return fail(kNoSavedRecording);

  const std::string mode = settings::normalize_dictation_mode(clip->mode);
  auto r = co_await upload_wav_to_parakeet(deps_.api, token, clip->wav, dictate_language(clip->language), mode,
                                           clip->context, upload_options());
  if (!r) co_return std::unexpected(r.error());
  {
    // Only the clip that was retried: one that a newer failed dictation stored meanwhile stays.
    std::lock_guard lock(pending_mu_);
    // The wav comparison is of pointers, so equal audio in another clip does not match.
    if (pending_ && pending_->held_at == clip->held_at && pending_->wav == clip->wav) pending_.reset();
  }
  if (blank(r->text)) co_return std::string();
  if (mode == "raw") co_return unicode::unicode_trimmed(r->raw_text);
  if (r->cleaned) co_return unicode::unicode_trimmed(fmtx::apply_custom_macros_preserving_newlines(r->text, macros));
  auto [text, changed] = co_await shape(token, r->text, macros, custom_words, clip->language);
  (void)changed;  // the retry answers the text only
  co_return text;
}

// ---------------------------------------------------------------- the raw swap

void CloudDictationManager::record_last_raw_swap(std::string user_id, std::string cleaned, std::string raw,
                                                 std::optional<int32_t> target_pid) {
  // Worked out before cleaned and raw are moved from. A raw text that is blank or the same offers
  // nothing to swap, and the previous entry goes too, as it belongs to an earlier dictation.
  const bool forget = blank(raw) || unicode::unicode_trim(raw) == unicode::unicode_trim(cleaned);
  std::lock_guard lock(tracker_mu_);
  if (forget) {
    tracker_.last_swap.reset();
    return;
  }
  tracker_.last_swap = LastDictationSwap{std::move(cleaned), std::move(raw), std::move(user_id), target_pid, now()};
}

bool CloudDictationManager::can_use_raw_for(const std::optional<std::string>& user_id) {
  std::lock_guard lock(tracker_mu_);
  if (!tracker_.last_swap) return false;
  if (now() - tracker_.last_swap->recorded_at > kRawSwapLife) {
    tracker_.last_swap.reset();
    return false;
  }
  // This only looks: the swap stays for take_last_raw_swap_for. Without a user id the answer is
  // false.
  return user_id && *user_id == tracker_.last_swap->user_id;
}

std::optional<LastDictationSwap> CloudDictationManager::take_last_raw_swap_for(const std::string& user_id) {
  std::lock_guard lock(tracker_mu_);
  if (!tracker_.last_swap) return std::nullopt;
  if (now() - tracker_.last_swap->recorded_at > kRawSwapLife) {
    tracker_.last_swap.reset();
    return std::nullopt;
  }
  // Another user's request leaves the swap in place; the matching one empties it, so it can be
  // taken once.
  if (tracker_.last_swap->user_id != user_id) return std::nullopt;
  return std::exchange(tracker_.last_swap, std::nullopt);
}

void CloudDictationManager::clear_last_raw_swap() {
  std::lock_guard lock(tracker_mu_);
  tracker_.last_swap.reset();
}

}  // namespace corvale::cloud_dictation
