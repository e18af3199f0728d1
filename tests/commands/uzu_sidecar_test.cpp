// The on-device note's prompts and clean-up, and the Uzu commands in a TestApp against the fake
// server: request forms, the token limit, and how a bad answer is reported.
#include "commands/uzu_sidecar.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "fakes/fake_sidecars.h"
#include "identity/user_session.h"
#include "net/loopback_port.h"
#include "support/test_app.h"

namespace corvale::commands::uzu_sidecar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Compared in full with the prompt that is built, so each space at the end of a piece counts: the
// literals are joined with nothing between them.
const std::string kRules =
    "Follow every structure, section, ordering, and formatting instruction in the selected template exactly. Return "
    "only the completed note, expressed as Markdown so its requested formatting can be converted to rich text. Use "
    "Markdown headings, bold labels, lists, and paragraphs only where the template requests those structures. Do not "
    "add, repeat, or substitute generic SOAP sections when the selected template specifies a different structure.";
// Ends in a blank line, so whatever follows starts a new paragraph without adding its own.
const std::string kIntro =
    "You are a medical documentation assistant. Convert medical conversation transcripts into professional medical "
    "notes.\n\n";

TEST(MedicalNotePrompts, PlainAndTemplateCases) {
  // Checked first, so a slip in this long text is reported as a wrong length before the prompt
  // comparisons fail with it.
  ASSERT_EQ(kRules.size(), 441u);
  const auto plain_system = kIntro + "Desktop output requirements:\n" + kRules;
  const auto plain_user = std::string("Convert this medical conversation into a professional medical note:\n\n");
  struct Case {
    std::optional<std::string> content;
    std::string transcript, system, user;
  };
  // No template, an empty one and one of only white space all give the plain prompts. A real
  // template is inserted untrimmed: its own newlines add to the blank lines around it, making
  // three before "# SOAP" and four after it.
  const Case cases[] = {
      {std::nullopt, "Cough.", plain_system, plain_user + "Cough."},
      {" \n\t\n", "Cough.", plain_system, plain_user + "Cough."},
      {"", "", plain_system, plain_user},
      {"\n# SOAP\n\n", "Cough.",
       kIntro + "Selected template instructions:\n\n\n# SOAP\n\n\n\nDesktop output requirements:\n" + kRules,
       "Execute the selected template instructions for this medical conversation:\n\nCough."},
  };
  for (const auto& c : cases) {
    auto p = build_medical_note_prompts(c.transcript, c.content);
    EXPECT_EQ(p.system, c.system);
    EXPECT_EQ(p.user, c.user);
  }
}

TEST(CleanModelOutput, DropsTheFirstReasoningBlockTrimsAndRepairs) {
  // Only the first complete block is removed, wherever it stands. An unclosed block stays, as does
  // a closing tag before an opening one. Trimming also covers the wide space U+3000, and a garbled
  // apostrophe becomes a plain one.
  const std::pair<std::string, std::string> cases[] = {
      {"<think>x</think>\n\nNote", "Note"},
      {"<think>cut off by the limit", "<think>cut off by the limit"},
      {"<think>a</think>One<think>b</think>Two", "One<think>b</think>Two"},
      {"Lead <think>a</think>tail", "Lead tail"},
      {"  \u3000Plain note\n ", "Plain note"},
      {"</think> before <think>", "</think> before <think>"},
      {"It\xc3\xa2\xe2\x82\xac\xe2\x84\xa2s fine", "It's fine"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_model_output(in), out) << in;
}

// Runs the real command table in an app whose sidecar manager starts a fake server. The test
// steers that server through a script file and reads its requests back from a log.
class UzuCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.path() / "script.json";
    log_ = dir_.path() / "fake.log";
    // Set before any server is started, since a child process gets its environment when it is
    // launched.
    setenv("FAKE_UZU_SCRIPT", script_.c_str(), 1);
    script({});
    // The directory has to exist, because a start with a missing model path is refused.
    fs::create_directories(dir_.path() / "model");
    corvale::uzu_sidecar::UzuSidecarManager::Deps deps{.binary_path = fakes::fake_uzu_server_path()};
    // With these two settings the wait for the server comes to about 200 × 50 ms = 10 s of pauses.
    deps.ready_pause = 50ms;
    deps.ready_attempts = 200;
    state_->manager = corvale::uzu_sidecar::UzuSidecarManager::create(deps);
    app_ = std::make_unique<testing::TestApp>(
        testing::TestAppOptions{.commands = &commands::command_table(), .configure = [this](host::Builder& b) {
                                  b.manage(state_);
                                  b.manage(session_);
                                }});
    // Signs a user in directly on the session, with no token to mint or check.
    ASSERT_TRUE(session_->commit_login(*session_->begin_auth_transition(), "clinician-1"));
  }
  void TearDown() override {
    // The app goes first, while the script, the log and the variable that leads to them still
    // exist.
    app_.reset();
    unsetenv("FAKE_UZU_SCRIPT");
  }
  // Replaces the whole script, so the log path is added every time. A running server follows the
  // new script, which lets a test change the answers without a restart.
  void script(json s) {
    s["log"] = log_.string();
    fakes::write_script(script_, s);
  }
  // Folds a failure into an object with an "error" key, so results and failures can be compared in
  // the same way.
  json call(std::string_view cmd, json args = nullptr) {
    auto r = app_->invoke(cmd, std::move(args), "main", 60s);
    return r ? *r : json{{"error", r.error().message}};
  }
  // The log keeps the body as a string inside the entry, so it needs parsing a second time.
  json last_request_body() { return json::parse(fakes::read_log(log_).back()["body"].get<std::string>()); }

  // Declared first and so destroyed last, after everything that uses files in it.
  testing::TempDir dir_;
  fs::path script_, log_;
  std::shared_ptr<UzuManagerState> state_ = std::make_shared<UzuManagerState>();
  std::shared_ptr<corvale::user_session::UserSession> session_ =
      std::make_shared<corvale::user_session::UserSession>();
  std::unique_ptr<testing::TestApp> app_;
};

TEST_F(UzuCommandsTest, RequestFormsAndTheNoteRequest) {
  const auto model = (dir_.path() / "model").string();
  auto port = net::free_loopback_port();
  ASSERT_TRUE(port);
  // The request may be an array, taken by position as model path and port, or an object with named
  // fields as in the next call.
  EXPECT_EQ(
      call("start_uzu_sidecar", {{"request", json::array({model, *port})}}),
      json::parse(fmt::format(R"({{"success":true,"message":"Uzu sidecar started on port {}","error":null}})", *port)));
  // Already running: the answer names this call's port, the status keeps the server's.
  EXPECT_EQ(call("start_uzu_sidecar", {{"request", {{"model_path", model}, {"port", 8123}}}})["message"],
            "Uzu sidecar started on port 8123");
  EXPECT_EQ(call("get_uzu_base_url"), json(fmt::format("http://127.0.0.1:{}", *port)));
  // The model name is the last part of the model path.
  EXPECT_EQ(call("get_uzu_status")["status"]["model_name"], "model");
  EXPECT_EQ(call("initialize_uzu_sidecar")["message"], "Uzu sidecar manager initialized. Running: true");
  EXPECT_EQ(call("check_uzu_health"), json(true));

  script({{"content", "A note"}});
  EXPECT_EQ(call("generate_uzu_medical_note",
                 {{"transcript", "t"}, {"templateName", "SOAP"}, {"templateContent", "S:"}, {"maxTokens", 2048}}),
            json("A note"));
  auto body = last_request_body();
  // The caller's maxTokens reaches the server unchanged, under the name max_completion_tokens.
  EXPECT_EQ(body["max_completion_tokens"], 2048);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("Selected template instructions:\n\nS:"),
            std::string::npos);

  struct Case {
    json script;
    std::string error;
  };
  // A number as content is valid JSON but not a note, so it counts as a bad format like the empty
  // list; text that is not JSON is a parse failure. Only the start is compared, because the
  // parser's own detail follows it.
  const Case failures[] = {
      {{{"status", 500}}, "Uzu API error: 500 Internal Server Error"},
      {{{"body", R"({"choices":[]})"}}, "Invalid response format from Uzu"},
      {{{"body", R"({"choices":[{"message":{"content":7}}]})"}}, "Invalid response format from Uzu"},
      {{{"body", "not json"}}, "Failed to parse Uzu response: "},
  };
  for (const auto& f : failures) {
    script(f.script);
    auto r = call("generate_uzu_medical_note", {{"transcript", "t"}});
    // A successful note is a plain string, for which contains() is false, so this also catches a
    // call that wrongly succeeds.
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(f.error)) << r.dump();
  }
  EXPECT_EQ(call("get_uzu_status")["status"]["is_running"], true) << "a failed note leaves the server be";

  EXPECT_EQ(call("stop_uzu_sidecar")["message"], "Uzu sidecar stopped");
  EXPECT_EQ(call("get_uzu_base_url"), json(nullptr));
  // After the stop the request is refused with its own message instead of failing on a connection.
  EXPECT_EQ(call("generate_uzu_medical_note", {{"transcript", "t"}}), json({{"error", "Uzu sidecar is not running"}}));
}

TEST_F(UzuCommandsTest, AStartThatFailsSaysWhy) {
  const auto missing = (dir_.path() / "missing").string();
  // A null port is accepted, so the error is about the model path.
  EXPECT_EQ(call("start_uzu_sidecar", {{"request", {{"model_path", missing}, {"port", nullptr}}}}),
            json({{"error", "Failed to start Uzu sidecar: Model path does not exist: " + missing}}));
  // The reason is also kept in the status, without the prefix the command adds, so it can be read
  // after the call has failed.
  EXPECT_EQ(call("get_uzu_status")["status"]["error"], "Model path does not exist: " + missing);
}

}  // namespace
}  // namespace corvale::commands::uzu_sidecar
