#pragma once
// The batch road's upload: a finished recording as one 16 kHz PCM16 WAV clip, POSTed to the
// dictate service with a fresh live ticket per attempt and the target field's context as
// X-Dictate-* headers. Stateless; the caller (CloudDictationManager) holds the clip.
// Threads: upload_wav_to_parakeet is a coroutine for the runtime's io threads; each HTTP exchange
// runs on the blocking pool and is awaited. The WAV image is shared, never copied per attempt.
//
// Attempts: at most 3 (0, 1, 2), waiting 500 ms before attempt 1 and 1.5 s before attempt 2;
// each asks for a ticket {"kind":"open","language","mode","sessionId": a new UUID v4} (10 s), then
// POSTs to the ticket's `dictateUrl` (checked as dictate_address does) or the default address
// (90 s for the whole request). A 400 or 413 answer, an invalid 2xx reply and a successful reply
// end the attempts at once; every other failure goes on to the next attempt.
// Errors (the last failed step's):
//   the desktop API's ticket errors (desktop_api.h)
//   "dictate unreachable: {client error}"   nothing sent or no answer (also a refused address,
//                                           and a ticket that cannot form a header value:
//                                           "dictate unreachable: invalid header value")
//   "dictate HTTP {NNN Phrase}: {first 160 characters of the body}"
//   "invalid dictate response: {cause}"     a 2xx body that is not a DictateResponse
// The ticket and the user's token never reach a message or a log line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/dictation_context.h"
#include "cloud/desktop_api.h"
#include "net/http_client.h"
#include "util/result.h"

namespace corvale::cloud_dictation {

inline constexpr size_t kMaxClipSamples = 28'800'000;  // 30 minutes at 16 kHz
inline constexpr uint32_t kDictationSampleRate = 16'000;
inline constexpr std::string_view kDictatePath = "/v1/dictate";
inline constexpr std::chrono::milliseconds kDictateTimeout{90'000};
inline constexpr size_t kQuotedDictateBodyChars = 160;

// RIFF/WAVE, one channel, PCM16 little-endian, at most kMaxClipSamples samples; samples are
// converted as to_pcm16 does (NaN is 0). Bytes in a string, the HTTP body's own type.
std::string encode_wav_pcm16_from_f32(std::span<const float> samples, uint32_t sample_rate);

// Base64url without padding of the UTF-8 of the first n characters, as taken (not trimmed); none
// when those are empty or white space only.
std::optional<std::string> encode_base64url_utf8(std::string_view text, size_t n);

// The dictate reply: every key optional, unknown keys ignored, a repeated key refused.
struct DictateResponse {
  std::string text;
  std::optional<std::string> raw_text;
  bool cleaned = false;
  std::optional<std::string> mode;  // read, not used
};
Result<DictateResponse> parse_dictate_response(std::string_view body);

struct ParakeetDictateResult {
  std::string text;      // the reply's text, trimmed
  std::string raw_text;  // rawText trimmed when not blank, else the trimmed text
  bool cleaned = false;
  bool operator==(const ParakeetDictateResult&) const = default;
};

// The request headers, in the order sent; fails only for a ticket that cannot be a header value
// (a control byte other than tab, or DEL).
Result<net::Headers> dictate_headers(std::string_view ticket, std::string_view mode, const DictationContext& context);

// Waits between attempts; tests pass one that records the delays and returns at once.
using UploadSleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
UploadSleeper timer_sleeper();

struct UploadOptions {
  std::string default_url;  // the live speech service's HTTPS host + kDictatePath
  UploadSleeper sleep = timer_sleeper();
  std::string extra_ca_file = {};
};

using SharedWav = std::shared_ptr<const std::string>;

boost::asio::awaitable<Result<ParakeetDictateResult>> upload_wav_to_parakeet(const DesktopApi& api, std::string token,
                                                                             SharedWav wav, std::string language,
                                                                             std::string mode, DictationContext context,
                                                                             UploadOptions options);

}  // namespace corvale::cloud_dictation
