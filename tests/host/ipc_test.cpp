/*
 * Sends calls by name through a test application into a CommandTable and checks the answers, the
 * threads the bodies run on and the order they run in. Readers such as Arg, Opt, State and AppRef
 * fill a command's parameters from the payload or the application, and the first one that fails
 * becomes the answer. The tests use app.invoke where one result is enough, and app.app().invoke
 * with a Call and a Responder where several calls must be pending at once. Each application takes
 * its table by pointer, so the table is declared first and outlives it.
 */
#include "host/ipc.h"

#include <atomic>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "host/app.h"
#include "support/test_app.h"

namespace corvale {
namespace {

using host::CommandTable;
using host::json;
using host::ipc::Arg;
using host::ipc::Opt;
using host::ipc::State;

// Managed state for count_up. The type's bare name appears in the error for unregistered state, so
// renaming it changes the text a test expects.
struct Counter {
  std::atomic<int> n{0};
};

// One command with an argument of every kind the readers offer.
CommandTable sample_table() {
  CommandTable t;
  // Readers pair with the lambda's parameters by position, and their order is also the order in
  // which payload errors are found and keys are listed. Moving one means moving its parameter and
  // updating the order tests.
  t.direct(
      "sample_command",
      [](std::string name, uint32_t count, int8_t delta, float ratio, bool flag, std::vector<std::string> items,
         std::map<std::string, std::string> headers, std::optional<std::string> note, json raw) -> Result<json> {
        // Echoes each parameter so a test can see what the readers produced. An absent note
        // becomes JSON null, since json() is null.
        return json{{"name", name}, {"count", count}, {"delta", delta},     {"ratio", ratio},
                    {"flag", flag}, {"items", items}, {"headers", headers}, {"note", note ? json(*note) : json()},
                    {"raw", raw}};
      },
      Arg<std::string>{"name"}, Arg<uint32_t>{"count"}, Arg<int8_t>{"delta"}, Arg<float>{"ratio"}, Arg<bool>{"flag"},
      Arg<std::vector<std::string>>{"items"}, Arg<std::map<std::string, std::string>>{"headers"},
      Opt<std::string>{"note"}, Arg<json>{"raw"});
  t.direct("no_arguments", []() -> Result<> { return {}; });
  t.direct("failing_body", []() -> Result<> { return fail("ACCESSIBILITY_NOT_GRANTED: Grant access first."); });
  // The state reader stands before the payload reader, so missing state is reported even when "by"
  // is missing too. The answer is the new total, not the amount added.
  t.direct(
      "count_up", [](std::shared_ptr<Counter> c, int64_t by) -> Result<int> { return c->n += static_cast<int>(by); },
      State<Counter>{"counter"}, Arg<int64_t>{"by"});
  // Same body as where_task: only the kind of registration differs, so a different answer can come
  // only from where the dispatcher runs it.
  t.direct(
      "where_direct", [](host::App& app) -> Result<bool> { return app.on_main_thread(); }, host::ipc::AppRef{});
  t.task(
      "where_task", [](host::App& app) -> Result<bool> { return app.on_main_thread(); }, host::ipc::AppRef{});
  return t;
}

// A payload that every reader accepts, with numbers at the edge of their types: 4294967295 is the
// largest uint32_t and -128 the smallest int8_t. The optional note is left out on purpose. Tests
// spoil a copy of it, so whatever fails is what they changed.
json good_payload() {
  return {{"name", "a"},  {"count", 4294967295u}, {"delta", -128},           {"ratio", 0.5},
          {"flag", true}, {"items", {"x", "y"}},  {"headers", {{"k", "v"}}}, {"raw", {{"any", 1}}}};
}

// GoogleTest builds a new fixture for each test, so state registered with manage in one test is
// not there in the next.
class DispatchTest : public ::testing::Test {
 protected:
  CommandTable table = sample_table();
  // Holds a pointer to table, so it must stay declared after it: members are built in this order
  // and destroyed in reverse.
  testing::TestApp app{{.commands = &table}};

  // Turns either outcome into one string. The "ok: " prefix makes an unexpected success show up as
  // a readable mismatch instead of reading an error that is not there.
  std::string error_of(const json& payload) {
    auto r = app.invoke("sample_command", payload);
    return r ? "ok: " + r->dump() : r.error().message;
  }
};

TEST_F(DispatchTest, ReadsEveryKindOfArgument) {
  auto r = app.invoke("sample_command", good_payload());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["count"], 4294967295u);
  EXPECT_EQ((*r)["delta"], -128);
  EXPECT_EQ((*r)["items"], json({"x", "y"}));
  EXPECT_EQ((*r)["headers"], json({{"k", "v"}}));
  EXPECT_TRUE((*r)["note"].is_null());
  EXPECT_EQ((*r)["raw"], json({{"any", 1}}));
}

TEST_F(DispatchTest, ArgumentFailuresAnswerTheReaderText) {
  // One spoiled key per row. The numeric rows sit one step outside the range (-1 and 4294967296
  // for count, 128 and -129 for delta), and 2.0 shows that a whole-valued float is still refused
  // as an integer.
  struct Case {
    const char* key;
    json value;  // discarded: remove the key
    std::string expected;
  } cases[] = {
      {"name", json::value_t::discarded,
       "invalid args `name` for command `sample_command`: command sample_command missing required key name"},
      {"name", nullptr, "invalid args `name` for command `sample_command`: invalid type: null, expected a string"},
      {"name", 5, "invalid args `name` for command `sample_command`: invalid type: integer `5`, expected a string"},
      {"count", -1, "invalid args `count` for command `sample_command`: invalid value: integer `-1`, expected u32"},
      {"count", 4294967296u,
       "invalid args `count` for command `sample_command`: invalid value: integer `4294967296`, expected u32"},
      {"count", "5", "invalid args `count` for command `sample_command`: invalid type: string \"5\", expected u32"},
      {"count", 1.5,
       "invalid args `count` for command `sample_command`: invalid type: floating point `1.5`, expected u32"},
      {"count", 2.0,
       "invalid args `count` for command `sample_command`: invalid type: floating point `2.0`, expected u32"},
      {"delta", 128, "invalid args `delta` for command `sample_command`: invalid value: integer `128`, expected i8"},
      {"delta", -129, "invalid args `delta` for command `sample_command`: invalid value: integer `-129`, expected i8"},
      {"ratio", true, "invalid args `ratio` for command `sample_command`: invalid type: boolean `true`, expected f32"},
      {"flag", json::array(),
       "invalid args `flag` for command `sample_command`: invalid type: sequence, expected a boolean"},
      {"items", json::object(),
       "invalid args `items` for command `sample_command`: invalid type: map, expected a sequence"},
      {"items", {1}, "invalid args `items` for command `sample_command`: invalid type: integer `1`, expected a string"},
      {"items", nullptr, "invalid args `items` for command `sample_command`: invalid type: null, expected a sequence"},
      {"headers",
       {{"k", 1}},
       "invalid args `headers` for command `sample_command`: invalid type: integer `1`, expected a string"},
      {"note", 3, "invalid args `note` for command `sample_command`: invalid type: integer `3`, expected a string"},
      {"raw", json::value_t::discarded,
       "invalid args `raw` for command `sample_command`: command sample_command missing required key raw"},
  };
  for (const auto& c : cases) {
    // A new copy for each row; otherwise an earlier bad key such as name would mask the failures
    // of later ones.
    json payload = good_payload();
    // Discarded stands for "no key" because null is itself a tested value: a missing name and a
    // null name give different messages.
    if (c.value.is_discarded()) {
      payload.erase(c.key);
    } else {
      payload[c.key] = c.value;
    }
    EXPECT_EQ(error_of(payload), c.expected) << c.key << " = " << c.value;
  }
}

TEST_F(DispatchTest, OptionalAbsentOrNullAndExtraKeysIgnored) {
  json payload = good_payload();
  payload["note"] = nullptr;
  payload["somethingElse"] = {1, 2};
  auto r = app.invoke("sample_command", payload);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE((*r)["note"].is_null());
  payload["note"] = "kept";
  EXPECT_EQ((*app.invoke("sample_command", payload))["note"], "kept");
}

TEST_F(DispatchTest, FirstFailureInArgumentOrderWins) {
  json payload = good_payload();
  // ratio is erased first, yet count must be reported: the readers' order decides, not the order
  // of the edits.
  payload.erase("ratio");
  payload.erase("count");
  EXPECT_EQ(error_of(payload),
            "invalid args `count` for command `sample_command`: command sample_command missing required key count");
  // ratio is still missing here, so this also shows that an earlier bad value wins over a later
  // absent key.
  payload["count"] = -5;  // a bad value before a missing key
  EXPECT_EQ(error_of(payload),
            "invalid args `count` for command `sample_command`: invalid value: integer `-5`, expected u32");
}

TEST_F(DispatchTest, PayloadThatIsNotAnObjectHasNoKeys) {
  // The string "name" equals the first key's name and must still count as a payload without that
  // key.
  for (const json& p : {json(nullptr), json({1, 2}), json("name")}) {
    EXPECT_EQ(error_of(p),
              "invalid args `name` for command `sample_command`: command sample_command missing required key name");
  }
}

TEST_F(DispatchTest, BytesPayloadFailsOnTheFirstPayloadArgument) {
  auto r = app.invoke_payload("sample_command", host::Bytes{1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "invalid args `name` for command `sample_command`: command sample_command expected a value for key name "
            "but the IPC call used a bytes payload");
  // With no payload reader nothing looks at the bytes, so the same kind of payload is accepted and
  // the empty result answers null.
  auto none = app.invoke_payload("no_arguments", host::Bytes{1});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->is_null());
}

TEST_F(DispatchTest, NamesMatchExactly) {
  // Wrong case, a space on either side and a bare prefix must all miss: names are neither trimmed
  // nor folded.
  for (const char* name : {"Sample_command", "sample_command ", " sample_command", "sample", "plugin:nothing|here"}) {
    auto r = app.invoke(name, good_payload());
    ASSERT_FALSE(r);
    // A plugin name the capability does not list is refused before any table is asked.
    EXPECT_EQ(r.error().message, std::string_view(name).starts_with("plugin:")
                                     ? fmt::format("Not allowed by the capability: {}", name)
                                     : fmt::format("Command {} not found", name));
  }
}

TEST_F(DispatchTest, BodyErrorIsAnsweredUnchanged) {
  auto r = app.invoke("failing_body");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ACCESSIBILITY_NOT_GRANTED: Grant access first.");
}

TEST_F(DispatchTest, UnregisteredStateNamesArgumentAndCommand) {
  // The state comes first in the argument list, so its failure wins over the missing key.
  auto r = app.invoke("count_up", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "state `Counter` is not managed for argument `counter` of command `count_up`");
  auto counter = std::make_shared<Counter>();
  ASSERT_TRUE(app.app().manage(counter));
  EXPECT_FALSE(app.app().manage(std::make_shared<Counter>()));  // one object per type
  // 3 and then 5 shows that both calls reached the same object; a fresh Counter for each call
  // would answer 2 the second time.
  EXPECT_EQ(*app.invoke("count_up", {{"by", 3}}), 3);
  EXPECT_EQ(*app.invoke("count_up", {{"by", 2}}), 5);
  EXPECT_EQ(counter->n, 5);
  auto via_app = app.app().state<Counter>();
  ASSERT_TRUE(via_app);
  EXPECT_EQ(via_app->get(), counter.get());
}

TEST_F(DispatchTest, DirectRunsOnTheMainThreadAndTasksOffIt) {
  EXPECT_EQ(*app.invoke("where_direct"), true);
  EXPECT_EQ(*app.invoke("where_task"), false);
}

// The listing the pages' command-table test reads: payload keys only, in the order the command
// reads them, Opt optional.
TEST(CommandListing, NamesThePayloadKeysOfEachCommand) {
  CommandTable table = sample_table();
  // Writes the keys as one string, each followed by a space and optional ones led by "?". The find
  // result is used unchecked, so pass only registered names.
  auto keys = [&](std::string_view name) {
    std::string out;
    for (const auto& a : table.find(name)->arguments) out += std::string(a.required ? "" : "?") + a.key + " ";
    return out;
  };
  EXPECT_EQ(keys("sample_command"), "name count delta ratio flag items headers ?note raw ");
  EXPECT_EQ(keys("count_up"), "by ");  // the managed state is no payload key
  EXPECT_EQ(keys("where_task"), "");
  EXPECT_EQ(table.entries().size(), table.size());
}

TEST(TaskCommands, AnswerInTheOrderTheyFinish) {
  std::promise<void> release;
  // A shared future can be copied into the lambda, so the task holds its own handle to the signal.
  auto released = release.get_future().share();
  CommandTable t;
  t.task("slow_task", [released]() -> Result<std::string> {
    released.wait();
    return std::string("slow");
  });
  t.task("fast_task", []() -> Result<std::string> { return std::string("fast"); });
  testing::TestApp app({.commands = &t});

  std::mutex mu;
  std::vector<std::string> answers;
  std::promise<void> fast_done, slow_done;
  auto call = [&](const char* name, std::promise<void>& done) {
    app.app().invoke(host::Call{name, json(nullptr), "main", host::Responder([&](Result<json> r) {
                                  // Two tasks may answer from different threads, so the vector
                                  // needs the lock. The push comes before set_value, so a test
                                  // that has seen the promise ready also sees the answer.
                                  std::lock_guard l(mu);
                                  answers.push_back(r->get<std::string>());
                                  done.set_value();
                                })});
  };
  call("slow_task", slow_done);
  call("fast_task", fast_done);
  // Must come before the release: fast_task has to answer while slow_task is still blocked, which
  // proves it does not queue behind it.
  ASSERT_EQ(fast_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  ASSERT_EQ(slow_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answers, (std::vector<std::string>{"fast", "slow"}));
}

// A deferred command's body runs on the main thread; the work it hands back runs off it, one at
// a time in call order, even while the first of them waits and pool threads are free.
TEST(DeferredCommands, BodyOnTheMainThreadWorkOffItInCallOrder) {
  struct Log {
    std::mutex mu;
    std::vector<int64_t> done;
    // Both start true and are ANDed with each check, so a single run on the wrong thread leaves
    // the flag false for good.
    bool bodies_on_main = true, work_off_main = true;
  };
  auto log = std::make_shared<Log>();
  std::promise<void> release;
  auto released = release.get_future().share();
  CommandTable t;
  t.deferred(
      "step",
      [log, released](host::App& app, int64_t n) -> Result<host::Deferred> {
        // Refuses before any work is handed back, so this answer has no place in the work queue to
        // wait for.
        if (n < 0) return fail("refused");
        log->bodies_on_main = log->bodies_on_main && app.on_main_thread();
        // The body has returned by the time this runs, so log, released and n are captured by
        // value. The app is held by reference and must outlive the work.
        return host::Deferred([log, released, &app, n]() -> Result<host::Answer> {
          // Only the first call's work blocks. If later work could overtake it, done would not
          // begin with 0.
          if (n == 0) released.wait();
          std::lock_guard l(log->mu);
          log->work_off_main = log->work_off_main && !app.on_main_thread();
          log->done.push_back(n);
          return host::Answer(n);
        });
      },
      host::ipc::AppRef{}, Arg<int64_t>{"n"});
  testing::TestApp app({.commands = &t});

  constexpr int kCalls = 8;
  // Sized up front so the responders can index it without the elements moving: slots 0 to 7 take
  // the ordered calls and slot 8 the refusal.
  std::vector<std::promise<Result<json>>> answers(kCalls + 1);
  for (int i = 0; i <= kCalls; ++i) {
    // The ninth call (i = 8) sends -1, so the refused one is made last, behind eight calls whose
    // work is held up.
    const int64_t n = i == kCalls ? -1 : i;
    app.app().invoke(host::Call{"step", json({{"n", n}}), "main",
                                host::Responder([&answers, i](Result<json> r) { answers[i].set_value(std::move(r)); })});
  }
  // The refusal is answered at once, while the first call's work still waits.
  auto refused = answers[kCalls].get_future();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(refused.get().error().message, "refused");
  release.set_value();
  for (int i = 0; i < kCalls; ++i) {
    auto f = answers[i].get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get().value(), i);
  }
  std::lock_guard l(log->mu);
  EXPECT_EQ(log->done, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(log->bodies_on_main);
  EXPECT_TRUE(log->work_off_main);
}

TEST(DirectCommands, RunOneAtATimeInCallOrder) {
  std::vector<int> seen;  // touched only on the main thread
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  CommandTable t;
  t.direct(
      "record_order",
      [&](int n) -> Result<> {
        // A count above 1 means another body has entered and not yet left.
        if (++inside > 1) overlapped = true;
        seen.push_back(n);
        // Keeps each body inside long enough for an overlap to be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --inside;
        return {};
      },
      Arg<int>{"n"});
  testing::TestApp app({.commands = &t});
  // Calls queued without waiting run in the order they were made, one at a time.
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i) {
    app.app().invoke(
        host::Call{"record_order", json{{"n", i}}, "main", host::Responder([&](Result<json>) { ++answered; })});
  }
  // Callers on other threads at the same time never overlap with them.
  std::vector<std::thread> callers;
  // Values from 100 to 107 mark these calls, so they can be filtered out below; their order among
  // themselves is not fixed.
  for (int i = 0; i < 8; ++i) callers.emplace_back([&app, i] { (void)app.invoke("record_order", {{"n", 100 + i}}); });
  for (auto& c : callers) c.join();
  // Stops the application before seen is read from this thread. The count is checked next without
  // waiting, so all 20 answers must have arrived by then.
  app.stop();
  EXPECT_EQ(answered, 20);
  EXPECT_FALSE(overlapped);
  std::vector<int> ours;
  for (int n : seen)
    if (n < 100) ours.push_back(n);
  ASSERT_EQ(ours.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ours[i], i);
}

// The first answer wins and a second is ignored, while a responder destroyed unanswered reports
// shutdown itself, so a caller is not left waiting. Each block's end destroys its responder, which
// gives exactly two entries.
TEST(Responder, AnswersOnceAndAnswersWhenDropped) {
  std::vector<std::string> got;
  {
    host::Responder r([&](Result<json> a) { got.push_back(a ? a->dump() : a.error().message); });
    r.respond(json(1));
    r.respond(json(2));
  }
  {
    host::Responder dropped([&](Result<json> a) { got.push_back(a ? a->dump() : a.error().message); });
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "The application is shutting down."}));
}

}  // namespace
}  // namespace corvale
