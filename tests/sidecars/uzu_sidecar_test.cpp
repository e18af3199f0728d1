// The Uzu server manager against build/fake-uzu-server: the spawn contract, the readiness wait's
// outcomes, health, stop, respawn of an ended server and serialised starts.
#include "sidecars/uzu_sidecar.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_sidecars.h"
#include "net/loopback_port.h"
#include "support/temp_dir.h"

namespace corvale::uzu_sidecar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test gets a temporary folder of its own with a model folder, a script file and a log. The
// script tells the fake server how to behave, and the log is how a test learns what the server
// saw: its arguments, its secret and the requests it got. The path of the script travels in the
// environment, so it has to be set before a manager spawns a server.
class UzuSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.path() / "models" / "qwen3-small";
    fs::create_directories(model_);
    script_ = dir_.path() / "script.json";
    log_ = dir_.path() / "fake.log";
    setenv("FAKE_UZU_SCRIPT", script_.c_str(), 1);
    script({});
  }
  void TearDown() override { unsetenv("FAKE_UZU_SCRIPT"); }

  // The log path is added on every rewrite, so a test that changes the behaviour halfway still
  // finds its events in the same log. `script({})` passes a JSON null, which the first `s["log"]`
  // turns into an object.
  void script(json s) {
    s["log"] = log_.string();
    fakes::write_script(script_, s);
  }
  // Returns the events of one kind in log order. The log spans every server a test spawns, so
  // counts add up: a stop and a new start give two "start" events.
  std::vector<json> events(std::string_view kind) {
    std::vector<json> out;
    for (auto& e : fakes::read_log(log_))
      if (e["event"] == kind) out.push_back(e);
    return out;
  }
  // Probes without pauses, and few of them, so a failing start is quick.
  std::shared_ptr<UzuSidecarManager> manager(int attempts = 3, std::chrono::milliseconds probe_limit = 2000ms) {
    UzuSidecarManager::Deps deps{.binary_path = fakes::fake_uzu_server_path()};
    deps.ready_attempts = attempts;
    deps.ready_pause = 0ms;
    deps.ready_probe_limit = probe_limit;
    deps.sleep = [](std::chrono::milliseconds) {};
    return UzuSidecarManager::create(deps);
  }
  // Slow starters get real pauses: the server listens after a delay.
  std::shared_ptr<UzuSidecarManager> patient_manager() {
    // 100 attempts with 100 ms between them allow about 10 s, far more than the 300 ms listen
    // delay the tests script.
    UzuSidecarManager::Deps deps{.binary_path = fakes::fake_uzu_server_path()};
    deps.ready_pause = 100ms;
    deps.ready_attempts = 100;
    return UzuSidecarManager::create(deps);
  }
  // ASSERT cannot be used in a helper that returns a value, so a failed lookup marks the test as
  // failed and yields port 0.
  uint16_t port() {
    auto p = net::free_loopback_port();
    EXPECT_TRUE(p);
    return p.value_or(0);
  }

  testing::TempDir dir_;
  fs::path model_, script_, log_;
};

TEST_F(UzuSidecarTest, StartKeepsTheSpawnContractAndEveryProbeCarriesTheSecret) {
  auto m = patient_manager();
  script({{"listen_delay_ms", 300}});
  const uint16_t p = port();
  ASSERT_TRUE(m->start(model_.string(), p));

  EXPECT_EQ(m->get_status(), (UzuStatus{true, true, "qwen3-small", p, std::nullopt}));
  EXPECT_EQ(m->get_base_url(), fmt::format("http://127.0.0.1:{}", p));
  auto starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], json::array({model_.string(), std::to_string(p)}));
  const std::string secret = starts[0]["secret"];
  EXPECT_EQ(secret.size(), 64u);
  // `npos` means that no character falls outside the set, so the secret is 64 lowercase hex
  // digits.
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(m->get_shared_secret(), secret);
  EXPECT_EQ(getenv("UZU_SHARED_SECRET"), nullptr) << "the secret goes to the child only";
  auto probes = events("request");
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0]["path"], "/chat/completions");
  EXPECT_EQ(probes[0]["token"], secret);
  EXPECT_EQ(json::parse(probes[0]["body"].get<std::string>()),
            json::parse(R"({"messages":[{"role":"user","content":"test"}],"max_completion_tokens":1})"));

  // A second start while it runs spawns nothing and keeps port and secret.
  ASSERT_TRUE(m->start(model_.string(), port()));
  // The second call names another port and still succeeds, but the running server stays on the
  // first one, so callers must read the port back from the status.
  EXPECT_EQ(events("start").size(), 1u);
  EXPECT_EQ(m->get_status().port, p);
  EXPECT_EQ(m->get_shared_secret(), secret);

  EXPECT_TRUE(m->is_healthy());
  // The server that is already running follows the new script, so the same process now answers
  // 500.
  script({{"status", 500}});
  EXPECT_FALSE(m->is_healthy()) << "health wants a 2xx answer";

  // Taken before the stop, because the process has to be looked up by pid afterwards.
  const pid_t pid = *m->child_pid();
  m->stop();
  EXPECT_FALSE(fakes::process_alive(pid));
  EXPECT_EQ(m->get_status(), UzuStatus{});
  EXPECT_EQ(m->get_base_url(), std::nullopt);
  EXPECT_EQ(m->get_shared_secret(), secret) << "a stop keeps the last secret";
  EXPECT_FALSE(m->is_healthy());

  script({});
  ASSERT_TRUE(m->start(model_.string(), port()));
  EXPECT_EQ(events("start").size(), 2u);
  EXPECT_NE(m->get_shared_secret(), secret) << "every spawn makes a new secret";
}

TEST_F(UzuSidecarTest, FailedStartsReportTheirCause) {
  struct Case {
    const char* name;
    json script;
    std::chrono::milliseconds probe_limit;
    std::string message_start;
    bool child_left;  // the ended child stays recorded until the next start or stop
  };
  // The hanging case lowers the probe limit to 300 ms, so its three attempts time out after about
  // 0.9 s; at 2000 ms they would take 6 s.
  const Case cases[] = {
      {"never listens", {{"never_listen", true}}, 2000ms, "Uzu server failed to start after 3 attempts: ", false},
      {"hangs on every probe", {{"hang", true}}, 300ms, "Uzu server failed to start after 3 attempts: ", false},
      {"exits early",
       {{"never_listen", true}, {"exit_after_ms", 0}, {"exit_code", 3}},
       2000ms,
       "Uzu process exited early with status: exit status: 3",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manager(3, c.probe_limit);
    script(c.script);
    // Three probes without pauses could run out before the exit is noticed and report "failed to
    // start after 3 attempts" instead. 200 attempts at 50 ms leave about 10 s for it.
    if (std::string(c.name) == "exits early") {
      // Probes go on until the child is seen to have ended.
      UzuSidecarManager::Deps deps{.binary_path = fakes::fake_uzu_server_path()};
      deps.ready_pause = 50ms;
      deps.ready_attempts = 200;
      m = UzuSidecarManager::create(deps);
    }
    auto r = m->start(model_.string(), port());
    ASSERT_FALSE(r);
    // Only the start is compared, as the text after "attempts: " depends on how the last probe
    // failed.
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    auto status = m->get_status();
    EXPECT_FALSE(status.is_running);
    EXPECT_EQ(status.port, std::nullopt);
    EXPECT_EQ(status.error, r.error().message);
    // A start that gives up on a living child leaves no pid behind, while a child that ended by
    // itself is still recorded.
    EXPECT_EQ(m->child_pid().has_value(), c.child_left);
  }
}

// Readiness and health differ: a 401 shows that the server listens, which is enough for a start,
// but health needs a 2xx.
TEST_F(UzuSidecarTest, AnyAnswerMeansReadyButAMissingModelSpawnsNothing) {
  auto m = patient_manager();
  script({{"status", 401}});
  ASSERT_TRUE(m->start(model_.string(), port())) << "a 401 is an answer";
  EXPECT_FALSE(m->is_healthy());
  m->stop();

  const auto missing = (dir_.path() / "nope").string();
  auto r = m->start(missing, port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Model path does not exist: " + missing);
  EXPECT_EQ(m->get_status().error, r.error().message);
  // Still the one spawn from the first half: the missing path was refused before any process was
  // made.
  EXPECT_EQ(events("start").size(), 1u);
}

TEST_F(UzuSidecarTest, AServerThatEndedIsStartedAgain) {
  auto m = patient_manager();
  ASSERT_TRUE(m->start(model_.string(), port()));
  const pid_t first = *m->child_pid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // `kill` returns before the process is gone. Without this wait of up to 5 s the next start could
  // still find the old server running and spawn nothing.
  for (int i = 0; i < 500 && fakes::process_alive(first); ++i) std::this_thread::sleep_for(10ms);

  ASSERT_TRUE(m->start(model_.string(), port()));
  EXPECT_EQ(events("start").size(), 2u);
  EXPECT_NE(*m->child_pid(), first);
}

TEST_F(UzuSidecarTest, TwoStartsAtOnceSpawnOneServer) {
  auto m = patient_manager();
  // The delay keeps the first start waiting for readiness while the second one arrives.
  script({{"listen_delay_ms", 300}});
  std::thread other([&] { EXPECT_TRUE(m->start(model_.string(), port())); });
  // EXPECT rather than ASSERT: returning here would destroy a thread that was not joined, which
  // terminates the test program.
  EXPECT_TRUE(m->start(model_.string(), port()));
  other.join();
  EXPECT_EQ(events("start").size(), 1u);
}

TEST_F(UzuSidecarTest, DroppingTheManagerEndsTheServer) {
  // Declared outside the block, since the manager's only owner goes away at its end and the pid is
  // checked after that, without a wait.
  pid_t pid;
  {
    auto m = patient_manager();
    ASSERT_TRUE(m->start(model_.string(), port()));
    pid = *m->child_pid();
  }
  EXPECT_FALSE(fakes::process_alive(pid));
}

TEST_F(UzuSidecarTest, AtExitTheServerEndsAndNoStartSpawnsAgain) {
  auto m = patient_manager();
  ASSERT_TRUE(m->start(model_.string(), port()));
  const pid_t pid = *m->child_pid();
  m->end_with_app();
  EXPECT_FALSE(fakes::process_alive(pid));
  // A stop does not lift the refusal that `end_with_app` put in place.
  m->stop();
  auto r = m->start(model_.string(), port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to spawn Uzu sidecar process");
  EXPECT_EQ(events("start").size(), 1u);
}

// The reason serves as both the start's error and the status error. Unlike an ordinary stop, which
// resets the status to empty, a stop here leaves it in place.
TEST(UzuUnavailable, RefusesEveryStartWithItsReason) {
  auto m = UzuSidecarManager::new_unavailable("Local AI requires Apple Silicon; Intel Macs are not supported.");
  const UzuStatus expected{false, false, std::nullopt, std::nullopt,
                           "Local AI requires Apple Silicon; Intel Macs are not supported."};
  auto r = m->start("/models/x", 1234);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Local AI requires Apple Silicon; Intel Macs are not supported.");
  EXPECT_EQ(m->get_status(), expected);
  m->stop();
  EXPECT_EQ(m->get_status(), expected);
  EXPECT_FALSE(m->is_healthy());
}

// A trailing slash is ignored. Paths without a usable last component, and names that are not valid
// UTF-8 such as `\xff\xfe`, give "unknown".
TEST(UzuModelName, IsTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/models/qwen3", "qwen3"},
      {"/models/qwen3/", "qwen3"},
      {"/models/q.gguf", "q.gguf"},
      {"/models/..", "unknown"},
      {"/", "unknown"},
      {"", "unknown"},
      {"/m/\xff\xfe", "unknown"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(model_name(path), name) << path;
}

}  // namespace
}  // namespace corvale::uzu_sidecar
