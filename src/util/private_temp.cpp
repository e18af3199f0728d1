#include "util/private_temp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "util/fs.h"
#include "util/random.h"

namespace corvale::util::private_temp {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> refuse(const fs::path& dir, std::string_view why) {
  return fail("The private temporary folder {} cannot be used: {}", dir.string(), why);
}

// The private root, opened without following a link and checked to be ours.
Result<UniqueFd> open_root(const fs::path& temp_root) {
  const fs::path root = temp_root / fmt::format("corvale-{}", ::getuid());
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return refuse(root, std::strerror(errno));
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return refuse(root, errno == ELOOP || errno == ENOTDIR ? "it is not a folder" : std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(root, std::strerror(errno));
  if (st.st_uid != ::getuid()) return refuse(root, "it belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return refuse(root, std::strerror(errno));
  return fd;
}

// A fresh run folder, locked. It is made under a name the sweep passes over and renamed once
// locked, so a sweep never takes a folder in the moment between its making and its locking.
Result<std::pair<fs::path, int>> make_run_folder(const fs::path& temp_root) {
  auto root = open_root(temp_root);
  if (!root) return std::unexpected(root.error());
  const fs::path root_path = temp_root / fmt::format("corvale-{}", ::getuid());
  const std::string tag = fmt::format("{}_{}", ::getpid(), to_hex(secure_random_bytes(6)));
  const std::string making = ".making_" + tag;
  const std::string name = std::string(kRunPrefix) + tag;
  if (::mkdirat(root->get(), making.c_str(), 0700) != 0)
    return fail("Failed to create {}: {}", (root_path / making).string(), std::strerror(errno));
  int fd = ::openat(root->get(), making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::renameat(root->get(), making.c_str(), root->get(), name.c_str()) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlinkat(root->get(), making.c_str(), AT_REMOVEDIR);
    return fail("Failed to create {}: {}", (root_path / name).string(), std::strerror(e));
  }
  return std::pair{root_path / name, fd};
}

}  // namespace

fs::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

Result<fs::path> private_root(const fs::path& temp_root) {
  auto fd = open_root(temp_root);
  if (!fd) return std::unexpected(fd.error());
  return temp_root / fmt::format("corvale-{}", ::getuid());
}

Result<fs::path> process_dir() {
  struct Made {
    fs::path path;
    int fd;
  };
  static std::mutex mu;
  static std::map<fs::path, Made> made;  // by temporary folder: tests move $TMPDIR between runs
  std::lock_guard l(mu);
  const fs::path temp_root = system_temp_dir();
  if (auto it = made.find(temp_root); it != made.end()) {
    // A folder removed from under the process (a test's temporary folder) is made again.
    struct stat st {};
    if (::fstat(it->second.fd, &st) == 0 && st.st_nlink > 0) return it->second.path;
    ::close(it->second.fd);
    made.erase(it);
  }
  auto folder = make_run_folder(temp_root);
  if (!folder) return std::unexpected(folder.error());
  // The descriptor stays open: its lock marks the folder as this running process's.
  made.emplace(temp_root, Made{folder->first, folder->second});
  return folder->first;
}

Result<RunFolder> RunFolder::make(const fs::path& temp_root) {
  auto folder = make_run_folder(temp_root);
  if (!folder) return std::unexpected(folder.error());
  return RunFolder(folder->first, folder->second);
}

RunFolder::RunFolder(RunFolder&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

RunFolder::~RunFolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvale::util::private_temp
