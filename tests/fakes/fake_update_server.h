#pragma once
// A stand-in for the release hosts and the version-requirements answer of the web back end, over
// loopback HTTP: manifest endpoints (and any other path) answer a scripted status, body and
// delay; release archives are served with or without Content-Length (by a FakeModelHost of its
// own, so an archive has its own address).
//
// HTTP interface (also used by browser tests through build/fake-update-server):
//   GET  <scripted path>       the scripted reply; unscripted paths answer 404
//   POST /_fake/route {"path", "status", "body", "delay_ms", "content_type"}   scripts a path
//   POST /_fake/archive {"path", "body_base64", "announce_length"}   -> {"url"} of the archive
//   GET  /_fake/requests       the paths asked for, oldest first
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvale::fakes {

class FakeUpdateServer {
 public:
  struct Reply {
    int status = 200;
    std::string body = {};
    std::chrono::milliseconds delay{0};
    std::string content_type = "application/json";
  };

  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>
  void route(const std::string& path, Reply reply);
  // Answers the archive's address.
  std::string put_archive(const std::string& path, std::string bytes, bool announce_length = true);
  std::vector<std::string> requests() const;

  // The manifest paths the configuration names, in order.
  static constexpr const char* kEndpoint1 = "/desktop/latest.json";
  static constexpr const char* kEndpoint2 = "/latest.json";
  // {"backend_origin": url(), "updater": {"endpoints": [the two], "pubkey"}} for CORVALE_CONFIG.
  nlohmann::json config_overlay(const std::string& pubkey) const;

  // A manifest for `version` whose linux-x86_64 entry is `archive_url` with `signature`.
  static std::string manifest(const std::string& version, const std::string& archive_url, const std::string& signature);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
