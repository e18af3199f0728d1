#include "cloud/live_text_pipeline.h"

#include <gtest/gtest.h>

#include "cloud/live_typing.h"

namespace corvale::cloud_dictation {
namespace {

// An inserter whose typing only records the pieces; the pipeline's calls show in what it typed.
struct Recorder {
  std::vector<std::string> pieces;
  std::shared_ptr<RealtimeInserter> inserter =
      std::make_shared<RealtimeInserter>(LiveTypingDeps{[] { return 7; },
                                                        [this](const std::string& s) -> Result<> {
                                                          pieces.push_back(s);
                                                          return {};
                                                        }},
                                         7, false);
};

TEST(LiveTextPipeline, DirectModeCommitsFinalsAndKeepsTheTailPending) {
  Recorder r;
  LiveTextPipeline p({}, {}, r.inserter);
  p.on_event(true, {true, "Hello there."});
  EXPECT_FALSE(p.output().empty());
  EXPECT_EQ(r.inserter->planner().committed_text, p.output());  // the whole output, as it grew
  const auto typed_once = r.pieces.size();
  p.on_event(true, {false, "how are"});
  EXPECT_EQ(p.pending_text(), "how are");
  EXPECT_EQ(r.pieces.size(), typed_once);  // a tail is never typed
  p.on_event(true, {true, "How are you?"});
  EXPECT_EQ(p.pending_text(), "");
  EXPECT_EQ(r.inserter->planner().committed_text, p.output());
  const std::string before_finish = p.output();
  EXPECT_EQ(p.finish(), p.output());
  EXPECT_TRUE(p.output().starts_with(before_finish));
  EXPECT_NE(p.output().find("How are you"), std::string::npos);
}

TEST(LiveTextPipeline, TrackerModeTypesOnlyStableWords) {
  Recorder r;
  LiveTextPipeline p({}, {}, r.inserter);
  p.on_event(false, {false, "patient"});
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(p.pending_text(), "patient");
  p.on_event(false, {false, "patient   denies"});  // "patient" survived and is not the last word
  EXPECT_EQ(p.pending_text(), "denies");
  p.on_event(false, {false, "patient denies chest"});
  EXPECT_EQ(p.pending_text(), "chest");
  EXPECT_EQ(r.inserter->inserted_raw_text().empty(), p.output().empty());

  // A final empties the pending text even when it commits nothing new.
  p.on_event(false, {true, "patient denies chest"});
  EXPECT_EQ(p.pending_text(), "");
  EXPECT_NE(p.output().find("chest"), std::string::npos);
}

TEST(LiveTextPipeline, FinishAddsPendingWordsThatAreNeverTyped) {
  Recorder r;
  LiveTextPipeline p({}, {}, r.inserter);
  p.on_event(true, {true, "Hello"});
  p.on_event(true, {false, "and more"});
  const auto typed = r.inserter->inserted_raw_text();
  const std::string final_text = p.finish();
  EXPECT_NE(final_text.find("and more"), std::string::npos);
  EXPECT_EQ(r.inserter->inserted_raw_text(), typed);

  Recorder blank;
  LiveTextPipeline q({}, {}, blank.inserter);
  q.on_event(true, {false, "   "});
  EXPECT_EQ(q.finish(), "");
  EXPECT_TRUE(blank.pieces.empty());
  LiveTextPipeline none({}, {}, nullptr);
  EXPECT_EQ(none.finish(), "");
}

TEST(LiveTextPipeline, AHeldBackMacroStartTypesNothing) {
  Recorder r;
  audio_toolkit::dictation_format::DictationMacro macro;
  macro.id = "m";
  macro.trigger = "new paragraph";
  macro.replacement = "\n\n";
  LiveTextPipeline p({macro}, {}, r.inserter);
  p.on_event(true, {true, "new"});  // maybe the start of the macro: held back
  EXPECT_EQ(p.output(), "");
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_FALSE(p.finish().empty());  // the flush resolves it, and that is not typed either
  EXPECT_TRUE(r.pieces.empty());
}

}  // namespace
}  // namespace corvale::cloud_dictation
