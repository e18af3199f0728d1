#pragma once
// The fake Soniox realtime API: a plain WebSocket upgrade at /soniox on its own listener. After
// the service's next scripted fault, the first text must be a configuration with an api_key the
// fake desktop API issued ({"error_code":401,"error_message":"Invalid API key"} and a close
// otherwise), "model" "stt-rt-v4", "audio_format" "pcm_s16le", "sample_rate" 16000 and
// "num_channels" 1 ({"error_code":400,...} and a close otherwise). Binary frames are 16-bit
// audio: each tone word heard (fakes/tone_speech.h) is sent at once as
// {"tokens":[{"text":" word","is_final":true}]} (no space before the first). The empty text
// frame ends the audio: the words still sounding, {"tokens":[{"text":"<fin>","is_final":true}]}
// and {"tokens":[],"finished":true} follow, and the fake waits for the client's close.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fakes/fake_cloud.h"

namespace corvale::fakes {

class FakeSoniox final : public FakeService {
 public:
  FakeSoniox(boost::asio::io_context& io, CloudState& state);
  ~FakeSoniox() override;

  std::string name() const override { return "soniox"; }
  std::string url() const override;  // ws://127.0.0.1:<port>/soniox
  Result<void> set_up(bool up) override;
  Result<void> check_fault(const Fault& fault) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
