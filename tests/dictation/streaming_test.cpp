// The streaming mirror of a local dictation: which phrases are kept and announced, the completion's
// counts, and the contexts that reach the session.
#include "dictation/streaming.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/memory_settings_store.h"
#include "util/clock.h"

namespace corvale::streaming {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

OperationContext context(uint64_t recording = 1) {
  return OperationContext{"user-1", 1, recording, util::Uuid::new_v4()};
}

// Without an app: the settings in memory, the events recorded as sent.
struct Fixture {
  testing::MemorySettingsStore store;
  util::ManualClock clock;
  std::mutex mu;
  std::vector<std::pair<std::string, json>> sent;
  std::optional<std::string> refuse;  // the sink's error for every event

  std::shared_ptr<StreamingTranscriptionManager> manager = StreamingTranscriptionManager::create({
      .settings = &store,
      .emit = [this](std::string_view event, const json& payload) -> Result<> {
        std::lock_guard l(mu);
        if (refuse) return fail(*refuse);
        sent.emplace_back(event, payload);
        return {};
      },
      .clock = &clock,
  });

  void settings(bool ai_scribe, bool streaming) {
    ASSERT_TRUE(settings::update_settings(store, [&](settings::AppSettings& s) -> Result<> {
      s.ai_scribe_enabled = ai_scribe;
      s.streaming_mode_enabled = streaming;
      return {};
    }));
  }
  std::vector<json> payloads(std::string_view name) {
    std::lock_guard l(mu);
    std::vector<json> out;
    for (const auto& [event, payload] : sent)
      if (event == name) out.push_back(payload);
    return out;
  }
};

TEST(StreamingSession, RealTimeAnnouncesTheFirstTextOfEachExpectedPhrase) {
  Fixture f;
  f.settings(false, true);
  const auto ctx = context();
  auto id = f.manager->start_streaming_session("transcribe", ctx);
  ASSERT_TRUE(id);
  auto started = f.payloads("streaming-session-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0],
            (json{{"sessionId", *id}, {"mode", "RealTime"}, {"bindingId", "transcribe"}, {"context", ctx.to_json()}}));
  EXPECT_EQ(f.manager->get_current_mode(ctx), StreamingMode::RealTime);

  f.manager->accept_phrase(ctx, 0, "never expected");
  for (uint32_t n : {0u, 1u, 2u}) f.manager->expect_phrase(ctx, n);
  f.manager->accept_phrase(ctx, 2, "p2");
  f.manager->accept_phrase(ctx, 0, "p0");
  f.manager->accept_phrase(ctx, 0, "second text for 0");
  f.manager->accept_phrase(context(), 1, "foreign context");

  auto chunks = f.payloads("transcript-chunk");
  ASSERT_EQ(chunks.size(), 2u);  // in the order accepted
  EXPECT_EQ(chunks[0]["id"], *id + ":2");
  EXPECT_EQ(chunks[0]["text"], "p2");
  EXPECT_EQ(chunks[0]["sequence"], 2);
  EXPECT_EQ(chunks[0]["confidence"], nullptr);
  EXPECT_EQ(chunks[0]["isPartial"], false);
  EXPECT_EQ(chunks[0]["sessionId"], *id);
  EXPECT_EQ(chunks[0]["context"], ctx.to_json());
  EXPECT_EQ(chunks[0]["timestamp"], "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(chunks[1]["text"], "p0");

  f.clock.advance(2900ms);
  auto done = f.manager->finalize_session(ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->transcript, "p0 p2");
  EXPECT_TRUE(f.manager->emit_completion(*done, std::nullopt));
  auto complete = f.payloads("streaming-session-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0], (json{{"sessionId", *id},
                               {"mode", "RealTime"},
                               {"transcript", "p0 p2"},
                               {"totalParts", 2},
                               {"expectedParts", 3},
                               {"completedParts", 2},
                               {"streamingComplete", false},
                               {"duration", 2},
                               {"context", ctx.to_json()}}));
  // Gone: late calls for its context do nothing.
  f.manager->accept_phrase(ctx, 1, "late");
  EXPECT_FALSE(f.manager->finalize_session(ctx));
  EXPECT_EQ(f.manager->get_current_mode(ctx), StreamingMode::Disabled);
}

TEST(StreamingSession, AiScribeCollectsSilentlyAndEmptyPhrasesLeaveNoDoubleSpace) {
  Fixture f;
  f.settings(true, true);
  const auto ctx = context();
  ASSERT_TRUE(f.manager->start_streaming_session("transcribe", ctx));
  EXPECT_EQ(f.payloads("streaming-session-started")[0]["mode"], "Disabled");
  for (uint32_t n = 0; n < 3; ++n) f.manager->expect_phrase(ctx, n);
  f.manager->accept_phrase(ctx, 2, "c");
  f.manager->accept_phrase(ctx, 1, "");
  f.manager->accept_phrase(ctx, 0, "a");
  EXPECT_TRUE(f.payloads("transcript-chunk").empty());
  auto done = f.manager->finalize_session(ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->transcript, "a c");
  ASSERT_TRUE(f.manager->emit_completion(*done, std::string("formatted text")));
  auto complete = f.payloads("streaming-session-complete")[0];
  EXPECT_EQ(complete["transcript"], "formatted text");
  EXPECT_EQ(complete["streamingComplete"], true);
  EXPECT_EQ(complete["totalParts"], 3);
}

TEST(StreamingSession, OtherRecordingsNeitherFinishNorCancelIt) {
  Fixture f;
  f.settings(false, false);
  const auto old_ctx = context(1);
  const auto ctx = context(2);
  auto first = f.manager->start_streaming_session("transcribe", old_ctx);
  auto second = f.manager->start_streaming_session("transcribe", ctx);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(f.payloads("streaming-session-cancelled").empty());  // replaced silently
  EXPECT_FALSE(f.manager->finalize_session(old_ctx));
  f.manager->cancel_session_for(old_ctx);
  EXPECT_EQ(f.manager->get_current_mode(ctx), StreamingMode::Disabled);
  f.manager->expect_phrase(ctx, 0);
  f.manager->accept_phrase(ctx, 0, "kept");
  EXPECT_TRUE(f.payloads("streaming-session-cancelled").empty());

  f.manager->cancel_session_for(ctx);
  EXPECT_EQ(f.payloads("streaming-session-cancelled"), (std::vector<json>{{{"sessionId", *second}}}));
  f.manager->cancel_session();  // nothing left: no event
  EXPECT_EQ(f.payloads("streaming-session-cancelled").size(), 1u);
  ASSERT_TRUE(f.manager->start_streaming_session("transcribe", ctx));
  f.manager->cancel_session();
  EXPECT_EQ(f.payloads("streaming-session-cancelled").size(), 2u);
}

// The start reports a refused announcement but keeps its session; the completion says it was not sent.
TEST(StreamingSession, AnnouncementsThatCannotBeSentAreReportedNotLost) {
  Fixture f;
  f.settings(false, true);
  f.refuse = "no window";
  const auto ctx = context();
  auto id = f.manager->start_streaming_session("transcribe", ctx);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "no window");
  EXPECT_EQ(f.manager->get_current_mode(ctx), StreamingMode::RealTime);
  f.manager->expect_phrase(ctx, 0);
  f.manager->accept_phrase(ctx, 0, "kept");
  auto done = f.manager->finalize_session(ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->transcript, "kept");
  EXPECT_FALSE(f.manager->emit_completion(*done, std::nullopt));
  f.refuse.reset();
  EXPECT_TRUE(f.manager->emit_completion(*done, std::nullopt));
}

}  // namespace
}  // namespace corvale::streaming
