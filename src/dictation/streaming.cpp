/*
 * Keeps at most one streaming session and collects its transcribed phrases by sequence number. A
 * session is started, each phrase is announced with expect_phrase and delivered with
 * accept_phrase, and finalize_session then takes the session out and joins the text, which
 * emit_completion publishes. The mutex guards the stored session, and phrase and finalize calls
 * whose context differs from the session's are ignored, so late work from an older recording
 * cannot leak into a new one. Progress leaves through the emit callback as JSON events.
 */
#include "dictation/streaming.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/uuid.h"

namespace corvale::streaming {
namespace {

using nlohmann::json;

// RFC 3339 in UTC with microseconds.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Rounds down rather than toward zero, so the fraction stays between 0 and 999999 even before
  // 1970. For micros = -1, secs is -1 and frac is 999999, giving 1969-12-31T23:59:59.999999Z.
  const std::time_t secs = static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
  const long long frac = micros - static_cast<long long>(secs) * 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

std::string_view to_string(StreamingMode mode) {
  switch (mode) {
    case StreamingMode::Disabled: return "Disabled";
    case StreamingMode::RealTime: return "RealTime";
    case StreamingMode::Accumulating: return "Accumulating";
  }
  // Reached only for a value outside the enumerators.
  return "Disabled";
}

std::shared_ptr<StreamingTranscriptionManager> StreamingTranscriptionManager::create(Deps deps) {
  // Replacing an empty callback with one that reports success lets the other methods call emit
  // without testing it.
  if (!deps.emit) deps.emit = [](std::string_view, const json&) -> Result<> { return {}; };
  return std::shared_ptr<StreamingTranscriptionManager>(new StreamingTranscriptionManager(std::move(deps)));
}

// clock_ is chosen from deps_, not from the parameter, which has been moved from by then. This
// relies on deps_ being declared before clock_, because members are initialized in declaration
// order.
StreamingTranscriptionManager::StreamingTranscriptionManager(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : util::system_clock()) {}

Result<std::string> StreamingTranscriptionManager::start_streaming_session(std::string_view binding_id,
                                                                           const OperationContext& context) {
  const auto settings = deps_.settings ? settings::get_settings(*deps_.settings) : settings::get_default_settings();
  // The scribe setting wins: with it on, the mode is Disabled even if streaming is enabled too.
  // Accumulating is not chosen here.
  const StreamingMode mode = settings.ai_scribe_enabled        ? StreamingMode::Disabled
                             : settings.streaming_mode_enabled ? StreamingMode::RealTime
                                                               : StreamingMode::Disabled;
  Session session{util::Uuid::new_v4().to_string(), context, clock_.steady(), {}, 0, mode};
  // Copied because session is moved into the member below, while the id is still needed for the
  // event and the return value.
  const std::string id = session.id;
  {
    std::lock_guard lock(mu_);
    // Replaces an earlier session without a cancelled event; calls that still carry the earlier
    // context are ignored from here on.
    session_ = std::move(session);
  }
  auto sent = deps_.emit(
      "streaming-session-started",
      json{{"sessionId", id}, {"mode", to_string(mode)}, {"bindingId", binding_id}, {"context", context.to_json()}});
  if (!sent) return std::unexpected(sent.error());
  return id;
}

void StreamingTranscriptionManager::expect_phrase(const OperationContext& context, uint32_t sequence) {
  std::lock_guard lock(mu_);
  if (!session_ || session_->context != context) return;
  // Sequences count from 0, so the expected count is the highest one plus 1: sequence 7 means 8
  // phrases. The largest value stays put, since adding 1 would wrap to 0.
  const uint32_t next = sequence == UINT32_MAX ? UINT32_MAX : sequence + 1;
  // Announcements may arrive out of order; taking the maximum keeps a late, lower sequence from
  // shrinking the count.
  session_->expected = std::max(session_->expected, next);
}

void StreamingTranscriptionManager::accept_phrase(const OperationContext& context, uint32_t sequence,
                                                  std::string_view text) {
  std::lock_guard lock(mu_);
  if (!session_ || session_->context != context) return;
  // A phrase must have been announced first: with 3 expected, sequences 0 to 2 are accepted and 3
  // is dropped. For a repeated sequence the first text stays and no second event goes out.
  if (sequence >= session_->expected || session_->phrases.contains(sequence)) return;
  session_->phrases.emplace(sequence, std::string(text));
  // The text is stored in every mode, so finalizing still returns it; only the event is limited to
  // RealTime.
  if (session_->mode != StreamingMode::RealTime) return;
  (void)deps_.emit("transcript-chunk", json{{"id", fmt::format("{}:{}", session_->id, sequence)},
                                            {"sessionId", session_->id},
                                            {"text", text},
                                            {"confidence", nullptr},
                                            {"sequence", sequence},
                                            {"timestamp", rfc3339(clock_.now())},
                                            {"isPartial", false},
                                            {"context", context.to_json()}});  // a lost phrase event is dropped
}

// Disabled is also the answer when no session matches, so it does not prove that one exists.
StreamingMode StreamingTranscriptionManager::get_current_mode(const OperationContext& context) const {
  std::lock_guard lock(mu_);
  if (!session_ || session_->context != context) return StreamingMode::Disabled;
  return session_->mode;
}

std::optional<StreamingFinalization> StreamingTranscriptionManager::finalize_session(const OperationContext& context) {
  std::lock_guard lock(mu_);
  if (!session_ || session_->context != context) return std::nullopt;
  // Taking the session out under the lock makes finalizing a one-time step: a second call gets
  // nullopt, and phrases arriving later are dropped.
  Session session = std::move(*session_);
  session_.reset();
  std::string transcript;
  // Joins in the container's order, which therefore has to be by sequence rather than by arrival.
  // "Hello", "" and "world" give "Hello world", without a double space for the empty phrase.
  for (const auto& [sequence, text] : session.phrases) {
    if (text.empty()) continue;
    if (!transcript.empty()) transcript += ' ';
    transcript += text;
  }
  // The phrase count includes empty ones, so a silent phrase that was answered does not make the
  // session look incomplete.
  return StreamingFinalization{session.id,
                               session.context,
                               std::move(transcript),
                               clock_.steady() - session.started,
                               session.expected,
                               static_cast<uint32_t>(session.phrases.size()),
                               session.mode};
}

// Works from the finalization alone and needs no stored session. A given transcript replaces the
// joined one in the event, even if it is empty, while the counts still describe the phrases.
bool StreamingTranscriptionManager::emit_completion(const StreamingFinalization& f,
                                                    const std::optional<std::string>& transcript) {
  // Whole seconds, cut off rather than rounded: 2.9 s is sent as 2. A negative value is sent as 0.
  const auto duration = std::chrono::duration_cast<std::chrono::seconds>(f.elapsed).count();
  auto sent = deps_.emit("streaming-session-complete", json{{"sessionId", f.session_id},
                                                            {"mode", to_string(f.mode)},
                                                            {"transcript", transcript ? *transcript : f.transcript},
                                                            {"totalParts", f.phrases},
                                                            {"expectedParts", f.expected},
                                                            {"completedParts", f.phrases},
                                                            {"streamingComplete", f.phrases == f.expected},
                                                            {"duration", duration < 0 ? 0 : duration},
                                                            {"context", f.context.to_json()}});
  return sent.has_value();
}

void StreamingTranscriptionManager::cancel_session() {
  std::lock_guard lock(mu_);
  if (!session_) return;
  // Taken out before the reset destroys the session, because the event needs it.
  const std::string id = std::move(session_->id);
  session_.reset();
  (void)deps_.emit("streaming-session-cancelled", json{{"sessionId", id}});  // nobody to tell about a lost event
}

// Unlike cancel_session, leaves a session with another context running, so a late cancel for an
// older recording cannot end its successor.
void StreamingTranscriptionManager::cancel_session_for(const OperationContext& context) {
  std::string id;
  {
    // The lock covers only the removal; the event goes out after it is released.
    std::lock_guard lock(mu_);
    if (!session_ || session_->context != context) return;
    id = std::move(session_->id);
    session_.reset();
  }
  (void)deps_.emit("streaming-session-cancelled", json{{"sessionId", id}});  // nobody to tell about a lost event
}

}  // namespace corvale::streaming
