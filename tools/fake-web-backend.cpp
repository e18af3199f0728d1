// The fake web back end as a program, for browser tests: prints one JSON line {"url", "config":
// {"backend_origin", "extra_ca_file"}} and serves until SIGINT or SIGTERM. The certificate is
// written into a fresh temporary folder, removed at the end.
//   fake-web-backend
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/fake_web_backend.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fake-web-backend-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir(pattern);
  corvale::fakes::StopSignals stop;  // before the server thread starts
  {
    corvale::fakes::FakeWebBackend backend(dir / "ca.pem");
    stop.announce_and_wait(backend.info());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
