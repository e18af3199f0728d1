// The fake release hosts as a program, for browser tests: prints one JSON line {"url", "config"}
// (the configuration overlay naming its two manifest endpoints and the key), then serves until
// SIGINT or SIGTERM. Routes and archives are scripted over its /_fake/ interface.
//   fake-update-server [--pubkey BASE64]
#include <cstdio>
#include <string>

#include "fakes/fake_update_server.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  std::string pubkey;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--pubkey" && i + 1 < argc) {
      pubkey = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--pubkey BASE64]\n", argv[0]);
      return 2;
    }
  }
  corvale::fakes::StopSignals stop;  // before the server threads start
  corvale::fakes::FakeUpdateServer server;
  stop.announce_and_wait({{"url", server.url()}, {"config", server.config_overlay(pubkey)}});
  return 0;
}
