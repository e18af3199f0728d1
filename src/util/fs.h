#pragma once
// File helpers with the program's safety defaults: atomic replacement through a temporary name,
// owner-only modes for clinical data, and removal that never follows symbolic links.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvale::util {

// Writes to a new "<path>.XXXXXX.partial" (a name of this call's own) with the given mode, flushes
// it to disk, then renames it over path: concurrent writers of one path each leave a whole file,
// the last rename winning. Nothing already in the folder is opened or followed; a crash mid-write
// can leave the temporary behind.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

Result<std::string> read_file(const std::filesystem::path& path);

// Creates the folder and its missing parents, each with the mode, and sets the last one's mode.
Result<> create_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace corvale::util
