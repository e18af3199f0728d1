/*
 * Keeps one helper program running as a child process and asks it to load models and generate text
 * over loopback TCP. Creating a manager fixes the port, and a later start hands that port to the
 * child, so the two meet without further agreement. Loading a model is the request that also
 * starts the child, so it has to come before unloading or generating; those report a failed
 * connection when nothing listens. The child slot's mutex guards the process handle, not the
 * requests, which callers put in order through the ticket lock kept beside the manager.
 */
#include "sidecars/llm_sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "net/loopback_port.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::llm_sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

auto logger() { return log::get("corvale::sidecars::llm_sidecar"); }

constexpr const char* kProgram = "llm-sidecar";
constexpr const char* kDefaultTriple = "aarch64-apple-darwin";
constexpr int kConnectAttempts = 5;

// A plain blocking connect, closed at once: the sidecar must cope with it.
Result<> test_connection(uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("{}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return fail("{}", std::strerror(errno));
  return {};
}

// An error during the check, such as a folder that may not be searched, counts as absent, so the
// search goes on to its next place.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (unsigned char c : path.string()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Fills every empty hook with a default, so the other methods call the hooks without checking
// them. The default resource folder fails, which makes a later start fail, not this call.
Result<std::shared_ptr<LlmSidecarManager>> LlmSidecarManager::create(Deps deps) {
  if (!deps.resource_dir) deps.resource_dir = []() -> Result<fs::path> { return fail("no resource folder"); };
  if (!deps.current_exe)
    deps.current_exe = []() -> Result<fs::path> {
      auto exe = process::current_executable();
      if (!exe) return fail("{}", std::strerror(ENOENT));
      return *exe;
    };
  if (!deps.current_dir)
    deps.current_dir = []() -> Result<fs::path> {
      std::error_code ec;
      auto cwd = fs::current_path(ec);
      if (ec) return fail("{}", ec.message());
      return cwd;
    };
  if (!deps.target_triple)
    deps.target_triple = []() -> std::optional<std::string> {
      const char* v = std::getenv("CORVALE_TARGET_TRIPLE");
      // A value that is not valid UTF-8 counts as unset, and choose_executable then falls back to
      // kDefaultTriple.
      if (!v || !unicode::is_valid_utf8(v)) return std::nullopt;
      return std::string(v);
    };
  if (!deps.sleep) deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto port = net::free_loopback_port();
  if (!port) return fail("No available ports");
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<LlmSidecarManager>(new LlmSidecarManager(std::move(deps), *port));
}

LlmSidecarManager::LlmSidecarManager(Deps deps, uint16_t port)
    : deps_(std::move(deps)), slot_(std::make_shared<ChildSlot>()), port_(port) {}

LlmSidecarManager::~LlmSidecarManager() { shutdown(); }

// Waits while ensure_started runs, since that holds the same mutex through its pauses. A child
// that has ended but was not yet cleared still gives its pid.
std::optional<pid_t> LlmSidecarManager::child_pid() const {
  std::lock_guard l(slot_->mu);
  if (!slot_->child) return std::nullopt;
  return slot_->child->pid();
}

// Looks in the resource folder, then beside the application, then in "binaries" under the working
// folder. A hook that fails ends the search with its error; only a missing file moves it on.
Result<fs::path> LlmSidecarManager::choose_executable() const {
  auto resources = deps_.resource_dir();
  if (!resources) return fail("Failed to get resource dir");
  if (auto p = *resources / kProgram; path_exists(p)) return p;
  auto exe = deps_.current_exe();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_parent_path()) return fail("No parent dir");
  if (auto p = exe->parent_path() / kProgram; path_exists(p)) return p;
  auto cwd = deps_.current_dir();
  if (!cwd) return std::unexpected(cwd.error());
  std::string triple = deps_.target_triple().value_or(kDefaultTriple);
  if (auto p = *cwd / "binaries" / fmt::format("{}-{}", kProgram, triple); path_exists(p)) return p;
  // Returned without a check: ensure_started tests the path again and names it in its not-found
  // message.
  return *cwd / "binaries" / fmt::format("{}-{}", kProgram, kDefaultTriple);
}

// The mutex is held to the end, so two callers cannot both spawn: the second waits and then finds
// the first one's child.
Result<> LlmSidecarManager::ensure_started() {
  std::lock_guard l(slot_->mu);
  if (slot_->child) {
    auto ended = slot_->child->try_wait();
    // Only a reported wait status clears the slot. A check that fails is treated like a child that
    // still runs.
    if (ended && *ended) {
      // A crashed sidecar would otherwise read as started for ever.
      logger()->info("Recorded sidecar process {} has ended ({}); starting a new one", slot_->child->pid(),
                     process::describe_wait_status(**ended));
      // Cleared before the new start, so a failure further down leaves the slot empty and not
      // holding a dead process.
      slot_->child.reset();
    } else {
      logger()->debug("✅ Sidecar already running");
      return {};
    }
  }
  logger()->info("🚀 Starting LLM sidecar on port {}", port_);
  auto path = choose_executable();
  if (!path) return std::unexpected(path.error());
  if (!path_exists(*path)) return fail("Sidecar binary not found at: {}. Build may be incomplete.", quoted_path(*path));
  logger()->info("📁 Sidecar path: {}", quoted_path(*path));
  // Tested under the mutex, while end_with_app sets the flag before it locks. A start that got
  // past this test has stored its child by the time end_with_app gets the mutex, so that child is
  // still killed.
  if (ending_) return fail("Failed to spawn sidecar process");  // a command queued behind the exit
  process::ChildSpec spec;
  spec.argv = {path->string(), std::to_string(port_)};
  spec.quiet = false;
  auto child = process::spawn_child(spec);
  if (!child) {
    logger()->error("Failed to spawn sidecar process: {}", child.error().message);
    return fail("Failed to spawn sidecar process");
  }
  // Stored before the connection test, so shutdown and end_with_app can reach the child even when
  // the test fails.
  slot_->child = std::move(*child);
  deps_.sleep(500ms);
  for (int attempt = 1;; ++attempt) {
    logger()->debug("🔍 Testing sidecar connection (attempt {}/{})", attempt, kConnectAttempts);
    auto connected = test_connection(port_);
    if (connected) {
      logger()->debug("✅ Sidecar connection successful");
      logger()->info("✅ LLM sidecar started successfully");
      return {};
    }
    // Tested before the pause, so the fifth failure returns at once. The pauses add up to at most
    // 500 + 4 × 200 = 1300 ms.
    if (attempt >= kConnectAttempts) return fail("Failed to connect to sidecar: {}", connected.error().message);
    deps_.sleep(200ms);
  }
}

Result<std::string> LlmSidecarManager::send_request(std::string_view request) {
  // The qualifier is needed: inside the class the plain name means this member, which would hide
  // the free function.
  return llm_sidecar::send_request(port_, request, deps_.limits);
}

Result<> LlmSidecarManager::load_model(const std::string& filename) {
  logger()->info("📥 Loading model in sidecar: {}", filename);
  if (auto r = ensure_started(); !r) return r;
  // JSON text has to be UTF-8 and a folder name need not be, hence the lossy conversion.
  auto reply = send_request(load_model_request(filename, unicode::lossy_utf8(deps_.models_dir.string())));
  if (!reply) return std::unexpected(reply.error());
  logger()->info("✅ Model loaded in sidecar");
  return {};
}

Result<> LlmSidecarManager::unload_model() {
  logger()->info("🗑️ Unloading model in sidecar");
  auto reply = send_request(unload_model_request());
  if (!reply) return std::unexpected(reply.error());
  logger()->info("✅ Model unloaded");
  return {};
}

// The reply holds the data part as JSON text, from which read_text takes the "text" string. The
// length logged counts code points, so "é" is 1 and not 2.
Result<std::string> LlmSidecarManager::generate(const std::string& prompt, uint64_t max_tokens) {
  logger()->debug("🧠 Generating with sidecar (max {} tokens)", max_tokens);
  auto reply = send_request(generate_request(prompt, max_tokens));
  if (!reply) return std::unexpected(reply.error());
  auto text = read_text(*reply);
  if (!text) return text;
  logger()->debug("✅ Generation complete: {} chars", unicode::code_point_count(*text));
  return text;
}

Result<std::string> LlmSidecarManager::generate_medical_note(const std::string& transcript,
                                                             const std::string& template_name,
                                                             const std::string& template_content) {
  logger()->info("📝 Generating medical note with sidecar");
  auto reply = send_request(generate_medical_note_request(transcript, template_name, template_content));
  if (!reply) return std::unexpected(reply.error());
  auto text = read_text(*reply);
  if (!text) return text;
  logger()->info("✅ Medical note generated: {} chars", unicode::code_point_count(*text));
  return text;
}

// A sidecar that cannot be reached gives an error, not false.
Result<bool> LlmSidecarManager::is_loaded() {
  auto reply = send_request(is_loaded_request());
  if (!reply) return std::unexpected(reply.error());
  return read_loaded(*reply);
}

void LlmSidecarManager::shutdown() {
  logger()->info("🛑 Shutting down LLM sidecar");
  // The pause gives the child time to exit by itself and is skipped when the request failed, as
  // nothing was then agreed to.
  if (send_request(shutdown_request())) deps_.sleep(500ms);
  std::unique_ptr<process::Child> child;
  {
    std::lock_guard l(slot_->mu);
    // Taking the child out empties the slot, so a second shutdown, such as the destructor's, finds
    // nothing to kill. The mutex covers just this move.
    child = std::move(slot_->child);
  }
  if (child) {
    auto ended = child->try_wait();
    if (!ended) {
      logger()->error("❌ Error checking sidecar status: {}", ended.error().message);
    } else if (*ended) {
      logger()->info("✅ Sidecar exited with status: {}", process::describe_wait_status(**ended));
    } else {
      logger()->warn("⚠️ Sidecar still running, forcing kill");
      child->kill_and_reap();
    }
  }
  logger()->info("✅ Sidecar shutdown complete");
}

void LlmSidecarManager::end_with_app() {
  // Set before anything else, so a start still waiting for the mutex sees it and spawns nothing.
  ending_ = true;
  ExchangeLimits brief{1000ms, 1000ms, 2000ms};
  (void)llm_sidecar::send_request(port_, shutdown_request(), brief);  // the kill below follows either way
  std::lock_guard l(slot_->mu);
  if (!slot_->child) return;
  // 50 rounds of 10 ms make the 500 ms of grace. The pause does not go through deps_.sleep, so a
  // replaced hook does not shorten it.
  for (int i = 0; i < 50; ++i) {
    auto ended = slot_->child->try_wait();
    if (!ended || *ended) break;
    std::this_thread::sleep_for(10ms);
  }
  slot_->child->kill_and_reap();
}

// Tickets count up from 0. The first caller draws 0, equal to serving_, and passes at once; the
// second draws 1 and sleeps until the first guard's end raises serving_ to 1.
TicketLock::Guard TicketLock::lock() {
  std::unique_lock l(mu_);
  const uint64_t ticket = next_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
  return Guard(*this);
}

uint64_t TicketLock::waiting() {
  std::lock_guard l(mu_);
  // With next_ at 3 and serving_ at 0, one caller holds the lock and 2 wait. When the lock is free
  // both are equal, and the test keeps the unsigned subtraction from wrapping round.
  return next_ > serving_ ? next_ - serving_ - 1 : 0;
}

void TicketLock::unlock() {
  {
    std::lock_guard l(mu_);
    ++serving_;
  }
  // Each waiter waits for its own number, so all are woken; waking a single one could pick the
  // wrong ticket and leave the right one asleep.
  cv_.notify_all();
}

bool SidecarCell::set(std::shared_ptr<LockedSidecar> value) {
  std::lock_guard l(mu_);
  // Test and store share one lock, so of two racing callers exactly one gets true.
  if (value_) return false;
  value_ = std::move(value);
  return true;
}

std::shared_ptr<LockedSidecar> SidecarCell::get() const {
  std::lock_guard l(mu_);
  // Null until set has succeeded. The copy shares ownership, so it stays usable after the mutex is
  // released.
  return value_;
}

}  // namespace corvale::llm_sidecar
