// The fake sign-in back end as a program, for browser tests: prints one JSON line with its
// addresses and the configuration overlay, then serves until SIGINT or SIGTERM.
//   fake-exchange [--port N] [--custom-token TOKEN]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_exchange.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  corvale::fakes::FakeExchangeServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--custom-token" && has_value) {
      options.custom_token = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--custom-token TOKEN]\n", argv[0]);
      return 2;
    }
  }

  corvale::fakes::StopSignals stop;  // before the server thread starts
  corvale::fakes::FakeExchangeServer server(options);
  nlohmann::json info = {{"url", server.url()},
                         {"exchange_url", server.url() + "/api/desktop/auth/exchange"},
                         {"reply_url", server.url() + "/_fake/reply"},
                         {"config", server.config_overlay()}};
  stop.announce_and_wait(info);
  return 0;
}
