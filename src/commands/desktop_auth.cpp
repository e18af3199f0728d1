/*
 * Signs the user in through the system browser and a short-lived listener on the loopback
 * interface. A sign-in opens the listener, sends the browser to a URL carrying the port, a random
 * state and the hash of a random verifier, then polls for a callback that repeats the state. The
 * callback's code and the verifier are posted to the backend, whose reply holds the token that is
 * returned. The sign-ins share one generation counter, which lets a newer start or a cancel end an
 * older wait.
 */
#include "commands/desktop_auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "config/app_config.h"
#include "host/app.h"
#include "host/ipc.h"
#include "native/launcher.h"
#include "net/http_client.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/random.h"
#include "util/unicode.h"
#include "util/url.h"

namespace corvale::commands::desktop_auth {
namespace {

using nlohmann::json;

// Raised by each start and each cancel; a wait ends once the value differs from its own. If one
// sign-in holds 1 and a second start raises this to 2, the first stops on its next pass.
std::atomic<uint64_t> g_signin_generation{0};

auto logger() { return log::get("corvale::commands::desktop_auth"); }

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The doubled braces in the CSS are fmt's escape for single ones. Both arguments enter the HTML
// unescaped, so they must be fixed text like that of the two page functions.
std::string page(std::string_view heading, std::string_view paragraph) {
  return fmt::format(
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "  <head>\n"
      "    <meta charset=\"utf-8\" />\n"
      "    <title>Corvale Desktop</title>\n"
      "    <style>\n"
      "      body {{ margin: 0; font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; "
      "background: #1e1e1e; color: #f5f5f5; display: flex; min-height: 100vh; align-items: center; "
      "justify-content: center; }}\n"
      "      .card {{ max-width: 380px; padding: 28px 32px; border-radius: 12px; background: #262626; "
      "border: 1px solid rgba(255,255,255,0.1); text-align: center; }}\n"
      "      h1 {{ margin: 0 0 8px; font-size: 18px; font-weight: 600; }}\n"
      "      p {{ margin: 0; font-size: 14px; color: #b5b5b5; line-height: 1.5; }}\n"
      "    </style>\n"
      "  </head>\n"
      "  <body>\n"
      "    <div class=\"card\">\n"
      "      <h1>{}</h1>\n"
      "      <p>{}</p>\n"
      "    </div>\n"
      "  </body>\n"
      "</html>\n",
      heading, paragraph);
}

using Fd = util::UniqueFd;

// Write errors are ignored: the browser may have gone, and the sign-in goes on either way.
void write_http_response(int fd, std::string_view status, std::string_view body) {
  std::string bytes = format_http_response(status, body);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the process. A send may take just part of the bytes, hence the loop over `rest`.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A zero
// timeout means no limit to the socket, not an immediate one.
void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

struct Listener {
  Fd fd;
  uint16_t port = 0;
};

Result<Listener> open_listener() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("Failed to start local sign-in listener: {}", os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback keeps the listener unreachable from other machines.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for the sign-in
  // URL.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0)
    return fail("Failed to start local sign-in listener: {}", os_error(errno));
  // accept must return at once when nobody is waiting, or the loop in wait_for_code could not
  // notice a cancel or its deadline.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("Failed to configure sign-in listener: {}", os_error(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return fail("Failed to read sign-in listener port: {}", os_error(errno));
  return Listener{std::move(fd), ntohs(bound.sin_port)};
}

// Connections are served side by side, so one that says nothing delays no other; this many at
// once, each dropped when its request line is not in by the read timeout.
constexpr size_t kMaxConnections = 16;
// Tested after a read is appended, so it is a stopping point and not an exact cap: 4095 bytes held
// plus a full 1024-byte read gives 5119.
constexpr size_t kMaxRequestBytes = 4096;

// A connection accepted but not yet answered; `bytes` gathers its request across passes, and
// `deadline` is fixed at accept, so slow trickling does not extend it.
struct Pending {
  Fd fd;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
};

// Answers the code of a callback with the right state; the browser is answered either way.
std::optional<std::string> answer_request(int fd, std::string_view bytes, const std::string& state) {
  int flags = ::fcntl(fd, F_GETFL);
  // The socket was accepted non-blocking, and a send timeout has effect only on a blocking one.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(1));  // a browser that stops reading must not hold the loop
  std::string text = unicode::lossy_utf8(bytes);
  std::string_view line = text;
  // With no line feed, as in a request cut off by its deadline or by the size limit, all the bytes
  // are taken as the request line.
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  auto callback = parse_callback_query(line);
  // Browsers also ask for things such as /favicon.ico; those get a 404, and the wait goes on.
  if (!callback) {
    write_http_response(fd, "404 Not Found", kNotFoundBody);
    return std::nullopt;
  }
  // A callback that does not belong to this sign-in is answered but does not end the wait, so the
  // right one can still arrive.
  if (callback->state != state) {
    logger()->warn("Rejected browser sign-in callback with mismatched state");
    write_http_response(fd, "400 Bad Request", failure_page());
    return std::nullopt;
  }
  write_http_response(fd, "200 OK", success_page());
  return std::move(callback->code);
}

// Reads what has arrived; true once the request line is complete (or the peer stopped sending).
bool read_available(Pending& p, bool& closed) {
  char buffer[1024];
  for (;;) {
    ssize_t n = ::recv(p.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // EAGAIN means nothing more has come yet and the connection stays; other errors mark it for
      // removal.
      closed = errno != EAGAIN && errno != EWOULDBLOCK;
      return false;
    }
    // The peer has finished sending. Bytes already held count as a complete request, while a
    // connection that sent nothing is just dropped.
    if (n == 0) {
      closed = p.bytes.empty();
      return !p.bytes.empty();
    }
    p.bytes.append(buffer, static_cast<size_t>(n));
    if (p.bytes.find('\n') != std::string::npos || p.bytes.size() >= kMaxRequestBytes) return true;
  }
}

// One thread does all the work in passes: check for cancel and deadline, accept what is queued,
// read what has arrived, answer complete requests, then sleep if nothing moved. It returns on the
// first valid callback, a cancel, the overall deadline or a listener error.
Result<std::string> wait_for_code(const Listener& listener, uint64_t generation, const std::string& state,
                                  const SigninOptions& options) {
  util::Clock& clock = *options.clock;
  const auto deadline = clock.steady() + options.deadline;
  std::vector<Pending> pending;
  for (;;) {
    // Tested before the deadline, so a sign-in that is both cancelled and overdue reports the
    // cancel.
    if (g_signin_generation.load() != generation) return fail("Browser sign-in was cancelled.");
    if (clock.steady() >= deadline) return fail("Browser sign-in timed out. Please try again.");
    bool progressed = false;
    // When all 16 places are taken, further connections wait in the kernel's backlog until one is
    // freed.
    while (pending.size() < kMaxConnections) {
      Fd connection(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.get() >= 0) {
        pending.push_back({std::move(connection), {}, clock.steady() + options.read_timeout});
        progressed = true;
        continue;
      }
      int err = errno;
      // A peer that gave up before it was accepted, or a signal, is no reason to end the sign-in.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) break;
      return fail("Local sign-in listener error: {}", os_error(err));
    }
    const auto now = clock.steady();
    for (size_t i = 0; i < pending.size();) {
      bool closed = false;
      size_t before = pending[i].bytes.size();
      bool complete = read_available(pending[i], closed);
      // New bytes count as progress, which skips the sleep so the rest of a request is read
      // without delay.
      progressed = progressed || pending[i].bytes.size() != before;
      // What came by the deadline is answered as it stands, as a short request would be.
      if (!complete && !closed && now >= pending[i].deadline && !pending[i].bytes.empty()) complete = true;
      if (complete) {
        auto code = answer_request(pending[i].fd.get(), pending[i].bytes, state);
        if (code) return std::move(*code);
      }
      if (complete || closed || now >= pending[i].deadline) {
        // Erasing moves the later entries down, so `i` already names the next one and must not be
        // advanced.
        pending.erase(pending.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    // The poll interval also bounds how long an idle wait takes to notice a cancel.
    if (!progressed) clock.sleep_for(options.poll_interval);
  }
}

// The verifier leaves the process here for the first time; the sign-in URL carried just its hash.
// Transport failures, statuses outside 200 to 299 and unusable bodies each get their own message.
Result<std::string> exchange_code(const SigninOptions& options, const std::string& code, const std::string& verifier) {
  if (!options.http) return fail("Failed to initialize sign-in request: {}", "no HTTP client is available");
  net::HttpRequest request;
  request.method = "POST";
  request.url = options.backend_origin + "/api/desktop/auth/exchange";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"code", code}, {"codeVerifier", verifier}}.dump();
  request.timeout = std::chrono::seconds(20);
  request.connect_timeout = std::chrono::seconds(20);
  auto response = options.http->send(request);
  if (!response) return fail("Could not complete sign-in with Corvale: {}", response.error().message);
  if (response->status < 200 || response->status > 299)
    return fail("Sign-in verification failed (HTTP {}). Please try again.", response->status);
  return read_exchange_response(response->body);
}

}  // namespace

std::string random_base64url(size_t bytes) { return util::base64url_encode(util::secure_random_bytes(bytes)); }

// Hashes the characters of the verifier text as sent to the backend, not the random bytes it was
// encoded from. Both sides must hash the same form for the values to match.
std::string code_challenge(std::string_view verifier) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return util::base64url_encode(std::span<const uint8_t>(digest, sizeof digest));
}

// `origin` goes in as it stands, while the values are percent-encoded so that a '+' or '&' in an
// email cannot alter the query. An email that is blank after trimming is left out.
std::string build_signin_url(std::string_view origin, uint16_t port, std::string_view state, std::string_view challenge,
                             std::optional<std::string_view> email) {
  std::string url = fmt::format("{}/auth/desktop-signin?port={}&state={}&code_challenge={}", origin, port,
                                util::percent_encode(state), util::percent_encode(challenge));
  if (email) {
    auto trimmed = unicode::ascii_trim(*email);
    if (!trimmed.empty()) url += "&email=" + util::percent_encode(trimmed);
  }
  return url;
}

// Takes a line such as "GET /callback?code=a&state=b HTTP/1.1" to code "a" and state "b". Another
// method or path, or a missing or empty code or state, gives nullopt. Of repeated parameters the
// last non-empty one counts: "code=a&code=b" gives "b", but "code=a&code=" keeps "a".
std::optional<Callback> parse_callback_query(std::string_view request_line) {
  const auto pieces = unicode::ascii_split(request_line);
  if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;
  std::string_view target = pieces[1];
  auto question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/callback") return std::nullopt;

  std::optional<std::string> code, state;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // A piece without '=' is skipped, and so are unknown keys. Keys are compared undecoded.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string value = util::percent_decode(piece.substr(eq + 1));
      // Invalid UTF-8 in one value, even that of an unknown key, rejects the whole request.
      if (!unicode::is_valid_utf8(value)) return std::nullopt;
      if (key == "code" && !value.empty())
        code = std::move(value);
      else if (key == "state" && !value.empty())
        state = std::move(value);
    }
    // Must come before the remove_prefix: npos + 1 wraps to 0, which would drop nothing and repeat
    // the last piece forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!code || !state) return std::nullopt;
  return Callback{std::move(*code), std::move(*state)};
}

// Content-Length is the body's size in bytes, as HTTP needs, not its number of characters. The
// body is an argument and not part of the format string, so its braces are left alone.
std::string format_http_response(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

const std::string& success_page() {
  static const std::string p = page("Signed in to Corvale", "You can close this tab and return to Corvale Desktop.");
  return p;
}

const std::string& failure_page() {
  static const std::string p =
      page("Sign-in could not be verified", "Please close this tab and try signing in again from Corvale Desktop.");
  return p;
}

// Checks in order: valid JSON, an object, no repeated token, a string field, and not blank. The
// trimmed copy serves the blank test alone; the token is returned with any surrounding spaces.
Result<std::string> read_exchange_response(std::string_view body) {
  // A repeated customToken is refused; the parsed object would silently keep only the last one.
  bool duplicate = false;
  int tokens = 0;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Keys of the outermost object arrive at depth 1, so a customToken inside a nested object is
    // not counted. Returning true keeps the parsed value.
    if (depth == 1 && event == json::parse_event_t::key && parsed == "customToken" && ++tokens > 1) duplicate = true;
    return true;
  };
  json value;
  try {
    value = json::parse(body, watch);
  } catch (const json::exception& e) {
    return fail("Invalid sign-in response from server: {}", e.what());
  }
  if (!value.is_object())
    return fail("Invalid sign-in response from server: {}", host::ipc::invalid_type(value, "struct ExchangeResponse"));
  // Comes before the field is read, as that would succeed with the surviving value.
  if (duplicate) return fail("Invalid sign-in response from server: duplicate field `customToken`");
  auto token = host::ipc::field<std::string>(value, "customToken");
  if (!token) return fail("Invalid sign-in response from server: {}", token.error());
  if (unicode::ascii_trim(*token).empty()) return fail("Sign-in response did not include an authentication token.");
  return std::move(*token);
}

// Blocks until the token or an error is there. The listener is open before the browser is, so a
// fast callback finds it ready, and its port is needed for the URL.
Result<std::string> start_browser_signin(const SigninOptions& options, const std::optional<std::string>& email) {
  // Claiming a new number first also cancels a sign-in that is still waiting.
  const uint64_t generation = ++g_signin_generation;
  auto listener = open_listener();
  if (!listener) return std::unexpected(listener.error());

  // Two separate random values: the state travels through the browser and comes back, while the
  // verifier stays here until the exchange.
  const std::string state = random_base64url(32);
  const std::string verifier = random_base64url(32);
  const std::string url = build_signin_url(options.backend_origin, listener->port, state, code_challenge(verifier),
                                           email ? std::optional<std::string_view>(*email) : std::nullopt);

  logger()->info("Opening browser sign-in flow on loopback port {}", listener->port);
  // Tested after the URL is built but before any waiting, so a setup without an opener fails at
  // once.
  if (!options.opener) return fail("Could not open browser for sign-in: {}", "no URL opener is installed");
  // An opener that finds no browser is an error now, not a wait the user cannot end in a browser.
  auto opened = options.opener->open_url_confirmed(url, options.opener_grace,
                                                   [generation] { return g_signin_generation.load() == generation; });
  if (!opened) {
    // With a `no_browser` handler the failure is not final: the handler gets the URL, and the wait
    // below still accepts a callback from a browser the user opens by hand.
    if (!options.no_browser) return fail("Could not open browser for sign-in: {}", opened.error().message);
    logger()->warn("No browser opened for sign-in: {}", opened.error().message);
    options.no_browser(url);
  }

  auto code = wait_for_code(*listener, generation, state, options);
  // The callback port is given up as soon as the wait ends, whatever its result, so it is not held
  // during the exchange request.
  listener->fd.reset();
  if (!code) return std::unexpected(code.error());

  if (options.bring_forward) options.bring_forward();
  return exchange_code(options, *code, verifier);
}

// Harmless with no sign-in running, because the next start raises the counter again and compares
// against its own number.
void cancel_browser_signin() { ++g_signin_generation; }

void register_commands(host::CommandTable& table) {
  using namespace host::ipc;
  // A task, because the sign-in blocks its thread for the whole wait; the cancel is a direct
  // command and can run meanwhile.
  table.task(
      "start_browser_signin",
      [](host::App& app, std::optional<std::string> email) -> Result<std::string> {
        // The clock and the time limits keep the defaults of SigninOptions. The callbacks set
        // below hold `app` by reference and are used within this call.
        SigninOptions options;
        options.backend_origin = config::app_config().backend_origin;
        options.opener = app.try_state<native::Launcher>();
        options.http = net::make_curl_client();
        options.bring_forward = [&app] {
          // A courtesy: the sign-in goes on whether or not the window comes forward.
          if (auto main = app.window("main")) {
            (void)main->show();
            (void)main->set_focus();
          }
        };
        // The Linux desktop says so and offers the address; the simulated platform answers the
        // opener's failure as the pages were written for.
        if (app.platform() == host::Platform::Linux)
          options.no_browser = [&app](const std::string& url) {
            // Best effort: if the event cannot be delivered, the wait for a callback continues all
            // the same.
            app.emit_best_effort("browser-signin-address", {{"url", url}, {"message", kNoBrowserMessage}});
          };
        return start_browser_signin(options, email);
      },
      AppRef{}, Opt<std::string>{"email"});
  table.direct("cancel_browser_signin", []() -> Result<> {
    cancel_browser_signin();
    return {};
  });
}

}  // namespace corvale::commands::desktop_auth
