#pragma once
// What the application is built from: the generated configuration (windows created at start,
// the content-security policy of the pages) and the embedded front-end files.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/capability.h"
#include "host/tray.h"
#include "host/window.h"

namespace corvale::host {

struct Asset {
  std::string_view key;   // path inside the built front end, beginning with "/"
  std::string_view data;  // the file's bytes, Brotli-compressed
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;             // also the name of the application-data folder
  std::vector<WindowConfig> windows;  // created at start-up
  std::string csp;                    // attached to every HTML answer
  std::vector<Asset> assets;
  // What the pages may ask of the plugins; none: every plugin command is open (host tests).
  std::optional<Capability> capability;
  // Served as "/app-config.json": what the pages read of the configuration.
  std::string page_config;
  // Makes the default window icon, 32 x 32 RGBA; asked for only where a window shows it, so a
  // headless start decodes no image.
  std::function<Result<Image>()> window_icon;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
};

}  // namespace corvale::host
