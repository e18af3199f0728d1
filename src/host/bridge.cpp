#include "host/bridge.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/assets.h"
#include "host/events.h"
#include "host/ipc.h"
#include "host/runtime.h"
#include "host/sim.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/random.h"
#include "util/same_secret.h"
#include "util/url.h"

namespace corvale::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBodyLimit = 32 * 1024 * 1024;
// Only /ipc and /sim read bodies; anything else may carry no more than this.
constexpr size_t kOtherBodyLimit = 64 * 1024;
// A page whose event socket holds this many unsent bytes is dropped; it reconnects.
constexpr size_t kEventBudget = 8 * 1024 * 1024;
// Pages open a handful of connections each; more than this is a flood. Connections that have not
// yet shown the token are held apart, so that a flood of them cannot crowd out the pages.
constexpr size_t kMaxUnproven = 64;
constexpr size_t kMaxUnprovenPerPeer = 48;
constexpr size_t kMaxProven = 128;
constexpr size_t kMaxEventSockets = 32;
// A failing accept (descriptors exhausted) is retried after a pause that doubles up to a second.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
constexpr auto kIdle = std::chrono::seconds(60);
// Until a connection has shown the token, each of its requests must arrive whole this quickly:
// the header deadline.
constexpr auto kUnprovenIdle = std::chrono::seconds(10);
// How long stopping waits for answers that exist but are not yet on the wire.
constexpr auto kDrain = std::chrono::seconds(2);

auto logger() { return log::get("corvale::host::bridge"); }

// {"ok": value} or {"err": text}, written around the value's own text rather than by copying the
// value into a wrapper object first.
std::string answer_body(const Result<Answer>& r) {
  std::string out = r ? R"({"ok":)" : R"({"err":)";
  if (const Bytes* text = r ? json_text_of(*r) : nullptr) {
    out.reserve(out.size() + text->size() + 1);
    out.append(reinterpret_cast<const char*>(text->data()), text->size());
  } else {
    out += r ? r->dump(-1, ' ', false, Answer::error_handler_t::replace)
             : Answer(r.error().message).dump(-1, ' ', false, Answer::error_handler_t::replace);
  }
  out += '}';
  return out;
}

// One connection's socket and its deadline. The session, its watchdog and its closer use them on
// the connection's strand only (with one io thread, that thread is the strand).
struct Wire {
  explicit Wire(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  tcp::socket socket;
  // On the strand: when the connection is closed for lateness (max: never, while a command runs),
  // and when the watchdog looks next. A deadline moved later costs nothing until the watchdog
  // wakes and finds it; a timer reset per request would cost a reactor update and a handler.
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();
  bool ended = false;

  void close() {
    boost::system::error_code ec;
    socket.close(ec);
  }
  void expire_after(Clock::duration d) {
    deadline = Clock::now() + d;
    if (deadline < armed) timer.cancel();  // the watchdog looks again at once
  }
  void expire_never() { deadline = Clock::time_point::max(); }
  void end() {
    ended = true;
    timer.cancel();
  }
};

asio::awaitable<void> watchdog(std::shared_ptr<Wire> w) {
  while (!w->ended) {
    const auto now = Clock::now();
    if (w->deadline <= now) {
      w->close();  // the session's pending read or write fails, and the session ends
      co_return;
    }
    // Without a deadline it looks again later: one timer per connection and minute at most.
    w->armed = w->deadline == Clock::time_point::max() ? now + kIdle : w->deadline;
    w->timer.expires_at(w->armed);
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    w->armed = Clock::time_point::max();
  }
}

// A response and how far it has been written: Beast's message, or for the answers to calls, the
// bulk of the traffic, its head and body as made by the answering thread, which go out in one
// gather write without a serializer or a header list.
struct Outgoing {
  explicit Outgoing(Response r) : res(std::move(r)), sr(std::in_place, res) {}
  // Only kept-alive answers are made by hand.
  Outgoing(std::string head, std::string body) : head(std::move(head)), body(std::move(body)) {}
  Response res;
  std::optional<http::response_serializer<http::string_body>> sr;
  std::string head, body;  // when there is no serializer
  size_t written = 0;      // of head and body
  boost::system::error_code ec;  // of the writes so far

  bool keep_alive() const { return sr ? res.keep_alive() : true; }
  bool done() const { return sr ? sr->is_done() : written == head.size() + body.size(); }
  std::array<asio::const_buffer, 2> rest() const {
    if (written < head.size()) return {asio::buffer(head.data() + written, head.size() - written), asio::buffer(body)};
    return {asio::buffer(body.data() + (written - head.size()), body.size() - (written - head.size())),
            asio::const_buffer()};
  }
};

// Writes what the socket takes now without waiting (the socket is non-blocking); the rest, when
// it would block, is left to finish_write.
void write_now(Wire& w, Outgoing& out) {
  while (!out.ec && !out.done()) {
    if (out.sr) {
      http::write_some(w.socket, *out.sr, out.ec);
    } else {
      out.written += w.socket.write_some(out.rest(), out.ec);
    }
  }
}

asio::awaitable<boost::system::error_code> finish_write(Wire& w, Outgoing& out) {
  if (!out.done() && !out.ec) write_now(w, out);
  if (out.ec == asio::error::would_block || out.ec == asio::error::try_again) {
    out.ec = {};
    if (out.sr) {
      auto [ec, n] = co_await http::async_write(w.socket, *out.sr, asio::as_tuple(asio::use_awaitable));
      out.ec = ec;
    } else {
      auto [ec, n] = co_await asio::async_write(w.socket, out.rest(), asio::as_tuple(asio::use_awaitable));
      out.written += n;
      out.ec = ec;
    }
  }
  co_return out.ec;
}

Response json_reply(unsigned version, bool keep_alive, std::string body) {
  Response res{http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The answer to a call: on a kept-alive HTTP/1.1 connection (what the pages use) its head is the
// one json_reply gives, written out here; any other goes through Beast.
std::shared_ptr<Outgoing> json_answer(unsigned version, bool keep_alive, std::string body) {
  if (version != 11 || !keep_alive) return std::make_shared<Outgoing>(json_reply(version, keep_alive, std::move(body)));
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: ";
  std::string head;
  head.reserve(kHead.size() + 24);
  head.append(kHead);
  fmt::format_to(std::back_inserter(head), "{}\r\n\r\n", body.size());
  return std::make_shared<Outgoing>(std::move(head), std::move(body));
}

using AnswerChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Outgoing>)>;

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Impl> {
  App& app;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::string token;
  uint16_t port = 0;
  std::string host_value;
  std::string origin_value;

  std::mutex mu;
  bool stopped = false;
  uint64_t next_conn = 1;
  // How to close each open connection. The closer runs on that connection's strand, and the
  // session empties it on the same strand before its stream goes.
  // A request whose answer exists is written before its connection closes, so a caller whose
  // command ended the program (Quit) still hears that it succeeded.
  struct Closer {
    std::function<void()> fn;
    std::atomic<bool> answered{false};
    bool close_after_write = false;  // on the connection's strand
  };
  // Answers produced and not yet written. Responders share it rather than the bridge: one may be
  // kept past the io threads, and the bridge's asio objects must not outlive those.
  struct Drain {
    std::mutex mu;
    std::condition_variable drained;
    int unwritten = 0;
  };
  std::shared_ptr<Drain> drain = std::make_shared<Drain>();
  struct Conn {
    asio::any_io_executor ex;
    std::shared_ptr<Closer> closer;
    std::string peer;        // the remote address
    bool proven = false;     // a request on it carried the token
    bool busy = false;       // unproven, its request's headers read and not yet answered
    bool evicting = false;   // closed to make way; it counts no more
  };
  std::map<uint64_t, Conn> conns;  // by id, so the oldest comes first
  size_t unproven = 0;             // under mu: of conns, neither proven nor evicting
  std::map<std::string, size_t, std::less<>> unproven_by_peer;  // under mu: the same, by peer
  size_t proven = 0;               // under mu, of conns
  size_t event_sockets = 0;        // under mu
  bool crowded = false;            // under mu: the crowding was logged

  explicit Impl(App& a) : app(a), strand(asio::make_strand(a.runtime().io())), acceptor(strand) {}

  void count_unproven(const std::string& peer, int delta) {
    unproven += delta;
    auto& n = unproven_by_peer[peer];
    n += delta;
    if (n == 0) unproven_by_peer.erase(peer);
  }

  // Answers none when the bridge has stopped, kRefused when the newcomer must be turned away. A
  // newcomer has shown nothing yet. When its peer already holds kMaxUnprovenPerPeer connections
  // that have not shown the token, or kMaxUnproven such are open in all, the oldest of them (of
  // that peer, or of all) makes way, idle or halfway through its headers or body: a connection that
  // dribbles its headers holds its place only until newer ones come, so half-open connections
  // can never lock out a page's next one. Only one whose request is being answered is passed
  // over; when all are, the newcomer is refused before a byte of it is read.
  static constexpr uint64_t kRefused = 0;
  std::optional<uint64_t> add_conn(asio::any_io_executor ex, std::shared_ptr<Closer> closer, std::string peer) {
    std::lock_guard l(mu);
    if (stopped) return std::nullopt;
    const auto of_peer = unproven_by_peer.find(peer);
    const bool peer_full = of_peer != unproven_by_peer.end() && of_peer->second >= kMaxUnprovenPerPeer;
    if (peer_full || unproven >= kMaxUnproven) {
      auto victim = conns.end();
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        const auto& c = it->second;
        if (!c.proven && !c.evicting && !c.busy && (!peer_full || c.peer == peer)) {
          victim = it;
          break;
        }
      }
      if (victim == conns.end()) {
        if (!crowded) logger()->warn("Every connection that has not shown the token is being answered; refusing newcomers");
        crowded = true;
        return kRefused;
      }
      if (!crowded)
        logger()->warn("Too many connections have not shown the token; closing the oldest for each newcomer");
      crowded = true;
      victim->second.evicting = true;
      count_unproven(victim->second.peer, -1);
      asio::post(victim->second.ex, [closer = victim->second.closer] {
        if (closer->fn) closer->fn();  // its pending read fails, and its session ends
      });
    } else {
      crowded = false;
    }
    auto id = next_conn++;
    count_unproven(peer, +1);
    conns.emplace(id, Conn{std::move(ex), std::move(closer), std::move(peer)});
    return id;
  }
  // An unproven connection's request is in, body and all: from now until its answer is written it
  // is not closed to make way. False when it was already chosen to make way: it must end.
  bool begin_request(uint64_t id) {
    std::lock_guard l(mu);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.evicting) return false;
    it->second.busy = true;
    return true;
  }
  void end_request(uint64_t id) {
    std::lock_guard l(mu);
    if (auto it = conns.find(id); it != conns.end()) it->second.busy = false;
  }
  // The connection showed the token; answers whether it now counts as proven (past kMaxProven it
  // stays among the unproven). None when it was closed to make way meanwhile: its socket is
  // closing, and its request must not run.
  std::optional<bool> prove_conn(uint64_t id) {
    std::lock_guard l(mu);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.evicting) return std::nullopt;
    if (!it->second.proven && proven < kMaxProven) {
      it->second.proven = true;
      count_unproven(it->second.peer, -1);
      ++proven;
    }
    return it->second.proven;
  }
  void remove_conn(uint64_t id) {
    std::lock_guard l(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.proven)
      --proven;
    else if (!it->second.evicting)
      count_unproven(it->second.peer, -1);
    conns.erase(it);
  }

  void stop() {
    std::map<uint64_t, Conn> open;
    {
      std::lock_guard l(mu);
      if (stopped) return;
      stopped = true;
      open.swap(conns);
      unproven = proven = 0;
      unproven_by_peer.clear();
    }
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
    for (auto& [id, c] : open) {
      asio::post(c.ex, [closer = c.closer] {
        if (closer->answered) {
          closer->close_after_write = true;
        } else if (closer->fn) {
          closer->fn();
        }
      });
    }
    std::unique_lock l(drain->mu);
    drain->drained.wait_for(l, kDrain, [this] { return drain->unwritten == 0; });
  }

  // Counts one answer from the moment it exists until it is written or its connection is gone.
  struct Unwritten {
    std::shared_ptr<Drain> drain;
    std::shared_ptr<Closer> closer;
    bool counted = false;
    void done() {
      if (!counted) return;
      counted = false;
      closer->answered = false;
      std::lock_guard l(drain->mu);
      if (--drain->unwritten == 0) drain->drained.notify_all();
    }
    ~Unwritten() { done(); }
  };

  bool take_event_socket() {
    std::lock_guard l(mu);
    if (event_sockets >= kMaxEventSockets) return false;
    ++event_sockets;
    return true;
  }
  void release_event_socket() {
    std::lock_guard l(mu);
    --event_sockets;
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer pause(strand);
    std::chrono::milliseconds backoff{0};
    // One io thread runs its handlers one at a time already: a strand per connection would only
    // add a lock and a queue to each step of each request, the answer's hop back included.
    const bool one_thread = app.runtime().io_threads() == 1;
    for (;;) {
      asio::any_io_executor conn_ex = one_thread ? asio::any_io_executor(app.runtime().io().get_executor())
                                                 : asio::any_io_executor(asio::make_strand(app.runtime().io()));
      auto [ec, socket] = co_await acceptor.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Once per episode: while descriptors are exhausted every retry fails the same way.
        if (backoff.count() == 0) logger()->warn("accept failed: {}; retrying with backoff", ec.message());
        backoff = backoff.count() == 0 ? kAcceptBackoffFirst
                                       : std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (backoff.count() != 0) logger()->info("accepting connections again");
      backoff = std::chrono::milliseconds{0};
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }

  Response plain(const Request& req, http::status status, std::string_view text) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::string(text);
    res.prepare_payload();
    return res;
  }

  bool bearer_ok(const Request& req) const {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    std::string_view v(it->value().data(), it->value().size());
    if (!v.starts_with("Bearer ")) return false;
    return util::same_secret(v.substr(7), token);
  }

  // Host and Origin decide whether the request may be looked at at all.
  std::optional<std::string_view> refuse_reason(const Request& req) const {
    auto host = req.find(http::field::host);
    if (req.count(http::field::host) > 1) return "More than one Host field";
    if (host == req.end() || std::string_view(host->value().data(), host->value().size()) != host_value)
      return "Forbidden host";
    auto origin = req.find(http::field::origin);
    if (origin != req.end() && std::string_view(origin->value().data(), origin->value().size()) != origin_value)
      return "Forbidden origin";
    return std::nullopt;
  }

  // Hands a responder to fn (which passes it on with the work) and waits here for its answer.
  // The answering thread only builds the response; this io thread writes it, so the answer
  // costs the one hop back and the answering thread (the main thread, for a direct command)
  // spends nothing on the socket. The connection's one channel serves each of its requests in
  // turn: the next request is read only once this one's answer has come.
  template <class Fn>
  asio::awaitable<std::shared_ptr<Outgoing>> await_answer(const Request& req, Unwritten& unwritten,
                                                          const std::shared_ptr<AnswerChannel>& ch, Fn fn) {
    // The responder may outlive this coroutine: the runtime destroys it, waiting here, when the
    // io threads end. Then there is no one to answer, and the channel must not be touched.
    Responder responder([weak = std::weak_ptr(ch), drain = unwritten.drain, closer = unwritten.closer,
                         version = req.version(), keep_alive = req.keep_alive()](Result<Answer> r) {
      auto ch = weak.lock();
      if (!ch) return;
      {
        std::lock_guard l(drain->mu);
        ++drain->unwritten;
      }
      closer->answered = true;
      ch->try_send(boost::system::error_code{}, json_answer(version, keep_alive, answer_body(r)));
    });
    fn(std::move(responder));
    auto [ec, out] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !out)
      // The channel failed only as the runtime stops; its late answer must not be taken for a
      // next request's, so this connection ends here.
      co_return std::make_shared<Outgoing>(
          json_reply(req.version(), false, answer_body(fail("The application is shutting down."))));
    unwritten.counted = true;
    co_return out;
  }

  // What the headers alone decide, before a byte of the body is read: an unknown peer must not
  // make the bridge hold its body.
  template <class Header>
  std::optional<Response> refuse_from_header(const Header& req, std::string_view path,
                                             std::map<std::string, std::string>& query) {
    if (auto why = refuse_reason(req))
      return plain(req, req.count(http::field::host) > 1 ? http::status::bad_request : http::status::forbidden, *why);
    if (path == "/ipc" || path == "/sim") {
      if (path == "/sim" && app.platform() != Platform::Sim) return plain(req, http::status::not_found, "Not found");
      if (req.method() != http::verb::post) return plain(req, http::status::method_not_allowed, "Method not allowed");
      if (!bearer_ok(req)) return plain(req, http::status::unauthorized, "Unauthorized");
    } else if (path == "/events") {
      if (!util::same_secret(query["token"], token)) return plain(req, http::status::unauthorized, "Unauthorized");
    } else if (req.method() != http::verb::get) {
      return plain(req, http::status::method_not_allowed, "Method not allowed");
    }
    return std::nullopt;
  }

  std::optional<Response> too_deep(const Request& req) {
    if (ipc::nesting_depth(req.body()) <= ipc::kMaxNesting) return std::nullopt;
    return plain(req, http::status::bad_request,
                 fmt::format("The request is nested deeper than {} levels", ipc::kMaxNesting));
  }

  static std::shared_ptr<Outgoing> outgoing(Response res) { return std::make_shared<Outgoing>(std::move(res)); }

  // The method and the token were judged with the headers (refuse_from_header), before the body.
  asio::awaitable<std::shared_ptr<Outgoing>> handle_ipc(const Request& req, Unwritten& unwritten,
                                                        const std::shared_ptr<AnswerChannel>& ch) {
    if (auto refused = too_deep(req)) co_return outgoing(std::move(*refused));
    auto body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
      co_return outgoing(
          plain(req, http::status::bad_request, "Expected {\"cmd\": name, \"args\": payload, \"label\": label}"));
    Call call;
    call.cmd = std::move(body["cmd"].get_ref<std::string&>());
    call.payload = body.contains("args") ? std::move(body["args"]) : json(nullptr);
    if (auto it = body.find("label"); it != body.end() && it->is_string())
      call.label = std::move(it->get_ref<std::string&>());
    co_return co_await await_answer(req, unwritten, ch, [&](Responder r) {
      call.responder = std::move(r);
      app.invoke(std::move(call));
    });
  }

  asio::awaitable<std::shared_ptr<Outgoing>> handle_sim(const Request& req, Unwritten& unwritten,
                                                        const std::shared_ptr<AnswerChannel>& ch) {
    if (auto refused = too_deep(req)) co_return outgoing(std::move(*refused));
    auto body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("verb") || !body["verb"].is_string())
      co_return outgoing(plain(req, http::status::bad_request, "Expected {\"verb\": name, ...}"));
    co_return co_await await_answer(req, unwritten, ch, [&](Responder r) {
      App* a = &app;
      bool posted = app.post([a, body, r = std::move(r)]() mutable {
        r.respond(a->sim_verbs().call(*a, body["verb"].get<std::string>(), body));
      });
      (void)posted;  // when it is not queued, the responder answers as it is dropped
    });
  }

  Response handle_asset(const Request& req, std::string_view path) {
    if (req.method() != http::verb::get) return plain(req, http::status::method_not_allowed, "Method not allowed");
    auto encodings = req.find(http::field::accept_encoding);
    const bool br = encodings != req.end() &&
                    accepts_brotli(std::string_view(encodings->value().data(), encodings->value().size()));
    auto asset = serve_asset(app.context(), path, br);
    if (!asset) return plain(req, http::status::not_found, "Not found");
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->content_type);
    // A content-named file never changes under its name: a window loads it once. The pages and
    // the configuration are asked for afresh.
    res.set(http::field::cache_control, asset->immutable ? "public, max-age=31536000, immutable" : "no-store");
    // Any file from the table may go out compressed or not, whatever its lifetime.
    if (asset->negotiated) res.set(http::field::vary, "Accept-Encoding");
    if (asset->brotli) res.set(http::field::content_encoding, "br");
    res.set("X-Content-Type-Options", "nosniff");
    if (asset->html && !app.context().csp.empty()) res.set("Content-Security-Policy", app.context().csp);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(asset->body);
    res.prepare_payload();
    return res;
  }

  // Lets the peer read an answer to a request whose body was refused: its unread bytes are
  // taken and thrown away, for a short while and up to a bound, before the socket closes.
  static asio::awaitable<void> discard_then_close(Wire& wire) {
    boost::system::error_code ec;
    wire.socket.shutdown(tcp::socket::shutdown_send, ec);
    wire.expire_after(std::chrono::seconds(1));
    std::array<char, 16 * 1024> sink;
    for (size_t taken = 0; taken < 1024 * 1024;) {
      auto [rec, n] = co_await wire.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      taken += n;
    }
    wire.close();
  }

  // A newcomer past the cap while every unproven connection is busy: told so before anything of
  // it is read, then given a moment to take the answer before the socket closes.
  static asio::awaitable<void> refuse_crowded(std::shared_ptr<Wire> wire) {
    Response res{http::status::service_unavailable, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::retry_after, "1");
    res.keep_alive(false);
    res.body() = "Too many connections";
    res.prepare_payload();
    Outgoing out(std::move(res));
    wire->expire_after(std::chrono::seconds(1));
    asio::co_spawn(wire->socket.get_executor(), watchdog(wire), asio::detached);
    co_await finish_write(*wire, out);
    co_await discard_then_close(*wire);
    wire->end();
  }

  // A request's rest once its headers were let through: what the buffer already holds, then the
  // socket for what has not come yet (a small body arrives with its headers).
  static asio::awaitable<boost::system::error_code> read_body(Wire& wire, beast::flat_buffer& buffer,
                                                              http::request_parser<http::string_body>& parser) {
    boost::system::error_code bec;
    while (!parser.is_done() && buffer.size() != 0) {
      const size_t used = parser.put(buffer.data(), bec);
      buffer.consume(used);
      if (bec == http::error::need_more) {
        bec = {};
        break;
      }
      if (bec || used == 0) break;
    }
    if (!bec && !parser.is_done()) {
      auto [rec, rn] = co_await http::async_read(wire.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      bec = rec;
    }
    co_return bec;
  }

  // An answer to a request whose body is never read; the connection is dropped after it.
  static asio::awaitable<void> answer_and_drop(Wire& wire, Response res) {
    res.keep_alive(false);
    Outgoing out(std::move(res));
    co_await finish_write(wire, out);
    co_await discard_then_close(wire);
  }

  // A refusal of the upgrade to the event socket; null when the socket was taken.
  std::shared_ptr<Outgoing> refuse_event_socket(const Request& req) {
    if (!websocket::is_upgrade(req))
      return outgoing(plain(req, http::status::upgrade_required, "Upgrade to a WebSocket"));
    if (!take_event_socket()) return outgoing(plain(req, http::status::service_unavailable, "Too many event sockets"));
    return nullptr;
  }

  // The connection becomes the event socket until it ends.
  asio::awaitable<void> run_event_socket(std::shared_ptr<Closer> closer, Wire& wire, Request req, std::string label) {
    closer->fn = nullptr;
    wire.end();
    boost::system::error_code nb;
    wire.socket.non_blocking(false, nb);
    co_await events_session(closer, beast::tcp_stream(std::move(wire.socket)), std::move(req), std::move(label));
    release_event_socket();
  }

  asio::awaitable<std::shared_ptr<Outgoing>> answer(const Request& req, const std::string& path, Unwritten& unwritten,
                                                    const std::shared_ptr<AnswerChannel>& answers) {
    if (path == "/ipc") co_return co_await handle_ipc(req, unwritten, answers);
    if (path == "/sim") co_return co_await handle_sim(req, unwritten, answers);
    co_return outgoing(handle_asset(req, path));
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto self = shared_from_this();
    auto ex = socket.get_executor();
    auto wire = std::make_shared<Wire>(std::move(socket));
    boost::system::error_code nb;
    wire->socket.non_blocking(true, nb);  // answers are written at once, without a reactor round
    if (nb) co_return;
    auto closer = std::make_shared<Closer>();
    closer->fn = [w = wire.get()] { w->close(); };
    boost::system::error_code pec;
    auto remote = wire->socket.remote_endpoint(pec);
    auto added = add_conn(ex, closer, pec ? std::string() : remote.address().to_string());
    if (!added) co_return;
    if (*added == kRefused) {
      co_await refuse_crowded(wire);
      co_return;
    }
    uint64_t id = *added;
    bool proven = false;
    auto answers = std::make_shared<AnswerChannel>(ex, 1);
    wire->expire_after(kUnprovenIdle);
    asio::co_spawn(ex, watchdog(wire), asio::detached);
    try {
      beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);  // judged below, once the headers say who is asking
        wire->expire_after(proven ? kIdle : kUnprovenIdle);
        auto [ec, n] =
            co_await http::async_read_header(wire->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) break;

        std::string_view target(parser.get().target().data(), parser.get().target().size());
        auto qpos = target.find('?');
        std::string path(target.substr(0, qpos));
        auto query = util::parse_query(qpos == std::string_view::npos ? std::string_view{} : target.substr(qpos + 1));

        auto limit = path == "/ipc" || path == "/sim" ? kBodyLimit : kOtherBodyLimit;
        std::optional<Response> early = refuse_from_header(parser.get(), path, query);
        if (!early && parser.content_length() && *parser.content_length() > limit)
          early = plain(parser.get(), http::status::payload_too_large, "Payload too large");
        // Only /ipc, /sim and /events are let past the headers with the token.
        if (!early && !proven && (path == "/ipc" || path == "/sim" || path == "/events")) {
          auto now_proven = prove_conn(id);
          if (!now_proven) break;
          proven = *now_proven;
          if (proven) wire->expire_after(kIdle);
        }
        if (!early) {
          parser.body_limit(limit);
          auto bec = co_await read_body(*wire, buffer, parser);
          if (bec == http::error::body_limit) {
            early = plain(parser.get(), http::status::payload_too_large, "Payload too large");
          } else if (bec) {
            break;
          }
        }
        if (early) {
          co_await answer_and_drop(*wire, std::move(*early));
          break;
        }
        // The whole request is in: from here until its answer is written it does not make way. A
        // stranger's body is not that: one that sends headers and never its body must not hold a
        // place the pages need. A proven connection never makes way, and skips the bookkeeping.
        const bool counted = !proven;
        if (counted && !begin_request(id)) break;
        struct EndRequest {
          Impl* self;
          uint64_t id;
          bool counted;
          ~EndRequest() {
            if (counted) self->end_request(id);
          }
        } end_request_guard{this, id, counted};
        wire->expire_never();
        Request req = parser.release();

        std::shared_ptr<Outgoing> out;
        Unwritten unwritten{drain, closer};
        if (path == "/events") {
          out = refuse_event_socket(req);
          if (!out) {
            co_await run_event_socket(closer, *wire, std::move(req), query["label"]);
            remove_conn(id);
            co_return;
          }
        } else {
          out = co_await answer(req, path, unwritten, answers);
        }
        wire->expire_after(kIdle);
        auto wec = co_await finish_write(*wire, *out);
        unwritten.done();
        if (wec || !out->keep_alive() || closer->close_after_write) break;
      }
      boost::system::error_code ec;
      wire->socket.shutdown(tcp::socket::shutdown_send, ec);
    } catch (const std::exception& e) {
      logger()->warn("connection ended: {}", e.what());
    }
    closer->fn = nullptr;
    wire->end();
    wire->close();
    remove_conn(id);
  }

  struct EventQueue {
    std::mutex mu;
    std::deque<std::string> messages;
    size_t bytes = 0;  // of messages
    bool closed = false;
  };

  asio::awaitable<void> events_session(std::shared_ptr<Closer> closer, beast::tcp_stream stream, Request req,
                                       std::string label) {
    auto ex = co_await asio::this_coro::executor;
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
    closer->fn = [ws] {
      boost::system::error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    };
    auto queue = std::make_shared<EventQueue>();
    auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());

    // Subscribed before the handshake answers, so that a page sees every event from the moment
    // its socket is open.
    // Unsubscribed as the session ends, also when the ending program destroys it unresumed: left
    // subscribed, the sink would keep the socket and timer past their io_context.
    struct Subscribed {
      EventBus& bus;
      EventBus::Subscription id;
      ~Subscribed() { bus.unsubscribe(id); }
    };
    Subscribed sub{app.events(), app.events().subscribe(label, [queue, wake, ex, ws](const Event& ev) {
      bool drop = false;
      {
        std::lock_guard l(queue->mu);
        if (queue->closed) return;
        // One message is always taken, however large: a page is behind only when it has not
        // taken what came before.
        if (!queue->messages.empty() && queue->bytes + ev.message.size() > kEventBudget) {
          queue->closed = true;
          queue->messages.clear();
          queue->bytes = 0;
          drop = true;
        } else {
          queue->bytes += ev.message.size();
          queue->messages.push_back(ev.message);
        }
      }
      if (drop) {
        logger()->warn("a page fell {} bytes of events behind; closing its event socket", kEventBudget);
        // Its writer may be stuck on a peer that reads nothing: closing the socket ends it.
        asio::post(ex, [ws] {
          boost::system::error_code ec;
          beast::get_lowest_layer(*ws).socket().close(ec);
        });
      }
      asio::post(ex, [wake] { wake->cancel(); });
    })};

    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (!aec) {
      asio::co_spawn(ex, event_writer(ws, queue, wake), asio::detached);
      beast::flat_buffer incoming;
      for (;;) {
        incoming.clear();
        auto [rec, rn] = co_await ws->async_read(incoming, asio::as_tuple(asio::use_awaitable));
        if (rec) break;  // pages send nothing; a read ends when the socket closes
      }
    }
    {
      std::lock_guard l(queue->mu);
      queue->closed = true;
    }
    wake->cancel();
    closer->fn = nullptr;
  }

  static asio::awaitable<void> event_writer(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws,
                                            std::shared_ptr<EventQueue> queue,
                                            std::shared_ptr<asio::steady_timer> wake) {
    for (;;) {
      std::optional<std::string> next;
      bool closed;
      {
        std::lock_guard l(queue->mu);
        closed = queue->closed;
        if (!queue->messages.empty()) {
          next = std::move(queue->messages.front());
          queue->messages.pop_front();
          queue->bytes -= next->size();
        }
      }
      if (!next) {
        if (closed) break;
        wake->expires_at(asio::steady_timer::time_point::max());
        co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(*next), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
  }
};

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { impl_->stop(); }

Result<std::unique_ptr<Bridge>> Bridge::start(App& app) {
  auto impl = std::make_shared<Impl>(app);
  boost::system::error_code ec;
  // On the desktop the pages' origin, and with it their local storage, should survive a restart:
  // last launch's port is taken again when it is free. Simulated runs keep a random port.
  std::optional<std::filesystem::path> port_file;
  if (app.platform() == Platform::Linux) {
    if (auto dir = app.data_dir()) port_file = *dir / "bridge-port";
  }
  auto listen_on = [&](uint16_t port) {
    boost::system::error_code e;
    if (impl->acceptor.is_open()) impl->acceptor.close(e);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    impl->acceptor.open(ep.protocol(), e);
    // Lets a restart take its port back while the old connections linger in TIME_WAIT. Set on a
    // random port too: the kernel lets a new listener share the port only with lingering
    // connections that carried the option themselves, and they inherit it from this listener.
    if (!e) impl->acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) impl->acceptor.bind(ep, e);
    if (!e) impl->acceptor.listen(asio::socket_base::max_listen_connections, e);
    return e;
  };
  std::optional<uint16_t> last_port;
  if (port_file) {
    std::ifstream in(*port_file);
    unsigned value = 0;
    if (in >> value && value >= 1024 && value <= 65535) last_port = static_cast<uint16_t>(value);
  }
  if (last_port) ec = listen_on(*last_port);
  if (!last_port || ec) ec = listen_on(0);
  if (ec) return fail("Failed to start the IPC bridge: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  if (port_file && impl->port != last_port) {
    auto kept = util::create_private_dir(port_file->parent_path());
    if (kept) kept = util::write_file_atomic(*port_file, std::to_string(impl->port) + "\n", 0600);
    if (!kept) logger()->warn("Cannot keep the bridge port for the next launch: {}", kept.error().message);
  }
  impl->token = util::to_hex(util::secure_random_bytes(32));
  impl->host_value = fmt::format("127.0.0.1:{}", impl->port);
  impl->origin_value = "http://" + impl->host_value;
  asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
  logger()->info("IPC bridge listening on {}", impl->origin_value);
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }
std::string Bridge::origin() const { return impl_->origin_value; }

std::string Bridge::window_url(const Window& window) const {
  return fmt::format("{}/{}?label={}#{}", impl_->origin_value, window.config().page,
                     util::percent_encode(window.label()), impl_->token);
}

void Bridge::stop() { impl_->stop(); }

}  // namespace corvale::host
