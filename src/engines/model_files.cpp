#include "engines/model_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "util/fs.h"
#include "util/log.h"

namespace corvale::model {
namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("corvale::engines::model_files"); }

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// An open temporary file; closed (and its close checked) before the caller renames it.
class OutFile {
 public:
  ~OutFile() {
    if (f_) std::fclose(f_);
  }
  Result<> open(const fs::path& path, bool append) {
    // Never through a link: the bytes of a download land in the models folder or nowhere.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return fail(fs_error(path, last_error()));
    f_ = ::fdopen(fd, append ? "ab" : "wb");
    if (!f_) {
      const auto ec = last_error();
      ::close(fd);
      return fail(fs_error(path, ec));
    }
    path_ = path;
    return {};
  }
  Result<> write(std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return fail(fs_error(path_, last_error()));
    return {};
  }
  Result<> close() {
    if (!f_) return {};
    const int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) return fail(fs_error(path_, last_error()));
    return {};
  }

 private:
  std::FILE* f_ = nullptr;
  fs::path path_;
};

enum class Attempt { Done, RestartFromZero };

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = decimal(value.substr(0, dash));
  auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    r.total = decimal(total);
    if (!r.total || *r.total <= *last) return std::nullopt;
  }
  return r;
}

namespace {

Result<Attempt> attempt_fetch(const ResumableFetch& f, std::uint64_t offset, bool may_restart) {
  net::StreamRequest req;
  req.url = f.url;
  req.stall_timeout = f.stall_timeout;
  req.max_redirects = 10;  // file hosts commonly redirect to their storage
  if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));

  OutFile out;
  std::optional<Error> error;
  bool restart = false;
  std::uint64_t stored = offset, expected = offset;
  std::optional<std::uint64_t> announced;
  const std::string too_large = fmt::format("The download is larger than {} MB", f.max_bytes / (1024 * 1024));
  bool over_cap = false;

  net::StreamCallbacks cb;
  cb.on_head = [&](const net::StreamHead& head) {
    if (head.status == 416 && offset > 0 && may_restart) {
      restart = true;
      return false;
    }
    if (head.status < 200 || head.status > 299) {
      error = Error(f.status_error + net::status_text(head.status));
      return false;
    }
    if (offset > 0 && head.status == 200) {
      logger()->info("Server ignored the range request; downloading {} from the start", f.url);
      stored = 0;
    }
    if (offset > 0 && head.status == 206) {
      // Bytes from anywhere else appended to the part would corrupt the file without a trace.
      auto value = net::find_header(head.headers, "content-range");
      auto range = value ? parse_content_range(*value) : std::nullopt;
      if (!range || range->first != offset) {
        logger()->warn("The server answered the range request of {} with another range; downloading from the start",
                       f.url);
        if (may_restart) {
          restart = true;
          return false;
        }
        error = Error(f.status_error + net::status_text(head.status));
        return false;
      }
    }
    announced = head.content_length;
    expected = stored + announced.value_or(0);
    if (f.max_bytes > 0 && expected > f.max_bytes) {
      error = Error(too_large);
      over_cap = true;
      return false;
    }
    if (f.create_parents) {
      std::error_code ec;
      fs::create_directories(f.temp_path.parent_path(), ec);
      if (ec) {
        error = Error(fs_error(f.temp_path.parent_path(), ec));
        return false;
      }
    }
    if (auto opened = out.open(f.temp_path, stored > 0); !opened) {
      error = opened.error();
      return false;
    }
    if (f.report_on_open && f.progress) f.progress(stored, expected);
    return true;
  };
  cb.on_chunk = [&](std::string_view data) {
    if (f.cancel && f.cancel->load()) {
      error = Error(f.cancelled_error);
      return false;
    }
    if (f.max_bytes > 0 && data.size() > f.max_bytes - std::min(stored, f.max_bytes)) {
      error = Error(too_large);
      over_cap = true;
      return false;
    }
    if (auto written = out.write(data); !written) {
      error = written.error();
      return false;
    }
    stored += data.size();
    if (f.progress) f.progress(stored, expected);
    return true;
  };

  const auto client = f.client ? f.client : net::make_curl_client();
  auto ended = client->stream(req, cb);
  auto closed = out.close();
  if (over_cap) {
    // Kept, the part would be resumed into the same refusal on every later try.
    std::error_code ec;
    fs::remove(f.temp_path, ec);
  }
  if (!ended) return std::unexpected(ended.error());
  if (restart) return Attempt::RestartFromZero;
  if (error) return std::unexpected(*error);
  if (!closed) return std::unexpected(closed.error());
  // libcurl notices a body cut short of its length; this holds whatever the transport said.
  if (announced && stored != expected) return fail("Download ended after {} of {} bytes", stored, expected);
  return Attempt::Done;
}

}  // namespace

std::string fs_error(const fs::path& p, const std::error_code& ec) {
  return fmt::format("{}: {}", p.string(), ec.message());
}

bool is_contained_relative_path(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_path()) return false;
  for (const auto& part : path)
    if (part == "..") return false;
  return true;
}

Result<> fetch_resumable(const ResumableFetch& f) {
  auto first = attempt_fetch(f, f.offset, true);
  if (!first) return std::unexpected(first.error());
  if (*first == Attempt::Done) return {};
  // The stored bytes already reach past the end of the file: they cannot be resumed.
  logger()->info("Range not satisfiable for {} from byte {}; downloading it again", f.url, f.offset);
  std::error_code ec;
  fs::remove(f.temp_path, ec);
  if (ec) return fail(fs_error(f.temp_path, ec));
  auto second = attempt_fetch(f, 0, false);
  if (!second) return std::unexpected(second.error());
  return {};
}

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

using Fd = util::UniqueFd;

// Opens (creating when missing) the first `count` folders of `parts` below `root`, one component
// at a time and never through a link: a link in the destination, whoever put it there, ends the
// extraction instead of leading outside it.
Result<Fd> open_folder(const Fd& root, const fs::path& destination, const std::vector<std::string>& parts,
                       std::size_t count) {
  Fd dir(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return fail(fs_error(destination, last_error()));
  fs::path shown = destination;
  for (std::size_t i = 0; i < count; ++i) {
    shown /= parts[i];
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return fail(fs_error(shown, last_error()));
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(fs_error(shown, last_error()));
    dir = std::move(next);
  }
  return dir;
}

// `budget` is what the archive may still write; a block that reaches past it ends the entry.
Result<> write_entry_data(archive* a, const Fd& folder, const std::string& leaf, const fs::path& target,
                          std::uint64_t& budget, const std::string& too_large) {
  // Always a new file: whatever stood under the name (a link, a hard link to a file elsewhere) is
  // unlinked, never written through.
  if (::unlinkat(folder.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) return fail(fs_error(target, last_error()));
  const int fd = ::openat(folder.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fs_error(target, last_error()));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t at = 0;
  std::uint64_t file_end = 0;
  Result<> result;
  for (;;) {
    const int rc = archive_read_data_block(a, &buf, &size, &at);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      result = fail(archive_text(a));
      break;
    }
    // Sparse entries give offsets; the gaps stay zero but count as written, so a sparse entry
    // cannot stand for a file of any size.
    const std::uint64_t end = static_cast<std::uint64_t>(at) + size;
    if (at < 0 || end > file_end) {
      if (at < 0 || end - file_end > budget) {
        result = fail(too_large);
        break;
      }
      budget -= end - file_end;
      file_end = end;
    }
    if (::lseek(fd, at, SEEK_SET) < 0) {
      result = fail(fs_error(target, last_error()));
      break;
    }
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = fail(fs_error(target, last_error()));
        break;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    if (!result) break;
  }
  if (::close(fd) != 0 && result) result = fail(fs_error(target, last_error()));
  return result;
}

}  // namespace

std::uint64_t unpacked_byte_cap(std::uint64_t size_mb) {
  if (size_mb == 0) return kMaxArchiveBytes;
  return std::min<std::uint64_t>(kMaxArchiveBytes, size_mb * 2 * 1024 * 1024 + 64ull * 1024 * 1024);
}

Result<> safe_extract_tar_gz(const fs::path& archive_path, const fs::path& destination, const ExtractLimits& limits) {
  const std::string too_large = fmt::format("The archive unpacks to more than {} MB", limits.max_bytes / (1024 * 1024));
  std::uint64_t budget = limits.max_bytes;
  std::uint64_t entries = 0;
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return fail("Failed to create an archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(archive_text(a.get()));
  const Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(fs_error(destination, last_error()));

  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archive_text(a.get()));
    if (++entries > limits.max_entries) return fail("The archive holds more than {} entries", limits.max_entries);
    const char* name = archive_entry_pathname(entry);
    if (!name) return fail("Archive entry without a readable path");

    const fs::path path(name);
    if (path.is_absolute() || path.has_root_path()) continue;
    if (!is_contained_relative_path(path)) continue;
    std::vector<std::string> parts;
    for (const auto& part : path)
      if (!part.empty() && part != ".") parts.push_back(part.string());
    // "./" names the destination itself: nothing to create, and no file may take its place.
    if (parts.empty()) continue;
    if (parts.size() > limits.max_depth)
      return fail("The archive nests folders deeper than {} levels", limits.max_depth);
    const fs::path target = destination / path;

    const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    auto folder = open_folder(root, destination, parts, is_dir ? parts.size() : parts.size() - 1);
    if (!folder) return std::unexpected(folder.error());

    // A hard link reads as a regular file with a link target; it is a link all the same.
    const bool is_link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    if (!is_dir && archive_entry_filetype(entry) == AE_IFREG && !is_link) {
      // The header's size refuses a bomb before a byte of it is inflated; the blocks are counted too.
      if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > budget)
        return fail(too_large);
      if (auto written = write_entry_data(a.get(), *folder, parts.back(), target, budget, too_large); !written)
        return written;
    }
    // Every other kind is skipped; libarchive passes over its data at the next header.
  }
  return {};
}

}  // namespace corvale::model
