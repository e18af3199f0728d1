#pragma once
// The file work of model downloads, shared by the catalogue downloads and the on-device language
// models: a resumable transfer into a temporary file, and the unpacking of a tar.gz archive that
// never writes outside its destination. Both block the calling thread (a command task); neither
// takes a lock of ModelManager.
//
// A resumable transfer (`fetch_resumable`):
//   - offset > 0 asks for "Range: bytes={offset}-"; a 206 answer is appended to the file;
//   - a 200 answer holds the whole file: the file is emptied and written from byte 0;
//   - a 416 answer to a ranged request (the file already holds at least the whole body) discards
//     the file and asks once more from byte 0;
//   - any other status outside 200-299 fails with `status_error` followed by the status text;
//   - a body shorter than announced, a broken connection, a stall or a cancellation fails and
//     keeps the file as far as written, for a later resume. The caller renames it into place.
//   - a temporary file that is a symbolic link is refused, never written through.
//
// Errors: "{path}: {reason}" for file-system failures, the HTTP client's text for transfers,
// "Download ended after {} of {} bytes", and the caller's `cancelled_error`.
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace corvale::net {
class HttpClient;
}

namespace corvale::model {

struct ResumableFetch {
  std::string url;
  std::filesystem::path temp_path;
  std::uint64_t offset = 0;  // bytes already in temp_path
  // (stored, expected) after every written chunk, and once when the file is opened if
  // `report_on_open`. expected = the offset plus the announced length (0 when none was given).
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  bool report_on_open = false;
  bool create_parents = false;  // create the temporary file's missing folders
  std::string status_error;     // "Failed to download model: HTTP "
  // Set by another thread to stop the transfer at its next chunk.
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::string cancelled_error;
  std::shared_ptr<net::HttpClient> client;  // none: a new libcurl client
  std::chrono::milliseconds stall_timeout{60'000};
  // The stored file may not grow past this (0: no limit): a host that announces more, or sends
  // more, ends the transfer with "The download is larger than {} MB".
  std::uint64_t max_bytes = 0;
};

Result<> fetch_resumable(const ResumableFetch& fetch);

// The Content-Range of a 206 answer, "bytes <first>-<last>/<total or *>" (RFC 9110); none for
// anything else, a last before the first or a total not past the last. A resumed download goes on
// only when the answer starts where the part on disk ends; any other 206 starts it from zero.
struct ContentRange {
  std::uint64_t first = 0, last = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// "{path}: {reason}", the text of every file-system failure of the downloads.
std::string fs_error(const std::filesystem::path& path, const std::error_code& ec);

// For an archive whose size nothing tells: above any model or bundle we ship.
inline constexpr std::uint64_t kMaxArchiveBytes = 16ull * 1024 * 1024 * 1024;

// A relative path without any ".." component and not empty: safe to join under a folder.
bool is_contained_relative_path(const std::filesystem::path& path);

// Unpacks a gzip-compressed tar archive into `destination` (which must exist). Entries with an
// absolute path, a ".." component or a target outside the destination are skipped; so are hard
// and symbolic links, devices, FIFOs and every other kind but files and folders (their parent
// folders are still created). A link found in the destination is never followed: a file's name
// gets a new file, a folder that is a link ends the extraction. Permissions, owners and times in
// the archive are not applied.
// An archive past its limits ends the extraction at once, before the entry that passes one is
// written: "The archive unpacks to more than {} MB" (the files' sizes, sparse ones counted whole),
// "The archive holds more than {} entries", "The archive nests folders deeper than {} levels".
// What was written before a failure stays; the caller removes the destination (util::remove_tree
// removes any tree this can make).
struct ExtractLimits {
  std::uint64_t max_bytes = kMaxArchiveBytes;
  std::uint64_t max_entries = 10'000;
  std::size_t max_depth = 32;
};
Result<> safe_extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             const ExtractLimits& limits = {});

// The most an archive of a model of `size_mb` (the catalogue's size) may unpack to: twice that and
// 64 MB more; kMaxArchiveBytes when the size is unknown (0).
std::uint64_t unpacked_byte_cap(std::uint64_t size_mb);

}  // namespace corvale::model
