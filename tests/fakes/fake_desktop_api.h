#pragma once
// The fake desktop API: POST /api/desktop/live-ticket, /api/desktop/soniox-token and
// /api/desktop/dictation-polish with a bearer token and a JSON object body, as the vendor answers
// them, after the service's next scripted fault. Paths under /_fake/ go to the control.
//   no bearer -> 401 {"error":"unauthorized"}; a body that is not a JSON object, or a request
//   without the keys it needs -> 400 {"error":"bad request"}; another path -> 404.
//   live-ticket {"kind":"open", sessionId, language, mode} -> {"ticket", "site":"fake-site-1",
//     "url", "issuedAt": now ms, "leaseExpiresAt": now + lease_ms, "dictateUrl"};
//     {"kind":"renew", sessionId, site} -> a fresh ticket for that session (an unknown session
//     404 {"error":"unknown session"}, another site 409 {"error":"wrong site"}).
//   soniox-token, body exactly {} -> {"apiKey": a key the fake Soniox admits, "wsUrl",
//     "medicalDictionary": the medical_dictionary option}.
//   dictation-polish {text, medicalDictionary, language, mode "live"|"paste"} -> {"text": the
//     text, "changed": false}; with the polish option "sentence" its first letter upper-cased,
//     a final "." added unless it ends in . ? or !, and "changed": true.
// Each request's log entry holds "at_ms", the steady clock's milliseconds when it had been read.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/fake_listener.h"

namespace corvale::fakes {

class FakeDesktopApi final : public FakeService {
 public:
  struct Deps {
    boost::asio::io_context& io;
    CloudState& state;
    // The address of another service by name, when it has joined.
    std::function<std::optional<std::string>(const std::string&)> url_of;
    // The control: method, path and body -> status and JSON answer.
    std::function<std::pair<int, nlohmann::json>(const std::string&, const std::string&, const std::string&)> control;
  };
  explicit FakeDesktopApi(Deps deps);
  ~FakeDesktopApi() override;

  // One request answered as above, without the faults and the log: for a server that carries the
  // desktop API on an origin of its own. Call on the io thread.
  std::pair<int, nlohmann::json> answer(const std::string& path, const std::string& authorization,
                                        const std::string& body);

  std::string name() const override { return "desktop_api"; }
  std::string url() const override;
  Result<void> set_up(bool up) override;
  Result<void> check_fault(const Fault& fault) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
