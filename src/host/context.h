#pragma once
// What the application is built from: the generated configuration (windows created at start,
// the content-security policy of the pages) and the embedded front-end files.
#include <string>
#include <string_view>
#include <vector>

#include "host/window.h"

namespace corvale::host {

struct Asset {
  std::string_view key;   // path inside the built front end, beginning with "/"
  std::string_view data;  // the file's bytes
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;             // also the name of the application-data folder
  std::vector<WindowConfig> windows;  // created at start-up
  std::string csp;                    // attached to every HTML answer
  std::vector<Asset> assets;
};

}  // namespace corvale::host
