/*
 * Replaces an installed application bundle with the one from a downloaded archive. The archive is
 * unpacked into a work folder, checked for identity and version, given its program modes back and
 * then swapped with the installed bundle by renaming. The work folder lies beside the bundle,
 * which normally puts both on one file system, as a rename requires. make_work_dir has to come
 * before install_archive, which removes the folder again on success and on failure.
 */
#include "updater/bundle_update.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "engines/model_files.h"
#include "native/bundle_info.h"
#include "util/fs.h"
#include "util/remove_tree.h"
#include "util/log.h"

#include <fmt/ranges.h>

namespace corvale::bundle_update {
namespace fs = std::filesystem;
namespace {

auto logger() { return log::get("corvale::updater::bundle_update"); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void remove_quietly(const fs::path& dir) {
  if (auto gone = util::remove_tree(dir); !gone) logger()->warn("Could not remove {}", gone.error().message);
}

Result<> install_in(const fs::path& archive, const fs::path& bundle, const fs::path& work_dir,
                    std::string_view expected_version, const RenameOps& ops) {
  const fs::path unpacked = work_dir / "unpacked";
  std::error_code ec;
  // create_directory answers false without an error when the folder already exists, so an archive
  // is not unpacked over leftovers.
  if (!fs::create_directory(unpacked, ec) || ec)
    return fail("Could not install the update: {}", model::fs_error(unpacked, ec));
  if (auto r = model::safe_extract_tar_gz(archive, unpacked); !r)
    return fail("Failed to extract the update safely: {}", r.error().message);

  std::vector<fs::path> folders;
  // is_directory follows links, so the extra test keeps a link to a folder from counting as a
  // bundle. Loose files beside the bundle are ignored, but a second folder makes the update fail.
  for (const auto& entry : fs::directory_iterator(unpacked, ec))
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) folders.push_back(entry.path());
  if (ec || folders.size() != 1) return fail("The downloaded update holds no application bundle");
  const fs::path& fresh = folders.front();

  // Identifier, main program and version are checked before the swap, so a wrong download leaves
  // the installed bundle untouched.
  auto info = native::read_bundle_info(fresh);
  if (!info || info->identifier != std::string(kBundleIdentifier) ||
      !fs::is_regular_file(fresh / "Contents" / "MacOS" / "corvale", ec))
    return fail("The downloaded update is not a Corvale bundle");
  if (info->short_version != expected_version) return fail("The downloaded update is not version {}", expected_version);

  // The extraction applies no modes: the programs of the bundle get theirs back.
  for (const auto& entry : fs::directory_iterator(fresh / "Contents" / "MacOS", ec)) {
    // chmod follows links, so without this test a link could change the mode of a file outside the
    // bundle.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (::chmod(entry.path().c_str(), 0755) != 0)
      return fail("Could not install the update: {}: {}", entry.path().string(), errno_text(errno));
  }
  if (ec) return fail("Could not install the update: {}", model::fs_error(fresh, ec));
  return swap_into_place(fresh, bundle, work_dir / "previous", ops);
}

}  // namespace

// The name is fixed for a given bundle, so a later run finds what an interrupted one left. The
// path must not end in a slash: filename() would then be empty and parent_path() the bundle
// itself, which would put the folder inside it.
fs::path work_dir_for(const fs::path& bundle) {
  return bundle.parent_path() / (std::string(kWorkPrefix) + bundle.filename().string());
}

Result<fs::path> make_work_dir(const fs::path& bundle) {
  const fs::path dir = work_dir_for(bundle);
  // What an interrupted install left there goes first; a link in its place goes as a link.
  if (auto cleared = util::remove_tree(dir); !cleared)
    return fail("Could not install the update: {}", cleared.error().message);
  // mkdir fails if something already has this name, so success means a new, empty folder. Mode
  // 0700 keeps other users out of it.
  if (::mkdir(dir.c_str(), 0700) != 0)
    return fail("Could not install the update: {}: {}", dir.string(), errno_text(errno));
  return dir;
}

Result<> sweep_work_dirs(const fs::path& bundle) {
  // This bundle's own folder, and the randomly named ones of earlier versions (six characters
  // after the prefix); another bundle's fixed-name folder beside it is left alone.
  std::vector<fs::path> stale{work_dir_for(bundle)};
  std::error_code ec;
  // Matches are collected first and removed after the loop, so the parent folder is not changed
  // while it is being read.
  for (const auto& entry : fs::directory_iterator(bundle.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == kWorkPrefix.size() + 6 && name.starts_with(kWorkPrefix)) stale.push_back(entry.path());
  }
  if (ec) return fail("Could not clear old update folders: {}", model::fs_error(bundle.parent_path(), ec));
  // Failures are gathered so that one folder that cannot be removed does not keep the rest from
  // being cleared.
  std::vector<std::string> errors;
  for (const auto& dir : stale) {
    if (auto gone = util::remove_tree(dir); !gone) errors.push_back(gone.error().message);
  }
  if (!errors.empty()) return fail("Could not clear old update folders: {}", fmt::join(errors, "; "));
  return {};
}

// Both operations answer 0 or the errno value. swap_into_place needs the exact code to tell an
// unsupported exchange from a real failure.
RenameOps system_renames() {
  return {
      .exchange =
          [](const fs::path& a, const fs::path& b) {
            return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
          },
      .rename = [](const fs::path& a, const fs::path& b) { return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno; },
  };
}

// The exchange swaps the two names in one step, so the bundle path is never without a bundle. The
// fallback takes two renames and leaves a short gap between them.
Result<> swap_into_place(const fs::path& replacement, const fs::path& bundle, const fs::path& parking,
                         const RenameOps& ops) {
  int err = ops.exchange(replacement, bundle);
  // After an exchange the old tree has the replacement's name, inside the work folder.
  if (err == 0) return {};
  // These codes mean that the kernel or file system does not offer the exchange, so EINVAL goes on
  // to the plain renames. Another code, such as EACCES, fails here with nothing moved.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP && err != ENOTSUP)
    return fail("Could not install the update: {}: {}", bundle.string(), errno_text(err));
  // If this first rename fails, the bundle is still in its place and there is nothing to undo. If
  // the second one fails, this one has to be reversed.
  if (int moved = ops.rename(bundle, parking); moved != 0)
    return fail("Could not install the update: {}: {}", bundle.string(), errno_text(moved));
  if (int placed = ops.rename(replacement, bundle); placed != 0) {
    if (int back = ops.rename(parking, bundle); back != 0)
      logger()->error("The bundle could not be put back from {}: {}", parking.string(), errno_text(back));
    return fail("Could not install the update: {}: {}", bundle.string(), errno_text(placed));
  }
  return {};
}

Result<> install_archive(const fs::path& archive, const fs::path& bundle, const fs::path& work_dir,
                         std::string_view expected_version, const RenameOps& ops) {
  auto installed = install_in(archive, bundle, work_dir, expected_version, ops);
  // Has to follow the swap: after an exchange the old bundle lies in the work folder and is
  // deleted with it. A failed removal is logged and does not turn a finished install into an
  // error.
  remove_quietly(work_dir);
  if (installed) logger()->info("Installed update {} into {}", expected_version, bundle.string());
  return installed;
}

}  // namespace corvale::bundle_update
