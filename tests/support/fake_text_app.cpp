/*
 * Runs a child program whose standard input is a pipe held here and whose output gathers in a log
 * file in the object's temporary folder. Commands go down the pipe through send. Answers are found
 * by reading that whole log again on each call, so a wait can be met by a line printed before the
 * wait began. The destructor closes the pipe, then kills and reaps the child.
 */
#include "support/fake_text_app.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvale::testing {

using namespace std::chrono_literals;

FakeTextApp::FakeTextApp(const std::string& title) {
  int pipe_fds[2];
  // Both ends close on exec, so the child keeps just the copy that dup2 puts on descriptor 0. With
  // the write end inherited too, it would never see the end of its input.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string out = (dir_.path() / "out.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The script keeps the test binary's GTK off the accessibility bus; this application belongs on it.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "NO_AT_BRIDGE=", 13) != 0) env.emplace_back(*e);
  // These arrays point into the strings of env and the locals below, which must stay unchanged
  // until posix_spawn returns.
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = std::string(CORVALE_BUILD_DIR) + "/fake-text-app", flag = "--title", t = title;
  argv = {program.data(), flag.data(), t.data(), nullptr};
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy of the read end by now, or never started; the parent only writes.
  close(pipe_fds[0]);
  if (rc != 0) {
    close(pipe_fds[1]);
    throw std::runtime_error(std::string("cannot start fake-text-app: ") + std::strerror(rc));
  }
  input_ = pipe_fds[1];
}

FakeTextApp::~FakeTextApp() {
  if (input_ >= 0) close(input_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool FakeTextApp::wait_ready(std::chrono::milliseconds limit) {
  return wait_for([](const nlohmann::json& l) { return l.contains("ready"); }, limit).has_value();
}

void FakeTextApp::send(const std::string& command) {
  const std::string line = command + "\n";
  if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("cannot write to fake-text-app");
}

std::vector<nlohmann::json> FakeTextApp::lines() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(slurp(dir_.path() / "out.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;  // GTK's warnings share the file
    // With exceptions off, a line that was half written when the file was read comes back
    // discarded; a later read finds it whole.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

std::optional<nlohmann::json> FakeTextApp::wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                                    std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto& l : lines())
      if (pred(l)) return l;
    // Checked after the scan, so even a limit of zero looks at the log once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string FakeTextApp::output() const { return slurp(dir_.path() / "out.log"); }

}  // namespace corvale::testing
