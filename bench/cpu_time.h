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

}  // namespace corvale::bench
