#pragma once
// The signed self-updater: the framework plugin "updater" with
//   plugin:updater|check -> UpdateInfo {rid, currentVersion, version, date, body, rawJson} or null
//   plugin:updater|download_and_install {onEvent: channel id, rid} -> null once installed
// reading the endpoints and the minisign key of the configuration (updater.endpoints, .pubkey).
//
// check: the endpoints in order; a transport failure, a status outside 2xx (redirects are not
// followed) or a body that is not a manifest moves to the next; 204 answers null at once; no
// "linux-x86_64" entry, or a version not newer than the running one, answers null. `rid` is a
// handle to the release, kept by the Updater until that release is installed.
// download_and_install: downloads into a 0600 file in a private folder beside the running bundle,
// reporting on the channel ("channel:{id}" to the calling window) {"event": "Started", "data":
// {"contentLength"?}}, {"event": "Progress", "data": {"chunkLength"}} (at most one per 64 KiB or
// 100 ms, summing to the bytes received) and {"event": "Finished"}, all before it answers; then
// verifies the signature, and only then unpacks and swaps the bundle (updater/bundle_update.h).
//
// Owner: the plugin builds one Updater at set-up, keeps it for its commands and registers it as
// managed state. It runs no thread and needs no stopping.
//
// A release, by its rid:
//   none -> OFFERED            [check: a newer release with a "linux-x86_64" entry; its rid]
//   OFFERED -> DOWNLOADING     [download_and_install: the install flag taken, the work folder
//                               made; "Started" once the server answers 2xx]
//   DOWNLOADING -> DOWNLOADED  [install: every byte written and synced; "Finished"]
//   DOWNLOADED -> VERIFIED     [install: minisign::verify_file with the configured key]
//   VERIFIED -> INSTALLED      [bundle_update::install_archive; the rid is forgotten]
//   any of these -> OFFERED    [a failure: the work folder removed, the flag released; the same
//                               rid may be installed again]
//
// Invariants:
//   1. At most one install runs in the process; a second answers "An update is already being
//      installed" and leaves the first alone.
//   2. Nothing is unpacked or swapped before the signature of the whole download verifies with
//      the configured key.
//   3. The work folder, with the download in it, is removed however the install ends.
//   4. The channel messages of an install are sent before download_and_install answers, in the
//      order Started, Progress..., Finished, and a failure ends the sequence where it happens;
//      Finished comes only when the file is complete and synced.
//   5. A rid stays valid until its release is installed; every check that offers a release
//      makes a new rid.
//
// Threads: both commands are tasks on the pool; the release table has its own lock, never held
// across a transfer or an event callback; one install at a time (an atomic flag). The event
// callback runs on the command's thread (inside the HTTP client's transfer for Started and
// Progress): it must not use the Updater's HTTP client.
//
// Errors, exactly:
//   "No valid update key is configured"                (every check and install, bad key)
//   "Could not fetch a valid release manifest from the update endpoints"
//   "Unknown update", "An update is already being installed"
//   "This copy of Corvale cannot update itself: it was not installed from a release archive."
//   "The update's signature is not valid"              (the download is deleted)
//   "Failed to download the update: HTTP {status}", "Failed to download the update: {reason}",
//   "The update download ended after {} of {} bytes"   (a length other than announced)
//   "The update is larger than {} bytes"               (past the manifest's size, or the absolute
//                                                       cap; refused before the signature check,
//                                                       the partial file deleted)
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

inline constexpr uint64_t kMaxUpdateBytes = 1024ull * 1024 * 1024;  // ten times our largest bundle

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  // The running executable; none when unknown.
  std::function<std::optional<std::filesystem::path>()> executable;
  std::shared_ptr<net::HttpClient> client;  // none: a libcurl client
  std::string extra_ca_file = {};
  // No update archive may be longer: the entry's size when the manifest gives one, else this.
  uint64_t max_download_bytes = kMaxUpdateBytes;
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
