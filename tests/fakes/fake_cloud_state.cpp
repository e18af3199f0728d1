/*
 * Turns scripted JSON faults into typed values and keeps the state the fake services share.
 * Fault::parse finds the one key that names the kind, refuses keys that kind does not take, and
 * then reads the values. The CloudState methods hold the one mutex for their whole body and return
 * copies, so a caller can use a result without the lock. A ticket waits in unused_tickets_ from
 * its issue until it is redeemed, while session_sites_ keeps the site that a renewal must name.
 * The log only grows, so the index from add_request or add_socket stays good for later edits.
 */
#include "fakes/fake_cloud_state.h"

#include <openssl/sha.h>

#include "util/random.h"
#include "util/unicode.h"

namespace corvale::fakes {

using nlohmann::json;

namespace {

// One row of the fault grammar: the key that names the kind, and the optional keys allowed beside
// it.
struct KindKeys {
  const char* primary;
  Fault::Kind kind;
  std::set<std::string> companions;
};

// Built once, on first use. parse recognises kinds only through this table, so a new kind needs a
// row here as well as a case in the switch.
const std::vector<KindKeys>& kinds() {
  static const std::vector<KindKeys> k = {
      {"status", Fault::Kind::Status, {"body"}},
      {"drop", Fault::Kind::Drop, {}},
      {"delay_ms", Fault::Kind::Delay, {}},
      {"raw", Fault::Kind::Raw, {}},
      {"refuse", Fault::Kind::Refuse, {}},
      {"error_code", Fault::Kind::Error, {"error_message", "after_bytes"}},
      {"invalid", Fault::Kind::Invalid, {}},
      {"never_finish", Fault::Kind::NeverFinish, {}},
      {"slow_upgrade_ms", Fault::Kind::SlowUpgrade, {}},
      {"close_code", Fault::Kind::Close, {"close_reason", "after_bytes", "at_end"}},
      {"no_ready", Fault::Kind::NoReady, {}},
      {"ignore_stop", Fault::Kind::IgnoreStop, {}},
  };
  return k;
}

// Reads an integer in [lo, hi], both ends included. The key must be present, since at() throws
// otherwise; callers have found it first.
Result<int64_t> integer(const json& j, const char* key, int64_t lo, int64_t hi) {
  const json& v = j.at(key);
  // The type test comes first because get would throw on a text. A float such as 5.0 is refused
  // too.
  if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi)
    return fail("\"{}\" must be an integer from {} to {}", key, lo, hi);
  return v.get<int64_t>();
}

}  // namespace

Result<Fault> Fault::parse(const json& j) {
  auto bad = [&](std::string why) { return fail("fault {}: {}", j.dump(), why); };
  if (!j.is_object()) return bad("not an object");
  const KindKeys* found = nullptr;
  // Goes through the whole table even after a match, so that a second kind is noticed: {"drop":
  // true, "status": 500} fails as two faults.
  for (const auto& k : kinds()) {
    if (!j.contains(k.primary)) continue;
    if (found) return bad(fmt::format("\"{}\" and \"{}\" are two faults", found->primary, k.primary));
    found = &k;
  }
  if (!found) return bad("no fault named");
  // A companion counts only with its own kind: {"status": 503, "body": "x"} passes, while {"drop":
  // true, "body": "x"} fails on "body".
  for (const auto& [key, value] : j.items())
    if (key != found->primary && !found->companions.count(key)) return bad(fmt::format("unknown key \"{}\"", key));
  Fault f;
  f.kind = found->kind;
  f.source = j;
  // Only the JSON value true matches; 1, "true" and false are all refused, so {"drop": false} is
  // an error and not a way to say "no fault".
  auto flag = [&](const char* key) -> Result<void> {
    if (j.at(key) != true) return fail("fault {}: \"{}\" must be true", j.dump(), key);
    return {};
  };
  // An absent key is a success and leaves the field's default in place.
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    if (!j.contains(key)) return {};
    if (!j.at(key).is_string()) return fail("fault {}: \"{}\" must be a string", j.dump(), key);
    out = j.at(key).get<std::string>();
    return {};
  };
  // The lower bound of 0 keeps the cast to size_t from wrapping a negative number.
  auto after = [&]() -> Result<void> {
    if (!j.contains("after_bytes")) return {};
    auto n = integer(j, "after_bytes", 0, INT64_MAX);
    if (!n) return bad(n.error().message);
    f.after_bytes = size_t(*n);
    return {};
  };
  // Starts as a success, so cases that return their own errors, such as Delay and Raw, need not
  // set it.
  Result<void> ok;
  switch (f.kind) {
    case Kind::Status: {
      auto n = integer(j, "status", 100, 599);
      if (!n) return bad(n.error().message);
      f.status = int(*n);
      ok = text("body", f.body);
      break;
    }
    case Kind::Delay:
    case Kind::SlowUpgrade: {
      // found->primary is "delay_ms" or "slow_upgrade_ms" here; both fill the same field, up to
      // ten minutes.
      auto n = integer(j, found->primary, 0, 600'000);
      if (!n) return bad(n.error().message);
      f.delay = std::chrono::milliseconds(*n);
      break;
    }
    case Kind::Raw: {
      const json& r = j.at("raw");
      // A single text is stored as a list of one, so services read the same vector for both forms.
      if (r.is_string()) {
        f.raw.push_back(r.get<std::string>());
      } else if (r.is_array()) {
        for (const auto& t : r) {
          if (!t.is_string()) return bad("\"raw\" must be a text or a list of texts");
          f.raw.push_back(t.get<std::string>());
        }
      } else {
        return bad("\"raw\" must be a text or a list of texts");
      }
      break;
    }
    case Kind::Error: {
      auto n = integer(j, "error_code", INT64_MIN, INT64_MAX);
      if (!n) return bad(n.error().message);
      f.error_code = *n;
      // Leaves the switch at once on an error, because the next assignment to ok would overwrite
      // it.
      if (ok = text("error_message", f.error_message); !ok) break;
      ok = after();
      break;
    }
    case Kind::Close: {
      auto n = integer(j, "close_code", 1000, 4999);
      if (!n) return bad(n.error().message);
      f.close_code = uint16_t(*n);
      if (ok = text("close_reason", f.close_reason); !ok) break;
      if (ok = after(); !ok) break;
      if (j.contains("at_end")) {
        if (!j.at("at_end").is_boolean()) return bad("\"at_end\" must be true or false");
        f.at_end = j.at("at_end").get<bool>();
      }
      // Tests that the key is there, not its value: "after_bytes": 0 with "at_end": true is
      // refused, while "at_end": false may stand beside it.
      if (f.at_end && j.contains("after_bytes")) return bad("\"after_bytes\" and \"at_end\" exclude each other");
      break;
    }
    case Kind::Drop:
    case Kind::Refuse:
    case Kind::Invalid:
    case Kind::NeverFinish:
    case Kind::NoReady:
    case Kind::IgnoreStop: ok = flag(found->primary); break;
  }
  if (!ok) return std::unexpected(ok.error());
  return f;
}

CloudOptions CloudState::options() const {
  std::lock_guard lock(mu_);
  return options_;
}

Result<void> CloudState::set_options(const json& j) {
  if (!j.is_object()) return fail("options must be an object");
  std::lock_guard lock(mu_);
  // Changes go into a copy that replaces the options only after the last key has passed. The lock
  // is held from copy to store, so two calls at once cannot lose each other's changes.
  CloudOptions o = options_;
  for (const auto& [key, v] : j.items()) {
    if (key == "lease_ms") {
      if (!v.is_number_integer() || v.get<int64_t>() < 0) return fail("\"lease_ms\" must be a whole number of ms");
      o.lease_ms = v.get<int64_t>();
    } else if (key == "polish") {
      // Comparing with a text is simply unequal for other JSON types, so the get below cannot
      // throw.
      if (v != "echo" && v != "sentence") return fail("\"polish\" must be \"echo\" or \"sentence\"");
      o.polish = v.get<std::string>();
    } else if (key == "medical_dictionary") {
      if (!v.is_array()) return fail("\"medical_dictionary\" must be a list of texts");
      // The new list replaces the old one, and an empty list is accepted.
      o.medical_dictionary.clear();
      for (const auto& t : v) {
        if (!t.is_string()) return fail("\"medical_dictionary\" must be a list of texts");
        o.medical_dictionary.push_back(t.get<std::string>());
      }
    } else if (key == "tones") {
      if (!v.is_object() || v.empty()) return fail("\"tones\" must map words to frequencies in Hz");
      o.tones.clear();
      // items() walks an object in key order, so the tones end up sorted by word, not in the order
      // sent.
      for (const auto& [word, hz] : v.items()) {
        if (!hz.is_number() || hz.get<double>() <= 0) return fail("\"tones\" must map words to frequencies in Hz");
        o.tones.push_back({word, hz.get<double>()});
      }
    } else if (key == "dictate_url") {
      if (!v.is_null() && !v.is_string()) return fail("\"dictate_url\" must be null or an address");
      // The typed empty optional matters: it fills the outer optional with an inner none, meaning
      // "announce null". Assigning a plain nullopt would clear the outer one, which means "not
      // set".
      o.dictate_url = v.is_null() ? std::optional<std::string>() : std::optional(v.get<std::string>());
    } else {
      return fail("unknown option \"{}\"", key);
    }
  }
  options_ = std::move(o);
  return {};
}

void CloudState::script(const std::string& service, std::vector<Fault> faults) {
  std::lock_guard lock(mu_);
  faults_[service] = std::deque<Fault>(std::make_move_iterator(faults.begin()), std::make_move_iterator(faults.end()));
}

std::optional<Fault> CloudState::next_fault(const std::string& service) {
  std::lock_guard lock(mu_);
  // operator[] makes an empty queue for a service that was never scripted, which then gives no
  // fault.
  auto& q = faults_[service];
  if (q.empty()) return std::nullopt;
  Fault f = std::move(q.front());
  q.pop_front();
  return f;
}

namespace {
// Uses the system clock because these times go out to clients in tickets.
int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Opening a known id again sets its site anew but leaves its earlier unused tickets redeemable.
// With lease_ms at 600000, the lease ends ten minutes after now.
IssuedTicket CloudState::open_session(const std::string& session_id) {
  std::lock_guard lock(mu_);
  const int64_t now = unix_ms();
  IssuedTicket t{"fake-ticket-" + util::to_hex(util::secure_random_bytes(12)), session_id, "fake-site-1", now,
                 now + options_.lease_ms};
  session_sites_[session_id] = t.site;
  unused_tickets_[t.ticket] = t;
  return t;
}

// The ticket is filled in only with Renewal::Ok, so check the first member before using the
// second. A renewal adds a ticket and withdraws none.
std::pair<CloudState::Renewal, IssuedTicket> CloudState::renew_session(const std::string& session_id,
                                                                       const std::string& site) {
  std::lock_guard lock(mu_);
  auto it = session_sites_.find(session_id);
  if (it == session_sites_.end()) return {Renewal::UnknownSession, {}};
  if (it->second != site) return {Renewal::OtherSite, {}};
  const int64_t now = unix_ms();
  IssuedTicket t{"fake-ticket-" + util::to_hex(util::secure_random_bytes(12)), session_id, site, now,
                 now + options_.lease_ms};
  unused_tickets_[t.ticket] = t;
  return {Renewal::Ok, t};
}

// Lookup and removal share one lock, so of two callers with the same ticket only one gets it. The
// lease is not compared with the clock here; its times go back with the ticket.
std::optional<IssuedTicket> CloudState::redeem_ticket(const std::string& ticket) {
  std::lock_guard lock(mu_);
  auto it = unused_tickets_.find(ticket);
  if (it == unused_tickets_.end()) return std::nullopt;
  IssuedTicket t = std::move(it->second);
  unused_tickets_.erase(it);
  return t;
}

// Unlike a ticket, a key is not used up: soniox_key_issued keeps accepting it.
std::string CloudState::issue_soniox_key() {
  std::lock_guard lock(mu_);
  std::string key = "fake-soniox-key-" + util::to_hex(util::secure_random_bytes(12));
  soniox_keys_.insert(key);
  return key;
}

bool CloudState::soniox_key_issued(const std::string& key) const {
  std::lock_guard lock(mu_);
  return soniox_keys_.count(key) > 0;
}

size_t CloudState::add_request(json entry) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(entry));
  return requests_.size() - 1;
}

size_t CloudState::add_socket(json entry) {
  std::lock_guard lock(mu_);
  sockets_.push_back(std::move(entry));
  return sockets_.size() - 1;
}

void CloudState::edit_request(size_t index, const std::function<void(json&)>& edit) {
  std::lock_guard lock(mu_);
  edit(requests_.at(index));
}

void CloudState::edit_socket(size_t index, const std::function<void(json&)>& edit) {
  std::lock_guard lock(mu_);
  edit(sockets_.at(index));
}

// The result is a snapshot; later edits do not show in it.
json CloudState::log() const {
  std::lock_guard lock(mu_);
  return {{"requests", requests_}, {"sockets", sockets_}};
}

void log_body(json& entry, const std::string& content_type, const std::string& body) {
  // Text that is not UTF-8 must stay out of the log, since json::dump throws on it by default.
  // Audio is hashed even when its bytes happen to be valid UTF-8.
  if (!content_type.starts_with("audio/") && unicode::is_valid_utf8(body)) {
    entry["body"] = body;
    return;
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  entry["body_bytes"] = body.size();
  entry["body_sha256"] = util::to_hex(std::vector<uint8_t>(digest, digest + sizeof digest));
}

}  // namespace corvale::fakes
