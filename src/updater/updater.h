#pragma once
// The signed self-updater: the framework plugin "updater" with
//   plugin:updater|check -> UpdateInfo {rid, currentVersion, version, date, body, rawJson} or null
//   plugin:updater|download_and_install {onEvent: channel id, rid} -> null once installed
// reading the endpoints and the minisign key of the configuration (updater.endpoints, .pubkey).
//
// check: the endpoints in order; a transport failure, a status outside 2xx (redirects are not
// followed) or a body that is not a manifest moves to the next; 204 answers null at once; no
// "linux-x86_64" entry, or a version not newer than the running one, answers null. `rid` is a
// handle to the release, kept by the Updater until the process ends.
// download_and_install: downloads into a 0600 file in a private folder beside the running bundle,
// reporting on the channel ("channel:{id}" to the calling window) {"event": "Started", "data":
// {"contentLength"?}}, {"event": "Progress", "data": {"chunkLength"}} (at most one per 64 KiB or
// 100 ms, summing to the bytes received) and {"event": "Finished"}, all before it answers; then
// verifies the signature, and only then unpacks and swaps the bundle (updater/bundle_update.h).
//
// Threads: both commands are tasks on the pool; the release table has its own lock, never held
// across a transfer; one install at a time (an atomic flag). The event callback runs on the
// command's thread.
//
// Errors, exactly:
//   "No valid update key is configured"                (every check and install, bad key)
//   "Could not fetch a valid release manifest from the update endpoints"
//   "Unknown update", "An update is already being installed"
//   "This copy of Corvale cannot update itself: it was not installed from a release archive."
//   "The update's signature is not valid"              (the download is deleted)
//   "Failed to download the update: HTTP {status}", "Failed to download the update: {reason}",
//   "The update download ended after {} of {} bytes"   (a length other than announced)
//   and the installation texts of updater/bundle_update.h.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace corvale::host {
class Plugin;
}
namespace corvale::net {
class HttpClient;
}

namespace corvale::updater {

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  // The running executable; none when unknown.
  std::function<std::optional<std::filesystem::path>()> executable;
  std::shared_ptr<net::HttpClient> client;  // none: a libcurl client
  std::string extra_ca_file = {};
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater();

  // The UpdateInfo as JSON, or null.
  Result<nlohmann::json> check();
  // `on_event` receives each channel message in order.
  Result<> download_and_install(uint64_t rid, const std::function<void(const nlohmann::json&)>& on_event);

 private:
  struct Release;
  Result<> install(const Release& release, const std::function<void(const nlohmann::json&)>& on_event);

  UpdaterOptions options_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<const Release>> releases_;
  uint64_t next_rid_ = 1;
  std::atomic<bool> installing_{false};
};

// The plugin; its setup registers the Updater as managed state, from the app's context.
std::unique_ptr<host::Plugin> make_updater_plugin();

}  // namespace corvale::updater
