#pragma once
// The live cloud dictation session: the microphone's 16-bit audio streams over a WebSocket to the
// vendor's live speech service ("corvale-live.v1") under a renewed lease, or to the Soniox realtime
// API when the live service cannot be used (no code for the language, no ticket, no "ready" within
// 3 s); stable words go through the live text pipeline into live typing; at the stop the session
// tells the service to stop, drains for at most 5 s and resolves to the final formatted text.
//
// The manager's live half, under its live-session mutex (never held across a wait):
//   start:   cancel_session(); ...; live = start_live_session(deps, make_realtime_inserter(app), settings);
//   feed:    if (live) { live->send_audio(samples); return true; }
//   cancel:  if (auto s = std::exchange(live, nullptr)) cancel_live_session(std::move(s));
//   active:  return live != nullptr;
//   finish:  auto s = std::exchange(live, nullptr);  /* unlock */  return s ? finish_live_session(s) : nullopt;
//
// Owner: the manager holds the ActiveLiveSession; the task holds the pipeline, the socket and the
// audio receiver. Dropping every ActiveLiveSession reference without finish or cancel closes the
// audio channel, so the task stops the service and ends by itself.
// Threads: the session task is a coroutine on a strand of the runtime's io threads. The ticket,
// renewal and Soniox key requests and every pipeline call (live typing waits up to 5 s for the
// main thread) run on the blocking pool and are awaited, so no io thread ever waits; one WebSocket
// read is kept outstanding in its own coroutine, and the loop takes one event at a time from one
// queue (socket messages, audio blocks, the end of audio, renewal and drain deadlines) in order of
// arrival, so none starves another. send_audio, cancel_live_session: any thread, never blocking.
// finish_live_session blocks its caller up to 8 s: call it from the task pool, never an io thread.
// Task states: ticket -> connecting and waiting for "ready" (3 s in all) -> streaming -> draining
// (from {"type":"stop"}, at most 5 s) -> closing -> final text; before "ready" any failure falls
// back to the Soniox road (connecting -> streaming -> draining -> final text); none after it.
// Cancel aborts the task at its next suspension point: no close handshake, no final text, nothing
// more typed (a typing call already waiting on the main thread finishes first).
// Logs (target corvale::cloud::live_session): warn "Cloud Nemotron unavailable,
// falling back to Soniox: {}", info "Cloud live dictation connected (site={}, lang={})", warn
// "Cloud live dictation failed on Soniox: {}", info "Cloud live dictation connected to Soniox",
// warn "Live lease renewal failed: {}", debug "Timed out waiting for cloud live session drain".
// Tickets, keys and tokens are never logged.
// Errors of open_live_socket: the desktop API's messages, the address check's, "invalid HTTP
// header value" (a ticket with control bytes), the WebSocket client's texts, describe_close's,
// "socket closed", "site {} did not become ready in time".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio_toolkit/dictation_format/macros.h"
#include "cloud/desktop_api.h"
#include "cloud/soniox.h"
#include "net/websocket.h"
#include "util/result.h"

namespace corvale::cloud_dictation {

class RealtimeInserter;

inline constexpr std::string_view kLiveSubprotocol = "corvale-live.v1";

// The session's time limits; tests shorten them.
struct LiveTimings {
  std::chrono::milliseconds ready{3'000};  // connect and "ready"
  std::chrono::milliseconds drain{5'000};  // after the stop message
  std::chrono::milliseconds renew_retry{15'000};
  std::chrono::milliseconds min_renewal{30'000};
  std::chrono::milliseconds renewal_margin{300'000};  // renew this long before the lease ends
  std::chrono::milliseconds finish_wait{8'000};
};

struct LiveMessage {
  enum class Type { Ready, Partial, Final, End, Other };
  Type type = Type::Other;
  std::string text;  // Partial and Final
};
// None when the text does not parse (not an object, not one string "type", a partial or final without
// exactly one string "text"); the callers treat that like Other.
std::optional<LiveMessage> parse_live_message(std::string_view text);

// leaseExpiresAt - issuedAt (saturating) below the margin: min_renewal; else the larger of
// min_renewal and the lease minus the margin.
std::chrono::milliseconds renewal_interval(const LiveTicket& ticket, const LiveTimings& timings = {});
// {"ticket":"…","type":"renew"}
std::string renew_message(std::string_view ticket);
// "corvale-live.v1, ticket.<ticket>", or "invalid HTTP header value" for control bytes.
Result<std::string> live_subprotocol_header(std::string_view ticket);

// An open socket whose service said "ready", with its reader running.
struct LiveEvents;
struct LiveConnection {
  std::shared_ptr<net::WebSocket> socket;
  std::shared_ptr<LiveEvents> events;
  LiveTicket ticket;
};

struct LiveConnectOptions {
  std::string extra_ca_file;
  LiveTimings timings;
};

// language_code: from dictation_format::normalize_nemotron_language; mode: normalized.
boost::asio::awaitable<Result<LiveConnection>> open_live_socket(const DesktopApi& api, std::string token,
                                                                std::string session_id, std::string language_code,
                                                                std::string mode, LiveConnectOptions options = {});

// Handles one transcript event; may take time (live typing): the loop waits for it.
using LiveEventHandler = AwaitedTranscriptHandler;

// Audio out, results in, stop and drain, lease renewal, closing. Ok on a normal end (after a
// close frame without a code); an error drops the socket without a close frame.
boost::asio::awaitable<Result<void>> run_live_protocol_stream(LiveConnection connection, std::string session_id,
                                                              const DesktopApi& api, std::string token,
                                                              AudioReceiver audio, LiveEventHandler handler,
                                                              LiveTimings timings = {});

struct LiveSessionSettings {
  std::string token;
  std::string language;  // "selected_language" as stored
  std::string mode;      // "dictation_mode" as stored; normalized here
  std::vector<audio_toolkit::dictation_format::DictationMacro> macros;
  std::vector<std::string> custom_words;
};

struct LiveSessionDeps {
  DesktopApi api;
  boost::asio::any_io_executor executor;  // the runtime's io executor
  std::string extra_ca_file;
  LiveTimings timings;
};

struct LiveFinish {
  std::string text;  // empty when the task did not answer within 8 s or was aborted
  std::shared_ptr<RealtimeInserter> inserter;
  std::string language, mode, token;
  std::vector<std::string> custom_words;
  // Neither the live service nor the Soniox fallback could be reached: nothing was heard because
  // nothing was sent, which the stop task tells apart from a silent recording.
  bool unreachable = false;
};

class ActiveLiveSession;
void cancel_live_session(std::shared_ptr<ActiveLiveSession> session);
LiveFinish finish_live_session(std::shared_ptr<ActiveLiveSession> session);

class ActiveLiveSession {
 public:
  const std::string language;
  const std::string mode;  // normalized
  const std::vector<std::string> custom_words;
  const std::string token;
  const std::shared_ptr<RealtimeInserter> inserter;

  // One 16-bit block per call on the unbounded channel; dropped once the channel is closed.
  void send_audio(std::span<const float> samples);

  struct Task;
  ActiveLiveSession(std::string language, std::string mode, std::vector<std::string> custom_words, std::string token,
                    std::shared_ptr<RealtimeInserter> inserter, AudioSender audio, std::shared_ptr<Task> task);
  ~ActiveLiveSession();

 private:
  friend void cancel_live_session(std::shared_ptr<ActiveLiveSession> session);
  friend LiveFinish finish_live_session(std::shared_ptr<ActiveLiveSession> session);
  void close_audio();

  std::mutex mu_;
  std::optional<AudioSender> audio_;
  std::shared_ptr<Task> task_;
};

// Spawns the session task and returns at once.
std::shared_ptr<ActiveLiveSession> start_live_session(LiveSessionDeps deps, std::shared_ptr<RealtimeInserter> inserter,
                                                      LiveSessionSettings settings);

// Aborts the task, then closes the audio channel (on the task's strand, so the loop never sees the end
// of audio first and stops the service).
void cancel_live_session(std::shared_ptr<ActiveLiveSession> session);

// Closes the audio channel and waits for the final text (blocking, up to timings.finish_wait).
// A task that does not answer in time runs on to the end of its drain.
LiveFinish finish_live_session(std::shared_ptr<ActiveLiveSession> session);

}  // namespace corvale::cloud_dictation
