#pragma once
// Resident memory of this process for the benchmarks: current and peak, and a reset of the peak
// so that one step's own high-water mark can be read.
#include <fstream>
#include <string>

namespace corvale::bench {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// Sets the peak (VmHWM) back to the current resident size; false where the kernel refuses.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace corvale::bench
