#pragma once
// The Soniox realtime client: a temporary key from the desktop API, the WebSocket and its one
// configuration message (open_soniox_socket), the message loop that sends audio and turns tokens
// into LiveTranscriptEvents (run_soniox_protocol_stream), and a finished recording through it
// (transcribe_batch_soniox). Owner: the caller's session; a connection serves one loop only.
// Threads: coroutines on the runtime's io threads; the handler runs inside the loop between two
// waits; a plain handler must not block (an io thread runs it), an awaited one may hold the loop. Nothing here logs;
// the key is never shown. Loop states: streaming -> (audio closed: 5 s drain deadline, empty text frame) draining ->
// ended; a close frame while streaming, an invalid message or error_code fail it. Errors: "Soniox connection timed
// out", "invalid Soniox message: {}", "Soniox error {}: {}", describe_close's texts, the desktop API's messages and the
// WebSocket client's own texts. Addresses from the key reply pass config::check_address (wss://, or ws:// to loopback
// only).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/desktop_api.h"
#include "net/websocket.h"

namespace corvale::cloud_dictation {

inline constexpr size_t kSonioxChunkSamples = 16'000;
inline constexpr size_t kSonioxMaxSamples = 28'800'000;  // 30 minutes at 16 kHz
inline constexpr std::chrono::milliseconds kSonioxDrain{5'000};
inline constexpr std::chrono::milliseconds kSonioxConnectTimeout{3'000};

// One piece of recognised text; final pieces follow each other, a partial replaces the last one.
struct LiveTranscriptEvent {
  bool is_final = false;
  std::string text;
  bool operator==(const LiveTranscriptEvent&) const = default;
};

struct SonioxWord {
  std::string text;
  bool is_final = false;
};

struct SonioxResponse {
  std::vector<SonioxWord> tokens;
  bool finished = false;
  std::optional<int64_t> error_code;
  std::optional<std::string> error_message;
};
Result<SonioxResponse> parse_soniox_response(std::string_view text);

// An unbounded channel of 16-bit chunks. Sending never waits; dropping the sender ends the audio.
using AudioChunk = std::vector<int16_t>;
struct AudioPipe;
class AudioSender {
 public:
  explicit AudioSender(std::shared_ptr<AudioPipe> pipe) : pipe_(std::move(pipe)) {}
  AudioSender(AudioSender&&) = default;
  AudioSender& operator=(AudioSender&&);
  ~AudioSender();
  bool send(AudioChunk chunk);  // false once the receiver has gone

 private:
  std::shared_ptr<AudioPipe> pipe_;
};
class AudioReceiver {
 public:
  explicit AudioReceiver(std::shared_ptr<AudioPipe> pipe) : pipe_(std::move(pipe)) {}
  AudioReceiver(AudioReceiver&&) = default;
  ~AudioReceiver();
  // The next chunk, or nothing once the sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<AudioChunk>> receive();
  void close();

 private:
  std::shared_ptr<AudioPipe> pipe_;
};
std::pair<AudioSender, AudioReceiver> audio_channel(boost::asio::any_io_executor ex);

// language: as stored in the settings; "" / "auto" / "multi" switch identification on.
std::string soniox_config_message(std::string_view api_key, std::string_view language,
                                  const std::vector<std::string>& custom_words,
                                  const std::vector<std::string>& medical_dictionary);

struct SonioxOptions {
  std::string extra_ca_file;  // config's extra_ca_file
};

boost::asio::awaitable<Result<std::shared_ptr<net::WebSocket>>> open_soniox_socket(
    const DesktopApi& api, std::string bearer, std::string language, std::vector<std::string> custom_words,
    SonioxOptions options = {});

using TranscriptHandler = std::function<void(const LiveTranscriptEvent&)>;
boost::asio::awaitable<Result<void>> run_soniox_protocol_stream(std::shared_ptr<net::WebSocket> socket,
                                                                AudioReceiver audio, TranscriptHandler handler,
                                                                std::chrono::milliseconds drain = kSonioxDrain);
// The same loop with a handler that is awaited (live typing runs it on the blocking pool).
using AwaitedTranscriptHandler = std::function<boost::asio::awaitable<void>(LiveTranscriptEvent)>;
boost::asio::awaitable<Result<void>> run_soniox_protocol_stream_awaiting(
    std::shared_ptr<net::WebSocket> socket, AudioReceiver audio, AwaitedTranscriptHandler handler,
    std::chrono::milliseconds drain = kSonioxDrain);

// Chunks of at most 16,000 samples of the first 28,800,000, converted to 16 bits.
std::vector<AudioChunk> soniox_batch_chunks(std::span<const float> samples);

boost::asio::awaitable<Result<std::string>> transcribe_batch_soniox(const DesktopApi& api, std::string bearer,
                                                                    std::vector<float> samples, std::string language,
                                                                    std::vector<std::string> custom_words,
                                                                    SonioxOptions options = {});

// The batch join of events: finals joined by spaces, then the last partial.
class BatchCollector {
 public:
  void on_event(const LiveTranscriptEvent& e);
  std::string result() const;

 private:
  std::string collected_, partial_;
};

}  // namespace corvale::cloud_dictation
