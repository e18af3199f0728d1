#pragma once
// A private PipeWire with its pulse server, for tests of the audio host on the sound server most
// desktops run now: pipewire, wireplumber (its session manager, which needs the D-Bus session of
// the desktop suite) and pipewire-pulse in a runtime folder of their own, with one null sink
// loaded through the pulse server, so that its monitor is the default source. While the object
// lives, PULSE_SERVER of this process names the pulse server's socket. Killed on destruction, and
// when the thread that started it ends: start it on the test's own thread.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace corvale::testing {

class PipeWireServer {
 public:
  PipeWireServer();
  ~PipeWireServer();
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  // Starts the session manager and the pulse server once the daemon is up; true once the pulse
  // server answers with the null sink's monitor as the default source (the logs go to the test's
  // output when not).
  bool wait_ready(int timeout_ms = 30000);
  // The pulse server gone at once, as a crashed one would be.
  void kill_pulse_server();

  // Plays a WAV file into the default sink and waits for the end.
  ProcessResult play(const std::filesystem::path& wav) const;
  ProcessResult pactl(const std::vector<std::string>& args) const;
  std::string log() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::string address() const;
  void start(const std::string& program);

  TempDir dir_;
  std::string previous_server_;
  bool had_server_ = false;
  std::vector<std::unique_ptr<ChildProcess>> processes_;  // pipewire, wireplumber, pipewire-pulse
};

}  // namespace corvale::testing
