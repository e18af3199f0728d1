/*
 * Packs a list of entries into a gzip-compressed tar held in a string, through a libarchive writer
 * whose callback appends each block it is handed. Every entry gets a header, and non-empty files
 * get their data after it. A refused header throws with libarchive's own message.
 */
#include "support/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace corvale::testing {

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  std::string out;
  auto on_write = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    // The answer must be the number of bytes taken; a smaller one would tell libarchive that the
    // write fell short.
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  // A last block size of 1 turns off padding, so no filler follows the gzip stream.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, on_write, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), 0644);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // Set before the header is written, because tar stores the size there and accepts no more
        // data than it states.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A hard link is a regular entry with a target and no data of its own; content holds the
        // target's name, not bytes.
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a.get()));
    if (e.kind == TarEntry::Kind::File && !e.content.empty())
      archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  // Flushes the tar end marker and the gzip trailer into out, which is incomplete until then.
  archive_write_close(a.get());
  return out;
}

void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  std::ofstream(path, std::ios::binary) << make_tar_gz(entries);
}

}  // namespace corvale::testing
