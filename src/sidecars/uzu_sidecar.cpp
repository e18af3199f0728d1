/*
 * Runs a local HTTP model server as a child process and shares three locked cells about it: the
 * child, the published status and the secret sent with the probes. A start checks its
 * preconditions, spawns, records child and secret, then sends a tiny chat completion again and
 * again until something answers over HTTP. The port is published after that, and get_base_url and
 * is_healthy depend on it. A stop empties the child slot and clears the status. The exit path
 * skips the start/stop lock, so a long readiness wait cannot hold it up.
 */
#include "sidecars/uzu_sidecar.h"

#include <thread>

#include "net/http_client.h"
#include "util/log.h"
#include "util/random.h"
#include "util/unicode.h"

namespace corvale::uzu_sidecar {
namespace {

auto logger() { return log::get("corvale::sidecars::uzu_sidecar"); }

constexpr const char* kUnavailable = "Local AI is unavailable.";

std::string probe_address(uint16_t port) { return fmt::format("http://127.0.0.1:{}/chat/completions", port); }

}  // namespace

std::string probe_body() { return R"({"messages":[{"role":"user","content":"test"}],"max_completion_tokens":1})"; }

// "/models/llama/" loses its trailing slash and gives "llama". A lone "/" is kept by the size
// test, so the part after its slash is empty and the answer is "unknown", as it is for an empty
// path.
std::string model_name(const std::string& model_path) {
  std::string_view p = model_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !unicode::is_valid_utf8(last)) return "unknown";
  return std::string(last);
}

std::shared_ptr<UzuSidecarManager> UzuSidecarManager::create(Deps deps) {
  return std::shared_ptr<UzuSidecarManager>(new UzuSidecarManager(false, std::move(deps)));
}

std::shared_ptr<UzuSidecarManager> UzuSidecarManager::new_unavailable(std::string reason) {
  logger()->info("Creating unavailable Uzu Sidecar Manager (unsupported platform)");
  auto m = std::shared_ptr<UzuSidecarManager>(new UzuSidecarManager(true, {}));
  // Written without the status lock because no other thread can hold this manager yet.
  // start_locked later reads the reason from here.
  m->status_->status.error = std::move(reason);
  return m;
}

// binary_path_ is copied out of deps before deps is moved into deps_. That relies on the order in
// which the class declares the two members, not on the order of this list.
UzuSidecarManager::UzuSidecarManager(bool unavailable, Deps deps)
    : binary_path_(deps.binary_path),
      process_(std::make_shared<ProcessSlot>()),
      status_(std::make_shared<StatusCell>()),
      shared_secret_(std::make_shared<SecretCell>()),
      unavailable_(unavailable),
      deps_(std::move(deps)) {
  if (!deps_.make_client) deps_.make_client = [] { return net::make_curl_client(); };
  if (!deps_.sleep) deps_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

UzuSidecarManager::~UzuSidecarManager() {
  logger()->info("UzuSidecarManager dropping, stopping sidecar...");
  std::unique_ptr<process::Child> child;
  {
    std::lock_guard l(process_->mu);
    // The child is taken out under the lock and killed after the lock is released, so the wait for
    // its end does not happen with the mutex held.
    child = std::move(process_->child);
  }
  if (child) child->kill_and_reap();
}

// Takes the process lock but not lifecycle_, which a start holds for its whole readiness wait. The
// child stays in the slot after the kill: with an empty slot wait_for_ready would skip its exit
// check and go on probing.
void UzuSidecarManager::end_with_app() {
  ending_ = true;
  std::lock_guard l(process_->mu);
  if (process_->child) process_->child->kill_and_reap();
}

std::optional<pid_t> UzuSidecarManager::child_pid() const {
  std::lock_guard l(process_->mu);
  if (!process_->child) return std::nullopt;
  return process_->child->pid();
}

Result<> UzuSidecarManager::start(const std::string& model_path, uint16_t port) {
  std::lock_guard serial(lifecycle_);
  return start_locked(model_path, port);
}

// The caller holds lifecycle_. That mutex is not recursive, so code in here must use stop_locked;
// calling stop or start would deadlock. A child that is already running counts as success,
// whatever model and port were asked for.
Result<> UzuSidecarManager::start_locked(const std::string& model_path, uint16_t port) {
  logger()->info("Starting Uzu sidecar: model={}, port={}", model_path, port);
  if (unavailable_) {
    std::string message = get_status().error.value_or(kUnavailable);
    logger()->error("{}", message);
    return fail("{}", message);
  }
  if (!binary_path_) {
    std::string message = "Uzu sidecar binary path not configured";
    logger()->error("{}", message);
    update_status_error(message);
    return fail("{}", message);
  }
  {
    std::lock_guard l(process_->mu);
    if (process_->child) {
      // A server that ended since is no server: it is reaped and a new one started below.
      auto ended = process_->child->try_wait();
      if (ended && *ended) {
        logger()->info("Recorded Uzu sidecar process {} has ended ({}); starting a new one", process_->child->pid(),
                       process::describe_wait_status(**ended));
        process_->child.reset();
      } else {
        logger()->warn("Uzu sidecar is already running");
        return {};
      }
    }
  }
  std::error_code ec;
  // A lookup that fails, for example for lack of permission on a parent folder, gets the same text
  // as a missing path.
  if (!std::filesystem::exists(model_path, ec) || ec) {
    std::string message = fmt::format("Model path does not exist: {}", model_path);
    logger()->error("{}", message);
    update_status_error(message);
    return fail("{}", message);
  }
  std::string name = model_name(model_path);
  logger()->info("Spawning Uzu sidecar process...");
  logger()->debug("Sidecar binary: {}", binary_path_->string());
  logger()->debug("Args: {} {}", model_path, port);

  if (ending_) return fail("Failed to spawn Uzu sidecar process");  // a start queued behind the exit
  std::string secret = util::to_hex(util::secure_random_bytes(32));
  process::ChildSpec spec;
  spec.argv = {binary_path_->string(), model_path, std::to_string(port)};
  spec.extra_env = {{"UZU_SHARED_SECRET", secret}};
  spec.quiet = true;
  auto child = process::spawn_child(spec);
  if (!child) {
    logger()->error("Failed to spawn Uzu sidecar process: {}", child.error().message);
    return fail("Failed to spawn Uzu sidecar process");
  }
  logger()->info("Uzu sidecar process spawned with PID: {}", (*child)->pid());
  {
    std::lock_guard l(process_->mu);
    // Child and secret are recorded before the wait because wait_for_ready reads both: the child
    // to notice an early exit, the secret for its request header. The secret can be moved here
    // since the spawn spec holds its own copy.
    process_->child = std::move(*child);
  }
  {
    std::lock_guard l(shared_secret_->mu);
    shared_secret_->secret = std::move(secret);
  }

  logger()->info("Waiting for Uzu server to initialize...");
  if (auto r = wait_for_ready(port); !r) return r;

  {
    std::lock_guard l(status_->mu);
    // Replaces the whole status, which also drops the error text of an earlier failed start.
    status_->status = UzuStatus{true, true, name, port, std::nullopt};
  }
  logger()->info("✅ Uzu sidecar started successfully");
  return {};
}

// With the defaults, 30 probes that each run to the 2 s limit and the 29 pauses of 1 s between
// them add up to about 89 s before it gives up. The attempt count is tested after the probe, so at
// least one request goes out even if ready_attempts is 0.
Result<> UzuSidecarManager::wait_for_ready(uint16_t port) {
  const std::string url = probe_address(port);
  const int attempts = deps_.ready_attempts;
  for (int attempt = 1;; ++attempt) {
    {
      // Looking at the child before the probe reports a crashed server at once, with its exit
      // status, instead of after the remaining attempts. The lock ends with this block so that
      // end_with_app and child_pid can get in during the request.
      std::lock_guard l(process_->mu);
      if (process_->child) {
        auto ended = process_->child->try_wait();
        if (!ended) {
          std::string message = fmt::format("Error checking process status: {}", ended.error().message);
          logger()->error("{}", message);
          return fail("{}", message);
        }
        if (*ended) {
          std::string message =
              fmt::format("Uzu process exited early with status: {}", process::describe_wait_status(**ended));
          logger()->error("{}", message);
          update_status_error(message);
          return fail("{}", message);
        }
      }
    }
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    if (auto secret = get_shared_secret()) request.headers.emplace_back("X-UZU-Token", *secret);
    request.body = probe_body();
    request.timeout = deps_.ready_probe_limit;
    request.connect_timeout = deps_.ready_probe_limit;
    auto answer = deps_.make_client()->exchange(request);
    // Any status at all means a server is there; only a complete lack of answer waits on.
    if (answer || answer.error().status != 0) {
      logger()->info("Uzu server is ready!");
      return {};
    }
    if (attempt >= attempts) {
      std::string message =
          fmt::format("Uzu server failed to start after {} attempts: {}", attempt, answer.error().message);
      logger()->error("{}", message);
      // The order matters: stop_locked clears the error of an available manager, so the message
      // has to be stored after it or it would be lost.
      stop_locked();
      update_status_error(message);
      return fail("{}", message);
    }
    logger()->debug("Waiting for server... (attempt {}/{})", attempt, attempts);
    deps_.sleep(deps_.ready_pause);
  }
}

// Stricter than the readiness probe: a 401 or 500 ends the readiness wait but counts as unhealthy
// here. Without a published port it answers false and sends nothing.
bool UzuSidecarManager::is_healthy() {
  if (unavailable_) return false;
  auto base = get_base_url();
  if (!base) return false;
  net::HttpRequest request;
  request.method = "POST";
  request.url = *base + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  if (auto secret = get_shared_secret()) request.headers.emplace_back("X-UZU-Token", *secret);
  request.body = probe_body();
  request.timeout = deps_.health_probe_limit;
  request.connect_timeout = deps_.health_probe_limit;
  auto answer = deps_.make_client()->exchange(request);
  return answer && answer->status >= 200 && answer->status <= 299;
}

void UzuSidecarManager::stop() {
  std::lock_guard serial(lifecycle_);
  stop_locked();
}

// The caller holds lifecycle_. The process lock is kept to the end and the status lock taken
// inside it; taking the two in the opposite order elsewhere could deadlock. The secret cell is
// left as it is until the next spawn overwrites it.
void UzuSidecarManager::stop_locked() {
  logger()->info("Stopping Uzu sidecar...");
  std::lock_guard l(process_->mu);
  auto child = std::move(process_->child);
  if (child) {
    logger()->info("Killing Uzu sidecar process (PID: {})", child->pid());
    // The wait follows a successful kill and is skipped after a failed one, where it could block
    // for as long as the server lives.
    if (auto killed = child->kill(); !killed) {
      logger()->error("Failed to kill process: {}", killed.error().message);
    } else {
      logger()->info("Process killed successfully");
      (void)child->wait();  // the outcome changes nothing: the slot is already empty
    }
  } else {
    logger()->warn("No Uzu sidecar process to stop");
  }
  {
    std::lock_guard s(status_->mu);
    auto& st = status_->status;
    st.is_running = false;
    st.model_loaded = false;
    st.model_name.reset();
    st.port.reset();
    // An unavailable manager keeps its error, because that text is the reason start_locked answers
    // with.
    if (!unavailable_) st.error.reset();
  }
  logger()->info("Uzu sidecar stopped");
}

UzuStatus UzuSidecarManager::get_status() const {
  std::lock_guard l(status_->mu);
  return status_->status;
}

std::optional<std::string> UzuSidecarManager::get_base_url() const {
  auto port = get_status().port;
  if (!port) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}", *port);
}

std::optional<std::string> UzuSidecarManager::get_shared_secret() const {
  std::lock_guard l(shared_secret_->mu);
  return shared_secret_->secret;
}

// Takes the status lock itself, so it must not be called with that lock held; holding the process
// lock, as wait_for_ready does, fits the lock order. Model name and port stay as they were.
void UzuSidecarManager::update_status_error(std::string message) {
  std::lock_guard l(status_->mu);
  status_->status.error = std::move(message);
  status_->status.is_running = false;
  status_->status.model_loaded = false;
}

}  // namespace corvale::uzu_sidecar
