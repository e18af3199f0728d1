/*
 * Starts programs with posix_spawn and collects their output and exit status. ChildProcess leaves
 * a program running with its output in a file, and must reap it exactly once, in wait or in the
 * destructor; run_process blocks until the program ends and returns both output streams. Both
 * build the environment through merged_env and start through spawn, and first_line polls an output
 * file for its first full line.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace corvale::testing {

namespace {

// Inherited entries come first, then the overrides in the order given. With HOME=/a inherited, the
// overrides "HOME=/b" and "LANG" leave HOME=/b and no LANG.
std::vector<std::string> merged_env(const std::vector<std::string>& env_overrides) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    // "NAME=value" replaces NAME; a bare "NAME" removes it.
    for (const auto& o : env_overrides)
      if (entry.substr(0, entry.find('=')) == o.substr(0, o.find('='))) overridden = true;
    if (!overridden) env_strings.push_back(entry);
  }
  for (const auto& o : env_overrides)
    if (o.find('=') != std::string::npos) env_strings.push_back(o);
  return env_strings;
}

// Spawns argv with the environment and the file actions; throws when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
            const posix_spawn_file_actions_t* actions) {
  auto env_strings = merged_env(env_overrides);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn takes pointers to non-const characters, so the arguments are copied; the copies
  // must outlive the call.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  // There is no search of PATH here, so the first argument must be a path to the program.
  int rc = posix_spawn(&pid, args[0], actions, nullptr, args.data(), envp.data());
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
                           const std::string& output_file, const std::string& working_dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added, so a relative output_file is resolved inside working_dir.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error shares the descriptor opened for standard output, so both land in one file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  try {
    pid_ = spawn(argv, env_overrides, &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int sig) const {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (!reaped_) kill(pid_, sig);
}

// Gives the exit code once; -1 stands for a death by signal, a timeout or a child already reaped.
// The time is counted in sleeps: a limit of 25 checks at 0, 10, 20 and 30 ms, then gives up.
int ChildProcess::wait(int timeout_ms) {
  if (reaped_) return -1;
  for (int waited = 0;; waited += 10) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (waited >= timeout_ms) return -1;
    usleep(10'000);
  }
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  pid_t pid = -1;
  // Held back so that the file actions and all four pipe ends are released before it is thrown on.
  std::exception_ptr failed;
  try {
    pid = spawn(argv, env_overrides, &actions);
  } catch (...) {
    failed = std::current_exception();
  }
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the reads below would never reach the end of file and the
  // loop would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (failed) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::rethrow_exception(failed);
  }

  ProcessResult r;
  // Both pipes are watched together: a child blocked on a full error pipe would hang if only its
  // output were being read.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as well, because a pipe that is closed and empty may report nothing else;
      // the read then returns 0 and closes it here.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  // Reached after both pipes have closed, so a grandchild that keeps one open holds up the call
  // too.
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::optional<std::string> first_line(const std::string& output_file, int timeout_ms) {
  for (int waited = 0;; waited += 10) {
    // A file that does not exist yet just means another round.
    if (std::ifstream in(output_file); in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Waits for the newline so that a line still being written is not returned: "ab" gives
      // nothing yet, "abc\nde" gives "abc".
      if (auto eol = text.find('\n'); eol != std::string::npos) return text.substr(0, eol);
    }
    if (waited >= timeout_ms) return std::nullopt;
    usleep(10'000);
  }
}

}  // namespace corvale::testing
