/*
 * Plays a streaming speech service over WebSocket, with one coroutine per connection. A connection
 * is upgraded, must send a valid configuration, then streams audio that a ToneRecognizer turns
 * into words, which are sent back as token messages until an empty text ends the audio. One fault
 * is fetched at the start of each connection and consulted at fixed stages, so its kind decides
 * where the normal course is left. What passes is written through `log` into the connection's
 * entry in the shared CloudState, where tests can look at it.
 */
#include "fakes/fake_soniox.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "fakes/fake_listener.h"
#include "fakes/fake_ws.h"

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Makes every awaited operation return its error code as the first tuple element instead of
// throwing, so a lost connection is an ordinary branch.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The leading space lets a client simply join the token texts: "red" then "blue" go out as "red"
// and " blue", which join to "red blue".
std::string word_message(const std::string& word, bool first) {
  return json{{"tokens", json::array({{{"text", (first ? "" : " ") + word}, {"is_final", true}}})}}.dump();
}

// Outside the coroutines: g++ 12 miscompiles braced lists inside coroutine lambdas.
std::string error_json(int64_t code, const std::string& message) {
  return json{{"error_code", code}, {"error_message", message}}.dump();
}

// Compared as JSON values: json::value would throw on a value of another type.
bool is(const json& j, const char* key, const json& want) { return j.contains(key) && j.at(key) == want; }

}  // namespace

struct FakeSoniox::Impl {
  asio::io_context& io;
  CloudState& state;
  std::unique_ptr<Listener> listener;

  Impl(asio::io_context& i, CloudState& s) : io(i), state(s) {}

  // One connection: the upgrade, the configuration, then audio until the end and the close.
  asio::awaitable<void> serve(tcp::socket socket) {
    // Fetched before anything is read, because read_ws_upgrade takes the fault too.
    auto fault = state.next_fault("soniox");
    auto up = co_await read_ws_upgrade(std::move(socket), fault);
    if (!up) co_return;
    const auto& req = up->req;
    // Added before any check, so refused upgrades leave an entry as well. "close" stays null until
    // an ending is recorded.
    size_t index = state.add_socket({{"service", "soniox"},
                                     {"path", std::string(req.target())},
                                     {"headers", up->headers},
                                     {"fault", fault ? fault->source : json(nullptr)},
                                     {"audio", json::array()},
                                     {"client_texts", json::array()},
                                     {"fake_texts", json::array()},
                                     {"words", json::array()},
                                     {"close", nullptr}});
    const SocketLog log = [&](const std::function<void(json&)>& edit) { state.edit_socket(index, edit); };

    // Checked ahead of the Status fault, so a wrong path gets 404 whatever status is scripted.
    if (req.target() != "/soniox" || !websocket::is_upgrade(req)) {
      co_await refuse_ws_upgrade(*up, 404, R"({"error":"not found"})");
      co_return;
    }
    if (fault && fault->kind == Fault::Kind::Status) {
      co_await refuse_ws_upgrade(*up, fault->status, fault->body);
      co_return;
    }
    // Only delays the handshake; the session then runs as if there were no fault.
    if (fault && fault->kind == Fault::Kind::SlowUpgrade) {
      asio::steady_timer timer(io, fault->delay);
      auto [tec] = co_await timer.async_wait(kAwait);
      if (tec) co_return;
    }

    WsStream ws(std::move(up->stream));
    auto [aec] = co_await ws.async_accept(req, kAwait);
    if (aec) co_return;
    // Comes after the accept, so the client has already been told that the upgrade succeeded.
    if (fault && fault->kind == Fault::Kind::Drop) {
      drop_ws(ws, log);
      co_return;
    }

    auto send = [&](std::string text) { return send_ws_text(ws, log, std::move(text)); };
    auto close = [&](uint16_t code, std::string reason) { return close_ws(ws, log, code, std::move(reason)); };
    // Sends the error text first and closes only if that went out. The caller must still return
    // afterwards.
    auto refuse = [&](int64_t code, std::string message) -> asio::awaitable<void> {
      if (co_await send(error_json(code, message)))
        co_await close(uint16_t(websocket::close_code::policy_error), std::string());
    };

    beast::flat_buffer frame;
    auto [cfg_ec, cfg_n] = co_await ws.async_read(frame, kAwait);
    if (cfg_ec) co_return;
    std::string config = beast::buffers_to_string(frame.data());
    // async_read appends to the buffer, so each message has to be consumed or the next one would
    // be glued to it.
    frame.consume(frame.size());
    log([&](json& e) { e["client_texts"].push_back(config); });
    // The parse does not throw. Bad JSON yields a discarded value and a binary frame yields null;
    // neither is an object, so both are refused with 401 below.
    json j = ws.got_text() ? json::parse(config, nullptr, false) : json();
    // The order matters: each test makes the next one valid, and only a string reaches
    // soniox_key_issued.
    if (!j.is_object() || !j.contains("api_key") || !j["api_key"].is_string() ||
        !state.soniox_key_issued(j["api_key"])) {
      co_await refuse(401, std::string("Invalid API key"));
      co_return;
    }
    // A value of the wrong type is a mismatch, not an exception: "sample_rate" "16000" as a string
    // is refused with 400.
    if (!is(j, "model", "stt-rt-v4") || !is(j, "audio_format", "pcm_s16le") || !is(j, "sample_rate", 16000) ||
        !is(j, "num_channels", 1)) {
      co_await refuse(400, std::string("Invalid audio configuration"));
      co_return;
    }
    // A token without "is_final", sent once. The session goes on normally after it.
    if (fault && fault->kind == Fault::Kind::Invalid && !co_await send(R"({"tokens":[{"text":"?"}]})")) co_return;

    ToneRecognizer recognizer(state.options().tones);
    bool first_word = true;
    size_t audio_bytes = 0;
    // Logs a word before sending it, so a word whose send failed is still in the log. False means
    // the connection is lost and serve must return.
    auto send_words = [&]() -> asio::awaitable<bool> {
      for (const auto& w : recognizer.take_words()) {
        log([&](json& e) { e["words"].push_back(w); });
        if (!co_await send(word_message(w, first_word))) co_return false;
        first_word = false;
      }
      co_return true;
    };
    // Error and close faults with a byte count act once that much audio arrived (at once for 0).
    auto mid_stream_fault = [&]() -> asio::awaitable<bool> {
      // True means the connection is over, even if the error could not be sent. With after_bytes
      // 3200 and frames of 1600, the first frame gives 1600 < 3200 and nothing happens; the second
      // reaches 3200 and the fault acts.
      if (!fault || fault->at_end || audio_bytes < fault->after_bytes) co_return false;
      if (fault->kind == Fault::Kind::Error) {
        if (co_await send(error_json(fault->error_code, fault->error_message)))
          co_await close(uint16_t(websocket::close_code::internal_error), std::string());
        co_return true;
      }
      if (fault->kind == Fault::Kind::Close) {
        co_await close(fault->close_code, fault->close_reason);
        co_return true;
      }
      co_return false;
    };
    if (fault && fault->after_bytes == 0 && co_await mid_stream_fault()) co_return;

    bool ended = false;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(frame, kAwait);
      // The client's close frame arrived. A frame without a status code is logged with a null
      // code, to tell it from a real number.
      if (ec == websocket::error::closed) {
        const auto& r = ws.reason();
        log([&](json& e) {
          e["close"] = {{"by", "client"},
                        {"frame", true},
                        {"code", r.code == websocket::close_code::none ? json(nullptr) : json(uint16_t(r.code))},
                        {"reason", std::string(r.reason.data(), r.reason.size())}};
        });
        co_return;
      }
      if (ec) {
        // The connection ended without a close frame. An ending already recorded is kept.
        log([](json& e) {
          if (e["close"].is_null()) e["close"] = {{"by", "client"}, {"frame", false}};
        });
        co_return;
      }
      std::string data = beast::buffers_to_string(frame.data());
      frame.consume(frame.size());
      if (!ws.got_text()) {
        log([&](json& e) { e["audio"].push_back(data.size()); });
        // Audio after the end is logged by its size but no longer recognized or counted.
        if (ended) continue;
        audio_bytes += data.size();
        recognizer.feed_bytes(data);
        if (!co_await send_words()) co_return;
        if (co_await mid_stream_fault()) co_return;
        continue;
      }
      log([&](json& e) { e["client_texts"].push_back(data); });
      // Only the first empty text ends the audio. Other texts, and a second empty one, are logged
      // and ignored.
      if (!data.empty() || ended) continue;
      ended = true;
      // Holds back the whole final answer; nothing is read from the client during the pause.
      if (fault && fault->kind == Fault::Kind::Delay) {
        asio::steady_timer timer(io, fault->delay);
        auto [tec] = co_await timer.async_wait(kAwait);
        if (tec) co_return;
      }
      // Acts before finish(), so the words still sounding are never sent.
      if (fault && fault->kind == Fault::Kind::Close && fault->at_end) {
        co_await close(fault->close_code, fault->close_reason);
        co_return;
      }
      // The scripted texts replace the entire final answer, then the loop waits for the client to
      // close.
      if (fault && fault->kind == Fault::Kind::Raw) {
        for (const auto& text : fault->raw)
          if (!co_await send(text)) co_return;
        continue;
      }
      recognizer.finish();
      if (!co_await send_words()) co_return;
      if (!co_await send(R"({"tokens":[{"text":"<fin>","is_final":true}]})")) co_return;
      // NeverFinish withholds just the "finished" message; <fin> has already been sent. Either way
      // the loop keeps reading until the connection ends.
      if (!(fault && fault->kind == Fault::Kind::NeverFinish) && !co_await send(R"({"tokens":[],"finished":true})"))
        co_return;
    }
  }
};

FakeSoniox::FakeSoniox(asio::io_context& io, CloudState& state) : impl_(std::make_unique<Impl>(io, state)) {
  // Created after Impl because its callback keeps a raw pointer to it.
  impl_->listener =
      std::make_unique<Listener>(io, [impl = impl_.get()](tcp::socket s) { return impl->serve(std::move(s)); });
}

// Defined here because unique_ptr needs the complete Impl to delete it.
FakeSoniox::~FakeSoniox() = default;

std::string FakeSoniox::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->listener->port()) + "/soniox"; }

Result<void> FakeSoniox::set_up(bool up) { return impl_->listener->set_up(up); }

// Accepts every fault, including kinds that serve has no branch for.
Result<void> FakeSoniox::check_fault(const Fault&) const { return {}; }

}  // namespace corvale::fakes
