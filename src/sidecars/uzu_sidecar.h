#pragma once
// The on-device note server: one child process (the "Uzu sidecar") that serves a language model
// over HTTP on 127.0.0.1, with a per-run secret that every request carries as `X-UZU-Token`.
//
//   auto uzu = UzuSidecarManager::create({.binary_path = server});  // or new_unavailable(reason)
//   if (auto r = uzu->start(model_path, port); !r) ...              // spawns, waits until it answers
//   uzu->get_base_url(); uzu->get_shared_secret(); uzu->stop();
//
// Owner: the setup step makes the one manager, wrapped in `UzuManagerState` (managed state,
// registered last); it lives until the process ends. At exit `end_with_app` kills and reaps the
// server before the task pool drains; dropping the manager does the same.
//
// Spawn contract: argv [server, model path as received, port]; our environment plus
// UZU_SHARED_SECRET (64 lower-case hex, new per spawn, set in the child's block only); output to
// /dev/null; dies with us (parent-death signal).
//
// States: no server -> start (spawn, record child and secret) -> readiness wait -> running
// (status port set) -> stop -> no server. A recorded child found ended is reaped and cleared by
// the next start, which spawns anew. Nothing watches a running server.
//
// Threads: any; every call blocks (HTTP, sleeps). Starts and stops are serialised by `lifecycle`.
// Locks: `lifecycle` (whole start or stop), then `process`, then `status`; `shared_secret` alone.
// `process`, `status` and `shared_secret` are held only for short sections, never across a probe
// or a pause.
//
// Error texts of `start`: the unavailable reason or "Local AI is unavailable."; "Uzu sidecar binary
// path not configured"; "Model path does not exist: {}"; "Failed to spawn Uzu sidecar process";
// "Error checking process status: {}"; "Uzu process exited early with status: {}"; "Uzu server
// failed to start after {} attempts: {}".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/process.h"
#include "util/result.h"

namespace corvale::net {
class HttpClient;
}

namespace corvale::uzu_sidecar {

// What the pages are told; serialised with keys in this order.
struct UzuStatus {
  bool is_running = false;
  bool model_loaded = false;
  std::optional<std::string> model_name;
  std::optional<uint16_t> port;
  std::optional<std::string> error;

  bool operator==(const UzuStatus&) const = default;
};

// The probe body: {"messages":[{"role":"user","content":"test"}],"max_completion_tokens":1}.
std::string probe_body();

class UzuSidecarManager {
 public:
  // The server, the HTTP side and the pauses; the last two replaceable in tests.
  struct Deps {
    std::optional<std::filesystem::path> binary_path = {};  // none behaves as a build without a configured server
    std::function<std::shared_ptr<net::HttpClient>()> make_client = {};  // a fresh client per request; none: libcurl
    std::function<void(std::chrono::milliseconds)> sleep = {};           // none: the calling thread sleeps
    int ready_attempts = 30;
    std::chrono::milliseconds ready_pause{1000};
    // A server that accepts and never answers must not hang a start or a health check.
    std::chrono::milliseconds ready_probe_limit{2000};
    std::chrono::milliseconds health_probe_limit{5000};
  };

  // An available manager.
  static std::shared_ptr<UzuSidecarManager> create(Deps deps);
  // A manager that starts nothing and reports `reason` (processors without the engine).
  static std::shared_ptr<UzuSidecarManager> new_unavailable(std::string reason);
  ~UzuSidecarManager();
  UzuSidecarManager(const UzuSidecarManager&) = delete;
  UzuSidecarManager& operator=(const UzuSidecarManager&) = delete;

  Result<> start(const std::string& model_path, uint16_t port);
  Result<> wait_for_ready(uint16_t port);
  bool is_healthy();
  void stop();

  UzuStatus get_status() const;
  std::optional<std::string> get_base_url() const;
  std::optional<std::string> get_shared_secret() const;
  void update_status_error(std::string message);

  bool is_unavailable() const { return unavailable_; }
  const std::optional<std::filesystem::path>& binary_path() const { return binary_path_; }
  // The recorded child's pid, if any (tests).
  std::optional<pid_t> child_pid() const;
  // At exit: kills and reaps the server without waiting for a start or stop in progress (a
  // readiness wait then sees the child ended and gives up); a start after it spawns nothing and
  // fails with "Failed to spawn Uzu sidecar process".
  void end_with_app();

 private:
  UzuSidecarManager(bool unavailable, Deps deps);
  Result<> start_locked(const std::string& model_path, uint16_t port);
  void stop_locked();

  struct ProcessSlot {
    std::mutex mu;
    std::unique_ptr<process::Child> child;
  };
  struct StatusCell {
    mutable std::mutex mu;
    UzuStatus status;
  };
  struct SecretCell {
    mutable std::mutex mu;
    std::optional<std::string> secret;
  };

  std::optional<std::filesystem::path> binary_path_;
  std::shared_ptr<ProcessSlot> process_;
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<SecretCell> shared_secret_;
  bool unavailable_;
  Deps deps_;
  std::mutex lifecycle_;
  std::atomic<bool> ending_ = false;  // set at exit: no start spawns after it
};

// The managed state: a shared handle to the one manager.
struct UzuManagerState {
  std::shared_ptr<UzuSidecarManager> manager;
};

// The last component of a model path, trailing separators ignored; "unknown" when there is none
// (".", "..", "/") or it is not valid UTF-8.
std::string model_name(const std::string& model_path);

}  // namespace corvale::uzu_sidecar
