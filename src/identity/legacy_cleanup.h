#pragma once
// Removal of temporary and legacy data: the recorder's chunk folders in the system temporary
// folder, the run folders of programs that no longer run in the private temporary folder
// (util/private_temp.h), the per-user "tmp" folders, and a user's legacy history database and
// recordings.
// Only regular files and folders are removed; a symbolic link or any other object is refused by
// name and left in place. The walk holds each folder open and names entries relative to it, so a
// folder swapped for a link during the walk is never followed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvale::legacy_cleanup {

using ErrorList = std::vector<std::string>;

// True when the id is one normal path component: not empty, not "." or "..", no "/" and no NUL.
bool is_valid_user_id(std::string_view user_id);

// <app_data_dir>/users/<user_id>, or "Invalid user ID".
Result<std::filesystem::path> user_dir(const std::filesystem::path& app_data_dir, std::string_view user_id);

Result<> remove_file(const std::filesystem::path& path, bool secure);
Result<> remove_dir(const std::filesystem::path& path, bool secure);

void collect_result(const Result<>& result, ErrorList& errors);
Result<> finish(const ErrorList& errors);

// The system temporary folder: $TMPDIR, else /tmp.
std::filesystem::path system_temp_dir();

// Removes, files overwritten first, every run folder of <temp_dir>/corvale-<uid> whose lock no
// running program holds (this process's own is always held). Nothing to do without the folder.
Result<> sweep_private_temp(const std::filesystem::path& temp_dir = system_temp_dir());

// The "corvale_chunks_" folders of the system temporary folder, then sweep_private_temp.
Result<> cleanup_process_temp(const std::filesystem::path& temp_dir = system_temp_dir());
Result<> cleanup_user_temp(const std::filesystem::path& app_data_dir, std::string_view user_id);
Result<> cleanup_all_temp(const std::filesystem::path& app_data_dir,
                          const std::filesystem::path& temp_dir = system_temp_dir());
Result<> delete_legacy_data(const std::filesystem::path& app_data_dir, std::string_view user_id);

}  // namespace corvale::legacy_cleanup
