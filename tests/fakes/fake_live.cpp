/*
 * Plays a websocket speech service, with one run of Impl::serve for each connection. serve checks
 * the upgrade and the ticket, then takes events one at a time from a channel that read_frames
 * fills with client frames and lease_tick with lease ends. Because one coroutine handles both
 * kinds, the words, the lease end and the closing flag need no lock. Faults, tickets and the log
 * entry of the socket live in the shared CloudState, and the log entry is edited as the connection
 * goes on.
 */
#include "fakes/fake_live.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "fakes/fake_listener.h"
#include "fakes/fake_ws.h"
#include "util/unicode.h"

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Ws = websocket::stream<beast::tcp_stream>;

// The outcome of one read. An error travels through the same queue as data, so frames read before
// a close are handled before the close is.
struct Frame {
  beast::error_code ec;
  bool text = false;
  std::string data;
};
// Carries no time of its own: serve compares the clock with the current lease end when it takes
// the event.
struct LeaseDue {};
using Event = std::variant<Frame, LeaseDue>;
using Events = asio::experimental::channel<void(boost::system::error_code, Event)>;

// Outside the coroutines: g++ 12 miscompiles braced lists inside coroutine lambdas.
std::string text_message(const char* type, const std::string& text) {
  return json{{"type", type}, {"text", text}}.dump();
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The ticket an offer names: "corvale-live.v1" and "ticket.<t>" among its comma-separated items.
std::optional<std::string> offered_ticket(std::string_view offer) {
  // The two items may come in either order, and if several tickets are offered the last one
  // counts. A ticket without the protocol name is not accepted.
  bool protocol = false;
  std::optional<std::string> ticket;
  const std::string copy(offer);  // the views below point into it
  for (auto item : unicode::ascii_split(copy)) {
    std::string_view v = unicode::ascii_trim(item, " ,");
    if (v == "corvale-live.v1") protocol = true;
    // The prefix has 7 characters, so "ticket.abc" gives "abc".
    if (v.starts_with("ticket.")) ticket = std::string(v.substr(7));
  }
  if (!protocol) return std::nullopt;
  return ticket;
}

// The one outstanding read of the connection.
asio::awaitable<void> read_frames(Ws& ws, std::shared_ptr<Events> events) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    Frame f{ec, ws.got_text(), beast::buffers_to_string(buffer.data())};
    // A failed read is queued first and then ends the loop, so serve learns why the connection
    // ended. try_send fails once serve has closed the channel, which ends the loop as well.
    if (!events->try_send(boost::system::error_code{}, Event(std::move(f))) || ec) co_return;
  }
}

asio::awaitable<void> lease_tick(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<Events> events) {
  // Cancelling the timer or giving it a new expiry ends this wait with an error, and then no event
  // is sent.
  auto [ec] = co_await timer->async_wait(kAwait);
  if (!ec) (void)events->try_send(boost::system::error_code{}, Event(LeaseDue{}));  // the connection may be over
}

}  // namespace

struct FakeLiveService::Impl {
  asio::io_context& io;
  CloudState& state;
  std::unique_ptr<Listener> listener;

  Impl(asio::io_context& i, CloudState& s) : io(i), state(s) {}

  asio::awaitable<void> serve(tcp::socket socket) {
    auto fault = state.next_fault("live");
    auto up = co_await read_ws_upgrade(std::move(socket), fault);
    if (!up) co_return;
    const auto& req = up->req;
    // The entry is made before the checks below, so a refused upgrade is logged too. Its index is
    // what later edits use to find it; "ticket_ok" stays false and "close" null until a later step
    // fills them in.
    size_t index = state.add_socket({{"service", "live"},
                                     {"path", std::string(req.target())},
                                     {"headers", up->headers},
                                     {"fault", fault ? fault->source : json(nullptr)},
                                     {"ticket_ok", false},
                                     {"audio", json::array()},
                                     {"client_texts", json::array()},
                                     {"fake_texts", json::array()},
                                     {"words", json::array()},
                                     {"renewals", 0},
                                     {"close", nullptr}});
    const SocketLog log = [&](const std::function<void(json&)>& edit) { state.edit_socket(index, edit); };

    // The order matters: a wrong path gets 404 even when a status fault is set, and a status fault
    // answers before the ticket is redeemed.
    if (req.target() != "/live" || !websocket::is_upgrade(req)) {
      co_await refuse_ws_upgrade(*up, 404, R"({"error":"not found"})");
      co_return;
    }
    if (fault && fault->kind == Fault::Kind::Status) {
      co_await refuse_ws_upgrade(*up, fault->status, fault->body);
      co_return;
    }
    auto ticket = offered_ticket(req[http::field::sec_websocket_protocol]);
    auto issued = ticket ? state.redeem_ticket(*ticket) : std::nullopt;
    if (!issued) {
      co_await refuse_ws_upgrade(*up, 401, R"({"error":"invalid ticket"})");
      co_return;
    }
    log([](json& e) { e["ticket_ok"] = true; });
    const std::string session_id = issued->session_id;

    // Only the stream is moved out of up. req still refers into up, and async_accept below needs
    // it because the request has already been read off the stream.
    Ws ws(std::move(up->stream));
    // Has to be set before async_accept, which writes the response that this decorates.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "corvale-live.v1"); }));
    auto [aec] = co_await ws.async_accept(req, kAwait);
    if (aec) co_return;
    if (fault && fault->kind == Fault::Kind::Drop) {
      drop_ws(ws, log);
      co_return;
    }

    auto send = [&](std::string text) { return send_ws_text(ws, log, std::move(text)); };
    bool closing = false;
    // A plain lambda, not a coroutine: closing is set as soon as it is called, before the close
    // frame is written. From then on the event loop only waits for the connection to end.
    auto close = [&](uint16_t code, std::string reason) {
      closing = true;
      return close_ws(ws, log, code, std::move(reason));
    };
    const bool close_fault = fault && fault->kind == Fault::Kind::Close && !fault->at_end;
    if (close_fault && fault->after_bytes == 0) {
      co_await close(fault->close_code, fault->close_reason);
      co_return;
    }
    if (fault && fault->kind == Fault::Kind::Raw) {
      for (const auto& text : fault->raw)
        if (!co_await send(text)) co_return;
    } else if (!(fault && fault->kind == Fault::Kind::NoReady)) {
      if (!co_await send(R"({"type":"ready"})")) co_return;
    }

    // With this capacity a full queue does not make try_send fail, even if many frames arrive
    // while serve is busy with a send or a delay.
    auto events = std::make_shared<Events>(io, std::numeric_limits<size_t>::max());
    auto lease = std::make_shared<asio::steady_timer>(io);
    // A ticket's lease, given in Unix time, on the steady clock of the timer.
    auto lease_end_of = [](const IssuedTicket& t) {
      // The lease is turned into a distance from now, because the two clocks have different
      // starting points. A lease 10000 ms ahead of unix_now ends 10 s from now on the steady
      // clock; one already past gives a time in the past, and the timer fires at once.
      const int64_t unix_now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      return Clock::now() + std::chrono::milliseconds(t.lease_expires_at_ms - unix_now);
    };
    auto lease_ends = lease_end_of(*issued);
    auto arm_lease = [&] {
      // The new expiry cancels a wait still pending from the previous lease, so its lease_tick
      // ends without an event.
      lease->expires_at(lease_ends);
      asio::co_spawn(io, lease_tick(lease, events), asio::detached);
    };
    arm_lease();
    asio::co_spawn(io, read_frames(ws, events), asio::detached);
    // Runs on each way out of serve from here on. Cancelling the timer ends lease_tick, and
    // closing the channel makes a later try_send fail. It is declared after ws, so it acts while
    // ws still exists.
    struct Stop {
      std::shared_ptr<asio::steady_timer> lease;
      std::shared_ptr<Events> events;
      ~Stop() {
        lease->cancel();
        events->close();
      }
    } stop{lease, events};

    ToneRecognizer recognizer(state.options().tones);
    std::vector<std::string> words;
    size_t audio_bytes = 0;
    bool stopped = false;
    // Gives false only when the send failed. Audio that completes no word sends nothing and counts
    // as success. Each partial repeats the earlier words: hearing "one" and later "two" sends
    // "one" and then "one two".
    auto hear = [&]() -> asio::awaitable<bool> {
      auto heard = recognizer.take_words();
      if (heard.empty()) co_return true;
      for (const auto& w : heard) {
        words.push_back(w);
        log([&](json& e) { e["words"].push_back(w); });
      }
      co_return co_await send(text_message("partial", joined(words)));
    };

    for (;;) {
      auto [ec, ev] = co_await events->async_receive(kAwait);
      if (ec) co_return;
      if (std::holds_alternative<LeaseDue>(ev)) {
        // A renewal may have moved lease_ends while this event was already in the queue, so the
        // clock is checked again. The newer timer brings its own event.
        if (closing || Clock::now() < lease_ends) continue;
        co_await close(1008, "lease expired");
        continue;  // the client's answer ends the connection
      }
      auto& f = std::get<Frame>(ev);
      // This error means the client's close frame was read. Other errors, handled below, mean the
      // connection ended without one, which the log shows as "frame" false.
      if (f.ec == websocket::error::closed) {
        const auto& r = ws.reason();
        log([&](json& e) {
          if (!e["close"].is_null()) return;  // the fake closed first; this is the answer
          e["close"] = {{"by", "client"},
                        {"frame", true},
                        {"code", r.code == websocket::close_code::none ? json(nullptr) : json(uint16_t(r.code))},
                        {"reason", std::string(r.reason.data(), r.reason.size())}};
        });
        co_return;
      }
      if (f.ec) {
        log([](json& e) {
          if (e["close"].is_null()) e["close"] = {{"by", "client"}, {"frame", false}};
        });
        co_return;
      }
      // After its own close frame the fake keeps reading until the client answers, and drops what
      // arrives in between without logging it.
      if (closing) continue;
      if (!f.text) {
        // Logged before the checks, so the size of an odd-length frame and of audio sent after the
        // stop is on record too.
        log([&](json& e) { e["audio"].push_back(f.data.size()); });
        if (f.data.size() % 2 != 0) {
          co_await close(1007, "odd-length audio");
          continue;
        }
        if (stopped) continue;
        audio_bytes += f.data.size();
        recognizer.feed_bytes(f.data);
        if (!co_await hear()) co_return;
        // Checked after the partial has been sent. With after_bytes 6400 and frames of 3200 bytes,
        // the second frame brings audio_bytes to 6400 and closes the connection.
        if (close_fault && audio_bytes >= fault->after_bytes) co_await close(fault->close_code, fault->close_reason);
        continue;
      }
      log([&](json& e) { e["client_texts"].push_back(f.data); });
      // With exceptions turned off, broken text parses to a discarded value. That is not an
      // object, so it takes the same branch as valid JSON such as 5.
      json j = json::parse(f.data, nullptr, false);
      if (!j.is_object()) {
        co_await close(1003, "not JSON");
        continue;
      }
      // A missing type becomes null and matches neither name below. Unknown types and a second
      // stop are thus logged and otherwise ignored.
      const json type = j.value("type", json());
      if (type == "stop" && !stopped) {
        stopped = true;
        if (fault && fault->kind == Fault::Kind::IgnoreStop) continue;
        if (fault && fault->kind == Fault::Kind::Delay) {
          // No event is taken during this wait. Frames and a lease end gather in the channel and
          // are handled after the final.
          asio::steady_timer timer(io, fault->delay);
          auto [tec] = co_await timer.async_wait(kAwait);
          if (tec) co_return;
        }
        // Words that come out only at the finish go into the final without a partial of their own.
        recognizer.finish();
        for (const auto& w : recognizer.take_words()) {
          words.push_back(w);
          log([&](json& e) { e["words"].push_back(w); });
        }
        // When the final left, on the steady clock: the benchmark times its way to live typing.
        const int64_t sent_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        if (!co_await send(text_message("final", joined(words)))) co_return;
        // Written only once the send has succeeded, though the time was taken before it, so an
        // entry with this key belongs to a final that was sent.
        log([&](json& e) { e["final_sent_ns"] = sent_ns; });
        if (!co_await send(R"({"type":"end"})")) co_return;
      } else if (type == "renew") {
        // The ticket is redeemed before its session is compared, so one from another session is
        // spent as well. A missing ticket or one that is not a string counts as invalid.
        auto t = j.contains("ticket") && j["ticket"].is_string() ? state.redeem_ticket(j["ticket"]) : std::nullopt;
        if (!t || t->session_id != session_id) {
          co_await close(1008, "invalid ticket");
          continue;
        }
        log([](json& e) { e["renewals"] = e["renewals"].get<int>() + 1; });
        // Must come before arm_lease, which takes the new expiry from lease_ends.
        lease_ends = lease_end_of(*t);
        arm_lease();
      }
    }
  }
};

FakeLiveService::FakeLiveService(asio::io_context& io, CloudState& state) : impl_(std::make_unique<Impl>(io, state)) {
  // Made after Impl, since the handler needs its address. The handler holds a plain pointer, so
  // Impl has to outlive the serve coroutines started through it.
  impl_->listener =
      std::make_unique<Listener>(io, [impl = impl_.get()](tcp::socket s) { return impl->serve(std::move(s)); });
}

FakeLiveService::~FakeLiveService() = default;

std::string FakeLiveService::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->listener->port()) + "/live";
}

Result<void> FakeLiveService::set_up(bool up) { return impl_->listener->set_up(up); }

Result<void> FakeLiveService::check_fault(const Fault& fault) const {
  switch (fault.kind) {
    case Fault::Kind::Error:
    case Fault::Kind::Invalid:
    case Fault::Kind::NeverFinish:
    case Fault::Kind::SlowUpgrade: return fail("fault {} is not one the live service acts out", fault.source.dump());
    case Fault::Kind::Close:
      // serve acts on a close fault only by counting bytes and skips one with at_end, so accepting
      // it here would leave a fault with no effect.
      if (fault.at_end) return fail("fault {}: the live service closes after a count of bytes", fault.source.dump());
      return {};
    default: return {};
  }
}

}  // namespace corvale::fakes
