/*
 * Runs a cloud dictation as one coroutine that gets a ticket, opens the live socket, streams audio
 * and hands transcripts to the text pipeline, or turns to Soniox when the live socket cannot be
 * had. A reader, an audio forwarder and timers push into one queue with one consumer at a time, so
 * the protocol state needs no lock. open_live_socket has to see "ready" before
 * run_live_protocol_stream takes over the same queue and reader. The caller's session shares a
 * strand, a cancel signal and a result channel with the task: finish closes the audio and waits
 * for the result, cancel emits the signal.
 */
#include "cloud/live_session.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio_toolkit/dictation_format/languages.h"
#include "cloud/close.h"
#include "cloud/live_text_pipeline.h"
#include "cloud/live_typing.h"
#include "cloud/samples.h"
#include "settings/settings.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace corvale::cloud_dictation {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {
auto logger() { return log::get("corvale::cloud::live_session"); }
}  // namespace

// ---------------------------------------------------------------- messages

std::optional<LiveMessage> parse_live_message(std::string_view text) {
  // The DOM keeps the last of a repeated key; only the message's own "type" and "text" count.
  int types = 0, texts = 0;
  json j = json::parse(
      text,
      [&](int depth, json::parse_event_t event, json& parsed) {
        // Keys of the outermost object arrive at depth 1, so in
        // {"type":"final","text":"a","x":{"type":"b"}} the inner "type" is not counted and types
        // stays 1.
        if (event == json::parse_event_t::key && depth == 1) {
          types += parsed == "type";
          texts += parsed == "text";
        }
        return true;
      },
      false);
  if (j.is_discarded() || !j.is_object() || types > 1) return std::nullopt;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  LiveMessage m;
  if (t == "ready") {
    m.type = LiveMessage::Type::Ready;
  } else if (t == "end") {
    m.type = LiveMessage::Type::End;
  } else if (t == "partial" || t == "final") {
    auto body = j.find("text");
    // A repeated "text" is refused only here, where it would be ambiguous:
    // {"type":"final","text":"a","text":"b"} gives none, while a "ready" with stray texts still
    // passes.
    if (body == j.end() || !body->is_string() || texts > 1) return std::nullopt;
    m.type = t == "partial" ? LiveMessage::Type::Partial : LiveMessage::Type::Final;
    m.text = body->get<std::string>();
  }
  return m;
}

std::chrono::milliseconds renewal_interval(const LiveTicket& ticket, const LiveTimings& timings) {
  int64_t d = 0;
  if (__builtin_sub_overflow(ticket.lease_expires_at, ticket.issued_at, &d))
    d = ticket.lease_expires_at < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  const int64_t margin = timings.renewal_margin.count();
  // This test also keeps a clamped minimum from underflowing in the subtraction below. With the
  // default timings a lease of 900,000 ms renews after 600,000; one of 310,000 leaves 10,000 and
  // is raised to 30,000; one of 200,000 stops here with 30,000.
  if (d < margin) return timings.min_renewal;
  return std::max(timings.min_renewal, std::chrono::milliseconds(d - margin));
}

std::string renew_message(std::string_view ticket) {
  json m = json::object();  // std::map order: "ticket" before "type"
  m["type"] = "renew";
  m["ticket"] = std::string(ticket);
  return m.dump();
}

Result<std::string> live_subprotocol_header(std::string_view ticket) {
  // The bytes are read as unsigned, so those from 0x80 up pass; as signed chars they would fall
  // below 0x20 and be refused. A line feed must not pass, since it would end the header line
  // early.
  for (unsigned char c : ticket)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("invalid HTTP header value");
  return fmt::format("{}, {}{}", kLiveSubprotocol, "ticket.", ticket);
}

// ---------------------------------------------------------------- the event queue

namespace {
struct AudioEnd {};
struct RenewDue {};
struct DrainDue {};
struct ReadyDue {};
using LiveEvent = std::variant<Result<net::WsMessage>, AudioChunk, AudioEnd, RenewDue, DrainDue, ReadyDue>;
using EventChan = asio::experimental::concurrent_channel<void(boost::system::error_code, LiveEvent)>;
}  // namespace

// Everything the loop waits for arrives here, in order: nothing is lost to a select.
struct LiveEvents {
  // With no practical limit a send does not fail for want of room, only once the channel is
  // closed; this is what lets the feeders read false from push as "the loop has ended".
  explicit LiveEvents(asio::any_io_executor ex) : chan(ex, std::numeric_limits<size_t>::max()) {}
  EventChan chan;
};

namespace {

bool push(LiveEvents& events, LiveEvent ev) { return events.chan.try_send(boost::system::error_code{}, std::move(ev)); }

// The one outstanding read of a socket: a read cancelled mid-frame would leave the stream unusable.
asio::awaitable<void> read_messages(std::shared_ptr<net::WebSocket> socket, std::shared_ptr<LiveEvents> events) {
  for (;;) {
    auto m = co_await socket->read();
    // Worked out before the push moves m away. After an error, a close frame or the end of the
    // stream there is nothing further to read, so that event is the reader's last.
    const bool last = !m || m->kind == net::WsMessage::Kind::Close || m->kind == net::WsMessage::Kind::End;
    if (!push(*events, std::move(m)) || last) co_return;
  }
}

asio::awaitable<void> forward_audio(std::shared_ptr<AudioReceiver> audio, std::shared_ptr<LiveEvents> events) {
  for (;;) {
    auto chunk = co_await audio->receive();
    if (!chunk) {
      (void)push(*events, AudioEnd{});  // a loop that has ended ignores it
      co_return;
    }
    if (!push(*events, std::move(*chunk))) co_return;
  }
}

// Sends `ev` when the timer expires; a timer moved or cancelled sends nothing.
asio::awaitable<void> tick(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<LiveEvents> events,
                           LiveEvent ev) {
  // A cancel that comes after the expiry finds no wait to stop, so the event may still be queued;
  // the loops have to tolerate a late one.
  auto [ec] = co_await timer->async_wait(kAwait);
  if (!ec) (void)push(*events, std::move(ev));  // a loop that has ended ignores it
}

void arm(const std::shared_ptr<asio::steady_timer>& timer, const std::shared_ptr<LiveEvents>& events,
         Clock::duration after, LiveEvent ev) {
  timer->expires_after(after);  // cancels the wait in progress
  asio::co_spawn(timer->get_executor(), tick(timer, events, std::move(ev)), asio::detached);
}

std::optional<CloseFrame> close_frame(const net::WsMessage& m) { return CloseFrame{m.close_code, m.close_reason}; }

}  // namespace

// ---------------------------------------------------------------- open

asio::awaitable<Result<LiveConnection>> open_live_socket(const DesktopApi& api, std::string token,
                                                         std::string session_id, std::string language_code,
                                                         std::string mode, LiveConnectOptions options) {
  // Named values: g++ 12 destroys temporaries of a co_await expression too early.
  const nlohmann::json open_body = live_ticket_open(session_id, language_code, mode);
  auto requesting =
      post_desktop_api<LiveTicket>(api, std::move(token), std::string(kLiveTicketPath), open_body, kDesktopApiTimeout);
  auto ticket = co_await std::move(requesting);
  if (!ticket) co_return std::unexpected(ticket.error());
  auto url = live_service_address(*ticket);
  if (!url) co_return std::unexpected(url.error());
  auto header = live_subprotocol_header(ticket->ticket);
  if (!header) co_return std::unexpected(header.error());
  const std::string not_ready = fmt::format("site {} did not become ready in time", ticket->site);

  auto ex = co_await asio::this_coro::executor;
  net::WsConnectOptions o;
  o.header = std::pair<std::string, std::string>("Sec-WebSocket-Protocol", std::move(*header));
  o.timeout = options.timings.ready;
  o.extra_ca_file = options.extra_ca_file;
  const auto started = Clock::now();
  auto socket = co_await net::ws_connect(ex, *url, o);
  if (!socket) co_return fail(socket.error().timed_out ? not_ready : socket.error().message);

  LiveConnection c{*socket, std::make_shared<LiveEvents>(ex), std::move(*ticket)};
  // From here the reader fills the queue for the life of the socket. The queue leaves with the
  // connection, so results that follow "ready" closely wait there for the protocol loop.
  asio::co_spawn(c.socket->executor(), read_messages(c.socket, c.events), asio::detached);
  auto ready_timer = std::make_shared<asio::steady_timer>(ex);
  // The handshake and the wait for "ready" share one limit, counted from after the ticket request:
  // with 3,000 ms, a connect that took 1,200 leaves 1,800 here.
  arm(ready_timer, c.events, options.timings.ready - (Clock::now() - started), ReadyDue{});
  struct Guard {
    LiveConnection* c;
    std::shared_ptr<asio::steady_timer> timer;
    bool ok = false;
    ~Guard() {
      // A ReadyDue already queued when this runs travels on with the connection; the protocol loop
      // has no branch for it and passes over it.
      timer->cancel();
      // Covers each failing return below and an abort that leaves by exception: without the drop
      // and the close, the detached reader would go on holding the socket.
      if (!ok) {
        c->socket->drop();
        c->events->chan.close();
      }
    }
  } guard{&c, ready_timer};

  for (;;) {
    auto [ec, ev] = co_await c.events->chan.async_receive(kAwait);
    if (ec) co_return fail(ec.message());
    if (std::holds_alternative<ReadyDue>(ev)) co_return fail(not_ready);
    auto* m = std::get_if<Result<net::WsMessage>>(&ev);
    if (!m) continue;
    if (!*m) co_return std::unexpected((*m).error());
    switch ((*m)->kind) {
      case net::WsMessage::Kind::Close: co_return fail(describe_close(close_frame(**m)));
      case net::WsMessage::Kind::End: co_return fail("socket closed");
      case net::WsMessage::Kind::Binary: continue;
      case net::WsMessage::Kind::Text:
        if (auto parsed = parse_live_message((*m)->data); parsed && parsed->type == LiveMessage::Type::Ready) {
          // Must come before the return, which moves c out: the guard runs after the move and
          // would otherwise call through null pointers.
          guard.ok = true;
          co_return std::move(c);
        }
        continue;
    }
  }
}

// ---------------------------------------------------------------- the protocol loop

asio::awaitable<Result<void>> run_live_protocol_stream(LiveConnection c, std::string session_id, const DesktopApi& api,
                                                       std::string token, AudioReceiver audio_in,
                                                       LiveEventHandler handler, LiveTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto audio = std::make_shared<AudioReceiver>(std::move(audio_in));
  asio::co_spawn(ex, forward_audio(audio, c.events), asio::detached);
  auto renew_timer = std::make_shared<asio::steady_timer>(ex);
  auto drain_timer = std::make_shared<asio::steady_timer>(ex);
  arm(renew_timer, c.events, renewal_interval(c.ticket, timings), RenewDue{});
  const std::string site = c.ticket.site;

  // Every exit ends the feeders; only a normal end has closed the socket first.
  struct Cleanup {
    LiveConnection& c;
    std::shared_ptr<AudioReceiver> audio;
    std::shared_ptr<asio::steady_timer> renew, drain;
    bool closed = false;
    ~Cleanup() {
      renew->cancel();
      drain->cancel();
      audio->close();
      c.events->chan.close();
      if (!closed) c.socket->drop();
    }
  } cleanup{c, audio, renew_timer, drain_timer};

  bool draining = false;
  // Kept as a named local because its coroutine reaches the captures through the lambda object,
  // which has to outlive the await.
  auto normal_end = [&]() -> asio::awaitable<Result<void>> {
    co_await c.socket->close();
    cleanup.closed = true;
    co_return Result<void>{};
  };

  for (;;) {
    auto [ec, ev] = co_await c.events->chan.async_receive(kAwait);
    if (ec) co_return fail(ec.message());  // aborted
    if (auto* chunk = std::get_if<AudioChunk>(&ev)) {
      if (draining) continue;
      if (auto sent = co_await c.socket->send_binary(pcm16_le_bytes(*chunk)); !sent) co_return std::unexpected(sent.error());
    } else if (std::holds_alternative<AudioEnd>(ev)) {
      if (draining) continue;
      // The forwarder queues AudioEnd behind the last block, so the recorded audio has been sent
      // by now. Results are still handled after this, until the service ends the stream or the
      // drain time is up.
      draining = true;
      renew_timer->cancel();
      arm(drain_timer, c.events, timings.drain, DrainDue{});
      if (auto sent = co_await c.socket->send_text(R"({"type":"stop"})"); !sent)
        co_return std::unexpected(sent.error());
    } else if (std::holds_alternative<DrainDue>(ev)) {
      co_return co_await normal_end();
    } else if (std::holds_alternative<RenewDue>(ev)) {
      // Cancelling the timer cannot take back a RenewDue already queued, and no renewal is wanted
      // once the stop is under way.
      if (draining) continue;
      const nlohmann::json renew_body = live_ticket_renew(session_id, site);
      auto renewing =
          post_desktop_api<LiveTicket>(api, token, std::string(kLiveTicketPath), renew_body, kDesktopApiTimeout);
      // The loop takes no events during this request; audio and results gather in the queue and
      // are handled in order afterwards, so a slow answer delays them but loses none.
      auto renewed = co_await std::move(renewing);
      if (draining) continue;
      if (!renewed) {
        logger()->warn("Live lease renewal failed: {}", renewed.error().message);
        // A failed renewal does not end the session, since the current lease may still have time
        // to run. With the default timings and a lease longer than the margin, 300 s at one try
        // every 15 s allow about 20 tries.
        arm(renew_timer, c.events, timings.renew_retry, RenewDue{});
        continue;
      }
      arm(renew_timer, c.events, renewal_interval(*renewed, timings), RenewDue{});
      if (auto sent = co_await c.socket->send_text(renew_message(renewed->ticket)); !sent)
        co_return std::unexpected(sent.error());
    } else if (auto* m = std::get_if<Result<net::WsMessage>>(&ev)) {
      if (!*m) co_return std::unexpected((*m).error());
      switch ((*m)->kind) {
        case net::WsMessage::Kind::End: co_return co_await normal_end();
        case net::WsMessage::Kind::Close:
          // During the drain a close frame is an expected answer to the stop. Before it the frame
          // is an error, though session_task ignores the result and keeps the text either way.
          if (draining) co_return co_await normal_end();
          co_return fail(describe_close(close_frame(**m)));
        case net::WsMessage::Kind::Binary: break;
        case net::WsMessage::Kind::Text: {
          auto parsed = parse_live_message((*m)->data);
          if (!parsed) break;
          if (parsed->type == LiveMessage::Type::End) co_return co_await normal_end();
          const std::string_view text = unicode::unicode_trim(parsed->text);
          // An empty partial is passed on because each partial renews the pending words. An empty
          // final is dropped: the pipeline would clear the pending words for it, and finish could
          // no longer add them.
          if (parsed->type == LiveMessage::Type::Partial ||
              (parsed->type == LiveMessage::Type::Final && !text.empty())) {
            // A named awaitable: g++ 12 destroys temporaries of a co_await expression too early.
            auto handled = handler(LiveTranscriptEvent{parsed->type == LiveMessage::Type::Final, std::string(text)});
            // Awaited before the next event is taken, so one session's on_event calls never
            // overlap and need no lock; a slow handler only lengthens the queue.
            co_await std::move(handled);
          }
          break;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- the session

// What the session task ends with.
struct LiveOutcome {
  std::string text;
  bool unreachable = false;
};

// The caller's side of the running coroutine: the strand and the signal serve a cancel, the result
// and the wait serve finish. The coroutine holds no reference to the session, so dropping the last
// one closes the audio.
struct ActiveLiveSession::Task {
  asio::any_io_executor strand;
  std::shared_ptr<asio::cancellation_signal> cancel;
  util::Receiver<LiveOutcome> result;
  std::chrono::milliseconds finish_wait;
};

ActiveLiveSession::ActiveLiveSession(std::string language_, std::string mode_, std::vector<std::string> custom_words_,
                                     std::string token_, std::shared_ptr<RealtimeInserter> inserter_, AudioSender audio,
                                     std::shared_ptr<Task> task)
    : language(std::move(language_)),
      mode(std::move(mode_)),
      custom_words(std::move(custom_words_)),
      token(std::move(token_)),
      inserter(std::move(inserter_)),
      audio_(std::move(audio)),
      task_(std::move(task)) {}

ActiveLiveSession::~ActiveLiveSession() = default;

void ActiveLiveSession::send_audio(std::span<const float> samples) {
  if (samples.empty()) return;
  std::lock_guard lock(mu_);
  if (audio_) (void)audio_->send(to_pcm16(samples));  // false once the task has gone: the block is dropped
}

void ActiveLiveSession::close_audio() {
  // Declared before the lock so that it is destroyed after it: the sender goes, closing the
  // channel, with the mutex already free. A second call swaps two empty values and changes
  // nothing.
  std::optional<AudioSender> gone;
  std::lock_guard lock(mu_);
  gone.swap(audio_);
}

namespace {

// The pipeline runs on the blocking pool: live typing waits there for the main thread.
asio::awaitable<void> run_pipeline(std::shared_ptr<LiveTextPipeline> pipeline, bool direct, LiveTranscriptEvent ev) {
  pipeline->on_event(direct, ev);
  co_return;
}

LiveEventHandler pipeline_handler(std::shared_ptr<LiveTextPipeline> pipeline, asio::any_io_executor pool, bool direct) {
  return [pipeline, pool, direct](LiveTranscriptEvent ev) -> asio::awaitable<void> {
    return util::await_on(pool, run_pipeline(pipeline, direct, std::move(ev)));
  };
}

// A checkpoint: once the task is cancelled, awaiting anything throws, so a wait that failed
// because of the cancel goes no further.
asio::awaitable<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

struct TaskInputs {
  LiveSessionDeps deps;
  LiveSessionSettings settings;  // mode normalized
  std::shared_ptr<RealtimeInserter> inserter;
  AudioReceiver audio;
};

asio::awaitable<LiveOutcome> session_task(TaskInputs in) {
  auto pipeline = std::make_shared<LiveTextPipeline>(in.settings.macros, in.settings.custom_words, in.inserter);
  const auto& api = in.deps.api;
  bool live_ran = false;
  if (auto code = audio_toolkit::dictation_format::normalize_nemotron_language(in.settings.language)) {
    const std::string session_id = util::Uuid::new_v4().to_string();
    // Named values: g++ 12 destroys temporaries of a co_await expression too early.
    LiveConnectOptions options{in.deps.extra_ca_file, in.deps.timings};
    auto opening = open_live_socket(api, in.settings.token, session_id, *code, in.settings.mode, options);
    auto opened = co_await std::move(opening);
    if (co_await aborted()) co_return LiveOutcome{};
    if (!opened) {
      logger()->warn("Cloud Nemotron unavailable, falling back to Soniox: {}", opened.error().message);
    } else {
      logger()->info("Cloud live dictation connected (site={}, lang={})", opened->ticket.site, *code);
      // From here there is no fallback, even if the stream fails at once: the audio receiver is
      // moved into the loop, and words may already have been typed.
      live_ran = true;
      auto loop = run_live_protocol_stream(std::move(*opened), session_id, api, in.settings.token, std::move(in.audio),
                                           pipeline_handler(pipeline, api.blocking_pool, false), in.deps.timings);
      (void)co_await std::move(loop);  // whatever its end, the text so far is the final text
    }
  }
  // The audio receiver has not been moved on this road, so Soniox gets the dictation from its
  // first block, including what was said during the failed attempt.
  if (!live_ran) {
    SonioxOptions options{in.deps.extra_ca_file};
    auto connecting =
        open_soniox_socket(api, in.settings.token, in.settings.language, in.settings.custom_words, options);
    auto socket = co_await std::move(connecting);
    if (!socket) {
      logger()->warn("Cloud live dictation failed on Soniox: {}", socket.error().message);
      co_return LiveOutcome{pipeline->finish(), true};
    } else {
      logger()->info("Cloud live dictation connected to Soniox");
      // An aborted task leaves the loop by an exception: the socket goes without a handshake.
      struct Drop {
        std::shared_ptr<net::WebSocket> s;
        ~Drop() { s->drop(); }
      } drop{*socket};
      auto loop = run_soniox_protocol_stream_awaiting(*socket, std::move(in.audio),
                                                      pipeline_handler(pipeline, api.blocking_pool, true));
      (void)co_await std::move(loop);  // the same
    }
  }
  // finish only formats and types nothing, so it can run here on the strand instead of the
  // blocking pool.
  co_return LiveOutcome{pipeline->finish(), false};
}

}  // namespace

std::shared_ptr<ActiveLiveSession> start_live_session(LiveSessionDeps deps, std::shared_ptr<RealtimeInserter> inserter,
                                                      LiveSessionSettings settings) {
  // One strand carries both the task and the posted cancel, so the signal is not emitted while the
  // task is in the middle of a step.
  auto strand = asio::make_strand(deps.executor);
  auto [sender, receiver] = audio_channel(strand);
  settings.mode = settings::normalize_dictation_mode(settings.mode);
  auto [result_tx, result_rx] = util::make_channel<LiveOutcome>();
  auto task = std::make_shared<ActiveLiveSession::Task>(ActiveLiveSession::Task{
      strand, std::make_shared<asio::cancellation_signal>(), std::move(result_rx), deps.timings.finish_wait});
  auto session = std::make_shared<ActiveLiveSession>(settings.language, settings.mode, settings.custom_words,
                                                     settings.token, inserter, std::move(sender), task);
  TaskInputs in{std::move(deps), std::move(settings), std::move(inserter), std::move(receiver)};
  // The completion handler keeps the signal alive, because its slot is in use until the coroutine
  // ends, even when every session reference has been dropped.
  asio::co_spawn(strand, session_task(std::move(in)),
                 asio::bind_cancellation_slot(task->cancel->slot(), [tx = std::move(result_tx), keep = task->cancel](
                                                                        std::exception_ptr e, LiveOutcome outcome) {
                   if (!e) (void)tx.send(std::move(outcome));  // finish may have gone
                 }));
  return session;
}

void cancel_live_session(std::shared_ptr<ActiveLiveSession> session) {
  if (!session) return;
  // The signal belongs to the task's strand; emitting it there aborts the task's current wait.
  // The audio closes only after it: closed first, the loop could take the end of audio before the
  // abort, tell the service to stop and type the final it answers.
  auto task = session->task_;
  // The lambda holds the session so that its audio sender outlives the emit; if the caller's were
  // the last reference, dropping it earlier would close the audio first.
  asio::post(task->strand, [task, session = std::move(session)] {
    // Coroutines started by co_spawn accept only terminal cancellation by default; a milder type
    // would be filtered out and the task would run on.
    task->cancel->emit(asio::cancellation_type::terminal);
    session->close_audio();
  });
}

LiveFinish finish_live_session(std::shared_ptr<ActiveLiveSession> session) {
  // Unlike a cancel, this needs a session that is not null. Closing the audio makes the forwarder
  // queue AudioEnd, on which the loop sends the stop and starts the drain.
  session->close_audio();
  LiveOutcome outcome;
  // The default wait of 8 s exceeds the 5 s drain, which leaves 3 s for the work before and after
  // it.
  if (session->task_->result.recv_timeout(session->task_->finish_wait, outcome) != util::RecvStatus::Ok) {
    logger()->debug("Timed out waiting for cloud live session drain");
    outcome = {};
  }
  return {std::move(outcome.text), session->inserter,          session->language, session->mode,
          session->token,          session->custom_words, outcome.unreachable};
}

}  // namespace corvale::cloud_dictation
