#pragma once
// A model file host and language-model registry on 127.0.0.1, for the download tests. Each file
// is served as a real host would (ranges honoured: 206 with the rest, 416 from the end on), or
// misbehaves as one file says: ranges ignored, a fixed status, a body cut short of its announced
// length, a body that stalls after some bytes, no announced length. Every connection has a thread
// of its own, so a stalled answer holds up nothing else.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvale::fakes {

struct FakeFile {
  std::string body = {};
  int status = 0;              // not 0: answer this status with an empty body
  bool ignore_ranges = false;  // always 200 with the whole body
  std::size_t short_by = 0;    // announce the whole length, send this many bytes fewer, close
  // Send this many body bytes, then nothing until release() or the host ends.
  std::optional<std::size_t> stall_after = std::nullopt;
  bool announce_length = true;  // false: no Content-Length, the end of the body closes
  std::size_t chunk = 16 * 1024;
};

class FakeModelHost {
 public:
  // port 0: any free port; a port in use throws boost::system::system_error.
  explicit FakeModelHost(uint16_t port = 0);
  ~FakeModelHost();
  FakeModelHost(const FakeModelHost&) = delete;
  FakeModelHost& operator=(const FakeModelHost&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>

  // Serves GET <path> (the query is not part of the match). Unknown paths answer 404.
  void put(const std::string& path, FakeFile file);
  void put_body(const std::string& path, std::string body) { put(path, FakeFile{.body = std::move(body)}); }
  // The registry answer for one engine version: {"models": models}.
  void put_registry(const std::string& version, const nlohmann::json& models, int status = 0);
  // Lets stalled answers send the rest of their body.
  void release();

  struct Request {
    std::string target;  // path and query as sent
    std::optional<std::string> range;
  };
  std::vector<Request> requests() const;
  std::vector<Request> requests_for(const std::string& path) const;

  // {"model_host": url(), "uzu_registry_origin": url()}
  nlohmann::json config_overlay() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
