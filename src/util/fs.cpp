#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <sstream>
#include <vector>

namespace corvale::util {

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  // Each writer gets a fresh temporary of its own: two writers of one path sharing a name would
  // remove or rename each other's half-written file. O_EXCL never opens a link planted there.
  std::string name = path.string() + ".XXXXXX.partial";
  int fd = ::mkostemps(name.data(), static_cast<int>(std::string_view(".partial").size()), O_CLOEXEC);
  if (fd < 0) return fail("Failed to write {}: {}", path.string(), std::strerror(errno));
  const std::filesystem::path tmp(name);
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("Failed to write {}: {}", path.string(), std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  int synced = ::fsync(fd) == 0 ? 0 : errno;
  int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced || closed) {
    ::unlink(tmp.c_str());
    return fail("Failed to write {}: {}", path.string(), std::strerror(synced ? synced : closed));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("Failed to write {}: {}", path.string(), std::strerror(e));
  }
  // The rename lives in the folder; without syncing it a power loss can bring the old file back.
  auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Failed to read {}: {}", path.string(), std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<> create_private_dir(const std::filesystem::path& dir, mode_t mode) {
  // Each folder this makes gets the mode, not only the last: the umask would leave the parents
  // open to every user.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return fail("Failed to create {}: {}", dir.string(), std::strerror(errno));
    if (::chmod(it->c_str(), mode) != 0)
      return fail("Failed to set mode of {}: {}", it->string(), std::strerror(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) return fail("Failed to create {}: {}", dir.string(), "not a folder");
  if (::chmod(dir.c_str(), mode) != 0) return fail("Failed to set mode of {}: {}", dir.string(), std::strerror(errno));
  return {};
}

}  // namespace corvale::util

namespace corvale::util {
namespace {

std::string path_error(const std::filesystem::path& p, int err) {
  return fmt::format("{}: {}", p.string(), std::error_code(err, std::generic_category()).message());
}

// Unlinks the folder's files and links (never following one) and answers the name of its first
// sub-folder, none when only folders already gone remain.
Result<std::optional<std::string>> clear_files(int dir_fd, const std::filesystem::path& shown) {
  int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(path_error(shown, errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int err = errno;
    ::close(dup);
    return fail(path_error(shown, err));
  }
  ::rewinddir(d);
  std::optional<std::string> folder;
  Result<> failed;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      folder.emplace(name);
      break;
    }
    if (::unlinkat(dir_fd, e->d_name, 0) != 0 && errno != ENOENT) {
      failed = fail(path_error(shown / std::string(name), errno));
      break;
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (!failed) return std::unexpected(failed.error());
  if (!folder && err != 0) return fail(path_error(shown, err));
  return folder;
}

}  // namespace

Result<> remove_tree(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(path_error(path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_error(path, errno));
    return {};
  }
  UniqueFd cur(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!cur) return fail(path_error(path, errno));
  // The names and identities of the folders above the current one: going back up through ".."
  // must land where we came from, or the walk stops rather than delete somewhere else.
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Level> above;
  for (;;) {
    auto entry = clear_files(cur.get(), path);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) {
      const std::string& name = **entry;
      struct stat here{};
      if (::fstat(cur.get(), &here) != 0) return fail(path_error(path, errno));
      UniqueFd child(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        // Replaced by a file or link meanwhile: unlink that instead.
        if (errno == ENOTDIR || errno == ELOOP) {
          if (::unlinkat(cur.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return fail(path_error(path / name, errno));
          continue;
        }
        return fail(path_error(path / name, errno));
      }
      above.push_back({name, here.st_dev, here.st_ino});
      cur = std::move(child);
      continue;
    }
    if (above.empty()) break;
    UniqueFd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return fail(path_error(path, errno));
    struct stat pst{};
    if (::fstat(parent.get(), &pst) != 0) return fail(path_error(path, errno));
    const Level level = std::move(above.back());
    above.pop_back();
    if (pst.st_dev != level.dev || pst.st_ino != level.ino) return fail(path_error(path, EXDEV));
    cur = std::move(parent);
    if (::unlinkat(cur.get(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(path_error(path / level.name, errno));
  }
  cur.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(path_error(path, errno));
  return {};
}

}  // namespace corvale::util
