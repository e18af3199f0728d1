/*
 * Starts other programs in two ways and keeps a few facts about this process. spawn_detached_io()
 * uses posix_spawn and leaves the pid to its caller; spawn_child() passes fork_child() to the
 * single long-lived thread of Spawner and wraps the resulting pid in a Child, which remembers the
 * wait status. Both take the child's environment from environment_for_child(), which leaves out
 * the names recorded by set_own_environment(). The recorded arguments and those names each have
 * their own mutex.
 */
#include "util/process.h"

#include <fcntl.h>
#include <sched.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace corvale::process {
namespace {

std::mutex args_mu;
std::vector<std::string>& args_storage() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void use_one_allocator_arena() { mallopt(M_ARENA_MAX, 1); }

bool forbid_core_dumps() {
  if (const char* allow = std::getenv("CORVALE_DEBUG_CORE_DUMPS"); allow && std::string_view(allow) == "1")
    return false;
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);  // both limits: nothing in the process can raise them again
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return true;
}

namespace {

// Guards the names and also the environment itself: set_own_environment() holds it around setenv,
// which may move the array that environment_for_child() walks.
std::mutex own_env_mu;
std::vector<std::string>& own_env_names() {
  static std::vector<std::string> names;
  return names;
}

// Our environment as "name=value" entries, without what set_own_environment set, nor the names
// given (a caller replaces those).
std::vector<std::string> environment_for_child(const std::vector<std::pair<std::string, std::string>>& replaced = {}) {
  std::lock_guard lock(own_env_mu);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The whole name is compared, so replacing "PATH" leaves "PATH_EXTRA" alone. An entry without
    // '=' counts as a name in full.
    const auto name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& own : own_env_names()) dropped = dropped || own == name;
    for (const auto& [k, v] : replaced) dropped = dropped || k == name;
    if (!dropped) out.emplace_back(entry);
  }
  return out;
}

// The result points into the strings of `entries`, with the closing null that exec expects. The
// entries must stay alive and unchanged until the program has been started.
std::vector<char*> pointers(std::vector<std::string>& entries) {
  std::vector<char*> out;
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void set_own_environment(const char* name, const char* value) {
  std::lock_guard lock(own_env_mu);
  // A value that came from outside is kept and its name is not recorded, so children still inherit
  // it.
  if (std::getenv(name)) return;
  ::setenv(name, value, 0);
  own_env_names().emplace_back(name);
}

void set_process_arguments(std::vector<std::string> args) {
  std::lock_guard lock(args_mu);
  args_storage() = std::move(args);
}

std::vector<std::string> process_arguments() {
  std::lock_guard lock(args_mu);
  return args_storage();
}

std::optional<std::filesystem::path> current_executable() {
  // The outcome is fixed by the first call, a failure included: later calls answer none again
  // without another look.
  static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
  }();
  return path;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // The affinity call fails when the kernel's mask is larger than cpu_set_t, as on machines with
  // very many processors; the count of online processors then stands in, or 1 if that is unknown
  // too.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

Result<pid_t> spawn_detached_io(const std::vector<std::string>& argv, SpawnOptions options) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!options.keep_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto env = environment_for_child();
  auto envp = pointers(env);
  pid_t pid = 0;
  int rc = options.search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data())
                               : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the reason comes from rc and not from errno.
  if (rc != 0) return fail("Failed to start {}: {}", argv[0], std::strerror(rc));
  return pid;
}

namespace {

// Forks children on one thread that lives until static destruction, after every manager is gone:
// a parent-death signal fires when the forking thread ends, so a pool thread will not do.
class Spawner {
 public:
  Spawner() {
    thread_ = std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals stay with the threads that wait for them
      std::unique_lock l(mu_);
      for (;;) {
        cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
        // Reached with an empty queue only when stopping, so jobs queued before the destructor ran
        // are still carried out.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Released while the job runs: the job locks the same mutex to hand over its result, and
        // other threads can queue more work meanwhile.
        l.unlock();
        job();
        l.lock();
      }
    });
  }
  ~Spawner() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  template <class F>
  auto run(F f) -> decltype(f()) {
    // A job that called run() again would otherwise wait for its own thread for ever.
    if (std::this_thread::get_id() == thread_.get_id()) return f();
    std::optional<decltype(f())> out;
    bool done = false;
    std::condition_variable done_cv;
    {
      std::lock_guard l(mu_);
      // Capturing the caller's locals by reference works because run() does not return before
      // `done` is set.
      jobs_.push_back([&] {
        auto value = f();
        std::lock_guard l2(mu_);
        out.emplace(std::move(value));
        done = true;
        // Notified with the mutex held: done_cv lives on the caller's stack, and the caller cannot
        // wake, return and destroy it until the lock is released.
        done_cv.notify_all();
      });
    }
    cv_.notify_all();
    std::unique_lock l(mu_);
    done_cv.wait(l, [&] { return done; });
    return std::move(*out);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  // Declared last, so that the mutex, queue and flag it uses exist before it starts.
  std::thread thread_;
};

Spawner& spawner() {
  static Spawner s;
  return s;
}

// Everything the child needs is built before fork: after it, only async-signal-safe calls.
Result<pid_t> fork_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return fail("No program to start");
  std::vector<std::string> args_copy = spec.argv;
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);
  // Our values of the replaced names are taken out first, so the entries appended next do not
  // compete with an older value of the same name.
  std::vector<std::string> env_copy = environment_for_child(spec.extra_env);
  for (const auto& [k, v] : spec.extra_env) env_copy.push_back(k + "=" + v);
  auto envp = pointers(env_copy);

  // Tells the parent whether exec worked. Both ends are close-on-exec, so a successful exec closes
  // the child's write end and the parent reads 0 bytes; a failure sends errno as one int.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail("{}", std::strerror(errno));
  const pid_t parent = getpid();
  const bool quiet = spec.quiet;
  int stdio_fd = spec.stdio_fd;
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return fail("{}", std::strerror(err));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // we ended before the signal was armed
    // The signal mask survives exec and the Spawner thread blocks every signal, so without this
    // the new program would start with them blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Started with a standard descriptor closed, we may have been given it as the socket: moved
    // up, the /dev/null below cannot replace it and its close-on-exec flag is dropped by dup2.
    if (stdio_fd >= 0 && stdio_fd <= 2 && (stdio_fd = fcntl(stdio_fd, F_DUPFD, 3)) < 0) {
      int err = errno;
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    }
    if (quiet) {
      int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 2) close(null_fd);
      }
    }
    // Done after the /dev/null step, so the socket takes over descriptor 1 while a quiet child's
    // standard error stays on /dev/null.
    if (stdio_fd >= 0) {
      dup2(stdio_fd, 0);
      dup2(stdio_fd, 1);
    }
    // Our sockets (the bridge, open connections) must not stay open in the child.
    if (report[1] > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
    // The report pipe is spared so that a failed exec can still be told. With report[1] at 7,
    // descriptors 3 to 6 and 8 upwards are closed; at 3 the lower range would be empty and is
    // skipped.
    syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
    execve(args[0], args.data(), envp.data());
    int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  // While the parent held its own copy of the write end, the read below would never see the end of
  // the pipe.
  close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // A full int means the child is exiting without having become the program. It is reaped here,
  // since no Child will exist to do so.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail("{}", std::strerror(err));
  }
  return pid;
}

}  // namespace

Result<std::unique_ptr<Child>> spawn_child(const ChildSpec& spec) {
  // Capturing `spec` by reference is enough, as run() blocks until the fork has been done.
  auto pid = spawner().run([&spec] { return fork_child(spec); });
  if (!pid) return std::unexpected(pid.error());
  return std::make_unique<Child>(*pid);
}

Result<std::optional<int>> Child::try_wait() {
  if (status_) return status_;
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return fail("{}", std::strerror(errno));
  // With WNOHANG, 0 means the child is still running; nothing is stored, so the next call asks
  // again.
  if (r == 0) return std::optional<int>{};
  status_ = status;
  return status_;
}

Result<> Child::kill() {
  if (status_) return {};
  // A child that has ended but was not reaped still holds its pid as a zombie, so the signal
  // cannot reach a different process.
  if (::kill(pid_, SIGKILL) != 0) return fail("{}", std::strerror(errno));
  return {};
}

Result<int> Child::wait() {
  if (status_) return *status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail("{}", std::strerror(errno));
  }
  status_ = status;
  return status;
}

void Child::kill_and_reap() {
  (void)kill();  // an already ended child is reaped below all the same
  (void)wait();  // nothing is left to do when the wait fails
}

// On Linux a raw status of 768 is exit code 3 and gives "exit status: 3", while 9 gives "signal: 9
// (SIGKILL)". Signals without an abbreviation, such as the real-time ones, are shown by number
// alone.
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
  }
  return fmt::format("wait status: {}", status);
}

}  // namespace corvale::process
