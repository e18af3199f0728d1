/*
 * Hashes offline passwords with Argon2id, checks guesses against the stored string and keeps the
 * passwords of unlocked sessions in memory. create_password_config validates, salts and hashes a
 * new password. unlock_session verifies a guess, imposes growing waits after wrong ones and, on
 * success, puts the password in a list that get_session_password reads until lock_session or
 * clear_all_sessions wipes it. Sessions, guess counts and per-user locks live in one Shared block
 * behind a shared pointer, so copies of a manager see the same state. The command and sealing
 * locks are handed to callers; no method here takes them for itself.
 */
#include "identity/offline_password.h"

#include <argon2.h>

#include <algorithm>
#include <charconv>
#include <list>
#include <set>

#include <openssl/crypto.h>

#include "util/base64.h"
#include "util/random.h"
#include "util/unicode.h"

namespace corvale::offline_password {
namespace {

void wipe(std::string& s) {
  // The capacity, not the size: a moved-from short string keeps its bytes in the inline buffer.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

int64_t unix_seconds(util::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// PHC strings carry Base64 without padding: 16 bytes encode to 24 characters ending in "==", which
// leaves 22.
std::string b64_unpadded(std::span<const uint8_t> bytes) {
  std::string s = util::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::vector<uint8_t>> b64_unpadded_decode(std::string_view s) {
  // One character left over after the groups of four holds only 6 bits, less than a byte, so no
  // encoder produces that length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string padded(s);
  // Restores the padding: 22 characters give (4 - 2) % 4 = 2 signs; a multiple of four gives 4 % 4
  // = 0.
  padded.append((4 - s.size() % 4) % 4, '=');
  return util::base64_decode(padded);
}

// True for an empty string, so callers that need at least one character test for that themselves.
bool all_of(std::string_view s, auto pred) {
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

bool ident_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool value_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}
bool b64_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+';
}

// A PHC string: $id[$v=version][$param=value(,param=value)*][$salt[$hash]]
struct Phc {
  std::string id;
  std::optional<std::string> version;
  // In the string's order, names unique, values still text; verify_password turns them into
  // numbers.
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> salt;
  std::optional<std::vector<uint8_t>> hash;
};

Result<Phc> parse_phc(std::string_view s) {
  if (s.empty() || s.front() != '$') return fail("password hash string must begin with '$'");
  std::vector<std::string_view> fields;
  s.remove_prefix(1);
  // Splits at each '$'. The last piece is pushed before the loop ends, so there is at least one
  // field and fields[0] exists even for "$" alone, where it is empty and refused below.
  while (true) {
    auto d = s.find('$');
    fields.push_back(s.substr(0, d));
    if (d == std::string_view::npos) break;
    s.remove_prefix(d + 1);
  }
  Phc out;
  size_t i = 0;
  if (fields[i].empty() || fields[i].size() > 32 || !all_of(fields[i], ident_char))
    return fail("invalid algorithm identifier");
  out.id = std::string(fields[i++]);
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = fields[i++].substr(2);
    if (v.empty() || !all_of(v, [](unsigned char c) { return c >= '0' && c <= '9'; }))
      return fail("invalid version field");
    out.version = std::string(v);
  }
  // Version, parameters, salt and hash are each optional and told apart by form and order. A '='
  // marks a parameter list, which cannot be mistaken for a salt because b64_char excludes that
  // sign.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::set<std::string_view> seen;
    std::string_view list = fields[i++];
    while (true) {
      auto comma = list.find(',');
      auto pair = list.substr(0, comma);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) return fail("parameter without a value");
      auto name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (name.empty() || name.size() > 32 || !all_of(name, ident_char)) return fail("invalid parameter name");
      if (value.empty() || value.size() > 64 || !all_of(value, value_char)) return fail("invalid parameter value");
      if (!seen.insert(name).second) return fail("duplicate parameter");
      out.params.emplace_back(name, value);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (i < fields.size()) {
    auto salt = fields[i++];
    if (salt.size() < 4 || salt.size() > 64 || !all_of(salt, b64_char)) return fail("invalid salt");
    out.salt = std::string(salt);
  }
  if (i < fields.size()) {
    auto hash = b64_unpadded_decode(fields[i++]);
    // The index has already moved past the hash, hence i - 1 for its text.
    if (!hash || hash->empty() || !all_of(fields[i - 1], b64_char))
      return fail("invalid Base64 encoding of the output");
    out.hash = std::move(*hash);
  }
  if (i < fields.size()) return fail("too many fields");
  return out;
}

// The whole text must be one number that fits: "", "12a", "-1" and "4294967296" all give none.
std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Wipes the passwords it drops.
struct SessionList {
  std::list<PasswordSession> sessions;  // nodes never move, so no stray copies are left behind
  ~SessionList() {
    for (auto& s : sessions) wipe(s.password);
  }
  void remove(std::string_view user_id) {
    // Wiping comes before erase, since freeing a string leaves its bytes in memory.
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->user_id == user_id) {
        wipe(it->password);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
};

}  // namespace

// mu guards the session list, commands_mu the two lock maps and guesses_mu the guess counts. No
// method here holds two of these three at once.
struct OfflinePasswordManager::Shared {
  mutable std::shared_mutex mu;
  SessionList list;
  std::mutex commands_mu;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> user_command_locks;
  std::map<std::string, std::unique_ptr<std::shared_mutex>, std::less<>> user_sealing_locks;
  struct Guesses {
    uint32_t wrong = 0;
    std::chrono::steady_clock::time_point next_allowed{};
  };
  std::mutex guesses_mu;  // alone; never held while verifying
  std::map<std::string, Guesses, std::less<>> guesses;

  // The reference stays valid after commands_mu is released: the mutex has its own heap allocation
  // and entries are never erased. Callers then wait on it without holding up other users' lookups.
  std::shared_mutex& sealing_lock(std::string_view user_id) {
    std::lock_guard l(commands_mu);
    auto it = user_sealing_locks.find(user_id);
    if (it == user_sealing_locks.end())
      it = user_sealing_locks.emplace(std::string(user_id), std::make_unique<std::shared_mutex>()).first;
    return *it->second;
  }
};

// The clock is kept by address and must outlive the manager and its copies.
OfflinePasswordManager::OfflinePasswordManager(util::Clock& clock)
    : shared_(std::make_shared<Shared>()), clock_(&clock) {}

// Length is counted in code points, not bytes, so "é" counts once. A blank counts towards the
// eight but is not a symbol.
Result<> OfflinePasswordManager::validate_password(std::string_view password) {
  size_t count = 0;
  bool number = false, symbol = false;
  // An ill-formed sequence reads as U+FFFD, as a lossy reading of the password would give.
  for (size_t i = 0; i < password.size();) {
    const char32_t c = unicode::next_code_point(password, i);
    ++count;
    const bool numeric = unicode::is_number(c);
    number = number || numeric;
    const bool alnum = numeric || unicode::is_alphabetic(c);
    symbol = symbol || (!alnum && !unicode::is_white_space(c));
  }
  if (count < 8) return fail("Password must be at least 8 characters");
  if (!number) return fail("Password must contain at least one number");
  if (!symbol) return fail("Password must contain at least one symbol");
  return {};
}

std::vector<uint8_t> OfflinePasswordManager::generate_salt() { return util::secure_random_bytes(kSaltLen); }

Result<std::string> OfflinePasswordManager::hash_password(std::string_view password, std::span<const uint8_t> salt) {
  if (salt.size() < ARGON2_MIN_SALT_LENGTH || salt.size() > 64)
    return fail("Failed to encode salt: salt must be 8 to 64 bytes, got {}", salt.size());
  uint8_t out[kHashLen];
  int rc = argon2_hash(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(), password.size(), salt.data(),
                       salt.size(), out, sizeof out, nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return fail("Failed to hash password: {}", argon2_error_message(rc));
  // Parameters are written by name because verify_password reads them from the string; hashes made
  // with earlier values still verify after the constants change.
  std::string phc = fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", kArgon2MemoryKib, kArgon2Passes, kArgon2Lanes,
                                b64_unpadded(salt), b64_unpadded(out));
  OPENSSL_cleanse(out, sizeof out);
  return phc;
}

Result<> OfflinePasswordManager::verify_password(std::string_view password, std::string_view phc) {
  auto parsed = parse_phc(phc);
  if (!parsed) return fail("Failed to parse hash: {}", parsed.error().message);
  auto invalid = [] { return fail("Invalid password"); };

  argon2_type type;
  if (parsed->id == "argon2id")
    type = Argon2_id;
  else if (parsed->id == "argon2i")
    type = Argon2_i;
  else if (parsed->id == "argon2d")
    type = Argon2_d;
  else
    return invalid();
  // 19 in the string is 0x13 and 16 is 0x10. A string without a version is taken as 0x13, and
  // missing parameters fall back to this build's constants.
  uint32_t version = ARGON2_VERSION_13;
  if (parsed->version) {
    auto v = parse_u32(*parsed->version);
    if (!v || (*v != 0x13 && *v != 0x10)) return invalid();
    version = *v;
  }
  uint32_t m = kArgon2MemoryKib, t = kArgon2Passes, p = kArgon2Lanes;
  for (const auto& [name, value] : parsed->params) {
    auto v = parse_u32(value);
    if (!v) return invalid();
    if (name == "m")
      m = *v;
    else if (name == "t")
      t = *v;
    else if (name == "p")
      p = *v;
    else
      return invalid();
  }
  if (!parsed->salt || !parsed->hash) return invalid();
  auto salt = b64_unpadded_decode(*parsed->salt);
  if (!salt) return invalid();
  const auto& expected = *parsed->hash;
  // Sized to the stored hash, because Argon2's output depends on the length asked for and the
  // comparison needs equal lengths.
  std::vector<uint8_t> out(expected.size());
  int rc = argon2_hash(t, m, p, password.data(), password.size(), salt->data(), salt->size(), out.data(), out.size(),
                       nullptr, 0, type, static_cast<argon2_version>(version));
  // CRYPTO_memcmp takes the same time wherever the bytes differ. A failed Argon2 run gives the
  // same answer as a wrong password.
  bool same = rc == ARGON2_OK && CRYPTO_memcmp(out.data(), expected.data(), out.size()) == 0;
  OPENSSL_cleanse(out.data(), out.size());
  if (!same) return invalid();
  return {};
}

Result<OfflinePasswordConfig> OfflinePasswordManager::create_password_config(std::string_view password) const {
  if (auto ok = validate_password(password); !ok) return std::unexpected(ok.error());
  auto salt = generate_salt();
  auto hash = hash_password(password, salt);
  if (!hash) return std::unexpected(hash.error());
  // The salt is also inside the hash string, and verify_password takes it from there, not from
  // this separate copy.
  return OfflinePasswordConfig{std::move(*hash), std::move(salt), unix_seconds(*clock_)};
}

std::chrono::seconds OfflinePasswordManager::guess_delay(uint32_t wrong) {
  // Returning here also keeps the unsigned subtraction below from wrapping. Past the free guesses
  // the waits run 1, 2, 4, 8, 16, then 32 s, each capped by kMaxGuessDelay.
  if (wrong <= kFreeGuesses) return std::chrono::seconds(0);
  const uint32_t doublings = std::min<uint32_t>(wrong - kFreeGuesses - 1, 5);
  return std::min(std::chrono::seconds(1 << doublings), kMaxGuessDelay);
}

Result<> OfflinePasswordManager::unlock_session(std::string_view user_id, std::string_view password,
                                                const OfflinePasswordConfig& config) {
  const auto now = clock_->steady();
  {
    std::lock_guard l(shared_->guesses_mu);
    if (auto it = shared_->guesses.find(user_id); it != shared_->guesses.end() && now < it->second.next_allowed) {
      // Rounded up, so 0.2 s left reads as 1 s and not 0. An attempt refused here is neither
      // verified nor counted.
      const auto wait = std::chrono::ceil<std::chrono::seconds>(it->second.next_allowed - now);
      return fail("Too many wrong passwords. Try again in {} s", wait.count());
    }
  }
  // Argon2id runs before the lock is taken: readers are never held up by it.
  if (auto ok = verify_password(password, config.password_hash); !ok) {
    // The message text is what marks a wrong guess; it must stay equal to the one in
    // verify_password. A hash string that does not parse fails with another message and adds no
    // wait.
    if (ok.error().message == "Invalid password") {
      std::lock_guard l(shared_->guesses_mu);
      auto& g = shared_->guesses[std::string(user_id)];
      ++g.wrong;
      // The clock is read again so that the wait starts after the Argon2 run, not before it.
      g.next_allowed = clock_->steady() + guess_delay(g.wrong);
    }
    return ok;
  }
  {
    std::lock_guard l(shared_->guesses_mu);
    shared_->guesses.erase(std::string(user_id));
  }
  PasswordSession session{std::string(user_id), std::string(password), unix_seconds(*clock_)};
  std::unique_lock l(shared_->mu);
  // Removing first keeps one session per user; the lookups answer with the first match, which
  // would otherwise be the old password.
  shared_->list.remove(user_id);
  shared_->list.sessions.push_back(std::move(session));
  wipe(session.password);  // a short password's bytes stay behind in a moved-from string
  return {};
}

void OfflinePasswordManager::lock_session(std::string_view user_id) {
  std::unique_lock l(shared_->mu);
  shared_->list.remove(user_id);
}

void OfflinePasswordManager::clear_all_sessions() {
  std::unique_lock l(shared_->mu);
  for (auto& s : shared_->list.sessions) wipe(s.password);
  shared_->list.sessions.clear();
}

// Answers a copy made under the lock; a later lock_session wipes the list's password but not
// copies already handed out.
std::optional<std::string> OfflinePasswordManager::get_session_password(std::string_view user_id) const {
  std::shared_lock l(shared_->mu);
  for (const auto& s : shared_->list.sessions)
    if (s.user_id == user_id) return s.password;
  return std::nullopt;
}

bool OfflinePasswordManager::is_unlocked(std::string_view user_id) const {
  std::shared_lock l(shared_->mu);
  for (const auto& s : shared_->list.sessions)
    if (s.user_id == user_id) return true;
  return false;
}

std::unique_lock<std::mutex> OfflinePasswordManager::lock_user_commands(std::string_view user_id) {
  std::mutex* m;
  {
    std::lock_guard l(shared_->commands_mu);
    auto it = shared_->user_command_locks.find(user_id);
    if (it == shared_->user_command_locks.end())
      it = shared_->user_command_locks.emplace(std::string(user_id), std::make_unique<std::mutex>()).first;
    // The pointer is taken out so that commands_mu is released before the wait below; otherwise
    // one user's long command would block every user's.
    m = it->second.get();
  }
  return std::unique_lock(*m);
}

// Many holders may share this, but a thread already holding the user's exclusive lock must not
// call it: std::shared_mutex is not recursive. The returned lock must be released while some copy
// of the manager still exists.
std::shared_lock<std::shared_mutex> OfflinePasswordManager::hold_sealing(std::string_view user_id) const {
  return std::shared_lock(shared_->sealing_lock(user_id));
}

std::unique_lock<std::shared_mutex> OfflinePasswordManager::hold_sealing_exclusive(std::string_view user_id) {
  return std::unique_lock(shared_->sealing_lock(user_id));
}

}  // namespace corvale::offline_password
