#pragma once
// A whole application in the test process: a temporary data folder, the simulated platform, the
// store plugin, the generated context's windows, and its event loop on a thread of its own that
// acts as the main thread. Commands are invoked by name and their answers awaited.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/bridge_client.h"
#include "host/events.h"
#include "host/ipc.h"
#include "support/temp_dir.h"

namespace corvale::testing {

struct TestAppOptions {
  bool bridge = false;  // serve on loopback; client() then reaches it
  host::Platform platform = host::Platform::Sim;
  // The commands the pages may call; none: the application's own table.
  const host::CommandTable* commands = nullptr;
  // Anything else a test wants on the builder (plugins, states, handlers).
  std::function<void(host::Builder&)> configure = {};
  std::function<void(host::Context&)> context = {};    // changes to the generated context
  std::optional<std::filesystem::path> data_dir = {};  // none: a fresh temporary folder
  host::RunEventFn on_run_event = {};                  // the run-event handler given to the loop
};

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();  // asks the app to exit and waits for its loop to end

  host::App& app() { return *app_; }
  host::EventRecorder& events() { return *recorder_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  Result<nlohmann::json> invoke(std::string_view cmd, nlohmann::json payload = nullptr, std::string_view label = "main",
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Result<nlohmann::json> invoke_payload(std::string_view cmd, host::Payload payload,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  host::BridgeClient client() const;
  host::IpcInfo ipc_info() const;

  // Ends the app now; answers its exit code.
  int stop();

 private:
  std::unique_ptr<TempDir> temp_;
  std::filesystem::path data_dir_;
  std::unique_ptr<host::App> app_;
  std::unique_ptr<host::EventRecorder> recorder_;
  std::thread loop_;
  int exit_code_ = 0;
  bool stopped_ = false;
};

}  // namespace corvale::testing
