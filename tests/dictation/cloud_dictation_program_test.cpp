// The cloud roads in the program itself: build/corvale --headless --platform sim beside
// build/fake-cloud, a user signed in through the fake identity provider, AI Scribe and privacy
// off, streaming off (the batch road) or on (the live road), another application's field focused
// and tone speech on the simulated microphone; driven through the bridge's commands and sim
// verbs, the fake through its control.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_identity.h"
#include "fakes/tone_speech.h"
#include "net/http_client.h"
#include "settings/settings.h"
#include "support/headless_program.h"
#include "support/wav.h"

namespace corvale {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kShortcut = "option+space";
constexpr const char* kWords = "patient denies chest pain today";

class CloudProgram : public testing::HeadlessProgram {
 public:
  explicit CloudProgram(fakes::FakeIdentityProvider& idp, bool streaming = false) {
    cloud_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{CORVALE_BUILD_DIR "/fake-cloud"},
                                                     std::vector<std::string>{}, (root() / "cloud.txt").string());
    auto line = testing::first_line((root() / "cloud.txt").string());
    EXPECT_TRUE(line);
    if (!line) return;
    cloud_info_ = json::parse(*line);

    auto record = settings::get_default_settings();
    record.ai_scribe_enabled = false;
    record.privacy_mode_enabled = false;
    record.streaming_mode_enabled = streaming;
    record.start_hidden = false;  // as a clinician starts it: the main window shows, with the focus
    json config = idp.config_overlay();
    config.update(cloud_info_["config"]);
    start(record, config, {"CORVALE_LOG=warn"});
    if (!ready()) return;
    token_ = sign_in(idp);
    auto wav = root() / "speech.wav";
    EXPECT_TRUE(testing::write_wav(wav, fakes::tone_speech({"patient", "denies", "chest", "pain", "today"}), 16000, 1));
    speech_ = wav.string();
  }
  ~CloudProgram() { terminate(); }  // before the cloud it talks to
  const std::string& token() const { return token_; }

  // The fake cloud's control.
  json control(const std::string& method, const std::string& path, const json& body = nullptr) {
    net::HttpRequest r;
    r.method = method;
    r.url = cloud_info_["control"].get<std::string>() + path;
    r.headers = {{"Content-Type", "application/json"}};
    if (method == "POST") r.body = body.dump();
    auto res = http_->send(r);
    return res ? json::parse(res->body, nullptr, false) : json{{"error", res.error().message}};
  }
  std::vector<json> sockets(const std::string& service) {
    std::vector<json> out;
    const json log = control("GET", "/_fake/log");
    for (const auto& s : log["sockets"])
      if (s["service"] == service) out.push_back(s);
    return out;
  }
  std::string program_log() const { return testing::slurp(log_file()); }
  std::vector<json> requests(const std::string& path) {
    std::vector<json> out;
    const json log = control("GET", "/_fake/log");  // a range over a temporary's member would dangle
    for (const auto& r : log["requests"])
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  // The clinician clicks into the chart: our window, shown at start, loses the focus to it.
  void focus_note_field() {
    ASSERT_EQ(sim("focus", {{"app", "Chart"},
                            {"bundle_id", "com.example.chart"},
                            {"pid", 4242},
                            {"role", "AXTextArea"},
                            {"value", "Note: "},
                            {"selection", {6u, 0u}}}),
              json(nullptr));
    for (const auto& w : sim("windows")) {
      if (w.value("label", "") == "main") {
        ASSERT_FALSE(w.value("focused", true));
      }
    }
  }
  // Press, the speech played to its end, press again.
  void dictate() {
    begin();
    finish_speech();
    press_and_release();
  }
  void begin() {
    ASSERT_EQ(sim("mic", {{"wav", speech_}}), json(nullptr));
    press_and_release();
    ASSERT_TRUE(wait_tray("Recording"));
  }
  void finish_speech() { ASSERT_TRUE(wait_mic_done()) << "the simulated microphone never finished the speech"; }
  // Waits, with a generous limit, until the field holds more than `than`.
  bool field_grows(const std::string& than) {
    for (int i = 0; i < 3000; ++i) {
      if (field().size() > than.size()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void press_and_release() {
    ASSERT_EQ(sim("shortcut", {{"shortcut", kShortcut}, {"state", "Pressed"}}), json(nullptr));
    ASSERT_EQ(sim("shortcut", {{"shortcut", kShortcut}, {"state", "Released"}}), json(nullptr));
  }
  // The first overlay state after recording and transcribing.
  std::optional<std::string> outcome() {
    while (auto payload = next("overlay-state-changed")) {
      const std::string state = (*payload)["state"];
      if (state != "recording" && state != "transcribing") return state;
    }
    return std::nullopt;
  }
  bool saw(std::string_view event, json* payload) {
    auto found = next(event);
    if (found) *payload = *found;
    return found.has_value();
  }
  std::string field() { return sim("field").value("value", ""); }

 private:
  std::unique_ptr<testing::ChildProcess> cloud_;
  json cloud_info_;
  std::shared_ptr<net::HttpClient> http_ = net::make_curl_client();
  std::string token_;
  std::string speech_;
};

std::string header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (h[0] == name) return h[1];
  return "";
}

TEST(CloudDictationProgram, BatchRoadPastesRetriesAndHoldsTheClipOffline) {
  fakes::FakeIdentityProvider idp;
  CloudProgram p(idp);
  ASSERT_TRUE(p.ready());

  // One ticket, one upload bearing it, the words pasted and verified.
  p.focus_note_field();
  p.dictate();
  EXPECT_EQ(p.outcome(), "inserted");
  ASSERT_TRUE(p.wait_tray("Idle"));
  EXPECT_EQ(p.field(), std::string("Note: ") + kWords);
  auto tickets = p.requests("/api/desktop/live-ticket");
  auto uploads = p.requests("/v1/dictate");
  ASSERT_EQ(tickets.size(), 1u);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["status"], 200);  // the fake admits only a ticket it issued and nobody used
  EXPECT_EQ(header(tickets[0], "Authorization"), "Bearer " + p.token());
  EXPECT_NE(header(uploads[0], "Authorization"), "Bearer " + p.token());
  EXPECT_EQ(header(uploads[0], "X-Dictate-App"), "Chart");

  // The first upload dropped: a second ticket and the same clip at least 500 ms later.
  ASSERT_EQ(p.control("POST", "/_fake/script", {{"service", "dictate"}, {"faults", {{{"drop", true}}}}}), nullptr);
  p.focus_note_field();
  p.dictate();
  EXPECT_EQ(p.outcome(), "inserted");
  ASSERT_TRUE(p.wait_tray("Idle"));
  EXPECT_EQ(p.field(), std::string("Note: ") + kWords);
  tickets = p.requests("/api/desktop/live-ticket");
  uploads = p.requests("/v1/dictate");
  ASSERT_EQ(tickets.size(), 3u);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[1]["body_sha256"], uploads[2]["body_sha256"]);
  EXPECT_NE(header(uploads[1], "Authorization"), header(uploads[2], "Authorization"));
  EXPECT_GE(uploads[2]["at_ms"].get<int64_t>() - uploads[1]["at_ms"].get<int64_t>(), 500);

  // The operation cancelled while the upload is held back: its text is delivered nowhere.
  ASSERT_EQ(p.control("POST", "/_fake/script", {{"service", "dictate"}, {"faults", {{{"delay_ms", 1500}}}}}), nullptr);
  p.focus_note_field();
  p.dictate();
  auto uploaded = [&](size_t n) {
    for (int i = 0; i < 3000 && p.requests("/v1/dictate").size() < n; ++i) std::this_thread::sleep_for(10ms);
    return p.requests("/v1/dictate").size() >= n;
  };
  ASSERT_TRUE(uploaded(4));
  EXPECT_EQ(p.invoke("cancel_operation"), nullptr);
  // The polish request follows the answered upload; the road's last check comes right after it.
  for (int i = 0; i < 3000 && p.requests("/api/desktop/dictation-polish").size() < 3; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(p.requests("/api/desktop/dictation-polish").size(), 3u);
  ASSERT_TRUE(p.wait_tray("Idle"));
  for (int i = 0; i < 50; ++i) {  // nothing arrives in the next half second either
    ASSERT_EQ(p.field(), "Note: ");
    std::this_thread::sleep_for(10ms);
  }

  // The cloud's listeners down: the clip is held and the field stays as it was.
  ASSERT_EQ(p.control("POST", "/_fake/up", {{"service", "dictate"}, {"up", false}}), nullptr);
  ASSERT_EQ(p.control("POST", "/_fake/up", {{"service", "soniox"}, {"up", false}}), nullptr);
  ASSERT_EQ(p.control("POST", "/_fake/script",
                      {{"service", "desktop_api"}, {"faults", json::array({{{"refuse", true}}, {{"refuse", true}}})}}),
            nullptr);
  p.focus_note_field();
  p.dictate();
  json pending;
  ASSERT_TRUE(p.saw("dictation-offline-pending", &pending));
  EXPECT_EQ(pending, nullptr);
  EXPECT_EQ(p.outcome(), "unavailable");
  ASSERT_TRUE(p.wait_tray("Idle"));
  EXPECT_EQ(p.invoke("get_companion_snapshot")["outputError"],
            "Could not reach Corvale Cloud. Your recording is saved in memory to retry once back online.");
  EXPECT_EQ(p.field(), "Note: ");
  EXPECT_EQ(p.invoke("has_pending_dictation_retry"), true);
  (void)p.invoke("copy_markdown_formatted", {{"markdown", "placeholder"}});
  ASSERT_EQ(p.sim("pasteboard")["plain"], "placeholder");

  // Back up: the retry answers the words and leaves them on the pasteboard, once.
  ASSERT_EQ(p.control("POST", "/_fake/up", {{"service", "dictate"}, {"up", true}}), nullptr);
  ASSERT_EQ(p.control("POST", "/_fake/up", {{"service", "soniox"}, {"up", true}}), nullptr);
  EXPECT_EQ(p.invoke("retry_pending_dictation"), kWords);
  EXPECT_EQ(p.sim("pasteboard")["plain"], kWords);
  EXPECT_EQ(p.field(), "Note: ");
  EXPECT_EQ(p.invoke("has_pending_dictation_retry"), false);
  EXPECT_EQ(p.invoke("retry_pending_dictation"), json({{"error", "No saved recording to retry."}}));
}

TEST(CloudDictationProgram, LiveRoadTypesWhileSpeakingFallsBackToSonioxAndCancels) {
  fakes::FakeIdentityProvider idp;
  CloudProgram p(idp, /*streaming=*/true);
  ASSERT_TRUE(p.ready());
  const std::string full = std::string("Note: ") + kWords;

  // Words typed while the clinician speaks; the stop leaves the whole text.
  p.focus_note_field();
  p.begin();
  ASSERT_TRUE(p.field_grows("Note: ")) << "nothing was typed while speaking";
  EXPECT_TRUE(full.starts_with(p.field())) << p.field();
  p.finish_speech();
  p.press_and_release();
  EXPECT_EQ(p.outcome(), "inserted");
  ASSERT_TRUE(p.wait_tray("Idle"));
  EXPECT_EQ(p.field(), full);
  std::vector<json> opens;
  for (const auto& r : p.requests("/api/desktop/live-ticket"))
    if (json::parse(r.value("body", "{}"), nullptr, false).value("kind", "") == "open") opens.push_back(r);
  EXPECT_EQ(opens.size(), 1u);
  auto live = p.sockets("live");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0]["ticket_ok"]);
  EXPECT_TRUE(header(live[0], "Sec-WebSocket-Protocol").starts_with("corvale-live.v1, ticket.")) << live[0]["headers"];
  ASSERT_FALSE(live[0]["audio"].empty());
  for (size_t i = 0; i + 1 < live[0]["audio"].size(); ++i) EXPECT_EQ(live[0]["audio"][i], 960);  // the last: the rest
  EXPECT_EQ(live[0]["client_texts"], json::array({R"({"type":"stop"})"}));
  EXPECT_EQ(live[0]["close"]["frame"], true);

  // The live service drops the connection after the upgrade: the Soniox fake hears every word.
  ASSERT_EQ(p.control("POST", "/_fake/script", {{"service", "live"}, {"faults", {{{"drop", true}}}}}), nullptr);
  p.focus_note_field();
  p.dictate();
  EXPECT_EQ(p.outcome(), "inserted");
  ASSERT_TRUE(p.wait_tray("Idle"));
  EXPECT_EQ(p.field(), full);
  auto soniox = p.sockets("soniox");
  ASSERT_EQ(soniox.size(), 1u);
  EXPECT_EQ(soniox[0]["words"], json({"patient", "denies", "chest", "pain", "today"}));
  const std::string log = p.program_log();
  const auto fell_back = log.find("Cloud Nemotron unavailable, falling back to Soniox: ");
  ASSERT_NE(fell_back, std::string::npos) << log;
  EXPECT_EQ(log.substr(fell_back, log.find('\n', fell_back) - fell_back),
            "Cloud Nemotron unavailable, falling back to Soniox: socket closed");

  // Neither live service answers: the outcome says the cloud could not be reached, not that
  // nobody spoke.
  ASSERT_EQ(p.control("POST", "/_fake/up", {{"service", "live"}, {"up", false}}), nullptr);
  ASSERT_EQ(p.control("POST", "/_fake/up", {{"service", "soniox"}, {"up", false}}), nullptr);
  p.focus_note_field();
  p.dictate();
  ASSERT_TRUE(p.wait_tray("Idle"));
  EXPECT_EQ(p.invoke("get_companion_snapshot")["outputError"],
            "Couldn't reach Corvale Cloud, so this dictation was not transcribed. Check your connection and try "
            "again, or turn on Privacy mode to dictate on this computer.");
  EXPECT_EQ(p.field(), "Note: ");
  ASSERT_EQ(p.control("POST", "/_fake/up", {{"service", "live"}, {"up", true}}), nullptr);
  ASSERT_EQ(p.control("POST", "/_fake/up", {{"service", "soniox"}, {"up", true}}), nullptr);

  // Cancelled while typing: the field grows no more and the tray is idle.
  p.focus_note_field();
  p.begin();
  ASSERT_TRUE(p.field_grows("Note: "));
  EXPECT_EQ(p.invoke("cancel_operation"), nullptr);
  ASSERT_TRUE(p.wait_tray("Idle"));
  std::string settled = p.field();  // a typing call already on the main thread may still land
  for (int still = 0, i = 0; still < 50 && i < 3000; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::string now = p.field();
    still = now == settled ? still + 1 : 0;
    settled = now;
  }
  for (int i = 0; i < 300; ++i) {  // three seconds: past the end of the speech
    ASSERT_EQ(p.field(), settled);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(settled, full);
}

}  // namespace
}  // namespace corvale
