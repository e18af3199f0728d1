// The model archive extractor on whatever bytes arrive, into a private folder removed after.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engines/model_files.h"
#include "fuzz/input.h"
#include "util/fs.h"
#include "util/remove_tree.h"

namespace fs = std::filesystem;

FUZZ_TARGET(data) {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "corvale-fuzz-tar-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  const fs::path archive = root / "a.tar.gz";
  const fs::path dest = root / "out";
  std::ofstream(archive, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  fs::create_directories(dest);
  // Small caps keep each run quick; the caps themselves are under test too.
  (void)corvale::model::safe_extract_tar_gz(archive, dest,
                                                      {.max_bytes = 1 << 20, .max_entries = 256, .max_depth = 16});
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (!fs::weakly_canonical(e.path()).string().starts_with(dest.string())) __builtin_trap();  // escaped
  if (!corvale::util::remove_tree(dest)) __builtin_trap();
  return 0;
}
