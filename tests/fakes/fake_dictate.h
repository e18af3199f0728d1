#pragma once
// The fake batch dictate endpoint on its own listener: POST /v1/dictate, after the service's next
// scripted fault ("status", "drop", "delay", "raw"), as the vendor answers it:
//   a bearer that is not an unused ticket of the fake desktop API -> 401 {"error":"unauthorized"}
//   a body over 57,600,044 bytes -> 413 {"error":"too large"} (refused from its announced length)
//   not "audio/wav", or not a 44-byte-header mono 16 kHz PCM16 WAV whose sizes agree
//     -> 400 {"error":"bad audio"}
//   otherwise {"text": the tone words heard (fakes/tone_speech.h), joined by spaces,
//     "cleaned": false, "mode": the X-Dictate-Mode header}
// A ticket admits one upload whatever its answer. Other paths 404. Log entries also carry
// "at_ms", the steady clock's milliseconds when the request had been read.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fakes/fake_cloud.h"

namespace corvale::fakes {

inline constexpr size_t kFakeDictateMaxBytes = 57'600'044;

class FakeDictate final : public FakeService {
 public:
  FakeDictate(boost::asio::io_context& io, CloudState& state);
  ~FakeDictate() override;

  std::string name() const override { return "dictate"; }
  std::string url() const override;  // http://127.0.0.1:<port>/v1/dictate
  std::string origin() const;        // http://127.0.0.1:<port>
  Result<void> set_up(bool up) override;
  Result<void> check_fault(const Fault& fault) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
