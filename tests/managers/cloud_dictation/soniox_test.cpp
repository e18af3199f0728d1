/*
 * Tests the Soniox client at three levels: the config message, the batch helpers, and whole
 * streams against local fakes. For a stream, a loopback HTTP server plays the desktop API and
 * hands out a key and ws_url, open_soniox_socket connects to the fake with them, and
 * run_soniox_protocol_stream turns the scripted replies into events. A test therefore sets the
 * script and ws_url before it opens the socket.
 */
#include "managers/cloud_dictation/soniox.h"

#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_soniox.h"
#include "fakes/loopback_http.h"
#include "host/runtime.h"

namespace corvale::cloud_dictation {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

// A hint is the part before the hyphen or underscore in lower case, so EN_gb gives en. The empty,
// auto and multi forms, including Multi-x, carry no hint and switch on language identification
// instead.
TEST(SonioxConfig, LanguageAndTerms) {
  struct Case {
    const char* language;
    std::optional<std::string> hint;
  } cases[] = {{"", {}},        {"auto", {}},    {"AUTO", {}}, {" multi ", {}}, {"Multi-x", {}},
               {"en-US", "en"}, {"EN_gb", "en"}, {"en", "en"}, {"pt-BR", "pt"}};
  for (const auto& c : cases) {
    json m = json::parse(soniox_config_message("k", c.language, {}, {}));
    EXPECT_EQ(m["enable_language_identification"], !c.hint) << c.language;
    if (c.hint)
      EXPECT_EQ(m["language_hints"], json::array({*c.hint})) << c.language;
    else
      EXPECT_FALSE(m.contains("language_hints")) << c.language;
  }
  json m = json::parse(
      soniox_config_message("key-1", "en", {"corvale", "  Corvale ", "", "Lisinopril"}, {"lisinopril", "Metoprolol"}));
  // Terms are trimmed, blanks dropped and duplicates removed without regard to case, the first
  // spelling winning: Lisinopril absorbs the later lisinopril.
  EXPECT_EQ(m["context"]["terms"], json::array({"Corvale", "Lisinopril", "Metoprolol"}));
  EXPECT_EQ(m["context"]["general"], json::parse(R"([{"key":"domain","value":"Healthcare"}])"));
  EXPECT_EQ(m["api_key"], "key-1");
  EXPECT_EQ(m["model"], "stt-rt-v4");
  EXPECT_EQ(m["audio_format"], "pcm_s16le");
  EXPECT_EQ(m["sample_rate"], 16000);
  EXPECT_EQ(m["num_channels"], 1);
  EXPECT_EQ(m["enable_endpoint_detection"], true);
}

TEST(SonioxBatch, ChunksAndJoin) {
  EXPECT_TRUE(soniox_batch_chunks(std::vector<float>{}).empty());
  // 40,000 samples give chunks of 16,000, 16,000 and 8,000; a full chunk is one second at 16,000
  // samples a second.
  auto chunks = soniox_batch_chunks(std::vector<float>(40'000, 0.5f));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 16'000u);
  EXPECT_EQ(chunks[2].size(), 8'000u);
  // 0.5 times 32767 is 16383.5, and the fraction is dropped.
  EXPECT_EQ(chunks[0][0], 16383);
  size_t total = 0;
  for (const auto& c : soniox_batch_chunks(std::vector<float>(30'000'000, 0.0f))) total += c.size();
  // Longer audio is cut off: 28,800,000 samples are 30 minutes at 16,000 a second.
  EXPECT_EQ(total, 28'800'000u);

  // Finals are joined with spaces, and a partial lasts only until the next event replaces it.
  // "How" gives way to its final, while "Fine" is kept because nothing follows it.
  BatchCollector b;
  b.on_event({true, "Hello there."});
  b.on_event({false, "How"});
  b.on_event({true, "How are you?"});
  b.on_event({false, "Fine"});
  EXPECT_EQ(b.result(), "Hello there. How are you? Fine");
}

// Members are initialised in the order written and later ones read earlier ones: ws_url needs
// soniox, and api needs both rt and desktop.
class SonioxStream : public ::testing::Test {
 protected:
  host::Runtime rt{2, 2};
  fakes::FakeSoniox soniox;
  // The handler reads this at each token request, so assigning it redirects the next connection.
  std::string ws_url = soniox.ws_url();
  fakes::LoopbackHttpServer desktop{
      0, [this](const fakes::HttpRequest& req) {
        fakes::HttpResponse res{http::status::ok, 11};
        token_requests.push_back(req.body());
        res.body() = json{{"apiKey", "key-1"}, {"wsUrl", ws_url}, {"medicalDictionary", {"lisinopril"}}}.dump();
        return res;
      }};
  std::vector<std::string> token_requests;
  DesktopApi api{net::make_curl_client(), rt.pool().get_executor(), desktop.url()};

  // The desktop handler hands out key-1, so the fake has to know it before a stream opens.
  void SetUp() override { soniox.issue_key("key-1"); }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the test thread until the coroutine has finished on the runtime, and rethrows an
    // exception it ended with.
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }

  // Opens a socket, sends the chunks, ends the audio and runs the loop.
  Result<void> stream(std::vector<AudioChunk> chunks, std::vector<LiveTranscriptEvent>& events,
                      std::chrono::milliseconds drain = kSonioxDrain) {
    auto socket = run(open_soniox_socket(api, "tok", "en", {}));
    if (!socket) return std::unexpected(socket.error());
    auto [sender, receiver] = audio_channel(rt.executor());
    // The chunks are queued before the loop runs. Moving the sender into the short block below
    // destroys it there, which is what marks the end of the audio.
    for (auto& c : chunks) (void)sender.send(std::move(c));
    { AudioSender done = std::move(sender); }
    return run(run_soniox_protocol_stream(
        *socket, std::move(receiver), [&](const LiveTranscriptEvent& e) { events.push_back(e); }, drain));
  }
};

fakes::FakeSoniox::Script replies(std::vector<std::string> after_end) {
  fakes::FakeSoniox::Script s;
  s.after_end = std::move(after_end);
  return s;
}

std::string tokens(std::vector<std::pair<std::string, bool>> t, bool finished = false) {
  json j = {{"tokens", json::array()}};
  for (auto& [text, fin] : t) j["tokens"].push_back({{"text", text}, {"is_final", fin}});
  if (finished) j["finished"] = true;
  return j.dump();
}

// Final and partial tokens of a message become separate, trimmed events, and the <end> marker
// produces none. In the finishing message the partial b is not reported: an empty partial comes
// first, then the final a.
TEST_F(SonioxStream, MessagesBecomeEvents) {
  struct Case {
    std::vector<std::string> script;
    std::vector<LiveTranscriptEvent> events;
  } cases[] = {
      {{tokens({{"Hello", true}, {" world", false}})}, {{true, "Hello"}, {false, "world"}}},
      {{tokens({{"<end>", true}})}, {}},
      {{tokens({{"Done", true}}), tokens({{"a", true}, {"b", false}}, true)},
       {{true, "Done"}, {false, ""}, {true, "a"}}},
  };
  for (auto& c : cases) {
    soniox.set_script(replies(c.script));
    std::vector<LiveTranscriptEvent> events;
    auto r = stream({AudioChunk(100, 1)}, events);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(events, c.events) << c.script[0];
  }
  EXPECT_EQ(token_requests.front(), "{}");
  auto log = soniox.log().back();
  // The fake notes the close once its echo went out, just after the client saw it.
  for (int i = 0; i < 200 && !log.client_closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = soniox.log().back();
  }
  // 100 samples of 16 bits make one frame of 200 bytes.
  EXPECT_EQ(log.audio_sizes, std::vector<size_t>{200});
  EXPECT_TRUE(log.got_end);
  EXPECT_TRUE(log.client_closed);
  EXPECT_EQ(json::parse(log.config)["context"]["terms"], json::array({"Corvale", "lisinopril"}));
}

TEST_F(SonioxStream, Failures) {
  std::vector<LiveTranscriptEvent> events;
  // The presence of error_code decides, not its value: 0 is still an error, and the token beside
  // it yields no event.
  soniox.set_script(replies({R"({"error_code":0,"tokens":[{"text":"x","is_final":true}]})"}));
  auto r = stream({}, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Soniox error 0: ");
  EXPECT_TRUE(events.empty());

  soniox.set_script(replies({R"({"tokens":[{"text":"x"}]})"}));
  r = stream({}, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid Soniox message: missing field `is_final`");

  soniox.set_script({{}, std::pair<uint16_t, std::string>{4000, "gone"}});
  auto socket = run(open_soniox_socket(api, "tok", "en", {}));
  ASSERT_TRUE(socket);
  auto [sender, receiver] = audio_channel(rt.executor());
  (void)sender.send(AudioChunk(10, 0));  // the sender stays: audio is still being sent
  r = run(run_soniox_protocol_stream(*socket, std::move(receiver), [](const LiveTranscriptEvent&) {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "socket closed (4000 gone)");

  soniox.issue_key("other");
  soniox.set_script({});
  // Pointing ws_url here sends the desktop's key to a server that does not know it, which gives
  // the 401.
  fakes::FakeSoniox stranger;  // never issued key-1
  ws_url = stranger.ws_url();
  r = stream({}, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Soniox error 401: Invalid API key");
}

// No reply says finished, so the 300 ms drain ends the stream. That counts as success, and the
// last partial is kept.
TEST_F(SonioxStream, NeverFinishedEndsAfterTheDrainWithTheLastPartial) {
  soniox.set_script({{tokens({{"Hello", true}}), tokens({{" there", false}})}, {}, true});
  std::vector<LiveTranscriptEvent> events;
  auto r = stream({}, events, std::chrono::milliseconds(300));
  ASSERT_TRUE(r) << r.error().message;
  BatchCollector b;
  for (auto& e : events) b.on_event(e);
  EXPECT_EQ(b.result(), "Hello there");
}

TEST_F(SonioxStream, BatchSendsChunksAndJoins) {
  soniox.set_script(
      replies({tokens({{"Hello there.", true}}), tokens({{"How are you?", true}}), tokens({{"Fine", false}})}));
  auto text = run(transcribe_batch_soniox(api, "tok", std::vector<float>(40'000, 0.1f), "en", {}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Hello there. How are you? Fine");
  // Chunks of 16,000, 16,000 and 8,000 samples at two bytes each.
  EXPECT_EQ(soniox.log().back().audio_sizes, (std::vector<size_t>{32'000, 32'000, 16'000}));

  // Without samples no audio frame is sent, yet the end message still goes out and the call
  // succeeds.
  text = run(transcribe_batch_soniox(api, "tok", {}, "en", {}));
  ASSERT_TRUE(text);
  EXPECT_TRUE(soniox.log().back().audio_sizes.empty());
  EXPECT_TRUE(soniox.log().back().got_end);
}

// The address comes from the desktop's reply, and unencrypted ws is accepted only for a loopback
// host, which is what lets the local fakes work.
TEST_F(SonioxStream, ClearTextAddressOffTheMachineIsRefused) {
  ws_url = "ws://example.com/soniox";
  auto socket = run(open_soniox_socket(api, "tok", "en", {}));
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message, "wsUrl may use ws:// only for a loopback host, not ws://example.com/soniox");
}

}  // namespace
}  // namespace corvale::cloud_dictation
