/*
 * Writes, reads and creates files and folders, mostly through POSIX calls, and reports failures as
 * text built from errno. Both writers push their bytes through write_all; one fills a temporary
 * and renames it over the target, the other removes the target and creates it anew. Of the two
 * folder makers, one works by full path and the other descends from an open base folder one name
 * at a time. An errno is copied before clean-up calls that could overwrite it.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvale::util {

namespace {

// 0 once every byte is written, else the errno of the write that failed.
int write_all(int fd, std::string_view contents) {
  // write may take fewer bytes than offered, so the rest is offered again; a call interrupted by a
  // signal is simply repeated.
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  // Each writer gets a fresh temporary of its own: two writers of one path sharing a name would
  // remove or rename each other's half-written file. O_EXCL never opens a link planted there.
  std::string name = path.string() + ".XXXXXX.partial";
  // The suffix length tells mkostemps where the X's end. It replaces them inside name, so tmp can
  // be built only afterwards.
  int fd = ::mkostemps(name.data(), static_cast<int>(std::string_view(".partial").size()), O_CLOEXEC);
  if (fd < 0) return fail("Failed to write {}: {}", path.string(), std::strerror(errno));
  const std::filesystem::path tmp(name);
  ::fchmod(fd, mode);
  if (int e = write_all(fd, contents)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("Failed to write {}: {}", path.string(), std::strerror(e));
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file. close runs even after a failed fsync, so the descriptor is not leaked, and
  // the fsync error is the one reported.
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
  // By now the new file is in place, so a folder that cannot be opened does not turn the result
  // into a failure.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<> write_private_file(const std::filesystem::path& path, std::string_view contents) {
  std::error_code ec;
  // The error is ignored because the open below settles it: if anything still stands at path,
  // O_EXCL makes the open fail.
  std::filesystem::remove(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("{}: {}", path.string(), std::strerror(errno));
  const int written = write_all(fd, contents);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (written || closed) return fail("{}: {}", path.string(), std::strerror(written ? written : closed));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Failed to read {}: {}", path.string(), std::strerror(errno));
  std::ostringstream ss;
  // An empty file inserts nothing and sets failbit on ss, but str() still returns the empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

Result<> create_private_dir(const std::filesystem::path& dir, mode_t mode) {
  // Each folder this makes gets the mode, not only the last: the umask would leave the parents
  // open to every user.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Collects missing folders from the deepest up: with only "a" present, "a/b/c" yields "a/b/c",
  // "a/b", and the loop below makes them in reverse. The root is its own parent, hence the break.
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the check above.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return fail("Failed to create {}: {}", dir.string(), std::strerror(errno));
    if (::chmod(it->c_str(), mode) != 0)
      return fail("Failed to set mode of {}: {}", it->string(), std::strerror(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) return fail("Failed to create {}: {}", dir.string(), "not a folder");
  // Needed for a folder that already existed, which the loop never touched.
  if (::chmod(dir.c_str(), mode) != 0) return fail("Failed to set mode of {}: {}", dir.string(), std::strerror(errno));
  return {};
}

Result<std::filesystem::path> create_private_dir_below(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative, mode_t mode) {
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("Failed to create {}: {}", (base / relative).string(), std::strerror(errno));
  std::filesystem::path shown = base;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // Names are checked as they are reached, so folders before a refused one may already have been
    // made. An absolute path fails on its first part, "/", and a trailing slash fails on its empty
    // last part.
    if (name.empty() || name == "." || name == ".." || name == "/")
      return fail("Failed to create {}: {}", (base / relative).string(), "not a plain relative path");
    shown /= name;
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST)
      return fail("Failed to create {}: {}", shown.string(), std::strerror(errno));
    // EEXIST above does not say what stands there; this open does, accepting only a real folder.
    // Later steps go through its descriptor, so replacing the name afterwards cannot redirect
    // them.
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int e = errno;
      struct stat st {};
      // The open's error alone may not tell a link from a file, so the entry itself is examined to
      // choose the message.
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return fail("Refusing a symbolic link in place of the folder {}", shown.string());
        if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", shown.string());
      }
      return fail("Failed to create {}: {}", shown.string(), std::strerror(e));
    }
    if (::fchmod(next.get(), mode) != 0)
      return fail("Failed to set mode of {}: {}", shown.string(), std::strerror(errno));
    // Closes the parent's descriptor and makes this folder the start of the next step.
    dir = std::move(next);
  }
  return shown;
}

}  // namespace corvale::util
