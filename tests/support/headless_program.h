#pragma once
// build/corvale --headless --platform sim on a fresh data folder, driven through its bridge: the
// harness of the tests that start the program itself. Each test writes its settings and models
// into `app_data()` before `start`.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_identity.h"
#include "host/bridge_client.h"
#include "settings/settings.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvale::testing {

class HeadlessProgram {
 public:
  // How long a wait may take beside other busy programs; an idle machine answers in a second or two.
  static constexpr std::chrono::seconds kLoaded{60};

  HeadlessProgram();  // makes the data and temporary folders; starts nothing
  ~HeadlessProgram();  // SIGTERM, then a wait for the exit
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path app_data() const { return dir_.path() / "data" / "com.corvale.app"; }
  std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
  std::filesystem::path log_file() const { return dir_.path() / "corvale.log"; }

  // Writes `record` as the stored settings and `config` as the configuration overlay, starts the
  // program with `env` added and connects to its bridge and its main event stream.
  void start(const settings::AppSettings& record, const nlohmann::json& config,
             const std::vector<std::string>& env = {});
  // Starts the program again on the same folders; false (with a failure recorded) when it never
  // listened.
  bool launch();
  // As the kernel ends a program that crashed or was killed: no exit code of ours runs.
  void kill_hard();
  // Signs `user` in with a token minted by the fake provider; answers the token. Inline: the tools
  // that link this folder have no fakes.
  std::string sign_in(fakes::FakeIdentityProvider& idp, const std::string& user = "clinician-1") {
    std::string token = idp.mint(idp.valid_claims(user, static_cast<uint64_t>(std::time(nullptr))));
    EXPECT_EQ(invoke("set_current_user", {{"userId", user}, {"authToken", token}}), nlohmann::json(nullptr));
    return token;
  }

  bool ready() const { return client_ && events_; }
  int pid() const { return child_ ? child_->pid() : -1; }
  // SIGTERM, as a log-out or a shutdown sends it; answers the exit status.
  int terminate();

  nlohmann::json invoke(std::string_view cmd, const nlohmann::json& args = nullptr);
  nlohmann::json sim(std::string_view verb, const nlohmann::json& body = nlohmann::json::object());
  // The payload of the next event of that name; the others are passed over.
  std::optional<nlohmann::json> next(std::string_view name, std::chrono::seconds limit = kLoaded);
  // Until the tray shows `icon`, asked every 10 ms.
  bool wait_tray(std::string_view icon);
  // The microphone has played its sound to the end (asked in short waits: a verb runs on the
  // program's main thread).
  bool wait_mic_done(std::chrono::seconds limit = kLoaded);
  bool main_window_focused();

 private:
  TempDir dir_;
  std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<host::BridgeClient> client_;
  std::unique_ptr<host::EventStream> events_;
};

}  // namespace corvale::testing
