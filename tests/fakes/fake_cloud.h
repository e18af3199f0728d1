#pragma once
// A stand-in for the vendor's cloud on 127.0.0.1: the desktop API (FakeDesktopApi), the Soniox
// realtime API (FakeSoniox), the batch dictate endpoint (FakeDictate) and the live speech service
// (FakeLiveService), each on its own
// listener, sharing one CloudState. The control lives
// on the desktop API's port:
//   POST /_fake/script  {"service", "faults": [...]}  replaces that service's fault queue
//                       (the faults: fakes/fake_cloud_state.h)
//   POST /_fake/up      {"service", "up"}             closes or reopens the service's listener on
//                       its port (not the desktop API's, which carries the control)
//   POST /_fake/options {"lease_ms", "polish", "medical_dictionary", "tones", "dictate_url"} (any
//                       of them; "dictate_url" null or an address: what tickets carry as
//                       "dictateUrl" in place of the dictate fake's)
//   GET  /_fake/log     {"requests": [...], "sockets": [...]}
// Answers: 200 null (the log for /_fake/log), or 400 {"error": text}.
// build/fake-cloud prints info() as one line and serves until SIGINT or SIGTERM.
//
// Seam for the live and dictate fakes: a FakeService built on io() and state() joins under its
// name ("live", "dictate"); tickets then carry its url() as "url" or "dictateUrl" (until then
// "url" names a loopback port that refuses connections and "dictateUrl" is null), and the
// control reaches it by name. It admits a ticket through state().redeem_ticket.
// Threads: one io thread serves everything; the methods below may be called from any thread.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud_state.h"
#include "util/result.h"

namespace corvale::fakes {

class FakeService {
 public:
  virtual ~FakeService() = default;
  virtual std::string name() const = 0;
  virtual std::string url() const = 0;  // the address handed out to clients
  virtual Result<void> set_up(bool up) = 0;
  // Refuses faults this service cannot act out.
  virtual Result<void> check_fault(const Fault& fault) const = 0;
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string desktop_api_url() const;  // http://127.0.0.1:<port>
  std::string soniox_url() const;       // ws://127.0.0.1:<port>/soniox
  std::string dictate_url() const;      // http://127.0.0.1:<port>/v1/dictate
  std::string dictate_origin() const;   // http://127.0.0.1:<port>, the app's live_dictate_origin
  std::string live_url() const;         // ws://127.0.0.1:<port>/live
  std::string control_url() const;      // the desktop API's origin
  // {"desktop_api", "soniox", "dictate", "live", "control", "config": {"backend_origin", "live_dictate_origin"}}
  nlohmann::json info() const;

  // The desktop API's answer to a POST of `path` (no query), as its listener answers it without
  // faults or log entries: for a server that carries the desktop API on its own origin.
  std::pair<int, nlohmann::json> answer_desktop_api(const std::string& path, const std::string& authorization,
                                                    const std::string& body);

  // The control's operations, also reachable over HTTP.
  Result<void> script(const std::string& service, const nlohmann::json& faults);
  Result<void> set_up(const std::string& service, bool up);
  Result<void> set_options(const nlohmann::json& options);
  nlohmann::json log() const;

  boost::asio::io_context& io();
  CloudState& state();
  void join(std::unique_ptr<FakeService> service);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
