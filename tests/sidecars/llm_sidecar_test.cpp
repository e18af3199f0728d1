// The LLM sidecar manager and its line protocol against build/fake-llm-sidecar: the reply table,
// the bytes on the wire, finding the executable, start-up, a crashed sidecar and shutdown.
#include "sidecars/llm_sidecar.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_sidecars.h"
#include "support/temp_dir.h"

namespace corvale::llm_sidecar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs a manager against the fake sidecar in a temporary tree. The fake takes its behaviour from a
// script file that a test can rewrite while it runs, and logs its starts and requests to a file
// that events() reads back.
class LlmSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "resources");
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "cwd" / "binaries");
    script_ = dir_.path() / "script.json";
    log_ = dir_.path() / "fake.log";
    // The child finds its script through the environment, so this must be set before a sidecar is
    // started.
    setenv("FAKE_LLM_SCRIPT", script_.c_str(), 1);
    script({});
  }
  void TearDown() override {
    // The manager goes first, while the script and the directory its child uses still exist.
    manager_.reset();
    unsetenv("FAKE_LLM_SCRIPT");
  }

  void install_fake() {
    // Placed under cwd/binaries, with resources and bin left empty, so the search has to get as
    // far as the working directory. Creating the link throws if it exists, so a test that installs
    // twice must remove it in between.
    fs::create_symlink(fakes::fake_llm_sidecar_path(),
                       dir_.path() / "cwd" / "binaries" / "llm-sidecar-aarch64-apple-darwin");
  }
  void script(json s) {
    // Added to every script, as a script without it would leave events() with nothing to read.
    // Called with {} the value is null, which this assignment turns into an object.
    s["log"] = log_.string();
    fakes::write_script(script_, s);
  }
  std::vector<json> events(std::string_view kind) {
    std::vector<json> out;
    for (auto& e : fakes::read_log(log_))
      if (e["event"] == kind) out.push_back(e);
    return out;
  }
  LlmSidecarManager::Deps deps(std::optional<std::string> triple = std::nullopt) {
    LlmSidecarManager::Deps d;
    d.models_dir = dir_.path() / "data" / "models";
    d.resource_dir = [this]() -> Result<fs::path> { return dir_.path() / "resources"; };
    d.current_exe = [this]() -> Result<fs::path> { return dir_.path() / "bin" / "corvale"; };
    d.current_dir = [this]() -> Result<fs::path> { return dir_.path() / "cwd"; };
    d.target_triple = [triple] { return triple; };
    // The start-up waits give a real child about 1.3 s; the fake can need more beside busy
    // programs (or built with the sanitizers), and these tests are about the protocol, not that
    // window.
    d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms * 4); };
    // Short limits for reading a reply; tests of the limits themselves set their own before they
    // create the manager.
    d.limits = {2000ms, 2000ms};
    return d;
  }
  LlmSidecarManager& manager(LlmSidecarManager::Deps d) {
    // Storing the new manager in manager_ releases the one before it.
    auto m = LlmSidecarManager::create(std::move(d));
    EXPECT_TRUE(m);
    manager_ = std::move(*m);
    return *manager_;
  }
  LlmSidecarManager& started() {
    install_fake();
    auto& m = manager(deps());
    EXPECT_TRUE(m.ensure_started());
    return m;
  }

  testing::TempDir dir_;
  fs::path script_, log_;
  std::shared_ptr<LlmSidecarManager> manager_;
};

// One sidecar serves the whole table. Each case rewrites the script before its request, so a bad
// reply must also leave the next case unharmed.
TEST_F(LlmSidecarTest, RepliesAreReadAsTheProtocolSays) {
  auto& m = started();
  // 200 nested arrays are well-formed JSON, so the refusal has to come from a limit on depth.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* name;
    json script;
    const char* op;        // generate, load, loaded
    std::string expected;  // the text, "ok", "true", or the error
  };
  // The cases keep three kinds of failure apart: a line that cannot be read, such as invalid
  // UTF-8; one that does not parse as a reply; and a proper reply with the wrong data for the
  // request. Null data is thus a success for LoadModel but an "Invalid response format" for
  // Generate.
  const Case cases[] = {
      {"blank lines first",
       {{"prefix", "\n\n   \n"}, {"replies", {{"Generate", R"({"status":"Success","data":{"text":"hi"}})"}}}},
       "generate",
       "hi"},
      {"no newline",
       {{"no_newline", true}, {"replies", {{"Generate", R"({"status":"Success","data":{"text":"hi"}})"}}}},
       "generate",
       "hi"},
      {"trickled",
       {{"trickle_ms", 2}, {"replies", {{"Generate", R"({"status":"Success","data":{"text":"slow"}})"}}}},
       "generate",
       "slow"},
      {"first of two lines",
       {{"replies",
         {{"Generate",
           "{\"status\":\"Success\",\"data\":{\"text\":\"a\"}}\n{\"status\":\"Success\",\"data\":{\"text\":\"b\"}}"}}}},
       "generate",
       "a"},
      {"half an object",
       {{"no_newline", true}, {"replies", {{"Generate", R"({"status":"Succ)"}}}},
       "generate",
       "Failed to parse sidecar response"},
      {"two on a line",
       {{"replies", {{"LoadModel", R"({"status":"Success","data":null}{"status":"Success","data":null})"}}}},
       "load",
       "Failed to parse sidecar response"},
      {"repeated key",
       {{"replies", {{"LoadModel", R"({"status":"Success","data":null,"data":1})"}}}},
       "load",
       "Failed to parse sidecar response"},
      {"too deep",
       {{"replies", {{"LoadModel", R"({"status":"Success","data":)" + deep + "}"}}}},
       "load",
       "Failed to parse sidecar response"},
      {"wrong-case status",
       {{"replies", {{"LoadModel", R"({"status":"success","data":null})"}}}},
       "load",
       "Failed to parse sidecar response"},
      {"data missing",
       {{"replies", {{"LoadModel", R"({"status":"Success"})"}}}},
       "load",
       "Failed to parse sidecar response"},
      {"closed without reply",
       {{"close_without_reply", true}},
       "generate",
       "Sidecar closed connection without a response"},
      {"invalid UTF-8",
       {{"latin1", true}, {"replies", {{"Generate", "{\"status\":\"Success\",\"data\":{\"text\":\"\xc3\xbf\"}}"}}}},
       "generate",
       "Failed to read response from sidecar"},
      {"null data for Generate",
       {{"replies", {{"Generate", R"({"status":"Success","data":null})"}}}},
       "generate",
       "Invalid response format"},
      {"null data for LoadModel", {{"replies", {{"LoadModel", R"({"status":"Success","data":null})"}}}}, "load", "ok"},
      {"loaded is a text",
       {{"replies", {{"IsLoaded", R"({"status":"Success","data":{"loaded":"yes"}})"}}}},
       "loaded",
       "Invalid response format"},
      {"loaded", {{"replies", {{"IsLoaded", R"({"status":"Success","data":{"loaded":true}})"}}}}, "loaded", "true"},
      {"an error",
       {{"replies", {{"Generate", R"({"status":"Error","message":"boom"})"}}}},
       "generate",
       "Sidecar error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    std::string got;
    if (std::string_view(c.op) == "generate") {
      auto r = m.generate("p", 16);
      got = r ? *r : r.error().message;
    } else if (std::string_view(c.op) == "load") {
      auto r = m.load_model("m.gguf");
      got = r ? "ok" : r.error().message;
    } else {
      auto r = m.is_loaded();
      got = r ? (*r ? "true" : "false") : r.error().message;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(LlmSidecarTest, ASilentSidecarRunsIntoTheReadLimit) {
  install_fake();
  auto d = deps();
  // Shorter than the fixture's 2000 ms, so the silence is cut off quickly.
  d.limits.read = 300ms;
  auto& m = manager(d);
  ASSERT_TRUE(m.ensure_started());
  // Changed after the start, so that start-up runs against a normal sidecar.
  script({{"hang", true}});
  auto r = m.generate("p", 1);
  ASSERT_FALSE(r);
  // A timeout gives the same message as an unreadable reply.
  EXPECT_EQ(r.error().message, "Failed to read response from sidecar");
}

// A reply line past the cap ends that request alone; the sidecar answers the next one.
TEST_F(LlmSidecarTest, AnEndlessOrDrippingReplyEndsAtItsCapAndTheSidecarStaysUsable) {
  install_fake();
  auto d = deps();
  // Room for the flood to pass 16 MB on a machine whose every core is busy; the drip still runs
  // past the total.
  d.limits.read = 5000ms;
  // At one byte per 20 ms the read limit of 5000 ms is not reached between bytes, so the total has
  // to stop the drip, after roughly 8000 / 20 = 400 bytes.
  d.limits.total = 8000ms;
  auto& m = manager(d);
  ASSERT_TRUE(m.ensure_started());

  // 100 MB is well past the 16 MB cap, so the request ends with its own message before the flood
  // does.
  script({{"flood_bytes", 100 * 1024 * 1024}});
  auto flooded = m.generate("p", 1);
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().message, "Sidecar response is too long (over 16 MB)");

  script({{"drip_ms", 20}});  // each byte well within the read limit, the whole past the total
  auto dripped = m.generate("p", 1);
  ASSERT_FALSE(dripped);
  EXPECT_EQ(dripped.error().message, "Failed to read response from sidecar");

  // The same manager goes on to serve a normal request after both failures.
  script({{"replies", {{"Generate", R"({"status":"Success","data":{"text":"after"}})"}}}});
  auto after = m.generate("p", 1);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, "after");
}

TEST_F(LlmSidecarTest, RequestsGoOutAsOneSortedLine) {
  auto& m = started();
  ASSERT_TRUE(m.load_model("m.gguf"));
  // Quotes, a backslash, a newline and a two-byte character in one prompt: each could break the
  // line or its encoding.
  const std::string prompt = "say \"hi\"\\ then\nline two: caf\xc3\xa9";
  ASSERT_TRUE(m.generate(prompt, 0));
  ASSERT_TRUE(m.generate_medical_note("t", "SOAP", "body"));
  auto requests = events("request");
  // Three calls give three requests, so starting the sidecar sends none of its own.
  ASSERT_EQ(requests.size(), 3u);
  // The keys are in alphabetical order and one newline ends the request. The models directory
  // travels with the file name.
  EXPECT_EQ(requests[0]["raw"], json(R"({"filename":"m.gguf","models_dir":")" +
                                     (dir_.path() / "data" / "models").string() + R"(","type":"LoadModel"})" + "\n"));
  // The newline inside the prompt goes out as an escape, which keeps the request on one line,
  // while the accented letter stays as raw UTF-8. A max_tokens of 0 is sent as it is.
  EXPECT_EQ(
      requests[1]["raw"],
      json(
          "{\"max_tokens\":0,\"prompt\":\"say \\\"hi\\\"\\\\ then\\nline two: caf\xc3\xa9\",\"type\":\"Generate\"}\n"));
  EXPECT_EQ(requests[2]["raw"],
            json(R"({"template_content":"body","template_name":"SOAP","transcript":"t","type":"GenerateMedicalNote"})"
                 "\n"));
}

TEST_F(LlmSidecarTest, AMissingExecutableIsNamedWithTheFixedTriple) {
  // The fake is not installed here, and the triple given is a Linux one; the path in the error
  // still carries the fixed macOS name.
  auto& m = manager(deps("x86_64-unknown-linux-gnu"));
  auto r = m.ensure_started();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Sidecar binary not found at: \"" +
                                   (dir_.path() / "cwd" / "binaries" / "llm-sidecar-aarch64-apple-darwin").string() +
                                   "\". Build may be incomplete.");
  // Quotes and backslashes inside a path are escaped, and quotes are put around the whole.
  EXPECT_EQ(quoted_path("/a \"b\"\\c"), R"("/a \"b\"\\c")");
}

TEST_F(LlmSidecarTest, ASidecarThatNeverListensIsGivenUpButKept) {
  install_fake();
  script({{"never_listen", true}});
  auto& m = manager(deps());
  auto r = m.ensure_started();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to connect to sidecar: Connection refused");
  // A second call succeeds because a child is in the slot, not because it can be reached; the
  // request below still cannot connect.
  EXPECT_TRUE(m.ensure_started()) << "the child stays in the slot";
  auto loaded = m.load_model("m.gguf");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Failed to connect to sidecar");
  // Neither the second call nor the failed request has spawned another process.
  EXPECT_EQ(events("start").size(), 1u);
}

TEST_F(LlmSidecarTest, ACrashedSidecarIsStartedAgain) {
  auto& m = started();
  const pid_t first = *m.child_pid();
  script({{"crash_after", 1}});
  // The fake answers this request and then ends, so the crash shows up at the next one.
  ASSERT_TRUE(m.load_model("m.gguf"));
  // Waits up to about 5 s for the process to go, so that the next request meets a dead sidecar and
  // not one about to die.
  for (int i = 0; i < 500 && fakes::process_alive(first); ++i) std::this_thread::sleep_for(10ms);
  // The replacement reads the same script file, and with crash_after still in it would end as
  // well.
  script({});
  ASSERT_TRUE(m.load_model("m.gguf"));
  // The request itself brought up the second process; the test does not call ensure_started()
  // again.
  EXPECT_EQ(events("start").size(), 2u);
  EXPECT_NE(*m.child_pid(), first);
}

TEST_F(LlmSidecarTest, ShutdownEndsTheSidecarWhetherOrNotItObeys) {
  for (bool obeys : {true, false}) {
    SCOPED_TRACE(obeys ? "obeys" : "ignores Shutdown");
    // The old manager is released and the link removed because started() creates both anew for
    // each round.
    manager_.reset();
    fs::remove(dir_.path() / "cwd" / "binaries" / "llm-sidecar-aarch64-apple-darwin");
    // Written before the start, so the child has it from the beginning.
    script({{"ignore_shutdown", !obeys}});
    auto& m = started();
    const pid_t pid = *m.child_pid();
    m.shutdown();
    EXPECT_EQ(m.child_pid(), std::nullopt);
    // The process is gone when shutdown() returns, even if it ignored the request.
    EXPECT_FALSE(fakes::process_alive(pid));
  }
  // Without a child it still tries and succeeds.
  manager_->shutdown();
}

TEST_F(LlmSidecarTest, AtExitTheSidecarEndsAndNoCommandStartsItAgain) {
  script({{"ignore_shutdown", true}});
  auto& m = started();
  const pid_t pid = *m.child_pid();
  m.end_with_app();
  EXPECT_FALSE(fakes::process_alive(pid));
  // The sidecar is asked to shut down before it is ended by force, and this is the first request
  // it gets.
  EXPECT_EQ(events("request").at(0)["raw"], json("{\"type\":\"Shutdown\"}\n"));
  m.shutdown();
  // The executable is still in place, so the refusal comes from the manager having ended with the
  // app.
  auto r = m.load_model("m.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to spawn sidecar process");
}

TEST(SidecarCell, IsSetOnce) {
  SidecarCell cell;
  auto first = std::make_shared<LockedSidecar>();
  EXPECT_TRUE(cell.set(first));
  // A second set is turned down and leaves the first value where it was.
  EXPECT_FALSE(cell.set(std::make_shared<LockedSidecar>()));
  EXPECT_EQ(cell.get(), first);
}

TEST(TicketLock, ServesWaitersInArrivalOrder) {
  TicketLock lock;
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::thread> threads;
  {
    // Held until the block ends, so all four threads are queued before the first of them is
    // served.
    auto held = lock.lock();
    for (int i = 0; i < 4; ++i) {
      // The next thread starts only once this one holds its ticket.
      threads.emplace_back([&, i] {
        auto g = lock.lock();
        std::lock_guard l(order_mu);
        order.push_back(i);
      });
      while (lock.waiting() < static_cast<uint64_t>(i + 1)) std::this_thread::yield();
    }
  }
  for (auto& t : threads) t.join();
  // The order is fixed by the tickets taken above, not by which thread wakes first.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace corvale::llm_sidecar
