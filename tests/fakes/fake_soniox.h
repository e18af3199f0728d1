#pragma once
// A stand-in for the Soniox realtime API on 127.0.0.1: a plain WebSocket upgrade at /soniox whose
// first text must be a configuration with an issued api_key ({"error_code":401,...} and a close
// otherwise). Binary frames are logged by size; the empty text frame makes it send its scripted
// replies and, unless never_finish, {"tokens":[],"finished":true}, then wait for the client's close.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvale::fakes {

class FakeSoniox {
 public:
  struct Script {
    std::vector<std::string> after_end;                              // texts sent after end of audio
    std::optional<std::pair<uint16_t, std::string>> close_on_audio;  // close at the first audio frame
    bool never_finish = false;
  };
  struct Log {
    std::string config;
    std::vector<size_t> audio_sizes;  // bytes per binary frame
    bool got_end = false;
    bool client_closed = false;
  };

  FakeSoniox();
  ~FakeSoniox();
  std::string ws_url() const;  // ws://127.0.0.1:<port>/soniox
  void issue_key(std::string key);
  void set_script(Script s);
  std::vector<Log> log() const;  // one per connection, in order

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
