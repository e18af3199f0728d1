#pragma once
// What the fake cloud's services share: the options set through the control port, the faults
// scripted per service, the tickets and Soniox keys the desktop API issued, and the log of every
// request and socket. Owner: FakeCloud; its services hold a reference for their lifetime.
// Threads: any; one mutex guards everything. The log's edit functions run under it and must not
// call back into the state.
//
// Faults (one JSON object each; the first of a service's queue is taken by each of its requests
// or connections before anything is checked or used):
//   {"status": n, "body": text}   HTTP: that answer; sockets: the upgrade answered so
//   {"drop": true}                HTTP: read, closed unanswered; sockets: closed after the upgrade
//   {"delay_ms": n}               HTTP: answered after n ms; sockets: the end of audio answered so
//   {"raw": text or [texts]}      HTTP: 200 with that body; sockets: those texts answer the end of audio
//   {"refuse": true}              the connection reset unread (HTTP: after the request is read,
//                                 since the control shares the port)
//   {"error_code": n, "error_message": text, "after_bytes": n}
//                                 sockets: that error once after_bytes of audio arrived, then a close
//   {"invalid": true}             HTTP: 200 {"invalid":true}; sockets: a token without is_final
//                                 right after the configuration
//   {"never_finish": true}        HTTP: a 200 whose body stalls; sockets: no "finished" at the end
//   {"slow_upgrade_ms": n}        sockets: the upgrade answered after n ms
//   {"close_code": n, "close_reason": text, "after_bytes": n | "at_end": true}
//                                 sockets: a close frame after that much audio, or at the end of audio
//   {"no_ready": true}            live: partials without the "ready" message
//   {"ignore_stop": true}         live: the stop message is not answered
// The live service reads some of them its own way (fakes/fake_live.h).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/tone_speech.h"
#include "util/result.h"

namespace corvale::fakes {

struct Fault {
  enum class Kind {
    Status,
    Drop,
    Delay,
    Raw,
    Refuse,
    Error,
    Invalid,
    NeverFinish,
    SlowUpgrade,
    Close,
    NoReady,
    IgnoreStop
  };
  Kind kind = Kind::Status;
  int status = 0;
  std::string body;
  std::chrono::milliseconds delay{0};  // Delay, SlowUpgrade
  std::vector<std::string> raw;
  int64_t error_code = 0;
  std::string error_message;
  size_t after_bytes = 0;  // Error, Close
  uint16_t close_code = 1000;
  std::string close_reason;
  bool at_end = false;
  nlohmann::json source;  // as scripted, for the log

  // The error names the fault and what is wrong with it.
  static Result<Fault> parse(const nlohmann::json& j);
};

struct CloudOptions {
  int64_t lease_ms = 600'000;
  std::string polish = "echo";  // or "sentence"
  std::vector<std::string> medical_dictionary = {"lisinopril", "Metoprolol"};
  ToneTable tones = default_tones();
  // What tickets announce as "dictateUrl" in place of the dictate fake's address; an inner none
  // announces null.
  std::optional<std::optional<std::string>> dictate_url;
};

struct IssuedTicket {
  std::string ticket, session_id, site;
  int64_t issued_at_ms = 0, lease_expires_at_ms = 0;  // Unix time; the lease is "lease_ms" long
};

class CloudState {
 public:
  CloudOptions options() const;
  // Any of "lease_ms", "polish", "medical_dictionary", "tones"; nothing changes on an error.
  Result<void> set_options(const nlohmann::json& j);

  // Replaces the service's queue.
  void script(const std::string& service, std::vector<Fault> faults);
  std::optional<Fault> next_fault(const std::string& service);

  // A fresh ticket for a new session (or the same id opened again) on site "fake-site-1", its
  // lease starting now.
  IssuedTicket open_session(const std::string& session_id);
  enum class Renewal { Ok, UnknownSession, OtherSite };
  std::pair<Renewal, IssuedTicket> renew_session(const std::string& session_id, const std::string& site);
  // For the live and dictate fakes: a ticket admits one connection or one upload; a second use
  // or an unknown ticket gives nothing.
  std::optional<IssuedTicket> redeem_ticket(const std::string& ticket);

  std::string issue_soniox_key();
  bool soniox_key_issued(const std::string& key) const;

  // The log: {"requests": [...], "sockets": [...]}; entries are added, then edited in place.
  size_t add_request(nlohmann::json entry);
  size_t add_socket(nlohmann::json entry);
  void edit_request(size_t index, const std::function<void(nlohmann::json&)>& edit);
  void edit_socket(size_t index, const std::function<void(nlohmann::json&)>& edit);
  nlohmann::json log() const;

 private:
  mutable std::mutex mu_;
  CloudOptions options_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, std::string> session_sites_;
  std::map<std::string, IssuedTicket> unused_tickets_;
  std::set<std::string> soniox_keys_;
  nlohmann::json requests_ = nlohmann::json::array();
  nlohmann::json sockets_ = nlohmann::json::array();
};

// The log's form of request or upgrade headers: [[name, value], ...] in the order received.
// Bodies that are audio (an audio/* type, or not UTF-8) are logged as "body_bytes" and
// "body_sha256" in place of "body".
void log_body(nlohmann::json& entry, const std::string& content_type, const std::string& body);

}  // namespace corvale::fakes
