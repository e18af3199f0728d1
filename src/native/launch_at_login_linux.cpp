/*
 * Treats the autostart entry purely as a file: its presence means enabled, unlinking it disables,
 * and its contents are never read.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "native/launch_at_login.h"

namespace corvale::native {

Result<std::filesystem::path> XdgLaunchAtLogin::entry_path(std::string_view identifier) {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CONFIG_HOME is passed over like an empty one. With only HOME=/home/u set,
  // identifier a.b gives /home/u/.config/autostart/a.b.desktop.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else if (home && *home) {
    config = std::filesystem::path(home) / ".config";
  } else {
    return fail("Could not resolve the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return config / "autostart" / (std::string(identifier) + ".desktop");
}

Result<bool> XdgLaunchAtLogin::is_enabled() {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as enabled, just as
  // disable would remove it.
  if (::lstat(entry_.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail("Cannot inspect {}: {}", entry_.string(), std::strerror(errno));
}

Result<> XdgLaunchAtLogin::disable() {
  // unlink removes a symbolic link itself, never what it points to.
  if (::unlink(entry_.c_str()) == 0 || errno == ENOENT) return {};
  return fail("Cannot remove {}: {}", entry_.string(), std::strerror(errno));
}

}  // namespace corvale::native
