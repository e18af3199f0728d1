#pragma once
// File helpers with the program's safety defaults: atomic replacement through a temporary name,
// owner-only modes for clinical data, and removal that never follows symbolic links.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvale::util {

// Writes to "<path>.partial" with the given mode, flushes it to disk, then renames it over path.
// Whatever lies at "<path>.partial" beforehand (a stale file, a link) is removed, never followed.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

Result<std::string> read_file(const std::filesystem::path& path);

// Creates the folder and its missing parents, each with the mode, and sets the last one's mode.
Result<> create_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace corvale::util
