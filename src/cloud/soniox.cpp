/*
 * Streams 16-bit audio to Soniox over a WebSocket and turns its replies into final and partial
 * transcript events. open_soniox_socket fetches a key, connects and sends the configuration, which
 * must go out before any audio. The protocol loop then takes everything from one event queue,
 * filled by two detached coroutines: one reads socket messages, the other forwards audio chunks.
 * When the audio ends, a drain deadline starts and late replies are still handled until the
 * service finishes or time runs out. The batch path queues a whole recording through the same loop
 * and collects its events into one string.
 */
#include "cloud/soniox.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "cloud/close.h"
#include "cloud/samples.h"
#include "util/spawn.h"
#include "util/string_hash.h"
#include "util/unicode.h"

namespace corvale::cloud_dictation {

namespace asio = boost::asio;
using nlohmann::json;
using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<AudioChunk>)>;
// Errors come back as the first element of a tuple instead of being thrown, so each wait must look
// at its error code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Shared by both ends of the audio channel. The capacity is practically unlimited, so sending
// never has to wait for room.
struct AudioPipe {
  explicit AudioPipe(asio::any_io_executor ex) : chan(ex, std::numeric_limits<size_t>::max()) {}
  Chan chan;
};

// A sender that already holds a pipe ends that pipe's audio before taking the new one, otherwise
// its receiver would wait for chunks that never come.
AudioSender& AudioSender::operator=(AudioSender&& o) {
  if (this != &o) {
    if (pipe_) (void)pipe_->chan.try_send(boost::system::error_code{}, std::nullopt);  // ends the audio
    pipe_ = std::move(o.pipe_);
  }
  return *this;
}

// The end is an empty optional queued behind the chunks, so the receiver gets all earlier audio
// first.
AudioSender::~AudioSender() {
  if (pipe_) (void)pipe_->chan.try_send(boost::system::error_code{}, std::nullopt);  // ends the audio
}

// False when this sender has no pipe or the receiver has closed the channel; the chunk is then
// lost.
bool AudioSender::send(AudioChunk chunk) {
  return pipe_ && pipe_->chan.try_send(boost::system::error_code{}, std::optional<AudioChunk>(std::move(chunk)));
}

AudioReceiver::~AudioReceiver() { close(); }

void AudioReceiver::close() {
  if (pipe_) pipe_->chan.close();
}

// A closed channel and the sender's end marker both give an empty result, so callers treat them
// alike as the end of the audio.
asio::awaitable<std::optional<AudioChunk>> AudioReceiver::receive() {
  auto [ec, chunk] = co_await pipe_->chan.async_receive(kAwait);
  if (ec) co_return std::nullopt;
  co_return std::move(chunk);
}

std::pair<AudioSender, AudioReceiver> audio_channel(asio::any_io_executor ex) {
  auto pipe = std::make_shared<AudioPipe>(ex);
  return {AudioSender(pipe), AudioReceiver(pipe)};
}

// A null or absent top-level field keeps its default, but a field of the wrong type fails the
// whole reply. Each token must carry both its text and its final flag.
Result<SonioxResponse> parse_soniox_response(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("not JSON");
  if (!j.is_object()) return fail("invalid type: expected an object");
  SonioxResponse r;
  if (auto it = j.find("tokens"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("invalid type for field `tokens`: expected an array");
    for (const auto& t : *it) {
      if (!t.is_object()) return fail("invalid type for a token: expected an object");
      auto tx = t.find("text");
      auto fi = t.find("is_final");
      if (tx == t.end()) return fail("missing field `text`");
      if (fi == t.end()) return fail("missing field `is_final`");
      if (!tx->is_string()) return fail("invalid type for field `text`: expected a string");
      if (!fi->is_boolean()) return fail("invalid type for field `is_final`: expected a boolean");
      r.tokens.push_back({tx->get<std::string>(), fi->get<bool>()});
    }
  }
  if (auto it = j.find("finished"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("invalid type for field `finished`: expected a boolean");
    r.finished = it->get<bool>();
  }
  if (auto it = j.find("error_code"); it != j.end() && !it->is_null()) {
    // An unsigned value above the signed 64-bit maximum also counts as an integer in nlohmann/json
    // and would change its value in the conversion below, so it is refused here.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
      return fail("invalid type for field `error_code`: expected a signed 64-bit integer");
    r.error_code = it->get<int64_t>();
  }
  if (auto it = j.find("error_message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid type for field `error_message`: expected a string");
    r.error_message = it->get<std::string>();
  }
  return r;
}

std::string soniox_config_message(std::string_view api_key, std::string_view language,
                                  const std::vector<std::string>& custom_words,
                                  const std::vector<std::string>& medical_dictionary) {
  // Only the primary language tag is kept: " en-US " becomes "en" and "pt_BR" becomes "pt".
  // Without a separator the whole code stays.
  std::string code = unicode::ascii_lowercase(unicode::unicode_trim(language));
  code = code.substr(0, code.find_first_of("_-"));
  bool automatic = code.empty() || code == "auto" || code == "multi";

  // One hash lookup per term, keyed by the ASCII-folded spelling: the lists come from the user and
  // the service, and a scan of the terms taken so far made this quadratic in their length.
  json terms = json::array();
  util::StringSet taken;
  taken.reserve(1 + custom_words.size() + medical_dictionary.size());
  auto add = [&](std::string_view raw) {
    std::string_view t = unicode::unicode_trim(raw);
    if (t.empty()) return;
    // The first spelling wins: after "Aspirin", a later "aspirin" is dropped. Folding is ASCII
    // only, so "É" and "é" both stay.
    if (!taken.insert(unicode::ascii_lowercase(t)).second) return;
    terms.push_back(std::string(t));
  };
  // The order matters because of that rule: the user's spelling of a word takes precedence over
  // the one in the medical dictionary.
  add("Corvale");
  for (const auto& w : custom_words) add(w);
  for (const auto& w : medical_dictionary) add(w);

  // The audio format named here must match what pcm16_le_bytes writes, signed 16-bit little-endian
  // samples.
  json msg = {{"api_key", api_key},
              {"model", "stt-rt-v4"},
              {"audio_format", "pcm_s16le"},
              {"sample_rate", 16000},
              {"num_channels", 1},
              {"enable_endpoint_detection", true},
              {"context", {{"general", json::array({{{"key", "domain"}, {"value", "Healthcare"}}})}, {"terms", terms}}},
              {"enable_language_identification", automatic}};
  // A hint is given only for a fixed language; otherwise the service is asked to identify it.
  if (!automatic) msg["language_hints"] = json::array({code});
  return msg.dump();
}

// Each step needs the one before: the key reply brings the address and the dictionary, and the
// socket is returned only once the configuration has been sent.
asio::awaitable<Result<std::shared_ptr<net::WebSocket>>> open_soniox_socket(const DesktopApi& api, std::string bearer,
                                                                            std::string language,
                                                                            std::vector<std::string> custom_words,
                                                                            SonioxOptions options) {
  auto key = co_await post_desktop_api<SonioxToken>(api, std::move(bearer), std::string(kSonioxTokenPath),
                                                    json::object(), kDesktopApiTimeout);
  if (!key) co_return std::unexpected(key.error());
  // Audio must not leave the machine in clear text, whatever the reply says.
  if (auto ok = config::check_address("wsUrl", key->ws_url); !ok) co_return std::unexpected(ok.error());
  net::WsConnectOptions o;
  o.timeout = kSonioxConnectTimeout;
  o.extra_ca_file = options.extra_ca_file;
  auto ex = co_await asio::this_coro::executor;
  auto socket = co_await net::ws_connect(ex, key->ws_url, o);
  if (!socket) {
    if (socket.error().timed_out) co_return fail("Soniox connection timed out");
    co_return fail(socket.error().message);
  }
  // Tens of thousands of terms are merged on the blocking pool, never on an io thread.
  auto config = co_await util::await_on(api.blocking_pool, [&]() -> asio::awaitable<std::string> {
    // The lambda borrows this coroutine's locals, which stay alive because its result is awaited
    // right here.
    co_return soniox_config_message(key->api_key, language, custom_words, key->medical_dictionary);
  });
  auto sent = co_await (*socket)->send_text(config);
  if (!sent) co_return std::unexpected(sent.error());
  co_return *socket;
}

namespace {

// A type of its own lets the loop tell the end of the audio from a chunk, even an empty one.
struct AudioEnd {};
using LoopEvent = std::variant<AudioChunk, AudioEnd, Result<net::WsMessage>>;
using EventChan = asio::experimental::concurrent_channel<void(boost::system::error_code, LoopEvent)>;

// Read errors and close messages are queued like any other message; the loop decides what they
// mean.
asio::awaitable<void> read_frames(std::shared_ptr<net::WebSocket> socket, std::shared_ptr<EventChan> events) {
  for (;;) {
    auto m = co_await socket->read();
    // This must be worked out before m is moved into the queue. The last message is still
    // delivered, and then reading stops.
    bool last = !m || m->kind == net::WsMessage::Kind::Close || m->kind == net::WsMessage::Kind::End;
    if (!events->try_send(boost::system::error_code{}, LoopEvent(std::move(m))) || last) co_return;
  }
}

asio::awaitable<void> forward_audio(std::shared_ptr<AudioReceiver> audio, std::shared_ptr<EventChan> events) {
  for (;;) {
    auto chunk = co_await audio->receive();
    if (!chunk) {
      (void)events->try_send(boost::system::error_code{}, LoopEvent(AudioEnd{}));  // gone loops ignore it
      co_return;
    }
    if (!events->try_send(boost::system::error_code{}, LoopEvent(std::move(*chunk)))) co_return;
  }
}

// A send fails once the service has closed the socket, and its message saying why may already wait
// behind our queued audio: that reason, not the transport's, is what the clinician must read.
asio::awaitable<Error> reason_for_failed_send(std::shared_ptr<EventChan> events, Error send_error) {
  using namespace asio::experimental::awaitable_operators;
  // One timer covers the whole search, so a stream of other events cannot stretch it beyond a
  // second.
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
  for (;;) {
    auto r = co_await (events->async_receive(kAwait) || limit.async_wait(kAwait));
    if (r.index() == 1) co_return send_error;
    auto [ec, ev] = std::get<0>(std::move(r));
    if (ec) co_return send_error;
    auto* m = std::get_if<Result<net::WsMessage>>(&ev);
    if (!m) continue;  // audio that will not be sent now
    // A read error or a plain end explains nothing, so the original send error is kept.
    if (!*m || (*m)->kind == net::WsMessage::Kind::End) co_return send_error;
    if ((*m)->kind == net::WsMessage::Kind::Close) {
      // A close without a code is passed on as an empty frame.
      std::optional<CloseFrame> frame;
      if ((*m)->close_code) frame = CloseFrame{(*m)->close_code, (*m)->close_reason};
      co_return Error(describe_close(frame));
    }
    if ((*m)->kind != net::WsMessage::Kind::Text) continue;
    auto resp = parse_soniox_response((*m)->data);
    // Replies without an error code, and those that do not parse, are passed over while the search
    // goes on.
    if (resp && resp->error_code)
      co_return Error(fmt::format("Soniox error {}: {}", *resp->error_code, resp->error_message.value_or("")));
  }
}

}  // namespace

namespace {
// An asio awaitable starts only when awaited, so the handler and the event are held by value in
// the coroutine rather than borrowed from the caller.
asio::awaitable<void> call_plain(std::shared_ptr<TranscriptHandler> handler, LiveTranscriptEvent e) {
  (*handler)(e);
  co_return;
}
}  // namespace

// Wraps the plain handler as one that can be awaited, so both kinds of handler share a single
// loop.
asio::awaitable<Result<void>> run_soniox_protocol_stream(std::shared_ptr<net::WebSocket> socket, AudioReceiver audio,
                                                         TranscriptHandler handler, std::chrono::milliseconds drain) {
  auto plain = std::make_shared<TranscriptHandler>(std::move(handler));
  AwaitedTranscriptHandler awaited = [plain](LiveTranscriptEvent e) { return call_plain(plain, std::move(e)); };
  auto loop = run_soniox_protocol_stream_awaiting(std::move(socket), std::move(audio), std::move(awaited), drain);
  co_return co_await std::move(loop);
}

// Ends normally when the service reports it has finished, the stream ends, the drain time is over,
// or a close arrives after the end of the audio. An error reply, a message that does not parse, a
// failed read or send, or an earlier close gives an error. The handler is awaited before the next
// event is taken, so transcript events keep their order.
asio::awaitable<Result<void>> run_soniox_protocol_stream_awaiting(std::shared_ptr<net::WebSocket> socket,
                                                                  AudioReceiver audio, AwaitedTranscriptHandler handler,
                                                                  std::chrono::milliseconds drain) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The queue has practically no limit, because the feeders use try_send and would take a full
  // queue for a closed one.
  auto events = std::make_shared<EventChan>(ex, std::numeric_limits<size_t>::max());
  // Shared with the detached forwarder, which may still be running when this coroutine returns.
  auto receiver = std::make_shared<AudioReceiver>(std::move(audio));
  // Both feeders end on their own once the channel closes or their source ends.
  asio::co_spawn(socket->executor(), read_frames(socket, events), asio::detached);
  asio::co_spawn(ex, forward_audio(receiver, events), asio::detached);
  // Runs on every way out of the loop. Closing the receiver wakes a forwarder waiting for audio
  // and makes later sends by the audio source return false.
  struct Cleanup {
    std::shared_ptr<EventChan> events;
    std::shared_ptr<AudioReceiver> receiver;
    ~Cleanup() {
      events->close();
      receiver->close();
    }
  } cleanup{events, receiver};

  // Empty while audio flows; once set, it also marks that the audio has ended.
  std::optional<asio::steady_timer> deadline;
  // Error ends drop the socket at once; only the normal end below goes through close.
  auto error_end = [&](Error e) -> Result<void> {
    socket->drop();
    return std::unexpected(std::move(e));
  };
  for (;;) {
    LoopEvent ev;
    // Until the audio ends there is no time limit, since a speaker may pause for as long as they
    // like.
    if (!deadline) {
      auto [ec, got] = co_await events->async_receive(kAwait);
      if (ec) break;
      ev = std::move(got);
    } else {
      // Every round waits on the same expiry time, so incoming messages do not lengthen the drain.
      // Whichever wait finishes first cancels the other.
      auto r = co_await (events->async_receive(kAwait) || deadline->async_wait(kAwait));
      if (r.index() == 1) break;  // drain deadline passed: a normal end
      auto [ec, got] = std::get<0>(std::move(r));
      if (ec) break;
      ev = std::move(got);
    }
    if (auto* chunk = std::get_if<AudioChunk>(&ev)) {
      if (deadline) continue;
      auto sent = co_await socket->send_binary(pcm16_le_bytes(*chunk));
      if (!sent) co_return error_end(co_await reason_for_failed_send(events, sent.error()));
    } else if (std::holds_alternative<AudioEnd>(ev)) {
      if (deadline) continue;
      // Set before the send, so the time the send takes counts towards the drain.
      deadline.emplace(ex, drain);
      auto sent = co_await socket->send_text("");
      if (!sent) co_return error_end(co_await reason_for_failed_send(events, sent.error()));
    } else {
      auto& m = std::get<Result<net::WsMessage>>(ev);
      if (!m) co_return error_end(m.error());
      if (m->kind == net::WsMessage::Kind::End) break;
      if (m->kind == net::WsMessage::Kind::Close) {
        // Once the audio has ended, a close is an expected way to finish; before that it means the
        // session broke off.
        if (deadline) break;
        std::optional<CloseFrame> frame;
        if (m->close_code) frame = CloseFrame{m->close_code, m->close_reason};
        co_return error_end(Error(describe_close(frame)));
      }
      if (m->kind != net::WsMessage::Kind::Text) continue;
      auto resp = parse_soniox_response(m->data);
      // A text message that does not parse ends the stream here, unlike in reason_for_failed_send,
      // which skips it.
      if (!resp) co_return error_end(Error(fmt::format("invalid Soniox message: {}", resp.error().message)));
      if (resp->error_code)
        co_return error_end(
            Error(fmt::format("Soniox error {}: {}", *resp->error_code, resp->error_message.value_or(""))));
      // One reply can carry both kinds of token. They are joined without separators, since their
      // own spaces mark the words: final "Hel" and "lo" with a partial " wor" give "Hello" and,
      // after trimming, "wor".
      std::string fin, partial;
      for (const auto& t : resp->tokens) {
        // These two are control markers and not spoken words, so they must not reach the
        // transcript.
        if (t.text == "<end>" || t.text == "<fin>") continue;
        (t.is_final ? fin : partial) += t.text;
      }
      std::string_view final_text = unicode::unicode_trim(fin);
      // Named awaitables: g++ 12 destroys temporaries of a co_await expression too early.
      if (!final_text.empty()) {
        auto handled = handler(LiveTranscriptEvent{true, std::string(final_text)});
        co_await std::move(handled);
      }
      // Checked after the final text is handed over, so the last words are kept. A partial in that
      // same reply is not passed on.
      if (resp->finished) break;
      std::string_view partial_text = unicode::unicode_trim(partial);
      // After a final text, an empty partial is sent too, which lets the handler clear a tail that
      // has just become final. If both are empty, nothing is sent.
      if (!partial_text.empty() || !final_text.empty()) {
        auto handled = handler(LiveTranscriptEvent{false, std::string(partial_text)});
        co_await std::move(handled);
      }
    }
  }
  co_await socket->close();
  co_return Result<void>{};
}

// Samples beyond kSonioxMaxSamples are cut off. The last chunk may be shorter: two and a half
// chunks of audio give two full ones and a half. Empty input gives no chunks.
std::vector<AudioChunk> soniox_batch_chunks(std::span<const float> samples) {
  samples = samples.first(std::min(samples.size(), kSonioxMaxSamples));
  std::vector<AudioChunk> chunks;
  for (size_t at = 0; at < samples.size(); at += kSonioxChunkSamples)
    chunks.push_back(to_pcm16(samples.subspan(at, std::min(kSonioxChunkSamples, samples.size() - at))));
  return chunks;
}

// A final piece is appended after a single space and clears the tail, whose words it now covers. A
// partial replaces the previous tail completely, as each one carries the whole current tail.
void BatchCollector::on_event(const LiveTranscriptEvent& e) {
  if (e.is_final) {
    if (!collected_.empty()) collected_ += ' ';
    collected_ += e.text;
    partial_.clear();
  } else {
    partial_ = e.text;
  }
}

// A tail that never became final is still added, so the end of the speech is not lost: finals
// "Hello" and "there" with the tail "friend" give "Hello there friend".
std::string BatchCollector::result() const {
  std::string out = collected_;
  std::string_view p = unicode::unicode_trim(partial_);
  if (!p.empty()) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return std::string(unicode::unicode_trim(out));
}

asio::awaitable<Result<std::string>> transcribe_batch_soniox(const DesktopApi& api, std::string bearer,
                                                             std::vector<float> samples, std::string language,
                                                             std::vector<std::string> custom_words,
                                                             SonioxOptions options) {
  auto socket = co_await open_soniox_socket(api, std::move(bearer), std::move(language), std::move(custom_words),
                                            std::move(options));
  if (!socket) co_return std::unexpected(socket.error());
  auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = audio_channel(ex);
  // The whole recording is queued before the loop starts reading, which works only because the
  // audio channel has no practical limit.
  for (auto& chunk : soniox_batch_chunks(samples)) (void)sender.send(std::move(chunk));  // the receiver is ours
  { AudioSender done = std::move(sender); }                                              // all audio queued: end it
  // Shared, because the handler is moved into the loop while the result is read here afterwards.
  auto collector = std::make_shared<BatchCollector>();
  // A named handler: g++ 12 destroys temporaries of a co_await expression too early.
  TranscriptHandler handler = [collector](const LiveTranscriptEvent& e) { collector->on_event(e); };
  auto loop = run_soniox_protocol_stream(*socket, std::move(receiver), std::move(handler));
  auto r = co_await std::move(loop);
  // On an error the text collected so far is discarded, and the caller gets only the error.
  if (!r) co_return std::unexpected(r.error());
  co_return collector->result();
}

}  // namespace corvale::cloud_dictation
