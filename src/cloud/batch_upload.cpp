/*
 * Sends one recorded clip to the dictate service and reads back its text.
 * encode_wav_pcm16_from_f32 builds the WAV image beforehand; upload_wav_to_parakeet then makes up
 * to three attempts, each fetching its own ticket, resolving the address, building headers with
 * dictate_headers and posting the same shared image. Failures worth another try are kept in
 * last_error and lead to the next attempt, while a final answer leaves the loop at once, either as
 * an error or through parse_dictate_response and shape_reply.
 */
#include "cloud/batch_upload.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/reply_object.h"
#include "cloud/samples.h"
#include "util/base64.h"
#include "util/spawn.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace corvale::cloud_dictation {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Low byte first, as RIFF stores numbers: 16 becomes 10 00 00 00 in hex.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

std::string first_chars(std::string_view text, size_t n) {
  // Malformed bytes are replaced before counting, so the cut falls between whole code points.
  std::string lossy = unicode::lossy_utf8(text);
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < lossy.size(); ++i) (void)unicode::next_code_point(lossy, pos);
  lossy.resize(pos);
  return lossy;
}

// The status as the desktop API's messages write it: "503 Service Unavailable".
std::string status_line(long status) {
  std::string line = net::status_text(status);
  if (line == std::to_string(status)) line += " <unknown status code>";
  return line;
}

// CR and LF fall in the refused range; tab and bytes from 0x80 up pass.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

ParakeetDictateResult shape_reply(const DictateResponse& r) {
  ParakeetDictateResult out;
  out.text = std::string(unicode::unicode_trim(r.text));
  std::string_view raw = r.raw_text ? unicode::unicode_trim(*r.raw_text) : std::string_view();
  // With text " Hi " and a rawText of blanks, both results are "Hi".
  out.raw_text = raw.empty() ? out.text : std::string(raw);
  out.cleaned = r.cleaned;
  return out;
}

}  // namespace

std::string encode_wav_pcm16_from_f32(std::span<const float> samples, uint32_t sample_rate) {
  const size_t n = std::min(samples.size(), kMaxClipSamples);
  // The cap keeps the sizes well within 32 bits: 28,800,000 samples are 57,600,000 data bytes.
  const auto data_size = static_cast<uint32_t>(2 * n);
  std::string wav;
  wav.reserve(44 + data_size);
  wav += "RIFF";
  // The RIFF size leaves out the 8 bytes before WAVE: 480 samples give 960 data bytes, 996 here
  // and a 1004-byte file.
  put_u32(wav, 36 + data_size);
  wav += "WAVEfmt ";
  put_u32(wav, 16);
  // Format 1 is PCM, then comes one channel; at 2 bytes per sample the byte rate is twice the
  // sample rate and the block size is 2.
  put_u16(wav, 1);
  put_u16(wav, 1);
  put_u32(wav, sample_rate);
  put_u32(wav, sample_rate * 2);
  put_u16(wav, 2);
  put_u16(wav, 16);
  wav += "data";
  put_u32(wav, data_size);
  for (size_t i = 0; i < n; ++i) put_u16(wav, static_cast<uint16_t>(to_pcm16(samples[i])));
  return wav;
}

std::optional<std::string> encode_base64url_utf8(std::string_view text, size_t n) {
  std::string taken = first_chars(text, n);
  // The test sees only the characters taken, so n blanks followed by words still give none.
  if (unicode::unicode_trim(taken).empty()) return std::nullopt;
  return util::base64url_encode(taken);
}

Result<DictateResponse> parse_dictate_response(std::string_view body) {
  auto parsed = read_reply_object(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  DictateResponse r;
  if (auto it = j.find("text"); it != j.end()) {
    if (!it->is_string()) return fail("invalid type for field `text`: expected a string");
    r.text = it->get<std::string>();
  }
  // null counts as absent for these two keys, but is a type error for text and cleaned.
  for (auto [key, out] : {std::pair{"rawText", &r.raw_text}, std::pair{"mode", &r.mode}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail("invalid type for field `{}`: expected a string or null", key);
    *out = it->get<std::string>();
  }
  if (auto it = j.find("cleaned"); it != j.end()) {
    if (!it->is_boolean()) return fail("invalid type for field `cleaned`: expected a boolean");
    r.cleaned = it->get<bool>();
  }
  return r;
}

Result<net::Headers> dictate_headers(std::string_view ticket, std::string_view mode, const DictationContext& context) {
  // A ticket is the server's text; one with a line break would add headers of its own.
  if (!header_safe(ticket)) return fail("invalid header value");
  net::Headers h{{"Authorization", "Bearer " + std::string(ticket)},
                 {"Content-Type", "audio/wav"},
                 {"X-Dictate-Mode", std::string(mode)}};
  // A context value for which the helper yields nothing gets no header at all, rather than an
  // empty one.
  if (context.app_name)
    if (auto v = sanitize_header_ascii(*context.app_name, 80)) h.emplace_back("X-Dictate-App", std::move(*v));
  if (context.field_kind)
    if (auto v = sanitize_header_ascii(*context.field_kind, 24)) h.emplace_back("X-Dictate-Field-Kind", std::move(*v));
  if (context.text_before_caret)
    if (auto v = encode_base64url_utf8(*context.text_before_caret, 240))
      h.emplace_back("X-Dictate-Before-Cursor", std::move(*v));
  if (context.selected_text)
    if (auto v = encode_base64url_utf8(*context.selected_text, 4000))
      h.emplace_back("X-Dictate-Selected-Text", std::move(*v));
  return h;
}

UploadSleeper timer_sleeper() {
  return [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    // The timer runs on the awaiting coroutine's executor, so the wait suspends the coroutine
    // without blocking a thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

asio::awaitable<Result<ParakeetDictateResult>> upload_wav_to_parakeet(const DesktopApi& api, std::string token,
                                                                      SharedWav wav, std::string language,
                                                                      std::string mode, DictationContext context,
                                                                      UploadOptions options) {
  static constexpr std::chrono::milliseconds kDelays[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                                                          std::chrono::milliseconds(1500)};
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Attempt 0 starts at once; the two later waits add up to 2 s.
    if (attempt > 0) co_await options.sleep(kDelays[attempt]);

    const std::string session_id = util::Uuid::new_v4().to_string();
    auto ticket = co_await post_desktop_api<LiveTicket>(
        api, token, std::string(kLiveTicketPath), live_ticket_open(session_id, language, mode), kDesktopApiTimeout);
    if (!ticket) {
      last_error = ticket.error().message;
      continue;
    }
    auto address = dictate_address(*ticket);
    if (!address) {
      last_error = fmt::format("dictate unreachable: {}", address.error().message);
      continue;
    }
    auto headers = dictate_headers(ticket->ticket, mode, context);
    if (!headers) {
      last_error = fmt::format("dictate unreachable: {}", headers.error().message);
      continue;
    }

    net::HttpRequest req;
    req.method = "POST";
    // The address has two levels: an error was a refused address, handled above, while an empty
    // success means the default is used.
    req.url = address->value_or(options.default_url);
    req.headers = std::move(*headers);
    req.shared_body = wav;
    req.connect_timeout = kDictateTimeout;
    req.timeout = kDictateTimeout;
    // No redirect is followed, so the bearer ticket and the recording go only to the address
    // chosen above.
    req.max_redirects = 0;
    req.extra_ca_file = options.extra_ca_file;
    // The exchange blocks, so it runs on the blocking pool (a bare post would resume here at once).
    auto res = co_await util::await_on(api.blocking_pool,
                                       [&]() -> asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>> {
                                         co_return api.http->exchange(req);
                                       });

    if (!res) {
      // Status 0 means no answer arrived and is retried; a 2xx with a broken body is final, and
      // any other status is judged by the code below with an empty body.
      const long status = res.error().status;
      if (status == 0) {
        last_error = fmt::format("dictate unreachable: {}", res.error().message);
        continue;
      }
      if (status >= 200 && status <= 299) co_return fail("invalid dictate response: {}", res.error().message);
      // A status arrived but its body broke off: the body counts as empty.
      res = net::HttpResponse{status, {}, {}};
    }
    if (res->status < 200 || res->status > 299) {
      last_error =
          fmt::format("dictate HTTP {}: {}", status_line(res->status), first_chars(res->body, kQuotedDictateBodyChars));
      // The clip is the same on every attempt, so a request the server calls malformed or too
      // large would be refused again.
      if (res->status == 400 || res->status == 413) co_return fail(last_error);
      continue;
    }
    auto reply = parse_dictate_response(res->body);
    if (!reply) co_return fail("invalid dictate response: {}", reply.error().message);
    co_return shape_reply(*reply);
  }
  // Reached only when all three attempts failed; the message is the last one's.
  co_return fail(last_error);
}

}  // namespace corvale::cloud_dictation
