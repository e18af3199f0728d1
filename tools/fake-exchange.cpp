// The fake sign-in back end as a program, for browser tests: prints one JSON line with its
// addresses and the configuration overlay, then serves until SIGINT or SIGTERM.
//   fake-exchange [--port N] [--custom-token TOKEN]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_exchange.h"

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

  // Block the signals before the server thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  corvale::fakes::FakeExchangeServer server(options);
  nlohmann::json info = {{"url", server.url()},
                         {"exchange_url", server.url() + "/api/desktop/auth/exchange"},
                         {"reply_url", server.url() + "/_fake/reply"},
                         {"config", server.config_overlay()}};
  std::printf("%s\n", info.dump().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
