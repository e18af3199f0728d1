// The fake model file host as a program, for browser tests of model downloads: prints one JSON
// line with its address and the configuration overlay, then serves until SIGINT or SIGTERM. Each
// Whisper file of the catalogue is served as a few MiB of filler (not a loadable model), so a
// download shows progress and completes; selecting it afterwards fails to load, as a damaged
// download would.
//   fake-model-host [--size-kib N]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_model_host.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  std::size_t size_kib = 4096;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--size-kib" && i + 1 < argc) {
      size_kib = static_cast<std::size_t>(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--size-kib N]\n", argv[0]);
      return 2;
    }
  }
  corvale::fakes::StopSignals stop;  // before the server thread starts
  corvale::fakes::FakeModelHost host;
  const std::string filler(size_kib * 1024, '\x5a');
  for (const char* file : {"ggml-small.bin", "whisper-medium-q4_1.bin", "ggml-large-v3-turbo.bin",
                           "ggml-large-v3-q5_0.bin"})
    host.put(std::string("/") + file, corvale::fakes::FakeFile{.body = filler});
  stop.announce_and_wait({{"url", host.url()}, {"config", host.config_overlay()}});
  return 0;
}
