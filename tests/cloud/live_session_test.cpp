/*
 * Runs the live dictation client against a fake cloud service. The first two tests check plain
 * helpers: message parsing, renewal timing and header text. LiveTest then opens a connection,
 * streams generated speech through an audio channel into the protocol loop, and compares the
 * outcome and events with the fake's log. SessionTest adds an inserter that records the typed text
 * and drives whole sessions: start, send audio, then finish or cancel. Faults and lease lengths
 * have to be set on the fake before the step they are meant to affect.
 */
#include "cloud/live_session.h"

#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/tone_speech.h"
#include "host/runtime.h"
#include "cloud/live_typing.h"
#include "cloud/samples.h"
#include "support/log_capture.h"
#include "util/unicode.h"

namespace corvale::cloud_dictation {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
// Spoken by several tests, which also spell the words out as one expected sentence, so a change
// here has to be made there too.
const std::vector<std::string> kWords = {"patient", "denies", "chest", "pain", "today"};

TEST(LiveMessages, Parse) {
  using T = LiveMessage::Type;
  // An empty type means the message must be rejected as a whole. That differs from Other, which is
  // a well-formed message with an unknown tag. The body stays empty for types that carry no text,
  // even if the JSON has some.
  struct Case {
    const char* text;
    std::optional<T> type;
    const char* body;
  } cases[] = {
      {R"({"type":"ready"})", T::Ready, ""},
      {R"({"type":"Ready"})", T::Other, ""},  // tags are exact
      {R"({"type":"partial","text":" a b ","extra":1})", T::Partial, " a b "},
      {R"({"type":"final","text":"done"})", T::Final, "done"},
      {R"({"type":"end"})", T::End, ""},
      {R"({"type":"who knows"})", T::Other, ""},
      {R"({"type":"partial"})", std::nullopt, ""},
      {R"({"type":"final","text":1})", std::nullopt, ""},
      {R"({"type":"final","text":"a","text":"b"})", std::nullopt, ""},
      {R"({"type":"final","meta":{"k":1,"k":2},"text":"a","text":"b"})", std::nullopt, ""},
      {R"({"type":"final","text":"a","meta":{"text":1,"text":2}})", T::Final, "a"},  // not the message's own
      {R"({"type":"ready","text":"a","text":"b"})", T::Ready, ""},
      {R"({"type":7})", std::nullopt, ""},
      {R"({"text":"x"})", std::nullopt, ""},
      {R"(["type","ready"])", std::nullopt, ""},
      {"not json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto m = parse_live_message(c.text);
    // Has to be an ASSERT: the lines below read c.type, which is empty for rejected messages, and
    // only agreement here makes the skip on an empty m cover those rows.
    ASSERT_EQ(m.has_value(), c.type.has_value()) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->type, *c.type) << c.text;
    EXPECT_EQ(m->text, c.body) << c.text;
  }
}

TEST(LiveRenewal, IntervalsAndMessages) {
  // The wanted value is the lease length less a margin of 300 s, but at least 30 s. So 330'500 ms
  // gives 30'500 ms, while 120'000 ms would fall below zero and gives 30 s. Only the difference
  // counts: 1'000 to 601'000 is a lease of 600 s and gives 300 s.
  struct Case {
    int64_t issued, expires;
    std::chrono::milliseconds want;
  } cases[] = {
      {0, 0, 30s},
      {0, 300'000, 30s},
      {0, 330'500, 30'500ms},
      {0, 900'000, 600s},
      {1'000, 601'000, 300s},
      {0, 120'000, 30s},
      {10, 0, 30s},                                                            // a lease that ended before it began
      {INT64_MIN, INT64_MAX, std::chrono::milliseconds(INT64_MAX - 300'000)},  // saturates
      {INT64_MAX, INT64_MIN, 30s},
  };
  for (const auto& c : cases) {
    LiveTicket t;
    t.issued_at = c.issued;
    t.lease_expires_at = c.expires;
    EXPECT_EQ(renewal_interval(t), c.want) << c.issued << " " << c.expires;
  }
  // The text is compared exactly, so the order of the keys counts: ticket before type.
  EXPECT_EQ(renew_message("t-1"), R"({"ticket":"t-1","type":"renew"})");
  EXPECT_EQ(live_subprotocol_header("abc").value(), "corvale-live.v1, ticket.abc");
  EXPECT_TRUE(live_subprotocol_header("a\tb"));
  // A tab passed above, but a newline, DEL and NUL are refused. The last string needs its explicit
  // length of 3, since building it from the literal alone would stop at the NUL and leave a valid
  // "a".
  for (std::string bad : {std::string("a\nb"), std::string("a\x7f"), std::string("a\0b", 3)})
    EXPECT_EQ(live_subprotocol_header(bad).error().message, "invalid HTTP header value");
}

// Short limits so that waits of seconds take a fraction of one.
// Short enough for a quick suite, long enough for the fake service beside other busy programs.
LiveTimings quick() {
  // Fields not set here keep their defaults. Tests that need another limit change it on their own
  // copy.
  LiveTimings t;
  t.ready = 1500ms;
  t.drain = 1500ms;
  t.renew_retry = 150ms;
  // More than ready and drain together, which make 3 s. The test of a finish that gives up lowers
  // it to 300 ms.
  t.finish_wait = 8s;
  return t;
}

// The order of the members matters: api is built from the pool's executor and the fake's URL, so
// rt and cloud must be declared before it. They are also destroyed after it.
struct LiveTest : ::testing::Test {
  host::Runtime rt{2, 4};
  fakes::FakeCloud cloud;
  DesktopApi api{net::make_curl_client(), rt.pool().get_executor(), cloud.desktop_api_url()};

  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the test thread until the coroutine is done. An exception thrown inside it comes out
    // of get() and fails the test.
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }
  void script(const char* service, json faults) {
    auto ok = cloud.script(service, faults);
    // A failed ASSERT leaves only this helper. The failure is recorded, but the calling test goes
    // on.
    ASSERT_TRUE(ok) << ok.error().message;
  }
  Result<LiveConnection> open(LiveTimings timings = quick()) {
    return run(open_live_socket(api, "token-1", "session-1", "en", "smart", {"", timings}));
  }
  json live_sockets() {
    json out = json::array();
    // One snapshot, held for the whole loop. Log order is kept, so index 0 is the first live
    // socket of the test and index 1 the second.
    const json log = cloud.log();
    for (const auto& s : log["sockets"])
      if (s["service"] == "live") out.push_back(s);
    return out;
  }
  // Waits for a condition on the fake's log, with a generous limit.
  bool wait_for(const std::function<bool()>& ok, std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock is looked at, so it runs at least once, and on the
    // test's own thread.
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  static void feed(AudioSender& sender, const std::vector<float>& speech) {
    // Sends steps of 480 samples with a shorter last one: 1000 samples go out as 480, 480 and 40.
    // Empty speech sends nothing. The result of send is ignored because the stream may end before
    // the audio does.
    for (size_t at = 0; at < speech.size(); at += 480)
      (void)sender.send(to_pcm16(std::span(speech).subspan(at, std::min<size_t>(480, speech.size() - at))));
  }

  struct Stream {
    Result<void> outcome;
    std::vector<LiveTranscriptEvent> events;
  };
  // Streams `speech` through an open connection; `hold` keeps the audio open that long after it.
  Stream stream(LiveConnection c, const std::vector<float>& speech, LiveTimings timings = quick(),
                std::chrono::milliseconds hold = 0ms) {
    auto [sender, receiver] = audio_channel(rt.executor());
    auto got = std::make_shared<std::vector<LiveTranscriptEvent>>();
    // A lambda that is a coroutine reads its captures through the closure object, so the closure
    // must outlive every call. Here h stays in scope until loop.get() has returned.
    LiveEventHandler h = [got](LiveTranscriptEvent e) -> asio::awaitable<void> {
      got->push_back(std::move(e));
      co_return;
    };
    auto loop = asio::co_spawn(
        rt.executor(),
        run_live_protocol_stream(std::move(c), "session-1", api, "token-1", std::move(receiver), h, timings),
        asio::use_future);
    feed(sender, speech);
    // The sender is still alive during this sleep, so the loop goes on streaming with no new
    // audio. Tests use this to let leases run out or be renewed.
    std::this_thread::sleep_for(hold);
    { AudioSender done = std::move(sender); }
    // Must come after the block above, which destroys the sender and so ends the audio. Waiting
    // with the sender still alive could last forever, as the loop would go on expecting audio.
    auto outcome = loop.get();
    return {outcome, *got};
  }
};

TEST_F(LiveTest, OpensWithTheSubprotocolAndStreamsToTheFinal) {
  auto c = open();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->ticket.site, "fake-site-1");
  auto s = stream(std::move(*c), fakes::tone_speech(kWords));
  ASSERT_TRUE(s.outcome) << s.outcome.error().message;
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back(), (LiveTranscriptEvent{true, "patient denies chest pain today"}));
  // The first event is a partial with just the first word, so text arrives before the utterance is
  // complete.
  EXPECT_EQ(s.events.front(), (LiveTranscriptEvent{false, "patient"}));

  // The fake may log the close a moment after the client's loop has returned, so the log is polled
  // before it is read.
  ASSERT_TRUE(wait_for([&] { return !live_sockets()[0]["close"].is_null(); }));
  auto sockets = live_sockets();
  ASSERT_EQ(sockets.size(), 1u);
  const auto& log = sockets[0];
  EXPECT_TRUE(log["ticket_ok"]);
  std::string offer;
  for (const auto& h : log["headers"])
    if (h[0] == "Sec-WebSocket-Protocol") offer = h[1];
  EXPECT_TRUE(offer.starts_with("corvale-live.v1, ticket.fake-ticket-")) << offer;
  ASSERT_FALSE(log["audio"].empty());
  // A step of 480 samples at 16 bits each makes 960 bytes.
  for (size_t i = 0; i + 1 < log["audio"].size(); ++i) EXPECT_EQ(log["audio"][i], 960);  // the last is the rest
  EXPECT_EQ(log["client_texts"], json::array({R"({"type":"stop"})"}));
  EXPECT_EQ(log["close"]["by"], "client");
  EXPECT_EQ(log["close"]["frame"], true);
}

TEST_F(LiveTest, OpenFailures) {
  const std::string late = "site fake-site-1 did not become ready in time";
  // The two rows that want `late` do get a connection but not an exact "ready". A tag of "Ready"
  // parses as Other, so opening goes on waiting until its time limit.
  struct Case {
    const char* name;
    const char* service;
    json faults;
    std::string want;
  } cases[] = {
      {"capital Ready", "live", json::array({{{"raw", json::array({R"({"type":"Ready"})"})}}}), late},
      {"partials only", "live", json::array({{{"no_ready", true}}}), late},
      {"dropped", "live", json::array({{{"drop", true}}}), "socket closed"},
      {"closed", "live", json::array({{{"close_code", 1008}, {"close_reason", "busy"}, {"after_bytes", 0}}}),
       "socket closed (1008 busy)"},
      {"no ticket", "desktop_api", json::array({{{"status", 500}, {"body", "down"}}}),
       "/api/desktop/live-ticket HTTP 500 Internal Server Error: down"},
  };
  for (const auto& c : cases) {
    script(c.service, c.faults);
    auto started = std::chrono::steady_clock::now();
    auto r = open();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    // Only a lower bound is checked: the error must come from the full wait of 1.5 s, and a loaded
    // machine may take longer.
    if (c.want == late) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, quick().ready) << c.name;
    }
  }
  EXPECT_EQ(live_sockets().size(), 4u);  // all but the ticket failure reached the service
}

TEST_F(LiveTest, ServiceCloseIsAnErrorWhileStreamingAndAnEndWhileDraining) {
  ASSERT_TRUE(cloud.set_options({{"lease_ms", 300}}));
  LiveTimings no_renewal = quick();
  // With a renewal due after 60 s at the earliest, none is sent in this test, and the lease is
  // sure to run out.
  no_renewal.min_renewal = 60s;
  auto c = open(no_renewal);
  ASSERT_TRUE(c);
  // The audio is held open for 2 s, well past the lease of 300 ms, so the close arrives before any
  // stop message.
  auto s = stream(std::move(*c), fakes::tone_speech({"patient"}), no_renewal, 2000ms);
  ASSERT_FALSE(s.outcome);
  EXPECT_EQ(s.outcome.error().message, "socket closed (1008 lease expired)");
  EXPECT_EQ(live_sockets()[0]["close"]["by"], "fake");

  // The same close after the stop message: a normal end.
  ASSERT_TRUE(cloud.set_options({{"lease_ms", 900}}));
  script("live", json::array({{{"ignore_stop", true}}}));
  // Longer than the lease of 900 ms, so the service's close comes before the client's own drain
  // deadline of 3 s could end the session.
  no_renewal.drain = 3s;
  c = open(no_renewal);
  ASSERT_TRUE(c);
  s = stream(std::move(*c), {}, no_renewal);
  EXPECT_TRUE(s.outcome) << s.outcome.error().message;
  EXPECT_EQ(live_sockets()[1]["close"]["reason"], "lease expired");
}

TEST_F(LiveTest, NoEndClosesAtTheDrainDeadlineAndAnEarlyEndEndsTheSession) {
  script("live", json::array({{{"ignore_stop", true}}}));
  auto c = open();
  ASSERT_TRUE(c);
  auto started = std::chrono::steady_clock::now();
  auto s = stream(std::move(*c), {});
  EXPECT_TRUE(s.outcome);
  // The fake ignores the stop, so the loop has to wait out the whole drain time of 1.5 s. It then
  // closes the socket itself and still reports success.
  EXPECT_GE(std::chrono::steady_clock::now() - started, quick().drain);
  ASSERT_TRUE(wait_for([&] { return !live_sockets()[0]["close"].is_null(); }));
  EXPECT_EQ(live_sockets()[0]["close"]["by"], "client");

  // "end" right after "ready": the loop ends before the user stops; later audio goes nowhere.
  script("live", json::array({{{"raw", json::array({R"({"type":"ready"})", R"({"type":"end"})"})}}}));
  c = open();
  ASSERT_TRUE(c);
  auto [sender, receiver] = audio_channel(rt.executor());
  LiveEventHandler h = [](LiveTranscriptEvent) -> asio::awaitable<void> { co_return; };
  // The sender stays alive in this test, so the audio does not end. Only the "end" message can
  // bring the loop to return here.
  auto r = run(run_live_protocol_stream(std::move(*c), "session-1", api, "token-1", std::move(receiver), h, quick()));
  EXPECT_TRUE(r);
  // The receiver was moved into the loop and is gone with it, so send has nowhere to deliver and
  // reports failure.
  EXPECT_FALSE(sender.send(AudioChunk(480, 0)));
}

TEST_F(LiveTest, LeaseIsRenewedAndAFailedRenewalRetried) {
  testing::LogCapture logs("corvale::cloud::live_session", spdlog::level::warn);
  ASSERT_TRUE(cloud.set_options({{"lease_ms", 700}}));
  LiveTimings t = quick();
  // This floor sets the interval. The first renewal is due at about 200 ms and fails, and the
  // retry follows 150 ms later, at about 350 ms, still within the lease of 700 ms.
  t.min_renewal = 200ms;  // every lease here is shorter than the margin
  auto c = open(t);
  ASSERT_TRUE(c);
  // Scripted only after open(), which asks for a ticket at the same path and would otherwise meet
  // this fault itself.
  script("desktop_api", json::array({{{"status", 503}}}));  // the first renewal fails
  // The 1.5 s of open audio cover more than two leases, so without working renewals the service
  // would close the socket and the outcome would be an error.
  auto s = stream(std::move(*c), {}, t, 1500ms);
  ASSERT_TRUE(s.outcome) << s.outcome.error().message;  // no lease ran out
  const auto log = live_sockets()[0];
  EXPECT_GE(log["renewals"].get<int>(), 2);
  const std::string renew = log["client_texts"][0];
  EXPECT_TRUE(renew.starts_with(R"({"ticket":"fake-ticket-)")) << renew;
  EXPECT_TRUE(renew.ends_with(R"(","type":"renew"})")) << renew;
  auto warnings = logs.at(spdlog::level::warn);
  // Exactly one warning: the scripted failure is reported once, and the renewals that succeed
  // after it log nothing at this level.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Live lease renewal failed: /api/desktop/live-ticket HTTP 503")) << warnings[0];
  // Every renewal names the session and the opening ticket's site.
  const json requests = cloud.log()["requests"];
  for (const auto& req : requests) {
    if (req["path"] != "/api/desktop/live-ticket") continue;
    json body = json::parse(req["body"].get<std::string>());
    if (body["kind"] == "renew") {
      EXPECT_EQ(body["sessionId"], "session-1");
      EXPECT_EQ(body["site"], "fake-site-1");
    }
  }
}

TEST_F(LiveTest, AFailedRenewalWaitsTheRetryDelayNotTheRenewalInterval) {
  // A lease of 60 s cannot run out during the test, so the time between requests is all that
  // matters.
  ASSERT_TRUE(cloud.set_options({{"lease_ms", 60'000}}));
  LiveTimings t = quick();
  t.min_renewal = 150ms;
  t.renew_retry = 700ms;  // longer than the interval, so the gap tells which one was waited
  auto c = open(t);
  ASSERT_TRUE(c);
  script("desktop_api", json::array({{{"status", 500}}}));
  auto s = stream(std::move(*c), {}, t, 3000ms);  // room for the retry on a loaded machine
  ASSERT_TRUE(s.outcome) << s.outcome.error().message;
  // The opening ticket is requested at the same path, so only requests of kind "renew" are
  // counted.
  std::vector<int64_t> renewals;
  const json requests = cloud.log()["requests"];
  for (const auto& req : requests)
    if (req["path"] == "/api/desktop/live-ticket" && json::parse(req["body"].get<std::string>())["kind"] == "renew")
      renewals.push_back(req["at_ms"].get<int64_t>());
  ASSERT_GE(renewals.size(), 2u);
  // The first renewal is the one that failed. Had the loop waited the normal interval, the gap
  // would be about 150 ms, not at least 700.
  EXPECT_GE(renewals[1] - renewals[0], 700);
}

// ---------------------------------------------------------------- the whole session

struct Typed {
  // Guards text, which the inserter's callback appends to while the test thread polls it through
  // get().
  std::mutex mu;
  std::string text;
  std::string get() {
    std::lock_guard l(mu);
    return text;
  }
};

struct SessionTest : LiveTest {
  std::shared_ptr<Typed> typed = std::make_shared<Typed>();
  // The callback holds its own share of typed, so a session task that is still running can write
  // to it safely in terms of lifetime. As typed is used in this initializer, it must be declared
  // first.
  std::shared_ptr<RealtimeInserter> inserter =
      std::make_shared<RealtimeInserter>(LiveTypingDeps{[] { return 7; },
                                                        [t = typed](const std::string& s) -> Result<> {
                                                          std::lock_guard l(t->mu);
                                                          t->text += s;
                                                          return {};
                                                        }},
                                         7, false);

  std::shared_ptr<ActiveLiveSession> start(std::string language = "en", std::string mode = "Smart") {
    LiveSessionDeps deps{api, rt.executor(), "", quick()};
    return start_live_session(deps, inserter, {"token-1", language, mode, {}, {}});
  }
  static void speak(ActiveLiveSession& s, const std::vector<float>& speech) {
    // Same steps as feed, but through the session and as float samples. No conversion to 16 bits
    // is done here.
    for (size_t at = 0; at < speech.size(); at += 480)
      s.send_audio(std::span(speech).subspan(at, std::min<size_t>(480, speech.size() - at)));
  }
};

TEST_F(SessionTest, LiveRoadTypesWhileSpeakingAndFinishesWithTheText) {
  testing::LogCapture logs("corvale::cloud::live_session", spdlog::level::info);
  auto s = start();
  // start() passed "Smart", so the session keeps the mode in lower case.
  EXPECT_EQ(s->mode, "smart");
  speak(*s, fakes::tone_speech(kWords));
  s->send_audio({});  // nothing to send
  // Finish has not been called yet, so finding "chest" here shows that words are typed while the
  // session is still open.
  ASSERT_TRUE(wait_for([&] { return typed->get().find("chest") != std::string::npos; }));
  auto done = finish_live_session(s);
  EXPECT_EQ(done.text, "patient denies chest pain today");
  EXPECT_EQ(done.inserter, inserter);
  EXPECT_EQ(done.token, "token-1");
  EXPECT_EQ(logs.at(spdlog::level::info),
            (std::vector<std::string>{"Cloud live dictation connected (site=fake-site-1, lang=en)"}));
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
  // The typed text has to be a beginning of the final text and may be shorter. It is trimmed
  // because it can carry outer spaces that the final text lacks.
  EXPECT_TRUE(done.text.starts_with(std::string(unicode::unicode_trim(typed->get())))) << typed->get();
}

TEST_F(SessionTest, AFinishThatWaitsTooLongTakesNoTextAndTheTaskRunsOn) {
  testing::LogCapture logs("corvale::cloud::live_session", spdlog::level::debug);
  script("live", json::array({{{"delay_ms", 1500}}}));  // the stop answered late
  LiveTimings t = quick();
  // The three times work together: finish gives up after 300 ms, the fake answers only after 1.5
  // s, and the drain limit of 5 s keeps the task alive long enough to receive that answer.
  t.finish_wait = 300ms;
  t.drain = 5s;
  auto s = start_live_session({api, rt.executor(), "", t}, inserter, {"token-1", "en", "smart", {}, {}});
  speak(*s, fakes::tone_speech(kWords));
  auto done = finish_live_session(s);
  // The text is empty after a timeout, but the inserter is still handed back.
  EXPECT_EQ(done.text, "");
  EXPECT_EQ(done.inserter, inserter);
  EXPECT_EQ(logs.at(spdlog::level::debug),
            (std::vector<std::string>{"Timed out waiting for cloud live session drain"}));
  // Not aborted: the late final is still typed through the same inserter, and the socket closed.
  ASSERT_TRUE(wait_for([&] { return typed->get().find("today") != std::string::npos; })) << typed->get();
  ASSERT_TRUE(wait_for([&] { return !live_sockets()[0]["close"].is_null(); }));
  EXPECT_EQ(live_sockets()[0]["close"]["by"], "client");
  EXPECT_EQ(live_sockets()[0]["close"]["frame"], true);
}

TEST_F(SessionTest, FallsBackToSonioxWithNothingSpokenLost) {
  testing::LogCapture logs("corvale::cloud::live_session", spdlog::level::info);
  script("live", json::array({{{"drop", true}}}));
  auto s = start();
  speak(*s, fakes::tone_speech(kWords));  // queued while the live attempt fails
  auto done = finish_live_session(s);
  EXPECT_EQ(done.text, "patient denies chest pain today");
  EXPECT_EQ(logs.at(spdlog::level::warn),
            (std::vector<std::string>{"Cloud Nemotron unavailable, falling back to Soniox: socket closed"}));
  json soniox;
  const json sockets = cloud.log()["sockets"];
  for (const auto& sock : sockets)
    if (sock["service"] == "soniox") soniox = sock;
  // The Soniox socket received every word, including those spoken while the live attempt was
  // failing, so the queued audio was passed on from its start.
  EXPECT_EQ(soniox["words"], json(kWords));

  // A language the live service does not serve goes to Soniox without a ticket or a warning.
  logs.clear();
  // Counts ticket requests over the whole test, as each match adds 1. The first session already
  // made some, hence the comparison with `before`.
  auto tickets = [&] {
    int n = 0;
    const json requests = cloud.log()["requests"];
    for (const auto& r : requests) n += r["path"] == "/api/desktop/live-ticket";
    return n;
  };
  const int before = tickets();
  s = start("th");
  speak(*s, fakes::tone_speech({"pain"}));
  EXPECT_EQ(finish_live_session(s).text, "pain");
  EXPECT_EQ(tickets(), before);
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
  EXPECT_EQ(logs.at(spdlog::level::info), (std::vector<std::string>{"Cloud live dictation connected to Soniox"}));
}

TEST_F(SessionTest, CancelDuringTheTicketRequestOpensNothing) {
  // The answer is held back for 800 ms, so the cancel below comes while the request is still under
  // way.
  script("desktop_api", json::array({{{"delay_ms", 800}}}));
  auto s = start();
  speak(*s, fakes::tone_speech({"patient"}));
  cancel_live_session(s);
  // The task lets go of the inserter when it ends: only the test and the session hold it then.
  ASSERT_TRUE(wait_for([&] { return inserter.use_count() == 2; })) << "the cancelled task never ended";
  // Read only after the task has ended. Any socket it had opened after the late answer would be in
  // the log by now.
  int tickets = 0;
  const json requests = cloud.log()["requests"];
  for (const auto& r : requests) tickets += r["path"] == "/api/desktop/live-ticket";
  EXPECT_EQ(tickets, 1);  // the answer came, and was not used
  EXPECT_TRUE(cloud.log()["sockets"].empty());
  EXPECT_EQ(typed->get(), "");
}

TEST_F(SessionTest, ASecondStartAfterTheCancelOfTheFirstDropsTheFirstSocket) {
  auto first = start();
  // Waits for an open socket, so that the cancel below meets a running connection and not one
  // still being set up.
  ASSERT_TRUE(wait_for([&] { return live_sockets().size() == 1; }));
  speak(*first, fakes::tone_speech({"patient"}));
  // Either sign will do: a word typed, or a word heard by the fake. Both show that the first
  // session's audio arrived before it is cancelled.
  ASSERT_TRUE(wait_for([&] { return !typed->get().empty() || !live_sockets()[0]["words"].empty(); }));
  cancel_live_session(first);  // what every start does first
  auto second = start();
  speak(*second, fakes::tone_speech({"today"}));
  auto done = finish_live_session(second);
  // Both sessions share one inserter, so this checks that the result of the second holds only its
  // own words.
  EXPECT_EQ(done.text.find("patient"), std::string::npos) << done.text;
  EXPECT_NE(done.text.find("today"), std::string::npos) << done.text;
  ASSERT_TRUE(wait_for([&] { return !live_sockets()[0]["close"].is_null(); }));
  EXPECT_EQ(live_sockets()[0]["close"]["frame"], false);        // dropped, no closing handshake
  EXPECT_EQ(live_sockets()[0]["client_texts"], json::array());  // never told to stop
}

}  // namespace
}  // namespace corvale::cloud_dictation
