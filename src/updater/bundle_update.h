#pragma once
// Installing a verified update archive into the running application bundle
// (<Name>.app/Contents/MacOS/corvale with lib/ and resources/ beside it, Contents/Info.plist).
// Everything happens inside one private work folder beside the bundle, on the same file system,
// ".corvale-update-<bundle name>" (one fixed name per bundle, so an interrupted install leaves at
// most one, which the next install clears before use and the next start sweeps):
// the archive is unpacked there with the model downloads' safe extraction, the new bundle is
// checked, and then swapped into place in one step (renameat2 RENAME_EXCHANGE; where the file
// system refuses an exchange, two renames with rollback). The work folder, holding the old tree
// after the swap, is removed on every path, so a failure leaves the installation as it was.
// Blocks the calling thread (a command task); holds no lock.
//
// Errors: "The downloaded update holds no application bundle",
//         "The downloaded update is not a Corvale bundle" (Info.plist missing or another id),
//         "The downloaded update is not version {}" (CFBundleShortVersionString differs),
//         "Failed to extract the update safely: {}", "Could not install the update: {}".
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.h"

namespace corvale::bundle_update {

inline constexpr std::string_view kBundleIdentifier = "com.corvale.app";

inline constexpr std::string_view kWorkPrefix = ".corvale-update-";

// <bundle's folder>/.corvale-update-<bundle name>
std::filesystem::path work_dir_for(const std::filesystem::path& bundle);
// work_dir_for(bundle), emptied of what an earlier install left, made afresh 0700.
Result<std::filesystem::path> make_work_dir(const std::filesystem::path& bundle);
// At start (no install runs yet): removes the bundle's work folder and the randomly named
// ".corvale-update-XXXXXX" folders that earlier versions left beside it. Links are removed as
// links. Fails with "Could not clear old update folders: {}" and goes on past each failure.
Result<> sweep_work_dirs(const std::filesystem::path& bundle);

// The renames of the swap; tests replace them to make the file system refuse a step. Each
// answers 0 or an errno value.
struct RenameOps {
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
};
RenameOps system_renames();

// Unpacks `archive` (inside `work_dir`), checks the bundle it holds and swaps it in for `bundle`.
// Removes `work_dir` before answering.
Result<> install_archive(const std::filesystem::path& archive, const std::filesystem::path& bundle,
                         const std::filesystem::path& work_dir, std::string_view expected_version,
                         const RenameOps& ops = system_renames());

// Puts `replacement` where `bundle` is. The old tree ends where `replacement` was (an exchange) or
// at `parking`; both lie inside the work folder.
Result<> swap_into_place(const std::filesystem::path& replacement, const std::filesystem::path& bundle,
                         const std::filesystem::path& parking, const RenameOps& ops);

}  // namespace corvale::bundle_update
