#pragma once
// A private PulseAudio server for tests of the system-audio tap and the audio host: one null sink
// (so its monitor is the default source, unless a module given adds a source), its own socket,
// runtime and state folders under a temporary folder, anonymous access, never autospawned. While the object lives, PULSE_SERVER of this process (and
// of the programs it starts) names its socket; constructed with `start` false, it names a socket
// that nobody serves. Killed on destruction, and when the thread that started it ends (so a
// crashed or timed-out test takes its server along): start it on the test's own thread.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace corvale::testing {

class PulseServer {
 public:
  // `modules`: more modules loaded at start, each as its name and arguments
  // ("module-null-source source_name=mic description=Desk\\ Mic").
  explicit PulseServer(bool start = true, const std::vector<std::string>& modules = {});
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // True once the server answers `pactl info` (the server's log goes to the test's output when not).
  bool wait_ready(int timeout_ms = 30000);
  // Gone at once, as a crashed server would be.
  void kill();

  // Plays a WAV file into the default sink and waits for the end.
  ProcessResult play(const std::filesystem::path& wav) const;
  ProcessResult pactl(const std::vector<std::string>& args) const;
  std::string log() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_server_;
  bool had_server_ = false;
  std::unique_ptr<ChildProcess> process_;
};

// Polls `done` every 20 ms until it holds or the limit passes; answers its last value.
template <class Done>
bool eventually(Done done, int timeout_ms = 20000) {
  for (int waited = 0;; waited += 20) {
    if (done()) return true;
    if (waited >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvale::testing
