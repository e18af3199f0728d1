/*
 * Blocks SIGINT and SIGTERM, then prints one line and sleeps until either arrives.
 */
#include "fakes/stop_signals.h"

#include <pthread.h>

#include <cstdio>

namespace corvale::fakes {

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::announce_and_wait(const nlohmann::json& info) {
  std::printf("%s\n", info.dump().c_str());
  // Flushed now, since a piped stdout would hold the line back.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals_, &sig);
}

}  // namespace corvale::fakes
