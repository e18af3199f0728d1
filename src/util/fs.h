#pragma once
// File helpers with the program's safety defaults: atomic replacement through a temporary name,
// owner-only modes for clinical data, and removal that never follows symbolic links.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace corvale::util {

// A file descriptor closed when it leaves scope (or on reset).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Writes to a new "<path>.XXXXXX.partial" (a name of this call's own) with the given mode, flushes
// it to disk, then renames it over path: concurrent writers of one path each leave a whole file,
// the last rename winning. Nothing already in the folder is opened or followed; a crash mid-write
// can leave the temporary behind.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

// Writes a new owner-only (0600) file: a leftover of that name, a symbolic link too, is removed and
// never followed. Not atomic: a reader may see it half-written. Fails with "{path}: {reason}".
Result<> write_private_file(const std::filesystem::path& path, std::string_view contents);

Result<std::string> read_file(const std::filesystem::path& path);

// Creates the folder and its missing parents, each with the mode, and sets the last one's mode.
Result<> create_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// base / relative, each folder of `relative` made when missing and given the mode, walked from
// base with openat and O_NOFOLLOW: a symbolic link (or anything but a folder) where one of them
// belongs is refused, and nothing is made or changed through it. `base` itself (the data folder)
// is taken as it is. Fails with "Refusing a symbolic link in place of the folder {}" or "{} is not
// a folder", else "Failed to create {}: {reason}".
Result<std::filesystem::path> create_private_dir_below(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative, mode_t mode = 0700);

}  // namespace corvale::util
