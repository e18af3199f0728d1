#pragma once
// Child programs for the benchmarks: started with posix_spawn in an environment of our choosing,
// waited for by the file they write once ready, and stopped with SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvale::bench {

inline std::filesystem::path binary_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

// This process's environment with `set` ("NAME=value") in place of the same names, and without
// the names in `drop`.
inline std::vector<std::string> environment(const std::vector<std::string>& set,
                                            const std::vector<std::string>& drop = {}) {
  std::vector<std::string> env = set;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    const auto named = [&](const std::string& s) {
      const auto eq = s.find('=');
      const auto name = eq == std::string::npos ? s : s.substr(0, eq);
      return v.starts_with(name + "=");
    };
    bool skip = false;
    for (const auto& s : set) skip = skip || named(s);
    for (const auto& d : drop) skip = skip || named(d);
    if (!skip) env.emplace_back(v);
  }
  return env;
}

// The child's pid, or 0 when it could not be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, a[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
  return pid;
}

// Waits until `path` exists; false after `limit` or when the child ended first.
inline bool wait_for_file(const std::filesystem::path& path, pid_t child,
                          std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    int status = 0;
    if (child && ::waitpid(child, &status, WNOHANG) == child) return false;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace corvale::bench
