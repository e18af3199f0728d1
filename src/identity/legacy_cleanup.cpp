/*
 * Deletes files and folder trees through open folder descriptors, so that each name is looked up
 * inside a folder already held rather than along a path. The public removers split a path into
 * parent and last component and pass these to a pair of helpers, one of which recurses through
 * folders and hands regular files to the other. A single removal stops at its first failure, while
 * the cleanup functions built on top gather messages in an ErrorList and go on, joining them into
 * one error at the end. Something that is already absent mostly counts as removed, so a cleanup
 * can be repeated.
 */
#include "identity/legacy_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "security/secure_delete.h"
#include "util/fs.h"
#include "util/private_temp.h"

namespace corvale::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChunkPrefix = "corvale_chunks_";

using Fd = util::UniqueFd;

// The default argument is evaluated at the call, so call this straight after the failing function.
// Where another call such as close comes in between, save errno first and pass it in.
std::unexpected<Error> os_error(int e = errno) { return fail("{}", std::strerror(e)); }

// The names in a folder that is held open; "." and ".." left out.
Result<std::vector<std::string>> list_names(int dir_fd) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller's dir_fd stays open. The duplicate shares its read position with dir_fd, hence the
  // rewind before reading.
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return os_error();
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    int e = errno;
    ::close(dup_fd);
    return os_error(e);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Taken before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return os_error(e);
  return names;
}

// Opens the folder `name` of parent_fd without following a link, and checks that what was opened
// is what fstatat saw. `swapped` tells a folder replaced meanwhile from a plain failure.
Result<Fd> open_dir_at(int parent_fd, const std::string& name, const struct stat& seen, const fs::path& shown,
                       bool* swapped = nullptr) {
  auto refuse = [&] {
    if (swapped) *swapped = true;
    return fail("Refusing unsafe directory: {}", shown.string());
  };
  Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With these flags, a link or a non-folder in place of the folder seen earlier shows up as one
    // of these two codes.
    if (errno == ELOOP || errno == ENOTDIR) return refuse();
    return os_error();
  }
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) return os_error();
  // Device and inode together identify a folder, so another real folder put under the same name is
  // refused too, not only a link.
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return refuse();
  return fd;
}

Result<> remove_file_at(int parent_fd, const std::string& name, const fs::path& shown, bool secure);

// Depth first: the entries go before the folder itself. The first failure ends the walk, and what
// was removed up to then stays removed. Each level keeps its folder open during the recursion, so
// descriptors in use grow with the depth. `shown` serves for messages and is never used here to
// reach a file.
Result<> remove_dir_at(int parent_fd, const std::string& name, const fs::path& shown, bool secure) {
  struct stat st;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return os_error();
  }
  if (!S_ISDIR(st.st_mode)) return fail("Refusing unsafe directory: {}", shown.string());
  auto dir = open_dir_at(parent_fd, name, st, shown);
  if (!dir) return std::unexpected(dir.error());
  auto names = list_names(dir->get());
  if (!names) return std::unexpected(names.error());
  for (const auto& entry : *names) {
    fs::path entry_path = shown / entry;
    struct stat est;
    if (::fstatat(dir->get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    Result<> r;
    if (S_ISDIR(est.st_mode))
      r = remove_dir_at(dir->get(), entry, entry_path, secure);
    else if (S_ISREG(est.st_mode))
      r = remove_file_at(dir->get(), entry, entry_path, secure);
    else if (S_ISLNK(est.st_mode))
      r = fail("Refusing to follow symlink: {}", entry_path.string());
    else
      r = fail("Refusing unsafe file: {}", entry_path.string());
    if (!r) return r;
  }
  // Succeeds only on an empty folder, so an entry added after the listing makes this fail instead
  // of being lost unseen.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return os_error();
  return {};
}

Result<> remove_file_at(int parent_fd, const std::string& name, const fs::path& shown, bool secure) {
  struct stat st;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return os_error();
  }
  if (S_ISLNK(st.st_mode)) return fail("Refusing to follow symlink: {}", shown.string());
  if (!S_ISREG(st.st_mode)) return fail("Expected file: {}", shown.string());
  // The overwriting variant also gets the open folder and the name, and takes over the removal
  // entirely.
  if (secure) return crypto::secure_delete_file_at(parent_fd, name, shown);
  // unlinkat removes the name only; a link put in its place meanwhile is not followed.
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return os_error();
  return {};
}

// The folder that holds `path`, opened, and the last component. A missing parent means that
// nothing exists at the path; a parent that is not a folder is the error that reading the path
// would give.
struct Parent {
  Fd fd;
  std::string name;
  // When set, fd holds no folder; test this before using fd.
  bool missing = false;
};

// `refusal` is the start of the message for a path without a usable last component. "users/u1/tmp"
// gives the folder "users/u1" and the name "tmp"; "users/u1/" has an empty last component and is
// refused.
Result<Parent> open_parent(const fs::path& path, std::string_view refusal) {
  Parent p;
  p.name = path.filename().string();
  if (p.name.empty() || p.name == "." || p.name == "..") return fail("{}{}", refusal, path.string());
  auto parent = path.parent_path();
  // A bare name has an empty parent path, which stands for the working directory.
  p.fd = Fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!p.fd) {
    if (errno == ENOENT) {
      p.missing = true;
      return p;
    }
    return os_error();
  }
  return p;
}

}  // namespace

bool is_valid_user_id(std::string_view user_id) {
  // A "/" or ".." would lead out of the users folder, and a NUL would cut the path short once it
  // is passed as a C string.
  return !user_id.empty() && user_id != "." && user_id != ".." && user_id.find('/') == std::string_view::npos &&
         user_id.find('\0') == std::string_view::npos;
}

Result<fs::path> user_dir(const fs::path& app_data_dir, std::string_view user_id) {
  if (!is_valid_user_id(user_id)) return fail("Invalid user ID");
  return app_data_dir / "users" / std::string(user_id);
}

Result<> remove_file(const fs::path& path, bool secure) {
  auto parent = open_parent(path, "Expected file: ");
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return {};
  return remove_file_at(parent->fd.get(), parent->name, path, secure);
}

Result<> remove_dir(const fs::path& path, bool secure) {
  auto parent = open_parent(path, "Refusing unsafe directory: ");
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return {};
  return remove_dir_at(parent->fd.get(), parent->name, path, secure);
}

void collect_result(const Result<>& result, ErrorList& errors) {
  if (!result) errors.push_back(result.error().message);
}

// Success for an empty list; otherwise one error, so that "a" and "b" become "a; b".
Result<> finish(const ErrorList& errors) {
  if (errors.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) joined += "; ";
    joined += errors[i];
  }
  return fail(std::move(joined));
}

fs::path system_temp_dir() { return util::private_temp::system_temp_dir(); }

Result<> sweep_private_temp(const fs::path& temp_dir) {
  // One folder per user: for uid 1000 it is "corvale-1000".
  const fs::path root = temp_dir / fmt::format("corvale-{}", ::getuid());
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) return fail("Refusing unsafe directory: {}", root.string());
    return os_error();
  }
  auto names = list_names(dir.get());
  if (!names) return std::unexpected(names.error());
  ErrorList errors;
  for (const auto& name : *names) {
    if (!name.starts_with(util::private_temp::kRunPrefix)) continue;
    const fs::path shown = root / name;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A run folder that vanished since the listing needs no removal and is no error.
      if (errno != ENOENT) collect_result(os_error(), errors);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      errors.push_back(fmt::format("Refusing unsafe directory: {}", shown.string()));
      continue;
    }
    auto run = open_dir_at(dir.get(), name, st, shown);
    if (!run) {
      collect_result(std::unexpected(run.error()), errors);
      continue;
    }
    // Held: a running program's (this one's included). The lock is kept through the removal,
    // so a program starting now never takes the folder being emptied.
    if (::flock(run->get(), LOCK_EX | LOCK_NB) != 0) continue;
    // remove_dir_at opens the folder again for itself; `run` is there to carry the lock and must
    // stay in scope until this returns.
    collect_result(remove_dir_at(dir.get(), name, shown, true), errors);
  }
  return finish(errors);
}

Result<> cleanup_process_temp(const fs::path& temp_dir) {
  Fd dir(::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_error();
  auto names = list_names(dir.get());
  if (!names) return std::unexpected(names.error());
  ErrorList errors;
  for (const auto& name : *names) {
    // A byte prefix test: the prefix is ASCII, so an invalid sequence later in the name is irrelevant.
    if (!name.starts_with(kChunkPrefix)) continue;
    // A non-folder with this prefix is refused there, and its message is collected while the loop
    // goes on.
    collect_result(remove_dir_at(dir.get(), name, temp_dir / name, true), errors);
  }
  collect_result(sweep_private_temp(temp_dir), errors);
  return finish(errors);
}

Result<> cleanup_user_temp(const fs::path& app_data_dir, std::string_view user_id) {
  auto dir = user_dir(app_data_dir, user_id);
  if (!dir) return std::unexpected(dir.error());
  return remove_dir(*dir / "tmp", true);
}

Result<> cleanup_all_temp(const fs::path& app_data_dir, const fs::path& temp_dir) {
  ErrorList errors;
  collect_result(cleanup_process_temp(temp_dir), errors);

  const fs::path users = app_data_dir / "users";
  Fd data(::open(app_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) {
    // Without a data folder there are no users, so only the messages of the process cleanup remain
    // to report.
    if (errno == ENOENT) return finish(errors);
    collect_result(os_error(), errors);
    return finish(errors);
  }
  struct stat st;
  if (::fstatat(data.get(), "users", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) collect_result(os_error(), errors);
    return finish(errors);
  }
  if (!S_ISDIR(st.st_mode)) {
    errors.push_back(fmt::format("Refusing unsafe users directory: {}", users.string()));
    return finish(errors);
  }
  // Separates a replaced users folder, which is collected with the other messages, from a plain
  // failure to open it, which is returned by itself.
  bool swapped = false;
  auto users_fd = open_dir_at(data.get(), "users", st, users, &swapped);
  if (!users_fd) {
    if (!swapped) return std::unexpected(users_fd.error());  // a listing failure stands alone
    errors.push_back(fmt::format("Refusing unsafe users directory: {}", users.string()));
    return finish(errors);
  }
  auto names = list_names(users_fd->get());
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    struct stat est;
    if (::fstatat(users_fd->get(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
      collect_result(os_error(), errors);
      continue;
    }
    // Only folders can be users; files and links beside them are passed over without a message.
    if (!S_ISDIR(est.st_mode)) continue;
    auto user = open_dir_at(users_fd->get(), name, est, users / name);
    if (!user) {
      collect_result(std::unexpected(user.error()), errors);
      continue;
    }
    // "tmp" is looked up in the user folder just opened, and a user without one counts as done.
    collect_result(remove_dir_at(user->get(), "tmp", users / name / "tmp", true), errors);
  }
  return finish(errors);
}

Result<> delete_legacy_data(const fs::path& app_data_dir, std::string_view user_id) {
  auto dir = user_dir(app_data_dir, user_id);
  if (!dir) return std::unexpected(dir.error());
  ErrorList errors;
  // SQLite keeps the -wal and -shm files beside the database, so they go with it. Each removal is
  // tried even if an earlier one failed.
  for (const char* name : {"history.db", "history.db-wal", "history.db-shm"})
    collect_result(remove_file(*dir / name, false), errors);
  collect_result(remove_dir(*dir / "recordings", false), errors);
  // Only the temporary files are overwritten first; the database and recordings above are just
  // unlinked. The user's folder itself stays.
  collect_result(remove_dir(*dir / "tmp", true), errors);
  return finish(errors);
}

}  // namespace corvale::legacy_cleanup
