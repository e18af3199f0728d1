/*
 * Exercises the Soniox client from its configuration message to the joined transcript, against a
 * fake cloud on this machine. The configuration and chunking tests are plain function calls; the
 * rest open a socket through the desktop API, queue audio in a channel and run the protocol loop
 * until the service finishes, fails or stays silent past the drain. Script calls set the fake's
 * next behaviour and so must come before the connection they are meant for. The fake's log then
 * shows what was really sent.
 */
#include "cloud/soniox.h"

#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/tone_speech.h"
#include "host/runtime.h"
#include "cloud/samples.h"

namespace corvale::cloud_dictation {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The language is trimmed, lower-cased and cut at "-" or "_", so "EN_gb" gives the hint "en".
// Empty, "auto" and "multi" give no hint, and "Multi-x" counts as "multi" once it is cut.
TEST(SonioxConfig, LanguageAndTerms) {
  struct Case {
    const char* language;
    std::optional<std::string> hint;
  } cases[] = {{"", {}},        {"auto", {}},    {"AUTO", {}}, {" multi ", {}}, {"Multi-x", {}},
               {"en-US", "en"}, {"EN_gb", "en"}, {"en", "en"}, {"pt-BR", "pt"}};
  for (const auto& c : cases) {
    json m = json::parse(soniox_config_message("k", c.language, {}, {}));
    // Language identification and a hint exclude each other: exactly one of them is in the
    // message.
    EXPECT_EQ(m["enable_language_identification"], !c.hint) << c.language;
    if (c.hint)
      EXPECT_EQ(m["language_hints"], json::array({*c.hint})) << c.language;
    else
      EXPECT_FALSE(m.contains("language_hints")) << c.language;
  }
  json m = json::parse(
      soniox_config_message("key-1", "en", {"corvale", "  Corvale ", "", "Lisinopril"}, {"lisinopril", "Metoprolol"}));
  // "Corvale" heads the list by itself, so both custom spellings of it are repeats. The blank term
  // is dropped, and the dictionary's "lisinopril" gives way to the custom spelling, which came
  // first.
  EXPECT_EQ(m["context"]["terms"], json::array({"Corvale", "Lisinopril", "Metoprolol"}));
  EXPECT_EQ(m["context"]["general"], json::parse(R"([{"key":"domain","value":"Healthcare"}])"));
  EXPECT_EQ(m["api_key"], "key-1");
  EXPECT_EQ(m["model"], "stt-rt-v4");
  EXPECT_EQ(m["audio_format"], "pcm_s16le");
  EXPECT_EQ(m["sample_rate"], 16000);
  EXPECT_EQ(m["num_channels"], 1);
  EXPECT_EQ(m["enable_endpoint_detection"], true);
}

// Hundreds of thousands of terms, half of them repeats in another letter case: each is kept once
// in its first spelling and order. A scan of the terms taken so far for each new one made this
// quadratic (minutes at this size; ctest's limit catches a return of it).
TEST(SonioxConfig, AListOfHundredsOfThousandsIsMergedOnce) {
  std::vector<std::string> custom, dictionary;
  for (int i = 0; i < 150'000; ++i) custom.push_back(fmt::format("term{}", i));
  // Odd i gives TERM0 to TERM149999, which repeat the custom terms in capitals; even i gives word0
  // to word149999, which are new.
  for (int i = 0; i < 300'000; ++i)
    dictionary.push_back(i % 2 ? fmt::format("TERM{}", i / 2) : fmt::format("word{}", i / 2));
  json m = json::parse(soniox_config_message("k", "en", custom, dictionary));
  const auto& terms = m["context"]["terms"];
  // The built-in term takes index 0, which moves the rest up by one: term149999 sits at 150,000
  // and word0 right after it.
  ASSERT_EQ(terms.size(), 1u + 150'000 + 150'000);
  EXPECT_EQ(terms[1], "term0");
  EXPECT_EQ(terms[150'000], "term149999");
  EXPECT_EQ(terms[150'001], "word0");
  EXPECT_EQ(terms.back(), "word149999");
}

TEST(SonioxBatch, ChunksAndJoin) {
  EXPECT_TRUE(soniox_batch_chunks(std::vector<float>{}).empty());
  auto chunks = soniox_batch_chunks(std::vector<float>(40'000, 0.5f));
  // 40,000 samples split into 16,000, 16,000 and a short last chunk of 8,000.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 16'000u);
  EXPECT_EQ(chunks[2].size(), 8'000u);
  // 0.5 times 32767 is 16383.5, and the fraction is dropped rather than rounded up.
  EXPECT_EQ(chunks[0][0], 16383);
  size_t total = 0;
  for (const auto& c : soniox_batch_chunks(std::vector<float>(30'000'000, 0.0f))) total += c.size();
  // Audio past 28,800,000 samples is cut off, which is 30 minutes at 16,000 a second; here the
  // last 1,200,000 samples go.
  EXPECT_EQ(total, 28'800'000u);

  BatchCollector b;
  b.on_event({true, "Hello there."});
  b.on_event({false, "How"});
  b.on_event({true, "How are you?"});
  b.on_event({false, "Fine"});
  // A partial is replaced by the event after it, so "How" vanishes, while a partial with nothing
  // after it is kept at the end.
  EXPECT_EQ(b.result(), "Hello there. How are you? Fine");
}

class SonioxStream : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the client below takes its executor from this runtime.
  host::Runtime rt{2, 2};
  fakes::FakeCloud cloud;
  DesktopApi api{net::make_curl_client(), rt.pool().get_executor(), cloud.desktop_api_url()};

  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the test's thread until the coroutine has ended on the runtime; an exception thrown
    // inside it comes out of get().
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }

  void script(const char* service, json faults) {
    auto ok = cloud.script(service, faults);
    // A failed assertion here returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // Opens a socket, sends the chunks, ends the audio and runs the loop.
  Result<void> stream(std::vector<AudioChunk> chunks, std::vector<LiveTranscriptEvent>& events,
                      std::chrono::milliseconds drain = kSonioxDrain) {
    auto socket = run(open_soniox_socket(api, "tok", "en", {}));
    if (!socket) return std::unexpected(socket.error());
    auto [sender, receiver] = audio_channel(rt.executor());
    // All the audio is queued before the loop starts. Letting go of the sender afterwards is what
    // marks the end of the audio.
    for (auto& c : chunks) (void)sender.send(std::move(c));
    { AudioSender done = std::move(sender); }
    return run(run_soniox_protocol_stream(
        *socket, std::move(receiver), [&](const LiveTranscriptEvent& e) { events.push_back(e); }, drain));
  }

  // The last socket's log once it has ended (the fake notes a close just after the client saw it).
  json ended_socket() {
    json last;
    // Waits at most 500 times 10 ms, 5 seconds; after that the log is returned as it is, with a
    // null close.
    for (int i = 0; i < 500; ++i) {
      last = cloud.log()["sockets"].back();
      if (!last["close"].is_null()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
  }
};

std::string tokens(std::vector<std::pair<std::string, bool>> t, bool finished = false) {
  json j = {{"tokens", json::array()}};
  for (auto& [text, fin] : t) j["tokens"].push_back({{"text", text}, {"is_final", fin}});
  if (finished) j["finished"] = true;
  return j.dump();
}
// Written as the fake sends it, with sorted keys and no spaces, because a test below compares it
// as text.
const std::string kFinished = R"({"tokens":[],"finished":true})";

TEST_F(SonioxStream, MessagesBecomeEvents) {
  // Partials lose their leading space and "<end>" gives no event. In the last case an empty
  // partial comes between the two finals, and "b", still not final in the message that finishes
  // the session, is dropped.
  struct Case {
    std::vector<std::string> replies;
    std::vector<LiveTranscriptEvent> events;
  } cases[] = {
      {{tokens({{"Hello", true}, {" world", false}}), kFinished}, {{true, "Hello"}, {false, "world"}}},
      {{tokens({{"<end>", true}}), kFinished}, {}},
      {{tokens({{"Done", true}}), tokens({{"a", true}, {"b", false}}, true)},
       {{true, "Done"}, {false, ""}, {true, "a"}}},
  };
  for (auto& c : cases) {
    script("soniox", {{{"raw", c.replies}}});
    std::vector<LiveTranscriptEvent> events;
    auto r = stream({AudioChunk(100, 1)}, events);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(events, c.events) << c.replies[0];
  }
  json log = cloud.log();
  EXPECT_EQ(log["requests"].front()["body"], "{}");
  json socket = ended_socket();
  // 100 samples of two bytes each arrive as one message of 200 bytes.
  EXPECT_EQ(socket["audio"], json::array({200}));
  EXPECT_EQ(socket["client_texts"].back(), "");  // the end of audio
  EXPECT_EQ(socket["close"]["by"], "client");
  // The helper passes an empty list, so the names after the built-in one do not come from the
  // caller.
  EXPECT_EQ(json::parse(socket["client_texts"].front().get<std::string>())["context"]["terms"],
            json::array({"Corvale", "lisinopril", "Metoprolol"}));
}

TEST_F(SonioxStream, ToneSpeechBecomesFinalWords) {
  // The whole recording through the batch road.
  auto speech = fakes::tone_speech({"patient", "denies", "chest", "pain", "today"});
  auto text = run(transcribe_batch_soniox(api, "tok", speech, "en", {}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "patient denies chest pain today");
  json socket = ended_socket();
  EXPECT_EQ(socket["fake_texts"].front(), R"({"tokens":[{"is_final":true,"text":"patient"}]})");
  EXPECT_EQ(socket["fake_texts"].back(), kFinished);

  // Live-sized pieces: words are sent as they end, and audio that never arrives is a missing word.
  std::vector<int16_t> pcm = to_pcm16(speech);
  pcm.resize(pcm.size() * 3 / 5);  // into the silence after the third word: "pain" never arrives
  std::vector<AudioChunk> chunks;
  // 1,600 samples are 100 ms at 16,000 a second; the minimum keeps the last piece inside the
  // buffer.
  for (size_t at = 0; at < pcm.size(); at += 1'600)
    chunks.emplace_back(pcm.begin() + at, pcm.begin() + std::min(pcm.size(), at + 1'600));
  std::vector<LiveTranscriptEvent> events;
  auto r = stream(chunks, events);
  ASSERT_TRUE(r) << r.error().message;
  // Only finals are compared, since partial events may stand between them.
  std::vector<LiveTranscriptEvent> finals;
  for (auto& e : events)
    if (e.is_final) finals.push_back(e);
  EXPECT_EQ(finals, (std::vector<LiveTranscriptEvent>{{true, "patient"}, {true, "denies"}, {true, "chest"}}));
}

TEST_F(SonioxStream, Failures) {
  std::vector<LiveTranscriptEvent> events;
  // The presence of error_code makes it an error, even with the value 0, and the final token in
  // the same message is not delivered.
  script("soniox", {{{"raw", {R"({"error_code":0,"tokens":[{"text":"x","is_final":true}]})"}}}});
  auto r = stream({}, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Soniox error 0: ");
  EXPECT_TRUE(events.empty());

  script("soniox", {{{"invalid", true}}});
  r = stream({}, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid Soniox message: missing field `is_final`");

  // The error is set to come after the first byte of audio, so this case must send a chunk where
  // the two before it send none.
  script("soniox", {{{"error_code", 503}, {"error_message", "busy"}, {"after_bytes", 1}}});
  r = stream({AudioChunk(10, 0)}, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Soniox error 503: busy");

  script("soniox", {{{"status", 503}, {"body", "down"}}});
  r = stream({}, events);
  ASSERT_FALSE(r);
  // Only the timeout wording is ruled out: a refused upgrade must not be reported as a slow one.
  // The rest of the text is left open.
  EXPECT_NE(r.error().message, "Soniox connection timed out");

  // A key the fake Soniox never issued.
  script("desktop_api", {{{"raw", json{{"apiKey", "made-up"}, {"wsUrl", cloud.soniox_url()}}.dump()}}});
  r = stream({}, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Soniox error 401: Invalid API key");

  // The same refusal while a long recording is still being sent: the sends fail after the close,
  // and the service's reason is reported, not the failed send.
  for (int i = 0; i < 5; ++i) {
    script("desktop_api", {{{"raw", json{{"apiKey", "made-up"}, {"wsUrl", cloud.soniox_url()}}.dump()}}});
    // 400 chunks of 1,920 samples make 768,000 samples, 48 seconds of audio. Whether a send or the
    // refusal comes first depends on timing, hence the repeats.
    r = stream(std::vector<AudioChunk>(400, AudioChunk(1920, 0)), events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Soniox error 401: Invalid API key");
  }
}

TEST_F(SonioxStream, CloseFailsWhileAudioFlowsAndEndsAfterTheEndOfAudio) {
  script("soniox", {{{"close_code", 4000}, {"close_reason", "gone"}, {"after_bytes", 1}}});
  auto socket = run(open_soniox_socket(api, "tok", "en", {}));
  ASSERT_TRUE(socket) << socket.error().message;
  auto [sender, receiver] = audio_channel(rt.executor());
  (void)sender.send(AudioChunk(10, 0));  // the sender stays: audio is still being sent
  auto r = run(run_soniox_protocol_stream(*socket, std::move(receiver), [](const LiveTranscriptEvent&) {}));
  // With the sender still held the audio has not ended, so a close by the service is a failure
  // that reports its code and reason.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "socket closed (4000 gone)");

  script("soniox", {{{"close_code", 4000}, {"close_reason", "gone"}, {"at_end", true}}});
  std::vector<LiveTranscriptEvent> events;
  // The helper has let go of the sender, so the same code and reason now count as a normal end.
  r = stream({AudioChunk(10, 0)}, events);
  EXPECT_TRUE(r) << r.error().message;
}

TEST_F(SonioxStream, NeverFinishedEndsAfterTheDrainWithTheLastPartial) {
  script("soniox", {{{"raw", {tokens({{"Hello", true}}), tokens({{" there", false}})}}}});
  std::vector<LiveTranscriptEvent> events;
  // The drain must outlast the fake's two replies on a loaded machine; it is also how long this waits.
  auto r = stream({}, events, std::chrono::milliseconds(2'000));
  // Running out the drain is a success, not an error; what was heard until then stays in the
  // events.
  ASSERT_TRUE(r) << r.error().message;
  BatchCollector b;
  for (auto& e : events) b.on_event(e);
  EXPECT_EQ(b.result(), "Hello there");
}

TEST_F(SonioxStream, BatchSendsChunksAndJoins) {
  script(
      "soniox",
      {{{"raw",
         {tokens({{"Hello there.", true}}), tokens({{"How are you?", true}}), tokens({{"Fine", false}}), kFinished}}}});
  auto text = run(transcribe_batch_soniox(api, "tok", std::vector<float>(40'000, 0.1f), "en", {}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Hello there. How are you? Fine");
  // The chunks of 16,000, 16,000 and 8,000 samples, counted in bytes. The replies are scripted and
  // do not depend on this audio.
  EXPECT_EQ(cloud.log()["sockets"].back()["audio"], json::array({32'000, 32'000, 16'000}));

  text = run(transcribe_batch_soniox(api, "tok", {}, "en", {}));
  // An empty recording still opens a session and ends it properly; it just sends no audio.
  ASSERT_TRUE(text);
  json socket = cloud.log()["sockets"].back();
  EXPECT_TRUE(socket["audio"].empty());
  EXPECT_EQ(socket["client_texts"].size(), 2u);  // the configuration and the end of audio
}

TEST_F(SonioxStream, ClearTextAddressOffTheMachineIsRefused) {
  // The socket address is known only from the desktop API's reply, so open_soniox_socket has to
  // check it there.
  script("desktop_api", {{{"raw", R"({"apiKey":"k","wsUrl":"ws://example.com/soniox"})"}}});
  auto socket = run(open_soniox_socket(api, "tok", "en", {}));
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message, "wsUrl may use ws:// only for a loopback host, not ws://example.com/soniox");
}

// Configuration values of the wrong type are refused like wrong values, and the fake serves on.
TEST_F(SonioxStream, FakeRefusesAMistypedConfiguration) {
  // A key the fake did issue, so that the refusal can only come from the configuration.
  std::string key = cloud.state().issue_soniox_key();
  for (const char* bad : {R"("sample_rate":"16000")", R"("model":5)"}) {
    auto ws = run(net::ws_connect(rt.executor(), cloud.soniox_url(), {}));
    ASSERT_TRUE(ws) << ws.error().message;
    json config = json::parse(soniox_config_message(key, "en", {}, {}));
    // Replaces one field and leaves the others valid, so each round tests a single wrong type.
    config.update(json::parse(std::string("{") + bad + "}"));
    ASSERT_TRUE(run((*ws)->send_text(config.dump())));
    auto reply = run((*ws)->read());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(json::parse(reply->data)["error_code"], 400) << bad;
  }
  auto text = run(transcribe_batch_soniox(api, "tok", fakes::tone_speech({"pain"}), "en", {}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "pain");
}

TEST_F(SonioxStream, SlowUpgradeTimesOut) {
  // The connection limit has to be shorter than these 4 seconds for the timeout to be what is
  // reported.
  script("soniox", {{{"slow_upgrade_ms", 4'000}}});
  auto socket = run(open_soniox_socket(api, "tok", "en", {}));
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message, "Soniox connection timed out");
}

}  // namespace
}  // namespace corvale::cloud_dictation
