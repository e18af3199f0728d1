#pragma once
// The process itself: its arguments, recorded once by main, and the path of the running
// executable; and starting another program. Safe from any thread.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvale::process {

// One malloc arena for every thread, set before any thread starts. With an arena per thread, a
// buffer of megabytes made on a worker went into a heap of its own that was unmapped again when
// freed, and each new one paid for fresh pages (a list of notes: 60-80 ms per copy); one arena
// keeps the freed space for the next, and fewer arenas hold less idle memory.
void use_one_allocator_arena();

// No core file and no ptrace by another process of the user: a core of this process would hold
// notes, transcripts and the bridge token in the clear. Sets RLIMIT_CORE to 0 (soft and hard) and
// PR_SET_DUMPABLE to 0, unless CORVALE_DEBUG_CORE_DUMPS is "1" (a developer's switch: then the
// limits stay as the shell gave them). Answers whether it forbade them. Programs we start get a
// core limit of 0 too; dumpability comes back for them with exec.
bool forbid_core_dumps();

// Sets name=value for this process unless it is already set, and keeps what it set out of the
// environment of the programs we start: such a setting tunes this process (and the helpers a
// library starts from our environment), not a browser opened from it.
void set_own_environment(const char* name, const char* value);

// The process arguments, program path first.
void set_process_arguments(std::vector<std::string> args);
// A copy, so that a late set_process_arguments cannot change it under the caller.
std::vector<std::string> process_arguments();

// The running executable's full path, or none when the system cannot tell. Read once, at the first
// call (start-up makes it): an update moves the file away while the process runs, and the link
// of /proc then names the removed file.
std::optional<std::filesystem::path> current_executable();

// The processors this thread may run on (its affinity mask), at least 1: under a container's or a
// launcher's pinning that is fewer than the machine has. Read at every call: the mask can change.
int usable_cores();

struct SpawnOptions {
  bool search_path = false;  // look argv[0] up in PATH
  bool keep_stderr = false;  // otherwise the child's standard error goes to /dev/null too
};
// Starts argv (not empty) with our environment (less what set_own_environment set) and standard
// input and output on /dev/null; the caller waits for or reaps the pid. Fails with
// "Failed to start {argv[0]}: {reason}".
Result<pid_t> spawn_detached_io(const std::vector<std::string>& argv, SpawnOptions options);

}  // namespace corvale::process

namespace corvale::process {

// A child that must not outlive us (the on-device AI servers). It is started without a shell,
// with an explicit environment block (ours plus `extra_env`, which replaces our values of the same
// names), so a secret meant for the child never enters our own environment. It is forked on a
// thread that lives until the process ends and carries PR_SET_PDEATHSIG=SIGKILL, which the kernel
// ties to that thread: the child dies with Corvale even when Corvale is killed.
struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path; PATH is not searched
  std::vector<std::pair<std::string, std::string>> extra_env;
  bool quiet = true;  // standard output and error to /dev/null; false: inherited
  // A descriptor of ours that becomes the child's standard input and output (a socket to talk
  // over); -1: those stay as above. Its close-on-exec flag does not matter, nor whether it is
  // one of our own standard descriptors.
  int stdio_fd = -1;
};

// A spawned child, owned by whoever holds it. Not copyable; once the child is reaped its status is
// kept, so a later kill never signals a pid that the system may have handed to someone else.
// Not thread-safe: its owner locks around it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() = default;  // does nothing: the owner decides between kill and release
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The raw wait status once the child has ended, none while it runs. Fails with the system's
  // text when the question cannot be asked.
  Result<std::optional<int>> try_wait();
  // SIGKILL; success without a signal when the child was already reaped.
  Result<> kill();
  // Blocks until the child has ended and answers its raw wait status.
  Result<int> wait();
  // Kill and wait; both outcomes ignored.
  void kill_and_reap();

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Fails with the system's reason (executable missing, not executable, out of resources).
Result<std::unique_ptr<Child>> spawn_child(const ChildSpec& spec);

// A wait status in words: "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status);

}  // namespace corvale::process
