// On-device notes in the program itself: build/corvale --headless --platform sim, a user signed in
// through the fake identity provider, driven through the bridge only. Without CORVALE_UZU_SERVER
// the Uzu engine is unavailable; with it the fake server stands in. The LLM sidecar is the fake,
// found in the working folder's "binaries". After SIGTERM no fake is left.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_identity.h"
#include "fakes/fake_sidecars.h"
#include "host/bridge_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kIntelReason = "Local AI requires Apple Silicon; Intel Macs are not supported.";

// One running program with its own data, temporary and working folders. The constructor lays out
// the files, starts the child, waits for the bridge and signs a user in. The TempDir is held by
// reference and the child is configured to use the identity provider, so both must outlive this
// object; the tests declare them first.
class Program {
 public:
  Program(testing::TempDir& dir, fakes::FakeIdentityProvider& idp, bool uzu_server) : dir_(dir) {
    fs::create_directories(dir.path() / "data" / "com.corvale.app");
    fs::create_directories(dir.path() / "tmp");
    fs::create_directories(dir.path() / "cwd" / "binaries");
    // The link gives the fake the file name under which the program looks for its sidecar, inside
    // the folder that becomes the child's working directory below.
    fs::create_symlink(fakes::fake_llm_sidecar_path(),
                       dir.path() / "cwd" / "binaries" / "llm-sidecar-aarch64-apple-darwin");
    const fs::path config = dir.path() / "config.json";
    std::ofstream(config) << idp.config_overlay().dump();
    // Both scripts are written before launch, so a fake finds its script and log path from its
    // first start.
    uzu_script({});
    llm_script({});
    std::vector<std::string> env{"XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                 "TMPDIR=" + (dir.path() / "tmp").string(), "CORVALE_CONFIG=" + config.string(),
                                 "FAKE_UZU_SCRIPT=" + (dir.path() / "uzu.json").string(),
                                 "FAKE_LLM_SCRIPT=" + (dir.path() / "llm.json").string()};
    env.push_back(uzu_server ? "CORVALE_UZU_SERVER=" + fakes::fake_uzu_server_path().string() : "CORVALE_UZU_SERVER=");
    const fs::path info_file = dir.path() / "ipc.json";
    child_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{std::string(CORVALE_BUILD_DIR) + "/corvale", "--headless", "--platform", "sim",
                                 "--ipc-info", info_file.string()},
        env, (dir.path() / "corvale.log").string(), (dir.path() / "cwd").string());
    // Waits at most 2000 × 10 ms, about 20 seconds. If the file never appears, reading it fails
    // and the failure is recorded below.
    for (int i = 0; i < 2000 && !fs::exists(info_file); ++i) std::this_thread::sleep_for(10ms);
    auto info = host::read_ipc_info(info_file);
    EXPECT_TRUE(info) << (info ? "" : info.error().message);
    // A constructor cannot use ASSERT, so it returns with client_ still null. Tests must check
    // ready() before calling invoke, which dereferences client_ unchecked.
    if (!info) return;
    client_ = std::make_unique<host::BridgeClient>(*info);
    // The token's claims are built from the current time, so it is valid when the program checks
    // it.
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_EQ(invoke("set_current_user",
                     {{"userId", "clinician-1"}, {"authToken", idp.mint(idp.valid_claims("clinician-1", now))}}),
              json(nullptr));
  }
  ~Program() { (void)end(); }

  bool ready() const { return client_ != nullptr; }
  // A failure is folded into {"error": message}, so a test can compare success and failure in the
  // same way. A command without a result gives null.
  json invoke(std::string_view cmd, const json& args = nullptr) {
    auto r = client_->invoke(cmd, args);
    return r ? *r : json{{"error", r.error().message}};
  }
  // Replaces the whole script, which a test may do while the fake is running. The log path is
  // added each time, because a script without it would leave log() nothing to read. An empty
  // argument arrives as null, and indexing turns it into an object.
  void uzu_script(json s) {
    s["log"] = (dir_.path() / "uzu.log").string();
    fakes::write_script(dir_.path() / "uzu.json", s);
  }
  void llm_script(json s) {
    s["log"] = (dir_.path() / "llm.log").string();
    fakes::write_script(dir_.path() / "llm.json", s);
  }
  // Reads the fake's log afresh and keeps the entries of one kind, in file order, so front() is
  // the oldest and back() the latest.
  std::vector<json> log(std::string_view fake, std::string_view kind) {
    std::vector<json> out;
    for (auto& e : fakes::read_log(dir_.path() / (std::string(fake) + ".log")))
      if (e["event"] == kind) out.push_back(e);
    return out;
  }
  // SIGTERM, as a session's end sends it; the exit status.
  int end() {
    // A second call finds no child and gives -1. That lets a test call end() itself for the status
    // and leave the destructor to call it again.
    if (!child_) return -1;
    child_->signal(SIGTERM);
    int status = child_->wait(30000);
    child_.reset();
    return status;
  }
  fs::path data_dir() const { return dir_.path() / "data" / "com.corvale.app"; }
  std::string output() const { return testing::slurp(dir_.path() / "corvale.log"); }

 private:
  testing::TempDir& dir_;
  std::unique_ptr<testing::ChildProcess> child_;
  std::unique_ptr<host::BridgeClient> client_;
};

TEST(SidecarsProgram, WithoutAServerLocalAiIsUnavailable) {
  fakes::FakeIdentityProvider idp;
  testing::TempDir dir;
  Program program(dir, idp, false);
  ASSERT_TRUE(program.ready());
  // The status query succeeds even without an engine and carries the reason inside status.error,
  // while starting the engine fails with that reason as its own error.
  EXPECT_EQ(program.invoke("get_uzu_status").dump(),
            json::parse(R"({"success":true,"status":{"is_running":false,"model_loaded":false,"model_name":null,)"
                        R"("port":null,"error":"Local AI requires Apple Silicon; Intel Macs are not supported."}})")
                .dump());
  EXPECT_EQ(program.invoke("is_privacy_mode_available"), json(false));
  EXPECT_EQ(program.invoke("generate_uzu_medical_note", {{"transcript", "t"}}),
            json({{"error", "Uzu sidecar is not running"}}));
  EXPECT_EQ(program.invoke("start_uzu_sidecar", {{"request", {{"model_path", "/m"}}}}),
            json({{"error", kIntelReason}}));
  EXPECT_EQ(program.invoke("check_uzu_health"), json(false));
  EXPECT_EQ(program.invoke("get_uzu_base_url"), json(nullptr));
  // Stopping an engine that never started counts as success, so callers need not ask for the state
  // first.
  EXPECT_EQ(program.invoke("stop_uzu_sidecar"),
            json::parse(R"({"success":true,"message":"Uzu sidecar stopped","error":null})"));
  EXPECT_EQ(program.invoke("is_sidecar_model_loaded"), json({{"error", "Sidecar not initialized"}}));
  EXPECT_EQ(program.invoke("get_sidecar_info").get<std::string>().find("Platform: linux\n") != std::string::npos, true);
}

TEST(SidecarsProgram, NotesComeFromTheStandInServerAndTheSidecar) {
  fakes::FakeIdentityProvider idp;
  testing::TempDir dir;
  Program program(dir, idp, true);
  ASSERT_TRUE(program.ready());
  const fs::path model = dir.path() / "models" / "qwen3";
  fs::create_directories(model);

  EXPECT_EQ(program.invoke("is_privacy_mode_available"), json(true));
  // There is no token until a server has been started; afterwards the same call returns the
  // secret.
  EXPECT_EQ(program.invoke("get_uzu_auth_token"), json(nullptr));
  auto started = program.invoke("start_uzu_sidecar", {{"request", {{"model_path", model.string()}}}});
  ASSERT_TRUE(started.contains("message")) << started.dump();
  const std::string message = started["message"];
  ASSERT_TRUE(message.starts_with("Uzu sidecar started on port ")) << message;
  // The port is cut from the end of the message and then compared with the server's second
  // argument, which proves that the reported port is the one the server was given.
  const std::string port = message.substr(std::string("Uzu sidecar started on port ").size());
  EXPECT_EQ(started, json::parse(R"({"success":true,"message":")" + message + R"(","error":null})"));

  auto starts = program.log("uzu", "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], json::array({model.string(), port}));
  const std::string secret = starts[0]["secret"];
  // 64 lower-case hex digits, that is 32 bytes. The server's log and get_uzu_auth_token must agree
  // on them.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(program.invoke("get_uzu_auth_token"), json(secret));
  // Starting the engine sends a one-token request of its own, so the first logged request is this
  // one and not a note. Later checks therefore take the note from back().
  EXPECT_EQ(json::parse(program.log("uzu", "request").at(0)["body"].get<std::string>()),
            json::parse(R"({"messages":[{"role":"user","content":"test"}],"max_completion_tokens":1})"));

  // The thinking block and the blank lines after it are removed, so "<think>x</think>\n\nNote"
  // comes back as "Note".
  program.uzu_script({{"content", "<think>x</think>\n\nNote"}});
  EXPECT_EQ(program.invoke("generate_uzu_medical_note", {{"transcript", "Patient has a cough."}}), json("Note"));
  auto requests = program.log("uzu", "request");
  auto note_request = json::parse(requests.back()["body"].get<std::string>());
  EXPECT_EQ(note_request["max_completion_tokens"], 32768);
  EXPECT_EQ(note_request["messages"][1]["content"],
            "Convert this medical conversation into a professional medical note:\n\nPatient has a cough.");
  // Covers the start-up request as well as the note: each must carry the secret.
  for (const auto& r : requests) EXPECT_EQ(r["token"], json(secret));

  EXPECT_EQ(program.invoke("initialize_llm_sidecar"), json(nullptr));
  EXPECT_EQ(program.invoke("initialize_llm_sidecar"), json({{"error", "Sidecar already initialized"}}));
  // The manager gives a new sidecar 1.3 s to listen; a loaded machine can start the fake slower
  // than that, and the manager keeps the running child, so a later call reaches it.
  auto loaded = program.invoke("load_sidecar_model", {{"modelFilename", "m.gguf"}});
  // Success is null, so is_object() has to come first; value() on a null json would throw. Any
  // error other than a failed connection ends the loop at once and fails the check below.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       loaded.is_object() &&
       loaded.value("error", "").starts_with("Failed to load model: Failed to connect to sidecar") &&
       std::chrono::steady_clock::now() < end;)
    loaded = program.invoke("load_sidecar_model", {{"modelFilename", "m.gguf"}});
  EXPECT_EQ(loaded, json(nullptr));
  auto loads = program.log("llm", "request");
  // However many attempts the loop made, one request reached the fake, because the failed ones
  // never connected.
  ASSERT_EQ(loads.size(), 1u);
  // The raw text is compared to pin the wire format: one JSON object on a line, ended by a
  // newline, with the models folder under the program's data folder.
  EXPECT_EQ(loads[0]["raw"], json(R"({"filename":"m.gguf","models_dir":")" + (program.data_dir() / "models").string() +
                                  R"(","type":"LoadModel"})" + "\n"));
  program.llm_script({{"replies", {{"Generate", R"({"status":"Error","message":"boom"})"}}}});
  // Each layer puts its own prefix before the sidecar's message: "boom" becomes "Sidecar error:
  // boom", then "Generation failed: Sidecar error: boom".
  EXPECT_EQ(program.invoke("generate_with_sidecar", {{"prompt", "p"}, {"maxTokens", 8}}),
            json({{"error", "Generation failed: Sidecar error: boom"}}));

  const int uzu_pid = starts[0]["pid"];
  const int llm_pid = program.log("llm", "start").at(0)["pid"];
  // The secret went to the Uzu server only: a child started later from our environment (the
  // sidecar) does not carry it, and our log never shows it.
  const std::string llm_environ = testing::slurp("/proc/" + std::to_string(llm_pid) + "/environ");
  // Shows that the environment really was read; an empty read would make the next check pass for
  // nothing. It has to happen before end(), while the process still has a /proc entry.
  EXPECT_NE(llm_environ.find("FAKE_LLM_SCRIPT="), std::string::npos);
  EXPECT_EQ(llm_environ.find("UZU_SHARED_SECRET"), std::string::npos);
  EXPECT_EQ(program.end(), 0);
  // Checked after the exit, so that output written during shutdown is covered too.
  EXPECT_EQ(program.output().find(secret), std::string::npos);
  EXPECT_FALSE(fakes::process_alive(uzu_pid));
  EXPECT_FALSE(fakes::process_alive(llm_pid));
}

TEST(SidecarsProgram, UserCommandsWantASignedInUser) {
  fakes::FakeIdentityProvider idp;
  testing::TempDir dir;
  Program program(dir, idp, true);
  ASSERT_TRUE(program.ready());
  // With a user signed in, the call gets past the login check and fails on the sidecar that was
  // never initialised. This is the contrast for the authentication errors that follow.
  EXPECT_EQ(program.invoke("generate_with_sidecar", {{"prompt", "p"}, {"maxTokens", 0}}),
            json({{"error", "Sidecar not initialized"}}));
  ASSERT_EQ(program.invoke("clear_current_user"), json(nullptr));
  const json auth = {{"error", "Authentication required: No user logged in"}};
  // The request struct may also be given as an array of its fields in order. Reaching the
  // authentication error shows that this form was decoded.
  EXPECT_EQ(program.invoke("start_uzu_sidecar", {{"request", json::array({"/m", nullptr})}}), auth);
  EXPECT_EQ(program.invoke("get_uzu_auth_token"), auth);
  EXPECT_EQ(program.invoke("generate_uzu_medical_note", {{"transcript", "t"}}), auth);
  EXPECT_EQ(program.invoke("start_llm_sidecar"), auth);
  // Shutting the sidecar down needs no user: signed out, the call still gets as far as looking for
  // the sidecar.
  EXPECT_EQ(program.invoke("shutdown_llm_sidecar"), json({{"error", "Sidecar not initialized"}}));
  // One element is too few for the two-field struct. The decoding error appears although nobody is
  // signed in, so arguments are decoded before the login is checked.
  auto short_array = program.invoke("start_uzu_sidecar", {{"request", json::array({"/m"})}});
  EXPECT_NE(short_array["error"].get<std::string>().find("expected struct StartUzuRequest with 2 elements"),
            std::string::npos)
      << short_array.dump();
}

}  // namespace
}  // namespace corvale
