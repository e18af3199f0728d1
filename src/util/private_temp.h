#pragma once
// Where the program's temporary clinical files live: speech windows, their timing files and the
// recorder's chunk folders. One private folder per user, <temp>/corvale-<uid> (0700, owned by the
// user, never a link), and in it one folder per running process, "corvale_run_<pid>_<random>",
// kept under an exclusive flock for as long as the process lives. The lock goes with the process,
// however it ends (SIGKILL included), so a folder whose lock can be taken belongs to no running
// program: the start-up sweep (legacy_cleanup::sweep_private_temp) removes it with everything in
// it. The pid in the name is for people reading the folder; the lock decides.
//
//   auto dir = util::private_temp::process_dir();   // made and locked on the first call
//
// Threads: any; the first call makes the folder under a lock of its own. The folder's descriptor
// stays open until the process ends (close-on-exec, so children never hold the lock).
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvale::util::private_temp {

inline constexpr std::string_view kRunPrefix = "corvale_run_";

// The system temporary folder: $TMPDIR, else /tmp.
std::filesystem::path system_temp_dir();

// <temp_root>/corvale-<uid>, made 0700 when missing. Refused, with the reason, when it is a link,
// not a folder, or someone else's; a folder of ours with a wider mode is narrowed to 0700.
Result<std::filesystem::path> private_root(const std::filesystem::path& temp_root = system_temp_dir());

// This process's folder inside private_root() of the current $TMPDIR, made and locked on the
// first call; later calls answer the same folder, or a new one when it was removed meanwhile.
Result<std::filesystem::path> process_dir();

// For tests: a process folder inside `temp_root`'s private root, made and locked for as long as
// the returned guard lives (the guard's destruction releases the lock, leaving the folder).
class RunFolder {
 public:
  static Result<RunFolder> make(const std::filesystem::path& temp_root);
  RunFolder(RunFolder&& o) noexcept;
  RunFolder& operator=(RunFolder&&) = delete;
  ~RunFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  RunFolder(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace corvale::util::private_temp
