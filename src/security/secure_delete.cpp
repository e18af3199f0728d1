/*
 * Overwrites a file in place and then unlinks it. The checks and the overwrite go through one open
 * descriptor, and the removal goes by name within the open folder, so renaming a parent folder
 * meanwhile does not redirect it. The form that takes a path opens the parent folder and leaves
 * the deletion to secure_delete_file_at.
 */
#include "security/secure_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/log.h"
#include "util/random.h"

namespace corvale::crypto {
namespace {

constexpr size_t kOverwriteChunk = 8192;

auto logger() { return log::get("corvale::security::secure_delete"); }

std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<> secure_delete_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown_path) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail("{}", std::strerror(errno));
  }
  // O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a pipe from blocking the open.
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail("{}", std::strerror(errno));
  // Size and type are taken again from the opened file, replacing what the name showed before the
  // open.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    int e = errno;
    ::close(fd);
    return fail("{}", std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Expected file: {}", shown_path.string());
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kSecureDeleteMaxBytes) {
    ::close(fd);
    logger()->warn("File too large for secure deletion, using standard delete: {}", quoted(shown_path));
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail("{}", std::strerror(errno));
    return {};
  }
  uint64_t off = 0;
  while (off < size) {
    // A file of 10000 bytes goes out as 8192 and then 1808.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kOverwriteChunk, size - off));
    auto chunk = util::secure_random_bytes(n);
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(fd, chunk.data() + done, n - done, static_cast<off_t>(off + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of zero bytes sets no errno; treating it as EIO ends the loop.
        int e = w < 0 ? errno : EIO;
        ::close(fd);
        return fail("{}", std::strerror(e));
      }
      done += static_cast<size_t>(w);
    }
    off += n;
  }
  // Has to come before unlinkat: the data of a removed file might otherwise not reach the disk at
  // all.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail("{}", std::strerror(e));
  }
  if (::close(fd) != 0) return fail("{}", std::strerror(errno));
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail("{}", std::strerror(errno));
  logger()->debug("Securely deleted file: {}", quoted(shown_path));
  return {};
}

Result<> secure_delete_file(const std::filesystem::path& path) {
  struct stat st;
  // Looked up before the parent is opened, so that a missing folder also counts as already
  // deleted.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail("{}", std::strerror(errno));
  }
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail("Expected file: {}", path.string());
  auto parent = path.parent_path();
  int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail("{}", std::strerror(errno));
  auto r = secure_delete_file_at(dir_fd, name.string(), path);
  ::close(dir_fd);
  return r;
}

}  // namespace corvale::crypto
