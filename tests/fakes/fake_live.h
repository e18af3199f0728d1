#pragma once
// The fake live speech service ("corvale-live.v1") at /live on its own listener. The upgrade is
// accepted only when "Sec-WebSocket-Protocol" offers "corvale-live.v1" and "ticket." followed by an
// open ticket the fake desktop API issued and nobody used yet (else 401), and is answered with
// "corvale-live.v1". Then {"type":"ready"}; binary frames are 16-bit PCM at 16 kHz mono, each tone
// word heard (fakes/tone_speech.h) answered by {"type":"partial","text": the words so far};
// {"type":"stop"} by {"type":"final","text": all words} and {"type":"end"}, after which the fake
// waits for the client's close. {"ticket":t,"type":"renew"} with a fresh ticket of the session
// moves the lease on by the "lease_ms" option; a lease that passes is closed 1008 "lease expired",
// a ticket that does not renew 1008 "invalid ticket", a text that is not a JSON object 1003, an
// odd-length binary frame 1007. The socket's log keeps "final_sent_ns", the steady clock's reading
// just before the final was written.
// Faults: {"refuse"}, {"status"} (the upgrade answered so), {"drop"} (closed after the upgrade,
// before "ready"), {"close_code", "close_reason", "after_bytes"} (a close frame once that much audio
// arrived; 0: in place of "ready"), {"no_ready"}, {"raw": texts} (sent in place of "ready"),
// {"ignore_stop"}, {"delay_ms"} (the stop answered that much later).
// Threads: serves on FakeCloud's io thread.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fakes/fake_cloud.h"

namespace corvale::fakes {

class FakeLiveService final : public FakeService {
 public:
  FakeLiveService(boost::asio::io_context& io, CloudState& state);
  ~FakeLiveService() override;

  std::string name() const override { return "live"; }
  std::string url() const override;  // ws://127.0.0.1:<port>/live
  Result<void> set_up(bool up) override;
  Result<void> check_fault(const Fault& fault) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
