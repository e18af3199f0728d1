#pragma once
// The loopback bridge: the pages' assets, POST /ipc, the /events WebSocket and, with the
// simulated platform, POST /sim, on 127.0.0.1 at a random port, guarded by a per-run token.
// Host, Origin and the token are judged from a request's headers before its body is read. Refusals:
// "More than one Host field" (400), "Forbidden host" / "Forbidden origin" (403), "The request is
// nested deeper than 256 levels" (400), "Payload too large" (413, over 32 MB on /ipc and /sim, 64 KB
// elsewhere), "Too many event sockets" (503, past 32). A connection counts as proven once a request
// on it carries the token (/ipc, /sim, /events); until then each of its requests must arrive
// whole within 10 s (the header deadline), and at most 48 such connections per peer address and
// 64 in all stay open: for each newcomer past either bound the oldest of them (of that peer, or of
// all) is closed, idle or halfway through its request, so half-open connections held by another
// process can never crowd out the pages (up to 128 proven, idle for 60 s). Only a connection whose
// request is being answered is passed over; when every one is, the newcomer is answered "Too many
// connections" (503) before anything of it is read. A request in flight is never cut off. An event
// socket 8 MB of messages behind is closed (it reconnects); a failing accept is retried after
// 10 ms doubling to 1 s, logged once per episode.
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.h"

namespace corvale::host {

class App;
class Window;

class Bridge {
 public:
  // Listens at once; sessions run on the app's runtime.
  static Result<std::unique_ptr<Bridge>> start(App& app);
  ~Bridge();

  uint16_t port() const;
  const std::string& token() const;  // never logged
  std::string origin() const;        // "http://127.0.0.1:<port>"
  // "<origin>/<page>?label=<label>#<token>"
  std::string window_url(const Window& window) const;
  // Closes the listener and every open connection; answers in flight are dropped.
  void stop();

 private:
  struct Impl;
  explicit Bridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvale::host
