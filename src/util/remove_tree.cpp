/*
 * Deletes a file, a link or a folder tree with an explicit stack in place of recursion.
 * clear_files unlinks entries of one open folder until it meets a sub-folder, whose name it hands
 * back; remove_tree steps into that one and repeats. When a folder has no sub-folder left, the
 * walk steps back to its parent, removes it by name and lists the parent again from the start. An
 * entry that has already vanished when it is to be unlinked counts as removed.
 */
#include "util/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/fs.h"

namespace corvale::util {
namespace {

std::string path_error(const std::filesystem::path& p, int err) {
  return fmt::format("{}: {}", p.string(), std::error_code(err, std::generic_category()).message());
}

// Unlinks the folder's files and links (never following one) and answers the name of its first
// sub-folder, none when only folders already gone remain.
Result<std::optional<std::string>> clear_files(int dir_fd, const std::filesystem::path& shown) {
  // closedir also closes the descriptor behind the stream, so the stream gets a duplicate and
  // dir_fd stays open for the caller. Both share one read position, hence the rewind: a folder is
  // listed again after each child.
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
  // readdir returns null both at the end and on failure, and only errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type, so the entry itself is asked, without following a
    // link.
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
    // A tolerated ENOENT from unlinkat would otherwise look like a readdir failure once the
    // listing ends.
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
    // The child that was entered, while dev and ino identify the folder that holds it.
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
    // For a/b/c the stack grows to {b, id of a}, {c, id of b}. With c empty, ".." must be b before
    // c is removed; then b is listed again and goes the same way, and the empty stack leaves a
    // itself to the rmdir below.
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
