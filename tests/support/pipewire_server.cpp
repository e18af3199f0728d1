/*
 * Runs three sound programs in a private runtime folder and points this process's PULSE_SERVER at
 * their socket. The constructor starts only the daemon; wait_ready starts the other two once the
 * daemon's socket exists, then loads a null sink, so it has to succeed before play is of use. The
 * order of the process list matters: destruction goes from its end, and kill_pulse_server takes
 * its last entry.
 */
#include "support/pipewire_server.h"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/pulse_server.h"

namespace corvale::testing {

namespace fs = std::filesystem;

PipeWireServer::PipeWireServer() {
  // Whether the variable was set is kept apart from its value, so that an unset one is unset again
  // and an empty one stays empty.
  if (const char* s = std::getenv("PULSE_SERVER")) {
    had_server_ = true;
    previous_server_ = s;
  }
  ::setenv("PULSE_SERVER", address().c_str(), 1);
  for (const char* sub : {"home", "runtime"}) fs::create_directories(dir() / sub);
  // A runtime folder is meant to be open to its owner alone; replace drops the group and other
  // bits that creation may have left.
  fs::permissions(dir() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  start("pipewire");
}

void PipeWireServer::start(const std::string& program) {
  const std::vector<std::string> env{"HOME=" + (dir() / "home").string(),
                                     "XDG_CONFIG_HOME=" + (dir() / "home" / ".config").string(),
                                     "XDG_STATE_HOME=" + (dir() / "home" / ".state").string(),
                                     "XDG_RUNTIME_DIR=" + (dir() / "runtime").string(),
                                     "PIPEWIRE_RUNTIME_DIR=" + (dir() / "runtime").string()};
  // setpriv: a test binary that crashes or times out takes the servers with it.
  processes_.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/" + program}, env,
      (dir() / (program + ".log")).string()));
}

PipeWireServer::~PipeWireServer() {
  // The pulse server and the session manager before the daemon they talk to.
  while (!processes_.empty()) processes_.pop_back();
  if (had_server_)
    ::setenv("PULSE_SERVER", previous_server_.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

std::string PipeWireServer::address() const { return "unix:" + (dir() / "runtime" / "pulse" / "native").string(); }

bool PipeWireServer::wait_ready(int timeout_ms) {
  auto default_source = [&] {
    auto info = pactl({"get-default-source"});
    // A failed query gives an empty text, which never equals the name waited for.
    return info.status == 0 ? info.out : std::string();
  };
  // The session manager and the pulse server give up when the daemon is not there yet.
  bool ready = eventually([&] { return fs::exists(dir() / "runtime" / "pipewire-0"); }, timeout_ms);
  // Just the daemon is in the list before the first successful wait, so a second call does not
  // start the other two again.
  if (ready && processes_.size() == 1) {
    start("wireplumber");
    start("pipewire-pulse");
  }
  // The module can load only once the server answers, and the default source may follow a moment
  // later, so it is polled too. Each wait gets the full timeout_ms, so the whole call can take
  // longer. pactl ends its answer with a newline, hence the one in the comparison.
  ready = ready && eventually([&] { return pactl({"info"}).status == 0; }, timeout_ms) &&
               pactl({"load-module", "module-null-sink", "sink_name=null"}).status == 0 &&
               eventually([&] { return default_source() == "null.monitor\n"; }, timeout_ms);
  if (!ready) ADD_FAILURE() << "PipeWire's pulse server did not come up:\n" << log();
  return ready;
}

void PipeWireServer::kill_pulse_server() {
  // With fewer than three entries the last one is not the pulse server.
  if (processes_.size() < 3) return;
  // setpriv replaces itself with the program it runs, so the child's pid is the pulse server's
  // own.
  processes_.back()->signal(SIGKILL);
  processes_.back()->wait();
}

ProcessResult PipeWireServer::play(const fs::path& wav) const {
  return run_process({"/usr/bin/paplay", wav.string()}, {"PULSE_SERVER=" + address()});
}

ProcessResult PipeWireServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {"PULSE_SERVER=" + address()});
}

std::string PipeWireServer::log() const {
  std::string all;
  // The names must match those given to start, which names each log after its program.
  for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"})
    all += std::string("--- ") + program + "\n" + slurp(dir() / (std::string(program) + ".log"));
  return all;
}

}  // namespace corvale::testing
