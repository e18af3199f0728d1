/*
 * Runs the fake application as a child process with a pipe on its input and another on its output.
 * A reader thread parses the output into `lines_` under `mu_` and wakes `cv_`; the waiting methods
 * search that list, so lines that arrived before the call count too. The constructor returns once
 * the ready line came or its time ran out, and a failed start shows only in ok().
 */
#include "fakes/fake_text_app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace corvale::testing {

FakeTextApp::FakeTextApp(const std::string& title, std::chrono::milliseconds ready_within) {
  // A command sent to an app that crashed fails that test, not the whole binary.
  static const bool kPipeSignalIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)kPipeSignalIgnored;
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of other programs started by the test. The copies dup2
  // makes do not carry the flag, so the child keeps its input and output.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const std::string program = std::string(CORVALE_BUILD_DIR) + "/fake-text-app";
  // The desktop script keeps the test binary's own GTK off the accessibility bus; this application
  // belongs on it. Made before the fork: the child may only exec.
  std::vector<char*> env;
  // 13 is the length of "NO_AT_BRIDGE=", so only that exact name is dropped.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "NO_AT_BRIDGE=", 13) != 0) env.push_back(*e);
  env.push_back(nullptr);
  std::string flag = "--title", text = title, path = program;
  char* const argv[] = {path.data(), flag.data(), text.data(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execve(program.c_str(), argv, env.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  const int output = out[0];
  // No reader exists yet, so the output is closed here; the destructor closes `input_`.
  if (pid_ < 0) {
    ::close(output);
    return;
  }
  // Must run before the wait below, since nothing else fills `lines_`.
  reader_ = std::thread([this, output] { read_output(output); });
  auto ready = wait_for([](const nlohmann::json& j) { return j.contains("ready"); }, ready_within);
  if (ready && ready->contains("pid")) app_pid_ = (*ready)["pid"].get<int32_t>();
}

// The kill comes before the join: the reader leaves its loop when the application's end of the
// pipe is closed.
FakeTextApp::~FakeTextApp() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void FakeTextApp::send(const std::string& command) {
  const std::string line = command + "\n";
  (void)!::write(input_, line.data(), line.size());
}

void FakeTextApp::read_output(int fd) {
  // Carries an unfinished line over to the next read: {"a":1}, a newline and {"b arrive, the first
  // line is stored, and {"b waits for its rest.
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      auto parsed = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      // Output that is not JSON is skipped and takes up no index in `lines_`.
      if (parsed.is_discarded()) continue;
      std::lock_guard l(mu_);
      lines_.push_back(std::move(parsed));
      cv_.notify_all();
    }
  }
  ::close(fd);
}

// `match` runs with `mu_` held, so it must not call back into this object. Nothing is returned on
// timeout.
std::optional<nlohmann::json> FakeTextApp::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                                    std::chrono::milliseconds within, size_t from) {
  std::unique_lock l(mu_);
  std::optional<nlohmann::json> found;
  cv_.wait_for(l, within, [&] {
    for (size_t i = from; i < lines_.size(); ++i)
      if (match(lines_[i])) {
        found = lines_[i];
        return true;
      }
    return false;
  });
  return found;
}

std::optional<nlohmann::json> FakeTextApp::clipboard() {
  // Counted before sending, so an answer to an earlier "clipboard" cannot be taken for this one.
  const size_t from = lines().size();
  send("clipboard");
  return wait_for([](const nlohmann::json& j) { return j.contains("clipboard"); }, std::chrono::seconds(15), from);
}

bool FakeTextApp::wait_for_field(const std::string& field, const std::string& text, std::chrono::milliseconds within) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, within, [&] {
    // The newest line for the field decides: after "a" and then "ab", waiting for "a" goes on
    // waiting.
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->value("field", "") == field) return it->value("text", "") == text;
    return false;
  });
}

std::vector<nlohmann::json> FakeTextApp::lines() {
  std::lock_guard l(mu_);
  return lines_;
}

}  // namespace corvale::testing
