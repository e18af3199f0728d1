#pragma once
// CPU time of threads and processes for the benchmarks, from the scheduler's own account
// (/proc/<pid>/task/<tid>/schedstat, nanoseconds), finer than getrusage's ticks, and readable for
// a child process that is still running.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvale::bench {

// Nanoseconds thread `tid` of process `pid` has run; 0 when it cannot be read.
inline uint64_t thread_cpu_ns(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return in ? ns : 0;
}

// Nanoseconds all live threads of process `pid` have run.
inline uint64_t process_cpu_ns(pid_t pid) {
  uint64_t sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

// The scheduler's whole account of a process's live threads: time run, time spent runnable but
// waiting for a CPU, and how many times a thread was put on a CPU (each wake costs one).
struct SchedAccount {
  uint64_t run_ns = 0, wait_ns = 0, slices = 0;
};
inline SchedAccount process_sched(pid_t pid) {
  SchedAccount sum;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    SchedAccount t;
    if (in >> t.run_ns >> t.wait_ns >> t.slices) {
      sum.run_ns += t.run_ns;
      sum.wait_ns += t.wait_ns;
      sum.slices += t.slices;
    }
  }
  return sum;
}

}  // namespace corvale::bench
