// The fake identity provider as a program, for browser tests: prints one JSON line with its
// addresses and the configuration overlay, then serves until SIGINT or SIGTERM.
//   fake-identity [--port N] [--project-id ID] [--issuer-origin URL]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/fake_identity.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  corvale::fakes::FakeIdentityProvider::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--project-id" && has_value) {
      options.project_id = argv[++i];
    } else if (arg == "--issuer-origin" && has_value) {
      options.issuer_origin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--project-id ID] [--issuer-origin URL]\n", argv[0]);
      return 2;
    }
  }

  corvale::fakes::StopSignals stop;  // before the server thread starts
  corvale::fakes::FakeIdentityProvider provider(options);
  nlohmann::json info = {{"url", provider.url()},
                         {"certs_url", provider.certs_url()},
                         {"mint_url", provider.url() + "/mint"},
                         {"kid", provider.default_kid()},
                         {"config", provider.config_overlay()}};
  stop.announce_and_wait(info);
  return 0;
}
