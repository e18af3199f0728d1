// The fake document service as a program, for browser and page tests: prints one JSON line with
// its address and the configuration overlay, then serves until SIGINT or SIGTERM.
//   fake-documents [--port N]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_documents.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  corvale::fakes::StopSignals stop;  // before the server thread starts
  corvale::fakes::FakeDocumentService service(port);
  stop.announce_and_wait({{"url", service.url()}, {"config", service.config_overlay()}});
  return 0;
}
