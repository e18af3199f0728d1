/*
 * Finds a newer release, then downloads, verifies and installs it. check() asks the endpoints in
 * turn, stores the release it settles on and hands out its rid; download_and_install() takes the
 * rid back, so address and signature come from the stored manifest and not from the caller. mu_
 * guards the releases and the rid counter, and installing_ lets one install through at a time.
 * install() settles key, bundle and work folder before it streams the archive to disk, verifies it
 * and passes it to bundle_update. The plugin offers both calls as commands.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "host/app.h"
#include "host/ipc.h"
#include "net/http_client.h"
#include "shell/app_lifecycle/build_identity.h"
#include "updater/bundle_update.h"
#include "updater/minisign.h"
#include "updater/release_manifest.h"
#include "util/fs.h"
#include "util/remove_tree.h"
#include "util/log.h"
#include "util/process.h"

namespace corvale::updater {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto logger() { return log::get("corvale::updater::updater"); }

constexpr std::string_view kNoManifest = "Could not fetch a valid release manifest from the update endpoints";
constexpr std::string_view kNotABundle =
    "This copy of Corvale cannot update itself: it was not installed from a release archive.";
constexpr uint64_t kProgressBytes = 64 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Removes the work folder however the install ends.
struct WorkDir {
  fs::path path;
  // Also runs after install_archive has already removed the folder; the result is dropped because
  // a destructor has nobody to report to.
  ~WorkDir() { (void)util::remove_tree(path); }
};

// write may take only part of the data: of 10 bytes it may accept 4, and the loop goes on with the
// other 6. A call that a signal interrupted before it wrote a byte is retried.
Result<> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("{}", errno_text(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

struct Updater::Release {
  release_manifest::Manifest manifest;
};

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  if (!options_.client) options_.client = net::make_curl_client();
  if (!options_.executable) options_.executable = [] { return process::current_executable(); };
}

Updater::~Updater() = default;

Result<json> Updater::check() {
  // Tested before any request, so no update is offered that install() would then refuse for want
  // of a key.
  if (auto key = minisign::parse_public_key(options_.pubkey); !key) return std::unexpected(key.error());
  const auto current = release_manifest::parse_semver(options_.current_version);
  if (!current) return fail("The running version {} is not a semantic version", options_.current_version);

  for (const auto& endpoint : options_.endpoints) {
    net::HttpRequest req;
    req.url = endpoint;
    req.headers = {{"Accept", "application/json"}};
    req.connect_timeout = std::chrono::seconds(10);
    req.timeout = std::chrono::seconds(30);
    req.max_redirects = 0;
    req.max_response_bytes = 1024 * 1024;
    req.extra_ca_file = options_.extra_ca_file;
    auto answer = options_.client->send(req);
    if (!answer) {
      logger()->warn("Update endpoint {} failed: {}", endpoint, answer.error().message);
      continue;
    }
    // 204 is a full answer: there is nothing to install, and the remaining endpoints are not
    // asked.
    if (answer->status == 204) return json(nullptr);
    if (answer->status < 200 || answer->status > 299) {
      logger()->warn("Update endpoint {} answered {}", endpoint, net::status_text(answer->status));
      continue;
    }
    auto manifest = release_manifest::parse(answer->body);
    if (manifest && manifest->entry) {
      if (auto allowed = config::check_http_address("The update's address", manifest->entry->url); !allowed)
        manifest = std::unexpected(allowed.error());
    }
    if (!manifest) {
      logger()->warn("Update endpoint {} sent no release manifest: {}", endpoint, manifest.error().message);
      continue;
    }
    if (!manifest->entry) return json(nullptr);
    // The dereference holds because release_manifest::parse has refused versions that parse_semver
    // cannot read. Equal versions give null too, so neither a reinstall nor a downgrade is
    // offered.
    if (release_manifest::compare(*release_manifest::parse_semver(manifest->version), *current) <= 0)
      return json(nullptr);

    // Shared, so that an install can go on using the release after mu_ is let go.
    auto release = std::make_shared<const Release>(Release{*manifest});
    uint64_t rid;
    {
      std::lock_guard lock(mu_);
      rid = next_rid_++;
      releases_.emplace(rid, release);
    }
    json raw = json::parse(manifest->raw_json, nullptr, false);
    return json{{"rid", rid},
                {"currentVersion", options_.current_version},
                {"version", manifest->version},
                {"date", manifest->pub_date ? json(*manifest->pub_date) : json(nullptr)},
                {"body", manifest->notes},
                {"rawJson", std::move(raw)}};
  }
  return fail("{}", kNoManifest);
}

Result<> Updater::download_and_install(uint64_t rid, const std::function<void(const json&)>& on_event) {
  std::shared_ptr<const Release> release;
  {
    std::lock_guard lock(mu_);
    if (auto it = releases_.find(rid); it != releases_.end()) release = it->second;
  }
  if (!release) return fail("Unknown update");
  // exchange answers the previous value, so of two simultaneous calls just one sees false and goes
  // on.
  if (installing_.exchange(true)) return fail("An update is already being installed");
  auto done = install(*release, on_event);
  installing_ = false;
  // After a failure the release stays, so the page can try again with the same rid.
  if (done) {
    std::lock_guard lock(mu_);
    releases_.erase(rid);
  }
  return done;
}

Result<> Updater::install(const Release& release, const std::function<void(const json&)>& on_event) {
  auto key = minisign::parse_public_key(options_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto exe = options_.executable();
  auto bundle = exe ? app_lifecycle::bundle_for_executable(*exe) : std::nullopt;
  std::error_code ec;
  if (!bundle || !fs::is_regular_file(*bundle / "Contents" / "Info.plist", ec)) return fail("{}", kNotABundle);
  // The entry is set: check() returns before storing a release that has none.
  const auto& entry = *release.manifest.entry;

  auto made = bundle_update::make_work_dir(*bundle);
  if (!made) return std::unexpected(made.error());
  // From here on, each return removes the folder. Being declared before fd, it is destroyed after
  // it, so the file is closed first.
  WorkDir work{*made};
  const fs::path archive = work.path / "update.tar.gz";
  // O_EXCL and O_NOFOLLOW make the open fail if something already bears the name, a link included,
  // so the download goes into a new file.
  util::UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("Failed to download the update: {}: {}", archive.string(), errno_text(errno));

  // Whatever the server says or omits, no more than this reaches the disk.
  const uint64_t cap = entry.size ? std::min(*entry.size, options_.max_download_bytes) : options_.max_download_bytes;
  // With a manifest size of 300 and an option limit of 200 the cap is 200: a manifest can lower
  // the limit but not raise it.
  auto too_large = [&] { return fmt::format("The update is larger than {} bytes", cap); };
  std::optional<uint64_t> announced;
  // The callbacks can only answer false to stop the stream, so the reason travels out through
  // here.
  std::optional<std::string> refusal;
  // received is the running total, pending the part not yet reported. report() sets pending back
  // to 0, so the chunkLength values add up to the bytes received.
  uint64_t received = 0, pending = 0;
  auto last_report = std::chrono::steady_clock::now();
  auto report = [&] {
    on_event({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
    pending = 0;
    last_report = std::chrono::steady_clock::now();
  };
  net::StreamRequest req{.url = entry.url};
  req.connect_timeout = std::chrono::seconds(10);
  req.stall_timeout = std::chrono::seconds(60);
  req.max_redirects = 5;
  req.https_redirects_only = true;
  net::StreamCallbacks callbacks{
      .on_head =
          [&](const net::StreamHead& head) {
            if (head.status < 200 || head.status > 299) {
              refusal = fmt::format("Failed to download the update: HTTP {}", net::status_text(head.status));
              return false;
            }
            announced = head.content_length;
            if (announced && *announced > cap) {
              refusal = too_large();
              return false;
            }
            json data = json::object();
            if (announced) data["contentLength"] = *announced;
            on_event({{"event", "Started"}, {"data", std::move(data)}});
            return true;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            // received stays at or below cap, so the subtraction cannot wrap. With cap 100 and 90
            // received, a chunk of 20 exceeds the remaining 10 and is refused before a byte of it
            // is written.
            if (chunk.size() > cap - received) {
              refusal = too_large();
              return false;
            }
            if (auto w = write_all(fd.get(), chunk); !w) {
              refusal = fmt::format("Failed to download the update: {}: {}", archive.string(), w.error().message);
              return false;
            }
            received += chunk.size();
            pending += chunk.size();
            if (announced && received > *announced) {
              refusal = fmt::format("The update download ended after {} of {} bytes", received, *announced);
              return false;
            }
            if (pending >= kProgressBytes || std::chrono::steady_clock::now() - last_report >= kProgressInterval)
              report();
            return true;
          },
  };
  auto streamed = options_.client->stream(req, callbacks);
  // Looked at before streamed, whose own error would hide the real reason for the stop.
  if (refusal) {
    fd.reset();
    fs::remove(archive, ec);  // nothing of a refused download stays, not even until the work folder goes
    return fail("{}", *refusal);
  }
  if (!streamed) return fail("Failed to download the update: {}", streamed.error().message);
  if (pending > 0) report();
  if (announced && received != *announced)
    return fail("The update download ended after {} of {} bytes", received, *announced);
  if (::fsync(fd.get()) != 0) return fail("Failed to download the update: {}", errno_text(errno));
  fd.reset();
  // Means that the download is complete, not the install: a bad signature still comes back as the
  // result.
  on_event({{"event", "Finished"}});

  auto signature = minisign::parse_base64_signature(entry.signature);
  if (!signature) return std::unexpected(signature.error());
  // The archive must pass here before install_archive unpacks it; the version goes along to be
  // compared with the one in the bundle.
  if (auto verified = minisign::verify_file(*key, *signature, archive); !verified) return verified;
  return bundle_update::install_archive(archive, *bundle, work.path, release.manifest.version);
}

namespace {

class UpdaterPlugin final : public host::Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  Result<Outcome> setup(host::App& app) override {
    const auto& ctx = app.context();
    UpdaterOptions options{.endpoints = ctx.updater_endpoints,
                           .pubkey = ctx.updater_pubkey,
                           .current_version = ctx.version,
                           .executable = {},
                           .client = {}};
    if (auto cfg = config::process_config(); cfg) options.extra_ca_file = (*cfg)->extra_ca_file;
    updater_ = std::make_shared<Updater>(std::move(options));
    (void)app.manage(updater_);  // false only when a test registered its own first
    // An install that a crash or a kill interrupted left its download and unpacked tree behind.
    if (auto exe = process::current_executable())
      if (auto bundle = app_lifecycle::bundle_for_executable(*exe))
        if (auto swept = bundle_update::sweep_work_dirs(*bundle); !swept)
          logger()->warn("{}", swept.error().message);
    // A failed sweep is only logged and does not keep the application from starting.
    return Outcome::Continue;
  }

  void register_commands(host::CommandTable& t) override {
    using host::ipc::AppRef;
    using host::ipc::Arg;
    using host::ipc::Label;
    // Both commands use updater_, which setup() fills, so setup() must have run before either is
    // called.
    t.task("plugin:updater|check", [this]() -> Result<json> { return updater_->check(); });
    t.task(
        "plugin:updater|download_and_install",
        [this](host::App& app, std::string label, uint64_t channel, uint64_t rid) -> Result<> {
          const std::string event = fmt::format("channel:{}", channel);
          // A lost progress event is logged and the install goes on, since the outcome travels in
          // the command's own result.
          return updater_->download_and_install(rid, [&](const json& message) {
            if (auto sent = app.emit_to(label, event, message); !sent)
              logger()->warn("Update progress not delivered: {}", sent.error().message);
          });
        },
        AppRef{}, Label{}, Arg<uint64_t>{"onEvent"}, Arg<uint64_t>{"rid"});
  }

 private:
  std::shared_ptr<Updater> updater_;
};

}  // namespace

std::unique_ptr<host::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace corvale::updater
