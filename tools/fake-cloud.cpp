// The fake vendor cloud as a program, for browser and app tests: prints one JSON line
// {"desktop_api", "soniox", "dictate", "live", "control", "config": {"backend_origin",
// "live_dictate_origin"}} and serves until SIGINT or SIGTERM. Apps under test get CORVALE_CONFIG pointing at a file
// holding "config".
#include <cstdio>

#include "fakes/fake_cloud.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  corvale::fakes::StopSignals stop;  // before the server thread starts
  corvale::fakes::FakeCloud cloud;
  stop.announce_and_wait(cloud.info());
  return 0;
}
