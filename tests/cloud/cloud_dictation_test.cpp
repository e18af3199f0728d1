/*
 * Drives the dictation manager through its sessions, its uploads and the two things it remembers
 * between dictations: a clip whose upload failed and the raw text behind a cleaned one. Audio goes
 * to a live or a paste session through feed_audio, while transcribe_paste takes its samples
 * directly and either returns shaped text or holds the clip for retry_pending. Starting either
 * kind of session clears both remembered items. Expiry is measured on the fixture's manual clock,
 * so tests move time forward with clock.advance instead of waiting.
 */
#include "cloud/cloud_dictation.h"

#include <thread>

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "cloud/live_session.h"
#include "cloud/live_typing.h"

namespace corvale::cloud_dictation {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Shortens the manager's calls to the arguments these tests vary and blocks until a call's
// coroutine has finished.
class Manager : public testing::CloudFixture {
 protected:
  Result<PasteDictationOutcome> transcribe(std::vector<float> samples, std::string mode = "smart",
                                           std::string language = "en", DictationContext context = {}) {
    return run(manager->transcribe_paste("user-token", std::move(samples), std::move(language), std::move(mode), {}, {},
                                         std::move(context)));
  }
  // Passes no language or mode: those come from the held clip.
  Result<std::string> retry() { return run(manager->retry_pending("user-token", {}, {})); }
  // Scripts the body of one upload reply. The next upload uses it up, so it is called again before
  // a further transcribe() that needs a chosen reply.
  void reply(const json& body) { script("dictate", json::array({{{"raw", body.dump()}}})); }
  // Leaves the manager holding a clip by failing one dictation while the upload service is down.
  // The service is brought back before the result is checked, so a failed check does not leave it
  // down. An ASSERT in here ends this helper but not the test that called it.
  void hold_a_clip() {
    ASSERT_TRUE(cloud.set_up("dictate", false));
    auto r = transcribe(five_words());
    ASSERT_TRUE(cloud.set_up("dictate", true));
    ASSERT_FALSE(r);
    ASSERT_TRUE(manager->has_pending_retry());
  }
};

TEST_F(Manager, TheLiveSlotTakesTheAudioUntilTheFinishOrTheCancel) {
  auto inserter = std::make_shared<RealtimeInserter>(
      LiveTypingDeps{[] { return 7; }, [](const std::string&) -> Result<> { return {}; }}, 7, false);
  const std::vector<float> frame(480, 0.0f);
  // Finishing with no live session is answered with nothing.
  EXPECT_FALSE(manager->finish_live_session());

  manager->start_paste_session({});
  manager->start_live_session({"user-token", "en", "smart", {}, {}}, inserter);
  EXPECT_TRUE(manager->is_live_active());
  EXPECT_TRUE(manager->is_active());
  EXPECT_FALSE(manager->take_paste_samples());  // the live start ended the paste session
  const auto speech = five_words();
  // Feeds the speech in steps of 480 samples. The last step takes what is left, since a subspan
  // must not reach past the end.
  for (size_t at = 0; at < speech.size(); at += 480)
    ASSERT_TRUE(manager->feed_audio(std::span(speech).subspan(at, std::min<size_t>(480, speech.size() - at))));
  auto done = manager->finish_live_session();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "patient denies chest pain today");
  // The finished session hands back the same inserter it was started with, so the caller can go on
  // with that object.
  EXPECT_EQ(done->inserter, inserter);
  EXPECT_FALSE(manager->is_live_active());
  // Neither kind of session is running now, so the audio has no taker and the answer is false.
  EXPECT_FALSE(manager->feed_audio(frame));

  // A live start, like a paste start, drops the held clip and the raw swap.
  hold_a_clip();
  manager->record_last_raw_swap("u1", "Cleaned.", "cleaned", 5);
  manager->start_live_session({"user-token", "en", "smart", {}, {}}, inserter);
  EXPECT_FALSE(manager->has_pending_retry());
  EXPECT_FALSE(manager->can_use_raw_for("u1"));
  manager->cancel_session();
  EXPECT_FALSE(manager->is_live_active());
  EXPECT_FALSE(manager->is_active());
  EXPECT_FALSE(manager->finish_live_session());
}

TEST_F(Manager, FeedAudioFillsOnlyARunningPasteSessionUpToTheCap) {
  const std::vector<float> frame(480, 0.25f);
  EXPECT_FALSE(manager->feed_audio(frame));
  EXPECT_FALSE(manager->is_active());
  EXPECT_FALSE(manager->take_paste_samples());

  manager->start_paste_session({.selected_text = "old", .pid = 9});
  EXPECT_TRUE(manager->is_active());
  EXPECT_TRUE(manager->is_command_mode());
  // The answer says that a session is running, not that samples were stored, so an empty frame is
  // answered true as well.
  EXPECT_TRUE(manager->feed_audio({}));
  EXPECT_TRUE(manager->feed_audio(frame));
  // Taking the samples ends the session: it hands over audio and context once, and command mode
  // goes with it.
  auto taken = manager->take_paste_samples();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, frame);
  EXPECT_EQ(taken->second.pid, 9);
  EXPECT_FALSE(manager->take_paste_samples());
  EXPECT_FALSE(manager->is_command_mode());
  EXPECT_FALSE(manager->is_active());

  // 28,799,990 samples and a frame: exactly the cap; the next frame is dropped, still answered true.
  manager->start_paste_session({});
  // Leaves room for ten samples. The next frame is cut to its first ten and its other 470 are
  // dropped, giving exactly kPasteMaxSamples.
  const std::vector<float> bulk(kPasteMaxSamples - 10, 0.0f);
  EXPECT_TRUE(manager->feed_audio(bulk));
  EXPECT_TRUE(manager->feed_audio(frame));
  EXPECT_TRUE(manager->feed_audio(frame));
  EXPECT_EQ(manager->take_paste_samples()->first.size(), kPasteMaxSamples);

  manager->start_paste_session({.selected_text = "x", .pid = 1});
  manager->cancel_session();
  EXPECT_FALSE(manager->is_command_mode());
  // After a cancel, audio is refused just as before the first session.
  EXPECT_FALSE(manager->feed_audio(frame));
}

TEST_F(Manager, StartingASessionDropsTheHeldClipAndTheSwap) {
  hold_a_clip();
  manager->record_last_raw_swap("u1", "Cleaned.", "cleaned", 5);
  // Confirms that the swap is there beforehand, so its absence below is the work of the session
  // start.
  ASSERT_TRUE(manager->can_use_raw_for("u1"));
  manager->start_paste_session({});
  EXPECT_FALSE(manager->has_pending_retry());
  EXPECT_FALSE(manager->can_use_raw_for("u1"));
}

TEST_F(Manager, ShortClipsSendNothingAndContextFlagsCarryThrough) {
  // One sample below the shortest clip that is sent. The call still succeeds, with empty texts,
  // the context's pid and the last flag set for a context with selected text.
  auto shortest = transcribe(std::vector<float>(1'599, 0.1f), "smart", "en", {.selected_text = "sel", .pid = 77});
  ASSERT_TRUE(shortest);
  EXPECT_EQ(*shortest, (PasteDictationOutcome{"", "", 77, false, true}));
  // The log is empty altogether, so not even a ticket was asked for.
  EXPECT_TRUE(cloud.log()["requests"].empty());

  // The length alone decides: 1,600 samples of pure silence are uploaded, as 1,600 * 2 = 3,200
  // bytes behind the 44-byte WAV header.
  auto enough = transcribe(std::vector<float>(1'600, 0.0f));
  ASSERT_TRUE(enough);
  EXPECT_EQ(requests("/v1/dictate").size(), 1u);
  EXPECT_EQ(requests("/v1/dictate")[0]["body_bytes"], 44 + 3'200);
}

TEST_F(Manager, RepliesAreShapedByModeAndCleaning) {
  // Makes the fake's polish step produce sentences, which gives the smart and verbatim rows their
  // capital letter and full stop.
  ASSERT_TRUE(cloud.set_options({{"polish", "sentence"}}));
  struct Case {
    const char* name;
    json reply;
    std::string mode;
    PasteDictationOutcome want;
  };
  // The service's text is trimmed first, and a missing or blank rawText is replaced by it. So "
  // hello world  " gives the raw text "hello world" and, after shaping, "Hello world.". Raw mode
  // returns the trimmed rawText and skips the shaping, even where the service sent a punctuated
  // text.
  const Case cases[] = {
      {"padded text, no rawText", {{"text", "  hello world  "}}, "smart", {"Hello world.", "hello world", {}, true}},
      {"blank rawText", {{"text", "hello"}, {"rawText", "   "}}, "smart", {"Hello.", "hello", {}, true}},
      {"empty object", json::object(), "smart", {"", "", {}, false}},
      {"raw mode", {{"text", "Hello, world."}, {"rawText", " hello world "}}, "raw", {"hello world", "hello world"}},
      {"cleaned",
       {{"text", " Hello, world. "}, {"rawText", "hello world"}, {"cleaned", true}},
       "smart",
       {"Hello, world.", "hello world", {}, true}},
      {"verbatim shaped",
       {{"text", "patient is stable"}},
       "verbatim",
       {"Patient is stable.", "patient is stable", {}, true}},
  };
  for (const auto& c : cases) {
    // Has to come before transcribe(), whose upload takes the scripted reply.
    reply(c.reply);
    auto r = transcribe(five_words(), c.mode);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.name << ": " << r->text << " | " << r->raw_text;
  }
  // Verbatim goes to the service as itself; an unknown mode as "smart".
  reply({{"text", "x"}});
  (void)transcribe(five_words(), " Nonsense ");
  auto uploads = requests("/v1/dictate");
  // Returns an empty string when the header is absent, so the comparison below fails with a
  // readable value.
  auto mode_of = [](const json& r) {
    for (const auto& h : r["headers"])
      if (h[0] == "X-Dictate-Mode") return h[1].get<std::string>();
    return std::string();
  };
  // The last row of the table is the verbatim one, so its upload stands just before the one sent
  // with the unknown mode.
  EXPECT_EQ(mode_of(uploads[uploads.size() - 2]), "verbatim");
  EXPECT_EQ(mode_of(uploads.back()), "smart");
}

TEST_F(Manager, AFailedUploadHoldsTheClipUnderThePrefix) {
  script("dictate", json::parse(R"([{"status":400,"body":"no"}])"));
  // The mode and the language are normalised on the way: "Raw" acts as raw, and "en-GB" reaches
  // the ticket request as "en".
  auto r = transcribe(five_words(), "Raw", "en-GB");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OFFLINE_PENDING: dictate HTTP 400 Bad Request: no");
  EXPECT_TRUE(manager->has_pending_retry());

  // The retry sends the same clip with the clip's own language and mode.
  auto again = retry();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, "patient denies chest pain today");  // raw: no formatting, no polish
  auto uploads = requests("/v1/dictate");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["body_sha256"], uploads[1]["body_sha256"]);
  EXPECT_TRUE(requests("/api/desktop/dictation-polish").empty());
  // Index 1 is the ticket of the retry, index 0 that of the failed dictation.
  EXPECT_EQ(json::parse(requests("/api/desktop/live-ticket")[1]["body"].get<std::string>())["language"], "en");
  EXPECT_FALSE(manager->has_pending_retry());
  // The successful retry released the clip, so a second one has nothing to send.
  auto none = retry();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No saved recording to retry.");
}

TEST_F(Manager, EveryKindOfUploadFailureHoldsTheClip) {
  struct Case {
    const char* service;
    json faults;
    const char* error;
  };
  // A refusal or an unreadable reply ends the upload at once and needs one fault. A failed ticket
  // is tried again, so that row needs three.
  const Case cases[] = {
      {"dictate", json::parse(R"([{"status":413,"body":""}])"),
       "OFFLINE_PENDING: dictate HTTP 413 Payload Too Large: "},
      {"dictate", json::parse(R"([{"raw":"not json"}])"), "OFFLINE_PENDING: invalid dictate response: "},
      {"desktop_api", json::parse(R"([{"status":503,"body":""},{"status":503,"body":""},{"status":503,"body":""}])"),
       "OFFLINE_PENDING: /api/desktop/live-ticket HTTP 503 Service Unavailable: "},
  };
  for (const auto& c : cases) {
    // Drops the clip of the previous row, so that a held clip below can come only from this one.
    manager->discard_pending();
    script(c.service, c.faults);
    auto r = transcribe(five_words());
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    EXPECT_TRUE(manager->has_pending_retry()) << c.error;
  }
}

TEST_F(Manager, ALanguageOutsideTheBatchServiceNeverHoldsAClip) {
  script("desktop_api", json::parse(R"([{"status":500,"body":"down"}])"));
  // This language does not go through the batch upload, so its failure has no clip to hold. The
  // message comes without the prefix, which tells the caller that a retry is not on offer.
  auto r = transcribe(five_words(), "smart", "ja");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.starts_with("OFFLINE_PENDING")) << r.error().message;
  EXPECT_FALSE(manager->has_pending_retry());
  EXPECT_TRUE(requests("/v1/dictate").empty());
}

TEST_F(Manager, TheHeldClipLastsNineHundredSecondsFromTheFirstFailure) {
  hold_a_clip();
  clock.advance(899s);
  ASSERT_TRUE(cloud.set_up("dictate", false));
  auto failed = retry();
  ASSERT_TRUE(cloud.set_up("dictate", true));
  ASSERT_FALSE(failed);
  // A failed retry reports the upload error without OFFLINE_PENDING; the clip it tried is simply
  // kept.
  EXPECT_TRUE(failed.error().message.starts_with("dictate unreachable: ")) << failed.error().message;
  EXPECT_TRUE(manager->has_pending_retry());  // held, its time still counted from the first failure
  clock.advance(2s);                          // 901 s
  EXPECT_FALSE(manager->has_pending_retry());
  auto gone = retry();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "No saved recording to retry.");

  hold_a_clip();
  clock.advance(901s);
  // Calls the retry without asking has_pending_retry() first, so the retry has to notice the
  // expiry by itself.
  auto late = retry();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "No saved recording to retry.");
  EXPECT_FALSE(manager->has_pending_retry());
}

TEST_F(Manager, ASuccessfulRetryKeepsAClipStoredMeanwhile) {
  hold_a_clip();
  // The retry's upload is held back while a newer dictation fails and stores its own clip.
  script("dictate", json::parse(R"([{"delay_ms":3000}])"));
  // Starts the retry without waiting for it; run() would block here until it had finished.
  auto pending =
      boost::asio::co_spawn(rt.executor(), manager->retry_pending("user-token", {}, {}), boost::asio::use_future);
  // Waits up to 30 s (3000 steps of 10 ms) for the retry's upload to show in the log. Until then
  // the delay might go to the newer dictation instead. The first clip failed against a stopped
  // service and left no entry, so one entry is enough.
  for (int i = 0; i < 3000 && requests("/v1/dictate").empty(); ++i) std::this_thread::sleep_for(10ms);
  // Gives the newer clip a storing time different from the first one's.
  clock.advance(5s);
  script("dictate", json::parse(R"([{"status":413,"body":""}])"));
  auto newer = run(manager->transcribe_paste("user-token", five_words(), "en", "smart", {}, {}, {}));
  ASSERT_FALSE(newer);
  // transcribe_paste dropped the first clip and stored its own; the retry's success leaves that.
  auto retried = pending.get();
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_TRUE(manager->has_pending_retry());
}

TEST_F(Manager, TheRawSwapBelongsToOneUserForThreeHundredSeconds) {
  struct Case {
    std::string cleaned, raw;
    bool kept;
  };
  // A swap is kept when the trimmed raw text is not empty and differs from the cleaned text. "
  // Hello.  " trims to the cleaned text and is dropped, while "Hello" differs by its full stop and
  // stays. The last row's swap is the one used below.
  for (const auto& [cleaned, raw, kept] : {Case{"Hello.", "  Hello.  ", false}, Case{"Hello.", "   ", false},
                                           Case{"Hello.", "hello", true}, Case{"Hello.", "Hello", true}}) {
    manager->record_last_raw_swap("u1", cleaned, raw, 3);
    EXPECT_EQ(manager->can_use_raw_for("u1"), kept) << raw;
  }
  EXPECT_FALSE(manager->can_use_raw_for(std::nullopt));
  EXPECT_FALSE(manager->can_use_raw_for("u2"));
  // Asking for another user's swap gives nothing and leaves it in place for u1, who takes it
  // below.
  EXPECT_FALSE(manager->take_last_raw_swap_for("u2"));
  clock.advance(299s);
  // One second before the limit of 300 s the swap is still there. Taking it removes it, so the
  // same text cannot be swapped in twice.
  auto swap = manager->take_last_raw_swap_for("u1");
  ASSERT_TRUE(swap);
  EXPECT_EQ(swap->raw, "Hello");
  EXPECT_EQ(swap->target_pid, 3);
  EXPECT_FALSE(manager->take_last_raw_swap_for("u1"));

  manager->record_last_raw_swap("u1", "A.", "a", std::nullopt);
  clock.advance(301s);
  EXPECT_FALSE(manager->can_use_raw_for("u1"));
  EXPECT_FALSE(manager->take_last_raw_swap_for("u1"));
}

}  // namespace
}  // namespace corvale::cloud_dictation
