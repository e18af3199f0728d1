#pragma once
// Deleting files that held clinical data so that their bytes do not stay on disk.
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace corvale::crypto {

inline constexpr uint64_t kSecureDeleteMaxBytes = 52'428'800;

// Overwrites the file once with random bytes, forces that to disk, then removes it; files above
// 50 MiB are removed without the overwrite. A missing path succeeds. A symbolic link or anything
// but a regular file is refused and left in place.
Result<> secure_delete_file(const std::filesystem::path& path);
// The same for the entry `name` of the open folder dir_fd; shown_path names it in messages and logs.
Result<> secure_delete_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown_path);

}  // namespace corvale::crypto
