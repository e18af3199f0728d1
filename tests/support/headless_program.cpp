/*
 * Starts the program as a child, waits for the file in which it publishes its bridge address, then
 * connects a client for requests and a stream for events. start prepares the settings,
 * configuration and environment and calls launch, which can be called again after terminate or
 * kill_hard to run on the same folders. invoke, sim and next need a launch that succeeded, since
 * they use the client and the stream unchecked.
 */
#include "support/headless_program.h"

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/settings_file.h"
#include "util/fs.h"

namespace corvale::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

HeadlessProgram::HeadlessProgram() {
  EXPECT_TRUE(util::create_private_dir(tmp()));
  fs::create_directories(app_data());
}

HeadlessProgram::~HeadlessProgram() {
  if (!child_) return;
  child_->signal(SIGTERM);
  (void)child_->wait();
}

void HeadlessProgram::start(const settings::AppSettings& record, const json& config,
                            const std::vector<std::string>& env) {
  EXPECT_TRUE(write_settings_file(app_data(), record));
  const fs::path config_file = dir_.path() / "config.json";
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the program starts.
  std::ofstream(config_file) << config.dump();
  // Kept in a member so that a later launch gives the program the same folders and configuration.
  env_ = {"XDG_DATA_HOME=" + (dir_.path() / "data").string(), "TMPDIR=" + tmp().string(),
          "CORVALE_CONFIG=" + config_file.string()};
  env_.insert(env_.end(), env.begin(), env.end());
  (void)launch();
}

bool HeadlessProgram::launch() {
  const fs::path info_file = dir_.path() / "ipc.json";
  // A file left by the previous run would end the wait below at once and send the client to the
  // old address.
  fs::remove(info_file);
  // Dropped before anything can fail, so ready() is false after a launch that did not connect.
  client_.reset();
  events_.reset();
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{std::string(CORVALE_BUILD_DIR) + "/corvale", "--headless", "--platform", "sim",
                               "--ipc-info", info_file.string()},
      env_, log_file().string());
  for (const auto end = std::chrono::steady_clock::now() + kLoaded;
       std::chrono::steady_clock::now() < end && !fs::exists(info_file);)
    std::this_thread::sleep_for(10ms);
  auto info = host::read_ipc_info(info_file);
  EXPECT_TRUE(info) << (info ? "" : info.error().message);
  if (!info) return false;
  client_ = std::make_unique<host::BridgeClient>(*info);
  auto events = host::EventStream::open(*info, "main");
  EXPECT_TRUE(events);
  if (events) events_ = std::move(*events);
  return ready();
}

void HeadlessProgram::kill_hard() {
  // Needs a running child. SIGKILL cannot be caught, and the wait reaps the process before its
  // handle is dropped.
  child_->signal(SIGKILL);
  (void)child_->wait(60000);
  child_.reset();
}

int HeadlessProgram::terminate() {
  if (!child_) return -1;
  child_->signal(SIGTERM);
  // This is -1 when a signal ended the program or a minute was not enough; in the latter case the
  // reset below kills it with SIGKILL.
  const int status = child_->wait(60000);
  child_.reset();
  return status;
}

json HeadlessProgram::invoke(std::string_view cmd, const json& args) {
  auto r = client_->invoke(cmd, args);
  // A failure becomes an object with an "error" text, so a comparison in a test fails with the
  // message in view.
  return r ? *r : json{{"error", r.error().message}};
}

json HeadlessProgram::sim(std::string_view verb, const json& body) {
  auto r = client_->sim(verb, body);
  return r ? *r : json{{"error", r.error().message}};
}

std::optional<json> HeadlessProgram::next(std::string_view name, std::chrono::seconds limit) {
  // Events of other names are taken off the stream and lost, so a test has to ask for events in
  // the order in which they arrive.
  for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;)
    if (auto message = events_->next(1s); message && (*message)["event"] == name) return (*message)["payload"];
  return std::nullopt;
}

bool HeadlessProgram::wait_tray(std::string_view icon) {
  for (const auto end = std::chrono::steady_clock::now() + kLoaded; std::chrono::steady_clock::now() < end;) {
    // A failed request has no "icon" and reads as an empty text, so it is simply asked again.
    if (sim("tray").value("icon", "") == icon) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool HeadlessProgram::wait_mic_done(std::chrono::seconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;)
    if (sim("mic_done", {{"timeout_ms", 50}}).value("done", false)) return true;
  return false;
}

bool HeadlessProgram::main_window_focused() {
  // The first window labelled "main" decides; without one the answer is false.
  for (const auto& w : sim("windows"))
    if (w.value("label", "") == "main") return w.value("focused", false);
  return false;
}

}  // namespace corvale::testing
