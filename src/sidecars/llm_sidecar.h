#pragma once
// The LLM sidecar: a separate `llm-sidecar` program that runs a local language model, started as a
// child with its port as the only argument and spoken to over the line protocol of
// llm_sidecar_protocol.h.
//
//   auto m = LlmSidecarManager::create(deps);  // picks the port; spawns nothing
//   m->load_model("m.gguf");                   // starts the sidecar when needed
//   m->generate(prompt, 256); m->shutdown();
//
// Owner: the process-wide once-set cell `SIDECAR` (commands::llm_sidecar) holds the one manager
// behind a `TicketLock`; it is never dropped while the process lives. At exit `end_with_app`
// sends Shutdown and then kills and reaps the child. The child also carries a parent-death signal.
//
// States of the child slot: empty (after create or shutdown) -> holding (ensure_started spawned,
// whether or not the connection test passed) -> empty (shutdown). A recorded child that has ended
// is reaped and cleared by the next ensure_started, which spawns anew.
//
// Threads: every operation blocks (sleeps, sockets); callers are task commands on the runtime's
// blocking pool, never io threads. Locks: the cell's TicketLock (held by the caller for a whole
// operation), then the child slot's mutex (held by ensure_started for its whole run and by
// shutdown from the take-out on).
//
// Error texts: "No available ports" (create); "Failed to get resource dir", "No parent dir", the
// system's text, "Sidecar binary not found at: {}. Build may be incomplete." (quoted path),
// "Failed to spawn sidecar process", "Failed to connect to sidecar: {}" (ensure_started); the
// protocol's texts from the request operations. The initialising command fails with "Failed to
// get app data dir" before create when the app has no data folder.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sidecars/llm_sidecar_protocol.h"
#include "util/process.h"
#include "util/result.h"

namespace corvale::llm_sidecar {

class LlmSidecarManager {
 public:
  // Where the executable is looked for, and the pauses; replaceable in tests.
  struct Deps {
    std::filesystem::path models_dir = {};  // the app data folder's "models"
    // The application's resource folder, looked in first; none: there is none ("Failed to get
    // resource dir" at a start).
    std::function<Result<std::filesystem::path>()> resource_dir = {};
    std::function<Result<std::filesystem::path>()> current_exe = {};  // none: /proc/self/exe
    std::function<Result<std::filesystem::path>()> current_dir = {};  // none: the working folder
    std::function<std::optional<std::string>()> target_triple = {};   // none: CORVALE_TARGET_TRIPLE
    std::function<void(std::chrono::milliseconds)> sleep = {};        // none: the calling thread sleeps
    ExchangeLimits limits = {};
  };

  static Result<std::shared_ptr<LlmSidecarManager>> create(Deps deps);
  ~LlmSidecarManager();  // runs shutdown
  LlmSidecarManager(const LlmSidecarManager&) = delete;
  LlmSidecarManager& operator=(const LlmSidecarManager&) = delete;

  Result<> ensure_started();
  Result<> load_model(const std::string& filename);
  Result<> unload_model();
  Result<std::string> generate(const std::string& prompt, uint64_t max_tokens);
  Result<std::string> generate_medical_note(const std::string& transcript, const std::string& template_name,
                                            const std::string& template_content);
  Result<bool> is_loaded();
  void shutdown();
  Result<std::string> send_request(std::string_view request);

  uint16_t port() const { return port_; }
  const std::filesystem::path& models_dir() const { return deps_.models_dir; }
  std::optional<pid_t> child_pid() const;
  // At exit, without the cell's lock: Shutdown with short limits, up to 500 ms for the child to
  // end, then a kill and a reap. A start after it spawns nothing ("Failed to spawn sidecar
  // process").
  void end_with_app();

 private:
  LlmSidecarManager(Deps deps, uint16_t port);
  Result<std::filesystem::path> choose_executable() const;

  struct ChildSlot {
    mutable std::mutex mu;
    std::unique_ptr<process::Child> child;
  };
  Deps deps_;
  std::shared_ptr<ChildSlot> slot_;
  uint16_t port_;
  std::atomic<bool> ending_ = false;  // set at exit: no start spawns after it
};

// An async lock that serves its waiters in arrival order (a ticket lock). Waiting blocks the
// calling thread, so it is taken only on the blocking pool.
class TicketLock {
 public:
  class Guard {
   public:
    explicit Guard(TicketLock& lock) : lock_(&lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    TicketLock* lock_;
  };
  Guard lock();
  // Tickets taken and not yet served, the holder's excluded.
  uint64_t waiting();

 private:
  void unlock();
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

struct LockedSidecar {
  TicketLock lock;
  std::shared_ptr<LlmSidecarManager> manager;
};

// A cell that can be set once and is never cleared. Safe from any thread.
class SidecarCell {
 public:
  // false when already set (the offered value is dropped by the caller).
  bool set(std::shared_ptr<LockedSidecar> value);
  std::shared_ptr<LockedSidecar> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LockedSidecar> value_;
};

// `"path"` with backslash escapes, as the not-found message shows it.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace corvale::llm_sidecar
