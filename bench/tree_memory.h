#pragma once
// The memory of a process tree as the tree's own: every page of memory that any of its processes
// maps counted once, however many of them map it, and in full whoever outside the tree maps it too.
// The kernel's proportional set size splits a shared page among all its mappers, so the tree's
// figure falls as other programs (another WebKit application, a browser) map the same library
// pages, and rises as they quit; this one depends on the tree alone. It also says how much of
// that is mapped by processes outside the tree as well (libraries, mostly).
//
// It reads each process's page map (/proc/<pid>/pagemap) for the physical page behind each
// virtual one and the kernel's map count of each (/proc/kpagecount): both need CAP_SYS_ADMIN
// (the benchmarks run as root here); without it the kernel hides the page frames, and the answer
// is the reason instead of a figure.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvale::bench {

struct TreeMemory {
  uint64_t own_kib = 0;             // every resident or swapped page of the tree, once
  uint64_t shared_outside_kib = 0;  // of those, pages that processes outside the tree map too
  uint64_t pss_kib = 0;             // the kernel's proportional figure, for comparison
};

namespace detail {

constexpr uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62, kFrameMask = (1ull << 55) - 1;

// The address ranges of a process that hold resident or swapped pages (smaps' Rss or Swap).
inline std::vector<std::pair<uint64_t, uint64_t>> touched_ranges(pid_t pid) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  uint64_t start = 0, end = 0;
  bool used = false;
  auto flush = [&] {
    if (used && end > start) out.emplace_back(start, end);
    used = false;
  };
  for (std::string line; std::getline(in, line);) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      flush();
      start = std::stoull(line.substr(0, dash), nullptr, 16);
      end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      // The vsyscall page lies outside the page map's range.
      if (start >= 0x800000000000ull) end = start;
      continue;
    }
    if (line.starts_with("Rss:") || line.starts_with("Swap:")) {
      std::istringstream v(line.substr(line.find(':') + 1));
      uint64_t kib = 0;
      v >> kib;
      used = used || kib > 0;
    }
  }
  flush();
  return out;
}

inline uint64_t pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4));
  return 0;
}

}  // namespace detail

// Why not, when the kernel does not show the page frames to this process, or none of the tree is
// running.
inline std::expected<TreeMemory, std::string> tree_memory(const std::vector<pid_t>& tree) {
  const std::string needs = "the kernel shows no page frames to this process (it needs CAP_SYS_ADMIN)";
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Physical frame (or swap entry, marked) to the number of the tree's mappings of it.
  std::unordered_map<uint64_t, uint32_t> mapped;
  bool frames_shown = false;
  size_t read = 0;
  TreeMemory m;
  for (pid_t pid : tree) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;  // ended meanwhile
    if (fd < 0) return std::unexpected("cannot read the page map of process " + std::to_string(pid) + ": " +
                                       std::strerror(errno) + " (" + needs + ")");
    ++read;
    m.pss_kib += detail::pss_kib(pid);
    std::vector<uint64_t> entries(4096);
    for (const auto& [start, end] : detail::touched_ranges(pid)) {
      for (uint64_t at = start; at < end;) {
        const uint64_t n = std::min<uint64_t>(entries.size(), (end - at) / page);
        const ssize_t got = ::pread(fd, entries.data(), n * 8, static_cast<off_t>(at / page * 8));
        if (got <= 0) break;
        for (size_t i = 0; i < static_cast<size_t>(got) / 8; ++i) {
          const uint64_t e = entries[i];
          if (e & detail::kPresent) {
            const uint64_t frame = e & detail::kFrameMask;
            if (frame == 0) continue;
            frames_shown = true;
            ++mapped[frame];
          } else if (e & detail::kSwapped) {
            ++mapped[(e & detail::kFrameMask) | detail::kSwapped];
          }
        }
        at += static_cast<uint64_t>(got) / 8 * page;
      }
    }
    ::close(fd);
  }
  if (read == 0) return std::unexpected("no process of the tree is running");
  if (!frames_shown) return std::unexpected(needs);
  m.own_kib = mapped.size() * page / 1024;
  // A resident page mapped more often than the tree maps it is mapped outside it too.
  const int counts = ::open("/proc/kpagecount", O_RDONLY | O_CLOEXEC);
  if (counts < 0) return std::unexpected(std::string("cannot read /proc/kpagecount: ") + std::strerror(errno) + " (" + needs + ")");
  for (const auto& [frame, ours] : mapped) {
    if (frame & detail::kSwapped) continue;
    uint64_t all = 0;
    if (::pread(counts, &all, 8, static_cast<off_t>(frame * 8)) == 8 && all > ours) m.shared_outside_kib += page / 1024;
  }
  ::close(counts);
  return m;
}

}  // namespace corvale::bench
