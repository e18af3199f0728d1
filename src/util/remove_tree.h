#pragma once
// Removal of a file, a link or a folder tree of any depth, never following a link. Any thread;
// no state, no locks.
#include <filesystem>

#include "util/result.h"

namespace corvale::util {

// Removes a file, a link (never what it points to) or a whole folder tree, however deep: it keeps
// two descriptors open and never builds a path longer than one name, so a tree of tens of
// thousands of levels goes as any other. A missing path is success. Fails with "{path}: {reason}".
Result<> remove_tree(const std::filesystem::path& path);

}  // namespace corvale::util
