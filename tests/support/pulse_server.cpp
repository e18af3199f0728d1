/*
 * Runs a pulseaudio child process on a Unix socket inside a temporary folder and keeps
 * PULSE_SERVER pointed at it for the object's life. The constructor sets the variable and launches
 * the child without waiting for it, so a test calls wait_ready before it plays or queries
 * anything. play and pactl are separate client programs that are given the socket address
 * explicitly, and the child's output collects in server.log, which log reads back.
 */
#include "support/pulse_server.h"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace corvale::testing {

namespace fs = std::filesystem;

namespace {

std::string socket_address(const fs::path& dir) { return "unix:" + (dir / "native").string(); }

}  // namespace

PulseServer::PulseServer(bool start, const std::vector<std::string>& modules) {
  if (const char* s = std::getenv("PULSE_SERVER")) {
    had_server_ = true;
    previous_server_ = s;
  }
  ::setenv("PULSE_SERVER", socket_address(dir()).c_str(), 1);
  // PULSE_SERVER is already set here, so with start false process_ stays null: wait_ready answers
  // false at once and kill does nothing.
  if (!start) return;
  for (const char* sub : {"home", "runtime", "state", "config"}) fs::create_directories(dir() / sub);
  // Replaces whatever the umask left with owner-only access, which a runtime folder is expected to
  // have.
  fs::permissions(dir() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // setpriv: a test binary that crashes or times out takes its server with it, since a server
  // that never exits when idle would otherwise outlive the run.
  std::vector<std::string> argv{"/usr/bin/setpriv",   "--pdeathsig",
                                "KILL",               "--",
                                "/usr/bin/pulseaudio", "-n",
                                "--daemonize=no",     "--exit-idle-time=-1",
                                "--use-pid-file=no",  "--disallow-module-loading",
                                "--log-target=stderr", "-L",
                                "module-null-sink"};
  // Extra modules must be named here, since --disallow-module-loading refuses them once the server
  // runs. They come before the protocol module, so the socket opens only after the devices exist.
  for (const auto& m : modules) argv.insert(argv.end(), {"-L", m});
  argv.insert(argv.end(), {"-L", "module-native-protocol-unix auth-anonymous=1 socket=" + (dir() / "native").string()});
  process_ = std::make_unique<ChildProcess>(
      argv,
      std::vector<std::string>{"HOME=" + (dir() / "home").string(), "XDG_CONFIG_HOME=" + (dir() / "config").string(),
                               "XDG_RUNTIME_DIR=" + (dir() / "runtime").string(),
                               "PULSE_RUNTIME_PATH=" + (dir() / "runtime").string(),
                               "PULSE_STATE_PATH=" + (dir() / "state").string()},
      (dir() / "server.log").string());
}

PulseServer::~PulseServer() {
  // The child goes first, while its folder still exists: dir_ is a member and is deleted only
  // after this body.
  process_.reset();
  if (had_server_)
    ::setenv("PULSE_SERVER", previous_server_.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

bool PulseServer::wait_ready(int timeout_ms) {
  if (!process_) return false;
  const bool ready = eventually([&] { return pactl({"info"}).status == 0; }, timeout_ms);
  if (!ready) ADD_FAILURE() << "The PulseAudio server did not answer:\n" << log();
  return ready;
}

void PulseServer::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  // Reaps the child, so the server is really gone on return. process_ stays set, so a later
  // wait_ready polls its full limit and records a failure.
  process_->wait();
}

ProcessResult PulseServer::play(const fs::path& wav) const {
  return run_process({"/usr/bin/paplay", wav.string()}, {"PULSE_SERVER=" + socket_address(dir())});
}

ProcessResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {"PULSE_SERVER=" + socket_address(dir())});
}

std::string PulseServer::log() const { return slurp(dir() / "server.log"); }

}  // namespace corvale::testing
