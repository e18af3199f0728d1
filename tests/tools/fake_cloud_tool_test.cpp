// build/fake-cloud as app and browser tests use it: started alone, its line read, then the desktop
// API, the Soniox socket and the control spoken to over loopback, and stopped with SIGTERM.
#include <cmath>
#include <csignal>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "fakes/tone_speech.h"
#include "host/runtime.h"
#include "cloud/soniox.h"
#include "net/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvale {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Status 0 means that no HTTP answer came, and body then holds the error message as a string.
struct Reply {
  long status = 0;
  json body;
};

// Starts the tool as a child process for each test and talks to it with the program's own HTTP
// client and transcription code. Member order matters: the folder must exist before the output
// path and the child that writes there, and on destruction the child goes before the folder.
class FakeCloudTool : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string output = (dir.path() / "out.txt").string();
  testing::ChildProcess child{{CORVALE_BUILD_DIR "/fake-cloud"}, {}, output};
  std::shared_ptr<net::HttpClient> client = net::make_curl_client();
  host::Runtime rt{2, 2};
  json info;

  // The tool's first output line is JSON with its addresses and a configuration overlay. The tests
  // take the service URLs from it, so a missing line ends the test here.
  void SetUp() override {
    auto line = testing::first_line(output);
    ASSERT_TRUE(line);
    info = json::parse(*line);
  }

  // Sends one JSON request; a bearer of nullopt leaves out the Authorization header altogether,
  // which is how the unauthorised case is made.
  Reply call(const std::string& method, const std::string& url, const std::string& body,
             std::optional<std::string> bearer = "user-token") {
    net::HttpRequest r;
    r.method = method;
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}};
    if (bearer) r.headers.emplace_back("Authorization", "Bearer " + *bearer);
    r.body = body;
    auto res = client->send(r);
    if (!res) return {0, res.error().message};
    // With exceptions off, a body that is not JSON becomes a discarded value, so a comparison
    // fails instead of the test throwing.
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  Reply api(const std::string& path, const json& body, std::optional<std::string> bearer = "user-token") {
    return call("POST", info["desktop_api"].get<std::string>() + path, body.dump(), std::move(bearer));
  }
  Reply control(const std::string& path, const json& body) {
    return call("POST", info["control"].get<std::string>() + path, body.dump(), std::nullopt);
  }

  // Runs a coroutine on the runtime's executor and blocks until it ends. An exception inside it is
  // rethrown by get(). Call it from the test thread: blocking one of the executor's own threads
  // could stop the coroutine from finishing.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }
  // Speaks the words as tones through the real batch transcription. It asks the desktop API for a
  // key and then opens the socket named in the reply, so faults in either service show up here.
  // The local DesktopApi outlives the coroutine because run() waits for it.
  Result<std::string> transcribe(const std::vector<std::string>& words) {
    cloud_dictation::DesktopApi a{client, rt.pool().get_executor(), info["config"]["backend_origin"]};
    return run(cloud_dictation::transcribe_batch_soniox(a, "user-token", fakes::tone_speech(words), "en", {}));
  }
};

// One process serves the whole test, and the steps build on each other: options stay set, and the
// log at the end counts what came before. A request or transcription added in the middle can
// change the indices and the socket count checked there.
TEST_F(FakeCloudTool, ServesAloneUntilTerminated) {
  auto config = config::load_app_config(&info["config"]);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->backend_origin, info["desktop_api"]);
  EXPECT_TRUE(info["soniox"].get<std::string>().starts_with("ws://127.0.0.1:"));

  // A ticket for a bearer, none without.
  json open = {{"kind", "open"}, {"sessionId", "s-1"}, {"language", "en"}, {"mode", "smart"}};
  // This refusal must stay the first request, because the log check below expects it at index 0.
  Reply refused = api("/api/desktop/live-ticket", open, std::nullopt);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, json::parse(R"({"error":"unauthorized"})"));
  Reply ticket = api("/api/desktop/live-ticket", open);
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  EXPECT_EQ(ticket.body["site"], "fake-site-1");
  EXPECT_EQ(ticket.body["leaseExpiresAt"].get<int64_t>() - ticket.body["issuedAt"].get<int64_t>(), 600'000);
  // The ticket, the overlay and the printed line must all name the same dictation address.
  EXPECT_EQ(ticket.body["dictateUrl"], info["dictate"]);
  EXPECT_EQ(config->live_dictate_origin + "/v1/dictate", info["dictate"]);
  // The dictate fake admits that ticket once.
  const std::string wav =
      std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44);
  // Separate from call() because the body is WAV, not JSON, and the mode travels in a header.
  auto upload = [&](const std::string& bearer) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = info["dictate"];
    r.headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "audio/wav"}, {"X-Dictate-Mode", "raw"}};
    r.body = wav;
    auto res = client->send(r);
    return res ? Reply{res->status, json::parse(res->body, nullptr, false)} : Reply{0, res.error().message};
  };
  // The recording is a bare 44-byte header with a data size of zero, so the right transcript is
  // empty. Its length is given explicitly because the header contains zero bytes that would end a
  // C string.
  Reply dictated = upload(ticket.body["ticket"]);
  EXPECT_EQ(dictated.status, 200);
  EXPECT_EQ(dictated.body, json::parse(R"({"text":"","cleaned":false,"mode":"raw"})"));
  // The same ticket again is refused, since the first upload used it up.
  EXPECT_EQ(upload(ticket.body["ticket"]).status, 401);
  // With the address set to null, tickets are still issued but name no dictation service.
  ASSERT_EQ(control("/_fake/options", {{"dictate_url", nullptr}}).status, 200);
  EXPECT_TRUE(api("/api/desktop/live-ticket", open).body["dictateUrl"].is_null());
  EXPECT_TRUE(ticket.body["url"].get<std::string>().starts_with("ws://127.0.0.1:"));

  // Renewal by session and site.
  Reply renewed = api("/api/desktop/live-ticket", {{"kind", "renew"}, {"sessionId", "s-1"}, {"site", "fake-site-1"}});
  ASSERT_EQ(renewed.status, 200);
  // A renewal gives a new ticket. An unknown session is answered with 404, and a known session at
  // another site with 409.
  EXPECT_NE(renewed.body["ticket"], ticket.body["ticket"]);
  EXPECT_EQ(api("/api/desktop/live-ticket", {{"kind", "renew"}, {"sessionId", "s-2"}, {"site", "fake-site-1"}}).status,
            404);
  EXPECT_EQ(api("/api/desktop/live-ticket", {{"kind", "renew"}, {"sessionId", "s-1"}, {"site", "fake-site-2"}}).status,
            409);

  // A Soniox key for the empty object only.
  Reply key = api("/api/desktop/soniox-token", json::object());
  ASSERT_EQ(key.status, 200);
  EXPECT_EQ(key.body["wsUrl"], info["soniox"]);
  EXPECT_EQ(key.body["medicalDictionary"], json::array({"lisinopril", "Metoprolol"}));
  EXPECT_EQ(api("/api/desktop/soniox-token", {{"x", 1}}).status, 400);
  // An empty body goes through call() directly, because api() would serialise a JSON value and
  // never send nothing.
  EXPECT_EQ(call("POST", info["desktop_api"].get<std::string>() + "/api/desktop/soniox-token", "").status, 400);

  // Polish echoes, or makes a sentence when asked.
  json polish = {
      {"text", "patient denies"}, {"medicalDictionary", json::array()}, {"language", "en"}, {"mode", "live"}};
  EXPECT_EQ(api("/api/desktop/dictation-polish", polish).body,
            json::parse(R"({"text":"patient denies","changed":false})"));
  // The option changes how later polish requests are answered: the same input now gets a capital
  // and a full stop, and is reported as changed.
  ASSERT_EQ(control("/_fake/options", {{"polish", "sentence"}}).status, 200);
  EXPECT_EQ(api("/api/desktop/dictation-polish", polish).body,
            json::parse(R"({"text":"Patient denies.","changed":true})"));

  // The Soniox socket turns a tone recording into final tokens and ends with "finished".
  auto text = transcribe({"patient", "denies", "chest", "pain", "today"});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "patient denies chest pain today");

  // ...and refuses a key it did not issue; the scripted fault answers once.
  ASSERT_EQ(
      control("/_fake/script", {{"service", "desktop_api"},
                                {"faults", {{{"raw", json{{"apiKey", "made-up"}, {"wsUrl", info["soniox"]}}.dump()}}}}})
          .status,
      200);
  // The scripted reply answers the key request, handing the client a made-up key with the real
  // socket address. The refusal therefore comes from the socket and not from the desktop API.
  text = transcribe({"pain"});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "Soniox error 401: Invalid API key");
  // The fault is used up, so this run gets a genuine key and succeeds.
  text = transcribe({"pain"});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "pain");

  // A listener taken down refuses connections, and comes back on its port.
  ASSERT_EQ(control("/_fake/up", {{"service", "soniox"}, {"up", false}}).status, 200);
  text = transcribe({"chest"});
  ASSERT_FALSE(text);
  // A closed port must be reported as a failed connection, not waited out until the timeout. The
  // exact message is left open.
  EXPECT_NE(text.error().message, "Soniox connection timed out");
  ASSERT_EQ(control("/_fake/up", {{"service", "soniox"}, {"up", true}}).status, 200);
  text = transcribe({"chest"});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "chest");

  // The log: requests with their headers in order, sockets with audio, texts, words and close.
  Reply log = call("GET", info["control"].get<std::string>() + "/_fake/log", "", std::nullopt);
  ASSERT_EQ(log.status, 200);
  const json& first = log.body["requests"][0];
  EXPECT_EQ(first["path"], "/api/desktop/live-ticket");
  EXPECT_EQ(first["status"], 401);
  EXPECT_EQ(first["headers"][0][0], "Host");
  // The body is logged as text, so it is parsed before the comparison to keep formatting out of
  // it.
  EXPECT_EQ(json::parse(first["body"].get<std::string>()), open);
  json sockets = log.body["sockets"];
  // The four are the five-word recording, the made-up key, "pain", and "chest" after the listener
  // came back.
  ASSERT_EQ(sockets.size(), 4u);  // the refused listener saw nothing
  EXPECT_EQ(sockets[0]["words"], json::array({"patient", "denies", "chest", "pain", "today"}));
  EXPECT_EQ(sockets[0]["fake_texts"].back(), R"({"tokens":[],"finished":true})");
  // The refused key's socket comes second and got the error as its first message.
  EXPECT_EQ(sockets[1]["fake_texts"][0], R"({"error_code":401,"error_message":"Invalid API key"})");

  child.signal(SIGTERM);
  // Exit code 0 shows that the tool handled the signal and ended by itself, not that the signal
  // killed it.
  EXPECT_EQ(child.wait(), 0);
}

// The recogniser behind the fake Soniox (and the live and dictate fakes): what counts as a word.
TEST(FakeCloudSpeech, AToneIsAWordWithin6PercentFrom150Ms) {
  // Builds 16 kHz samples with a half-scale tone between two silences. The closing 4,000 samples,
  // 0.25 s, let the recogniser see the tone end without a call to finish().
  auto tone = [](double hz, double seconds) {
    std::vector<int16_t> pcm(4'800, 0);  // 0.3 s of silence
    for (int i = 0; i < int(seconds * 16'000); ++i)
      pcm.push_back(int16_t(16'383 * std::sin(2 * 3.141592653589793 * hz * i / 16'000)));
    pcm.resize(pcm.size() + 4'000, 0);
    return pcm;
  };
  // The cases sit on both sides of each limit. For the 400 Hz word, 420 and 380 Hz are 5% off and
  // count, while 428 Hz is 7% off and does not. At 880 Hz, 0.16 s is long enough and 0.14 s is
  // not. 300 Hz is near no known tone.
  struct Case {
    double hz, seconds;
    std::vector<std::string> words;
  } cases[] = {
      {400 * 1.05, 0.45, {"patient"}},
      {400 * 0.95, 0.45, {"patient"}},
      {400 * 1.07, 0.45, {}},
      {880, 0.16, {"pain"}},
      {880, 0.14, {}},
      {300, 0.45, {}},
  };
  for (const auto& c : cases) {
    // A fresh recogniser for each case keeps sound from one out of the next.
    fakes::ToneRecognizer r(fakes::default_tones());
    r.feed(tone(c.hz, c.seconds));
    EXPECT_EQ(r.take_words(), c.words) << c.hz << " Hz, " << c.seconds << " s";
  }

  // Pieces of any size, odd bytes included, hear the same words; a tone sounding at the end ends there.
  std::vector<float> speech = fakes::tone_speech({"chest", "today", "denies"});
  std::string bytes;
  for (float f : speech) {
    // Going through int16_t keeps the sign, and the unsigned type then makes the shift give the
    // plain high byte. The low byte is written first.
    auto v = uint16_t(int16_t(f * 32767));
    bytes += char(v & 0xff);
    bytes += char(v >> 8);
  }
  // Two bytes for each of 5,000 samples takes off 0.3125 s, so the data stops while the last tone
  // still sounds.
  bytes.resize(bytes.size() - 2 * 5'000);  // the last silence and the tail of "denies"
  fakes::ToneRecognizer r({{"chest", 680}, {"today", 1150}, {"denies", 520}});
  // 333 is odd, so a sample is split between the first two pieces: 166 whole samples and one byte,
  // then its other byte. The recogniser has to carry that byte over.
  for (size_t at = 0; at < bytes.size(); at += 333) r.feed_bytes(std::string_view(bytes).substr(at, 333));
  EXPECT_EQ(r.take_words(), (std::vector<std::string>{"chest", "today"}));
  // Until finish() the third word is held back, as its tone has not ended. take_words() also
  // empties the list, so the earlier two do not return.
  r.finish();
  EXPECT_EQ(r.take_words(), std::vector<std::string>{"denies"});
}

}  // namespace
}  // namespace corvale
