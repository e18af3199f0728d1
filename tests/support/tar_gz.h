#pragma once
// Builds gzip-compressed tar archives for the extraction tests, hostile entries included: the
// writer keeps every name as given ("../evil", "/abs"), and links and FIFOs as entries.
#include <filesystem>
#include <string>
#include <vector>

namespace corvale::testing {

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string content = {};  // a file's bytes; the target of a link
};

// Answers the archive's bytes.
std::string make_tar_gz(const std::vector<TarEntry>& entries);
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);

}  // namespace corvale::testing
