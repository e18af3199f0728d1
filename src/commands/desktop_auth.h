#pragma once
// Sign-in through the system browser: a one-shot listener on 127.0.0.1, the vendor's sign-in page
// opened with the listener's port, a random state and a PKCE challenge (S256), the browser's
// callback with the code, and the exchange of code and verifier for an identity custom token.
//
// Every start overtakes the sign-in still waiting before it (one process-wide generation
// counter); cancel_browser_signin overtakes the waiting one without starting another. An opener
// that fails within its first 3 s (no browser, the desktop's opener failed) answers "Could not open
// browser for sign-in: {}"; a cancel meanwhile is seen at once. The wait blocks its task thread:
// it polls the listener every 50 ms for at most 300 s, serving up to 16 browser connections side
// by side (each dropped at its read timeout), so an idle one delays none.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace corvale::host {
class CommandTable;
}
namespace corvale::native {
class Launcher;
}
namespace corvale::net {
class HttpClient;
}

namespace corvale::commands::desktop_auth {

inline constexpr std::string_view kNotFoundBody = "<!doctype html><html><body>Not found</body></html>";

// `bytes` bytes of the secure random source as unpadded base64url.
std::string random_base64url(size_t bytes);
// The S256 challenge of a verifier: unpadded base64url of its SHA-256 digest.
std::string code_challenge(std::string_view verifier);

// <origin>/auth/desktop-signin?port=..&state=..&code_challenge=..[&email=..]; an e-mail that is
// blank after trimming adds nothing.
std::string build_signin_url(std::string_view origin, uint16_t port, std::string_view state, std::string_view challenge,
                             std::optional<std::string_view> email);

struct Callback {
  std::string code;
  std::string state;
  bool operator==(const Callback&) const = default;
};
// The code and state of a "GET /callback?..." request line, or none.
std::optional<Callback> parse_callback_query(std::string_view request_line);

// One complete HTTP/1.1 answer ("200 OK", "404 Not Found", ...) with an HTML body.
std::string format_http_response(std::string_view status, std::string_view body);
const std::string& success_page();
const std::string& failure_page();

// The custom token of the exchange's reply body (untrimmed), or the reply's fault.
Result<std::string> read_exchange_response(std::string_view body);

struct SigninOptions {
  std::string backend_origin;
  std::shared_ptr<native::Launcher> opener;    // none: the browser cannot be opened
  std::shared_ptr<net::HttpClient> http;       // none: the exchange request cannot be made
  std::function<void()> bring_forward = {};    // shows the main window once the browser came back
  util::Clock* clock = &util::system_clock();  // the deadline and the polling sleeps
  std::chrono::milliseconds poll_interval{50};
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::seconds deadline{300};
  // How long the opener's own failure is waited for before the wait for the browser begins.
  std::chrono::milliseconds opener_grace{3000};
  // Where no browser opens: given the sign-in address (the loopback listener keeps waiting for
  // it, so the clinician can open it in a browser of their own). Without it the sign-in fails
  // with the opener's error.
  std::function<void(const std::string& url)> no_browser = {};
};

// What the pages show, with the address, when no browser opens on Linux.
inline constexpr std::string_view kNoBrowserMessage = "No web browser is set up on this computer.";

// The whole sign-in; answers the custom token.
Result<std::string> start_browser_signin(const SigninOptions& options, const std::optional<std::string>& email);
// Makes a waiting sign-in give up at its next pass.
void cancel_browser_signin();

// start_browser_signin, cancel_browser_signin.
void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::desktop_auth
