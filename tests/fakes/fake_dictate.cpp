/*
 * Plays a speech-to-text upload endpoint for tests, one request per connection. The listener hands
 * each accepted socket to serve(), which reads the request, logs it in the shared CloudState,
 * takes the next scripted fault and then either acts that out or lets answer() decide the status
 * and JSON. Logging comes before the fault and the answer, so dropped and refused requests leave
 * an entry as well. Only references to the io_context and the CloudState are kept, so both must
 * outlive this object.
 */
#include "fakes/fake_dictate.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/fake_listener.h"

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Reads four little-endian bytes from the highest down: 80 3E 00 00 gives 0x3E80, which is 16000.
// There is no bounds check here, so good_wav() tests the 44-byte minimum first.
uint32_t u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The canonical 44-byte header of mono 16 kHz PCM16 whose sizes match the body.
bool good_wav(const std::string& b) {
  if (b.size() < 44) return false;
  const uint32_t data = static_cast<uint32_t>(b.size() - 44);
  // A body of 6444 bytes has data = 6400, so the RIFF size must read 6436 and the data size 6400.
  // The rates must agree as well: 16000 samples of 2 bytes are 32000 bytes a second. A bare header
  // with data = 0 passes.
  return b.compare(0, 4, "RIFF") == 0 && u32(b, 4) == 36 + data && b.compare(8, 8, "WAVEfmt ") == 0 &&
         u32(b, 16) == 16 && u16(b, 20) == 1 && u16(b, 22) == 1 && u32(b, 24) == 16000 && u32(b, 28) == 32000 &&
         u16(b, 32) == 2 && u16(b, 34) == 16 && b.compare(36, 4, "data") == 0 && u32(b, 40) == data && data % 2 == 0;
}

json headers_of(const http::request<http::string_body>& req) {
  json h = json::array();
  for (const auto& f : req) h.push_back({std::string(f.name_string()), std::string(f.value())});
  return h;
}

}  // namespace

struct FakeDictate::Impl {
  asio::io_context& io;
  CloudState& state;
  std::unique_ptr<Listener> listener;

  static asio::awaitable<void> write(beast::tcp_stream& stream, unsigned version, int status, std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, kAwait);
    (void)ec;  // a client that went away does not mind
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::pair<int, json> answer(const http::request<http::string_body>& req, const std::string& path) {
    if (path != "/v1/dictate" || req.method() != http::verb::post) return {404, {{"error", "not found"}}};
    auto auth = std::string(req[http::field::authorization]);
    // The ticket is redeemed before the audio is looked at, so an upload refused with 400 has used
    // it up, while a wrong path or method returns before touching it.
    if (!auth.starts_with("Bearer ") || !state.redeem_ticket(auth.substr(7))) return {401, {{"error", "unauthorized"}}};
    if (req[http::field::content_type] != "audio/wav" || !good_wav(req.body())) return {400, {{"error", "bad audio"}}};
    // good_wav() has ensured at least 44 bytes and an even data size, so the division is exact:
    // 6444 bytes give 3200 samples.
    std::vector<int16_t> pcm((req.body().size() - 44) / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), req.body().data() + 44, pcm.size() * 2);  // little-endian, as this host
    ToneRecognizer recognizer(state.options().tones);
    recognizer.feed(pcm);
    recognizer.finish();
    std::string text;
    for (const auto& w : recognizer.take_words()) text += (text.empty() ? "" : " ") + w;
    return {200, {{"text", text}, {"cleaned", false}, {"mode", std::string(req["X-Dictate-Mode"])}}};
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kFakeDictateMaxBytes);
    // One deadline of 60 seconds covers header and body together; when it passes, the pending read
    // fails and the connection ends without a log entry or an answer.
    stream.expires_after(std::chrono::seconds(60));
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    if (hec) co_return;
    // Only an announced Content-Length can lead to the 413. A chunked body has none, so one that
    // grows past the limit makes the read below fail and gets no answer.
    const bool too_large = parser.content_length() && *parser.content_length() > kFakeDictateMaxBytes;
    if (!too_large) {
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      if (ec) co_return;
    }
    // Lifts the read deadline so that a scripted delay cannot use it up before the answer is
    // written.
    stream.expires_never();
    const auto& req = parser.get();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));

    json entry = {{"service", "dictate"},
                  {"method", std::string(req.method_string())},
                  {"path", path},
                  {"headers", headers_of(req)},
                  {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()}};
    if (too_large) {
      entry["body_bytes"] = *parser.content_length();
    } else {
      log_body(entry, std::string(req[http::field::content_type]), req.body());
    }
    auto fault = state.next_fault("dictate");
    entry["fault"] = fault ? fault->source : json(nullptr);
    // Stays null for a dropped connection. answered() fills it in just before a response is
    // written, so a client holding its answer finds the status in the log.
    entry["status"] = nullptr;
    size_t index = state.add_request(std::move(entry));
    auto answered = [&](int status) { state.edit_request(index, [&](json& e) { e["status"] = status; }); };

    if (fault) {
      beast::error_code ignored;
      switch (fault->kind) {
        case Fault::Kind::Drop:
          stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          stream.socket().close(ignored);
          co_return;
        case Fault::Kind::Status:
          answered(fault->status);
          co_await write(stream, req.version(), fault->status, fault->body);
          co_return;
        case Fault::Kind::Raw:
          answered(200);
          co_await write(stream, req.version(), 200, fault->raw.front());
          co_return;
        // Unlike the cases above, this one goes on after the wait to the ordinary answer.
        case Fault::Kind::Delay: {
          asio::steady_timer timer(stream.get_executor(), fault->delay);
          auto [tec] = co_await timer.async_wait(kAwait);
          if (tec) co_return;
          break;
        }
        default: break;  // refused when scripted
      }
    }
    auto [status, body] = too_large ? std::pair<int, json>{413, {{"error", "too large"}}} : answer(req, path);
    answered(status);
    co_await write(stream, req.version(), status, body.dump());
  }
};

// Impl is built first with an empty listener, because the accept callback needs its address, which
// the unique_ptr keeps fixed.
FakeDictate::FakeDictate(asio::io_context& io, CloudState& state) : impl_(std::make_unique<Impl>(Impl{io, state, {}})) {
  impl_->listener =
      std::make_unique<Listener>(io, [impl = impl_.get()](tcp::socket s) { return impl->serve(std::move(s)); });
}

FakeDictate::~FakeDictate() = default;

std::string FakeDictate::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->listener->port()); }
std::string FakeDictate::url() const { return origin() + "/v1/dictate"; }

Result<void> FakeDictate::set_up(bool up) { return impl_->listener->set_up(up); }

Result<void> FakeDictate::check_fault(const Fault& fault) const {
  switch (fault.kind) {
    case Fault::Kind::Status:
    case Fault::Kind::Drop:
    case Fault::Kind::Delay: return {};
    case Fault::Kind::Raw:
      if (fault.raw.size() != 1) return fail("fault {}: the dictate endpoint answers one body", fault.source.dump());
      return {};
    default: return fail("fault {} is not one the dictate endpoint acts out", fault.source.dump());
  }
}

}  // namespace corvale::fakes
