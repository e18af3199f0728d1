/*
 * Checks how a transcript that keeps growing is typed into the app in front. The suffix function
 * is tested alone first, then the inserter types into a simulated field, and lastly it runs on
 * stub functions that can refuse. Callers pass on_committed the whole text so far, not the new
 * piece; the inserter works out the suffix and types it. At the end release_action compares the
 * full text with what was committed and says whether a remainder is left, nothing is left or the
 * inserter gives up.
 */
#include "cloud/live_typing.h"

#include <gtest/gtest.h>

#include "support/sim_desktop.h"
#include "support/test_app.h"

namespace corvale::cloud_dictation {
namespace {

using Kind = LiveReleaseAction::Kind;
using native::SimDesktop;
using testing::SimDesktopScope;

// Case, spacing and punctuation may change between the two texts, but the word boundaries may not:
// "hello world" against "helloworld" is no match in either direction. "Hello." against "Hellos"
// fails too, because the word goes on where the earlier one had ended.
TEST(ExtractTolerantSuffix, Table) {
  struct Case {
    const char* previous;
    const char* current;
    // No value means that current does not continue previous; an empty view means that it does and
    // nothing is left to type.
    std::optional<std::string_view> want;
  } cases[] = {
      {"", "abc", "abc"},
      {"Hello", "Hello world", " world"},
      {"hello", "Hello world", " world"},
      {"Hello.", "Hello. World", " World"},
      {"Hello.", "Hello world.", " world."},
      {"Hello.", "Hellos", std::nullopt},
      {"Hello.", "Hello,there", std::nullopt},
      {"Hello.", "Hello", ""},
      {"Hello, ", "Hello world", " world"},
      {"Hello ", "Hello, world", ", world"},
      {"dont", "don't", ""},
      {"don't", "dont", ""},
      {"hello world", "hello, world", ""},
      {"hello, world", "hello world", ""},
      {"hello world", "helloworld", std::nullopt},
      {"helloworld", "hello world", std::nullopt},
      {"a b", "ab c", std::nullopt},
      {"x ray", "x-ray more", " more"},
      {"\u2018q\u2019", "'q' z", " z"},
      {"...", "abc", std::nullopt},
      {"abc", "ab", std::nullopt},
      {"Hi", "Hi.", "."},
      {"Hello world", "Hello  world again", " again"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_tolerant_suffix(c.previous, c.current), c.want) << c.previous << " -> " << c.current;
  // Case folding is Unicode's, and the result is a slice of current.
  EXPECT_EQ(extract_tolerant_suffix("\u00C9TAT", "\u00e9tat stable"), " stable");
  // Kept in a named string because the result is a view into it; "hello" covers 5 bytes, so the
  // slice must start at offset 5.
  std::string current = "Hello world";
  auto s = extract_tolerant_suffix("hello", current);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data(), current.data() + 5);
}

// The inserter on the simulated desktop, typing for real through the main thread.
struct LiveTypingTest : ::testing::Test {
  // Declared first, so the simulated desktop is in place before the app is built and outlives it
  // on the way down.
  SimDesktopScope scope;
  SimDesktop& desktop = SimDesktopScope::desktop();
  testing::TestApp t;
};

TEST_F(LiveTypingTest, OwnWindowInFrontTypesNothingAndGivesUp) {
  auto inserter = make_realtime_inserter(t.app());  // only Corvale is running
  EXPECT_FALSE(inserter->target_pid());
  inserter->on_committed("Hello there");
  EXPECT_EQ(inserter->planner().state, InsertionState::Stopped);
  EXPECT_EQ(inserter->inserted_raw_text(), "");
  EXPECT_EQ(inserter->release_action("Hello there").kind, Kind::GiveUp);
  EXPECT_EQ(inserter->release_action("").kind, Kind::GiveUp);
}

TEST_F(LiveTypingTest, TypesGrowingTextWithTheLeadingSpaceOnce) {
  auto field = scope.chart_field("Note:", {5, 0});
  auto inserter = make_realtime_inserter(t.app());
  EXPECT_EQ(inserter->target_pid(), 4242);
  EXPECT_TRUE(inserter->planner().leading_space);
  inserter->on_committed("Hello there");
  EXPECT_EQ(desktop.value_of(field), "Note: Hello there");
  // The typed text carries the added space and committed_text does not, so the two differ from the
  // first piece on.
  EXPECT_EQ(inserter->inserted_raw_text(), " Hello there");
  EXPECT_EQ(inserter->planner().committed_text, "Hello there");

  inserter->on_committed("Hello there.");
  EXPECT_EQ(desktop.value_of(field), "Note: Hello there.");
  inserter->on_committed("Hello there. How");  // the suffix carries its own space
  EXPECT_EQ(desktop.value_of(field), "Note: Hello there. How");
  EXPECT_EQ(inserter->inserted_raw_text(), " Hello there. How");
  EXPECT_EQ(inserter->release_action("Hello there. How").kind, Kind::NothingLeft);
  // The remainder is measured from committed_text, and its space comes from the suffix itself, not
  // from leading_space.
  EXPECT_EQ(inserter->release_action("Hello there. How are you"), (LiveReleaseAction{Kind::Remainder, " are you"}));
  inserter->record_remainder_inserted(" are you");
  EXPECT_EQ(inserter->inserted_raw_text(), " Hello there. How are you");
  EXPECT_EQ(inserter->planner().committed_text, "Hello there. How");  // recording changes only the typed text
}

TEST_F(LiveTypingTest, FirstPieceThatOpensWithPunctuationGetsNoSpace) {
  auto field = scope.chart_field("Done", {4, 0});
  auto inserter = make_realtime_inserter(t.app());
  inserter->on_committed(", then");
  EXPECT_EQ(desktop.value_of(field), "Done, then");
}

TEST_F(LiveTypingTest, ToleratedChangesTypeNothingAndDivergenceStopsForGood) {
  auto field = scope.chart_field();
  auto inserter = make_realtime_inserter(t.app());
  EXPECT_FALSE(inserter->planner().leading_space);  // an empty field
  inserter->on_committed("Hello there");
  inserter->on_committed("Hello, there");
  EXPECT_EQ(desktop.value_of(field), "Hello there");
  EXPECT_EQ(inserter->planner().committed_text, "Hello, there");
  EXPECT_EQ(inserter->planner().state, InsertionState::Active);

  // Losing the word boundary is a divergence. The next commit does continue "Hello, there", the
  // last text accepted, yet it is not typed either, because the state does not go back to Active.
  inserter->on_committed("Hellothere friend");
  EXPECT_EQ(inserter->planner().state, InsertionState::Diverged);
  inserter->on_committed("Hello, there friend");
  EXPECT_EQ(desktop.value_of(field), "Hello there");
  EXPECT_EQ(inserter->release_action("Hello, there friend").kind, Kind::GiveUp);
  EXPECT_EQ(inserter->release_action("Hello, there").kind, Kind::NothingLeft);  // equal before diverged
}

TEST_F(LiveTypingTest, SwitchingAppsStopsTypingEvenAfterComingBack) {
  auto field = scope.chart_field();
  auto inserter = make_realtime_inserter(t.app());
  inserter->on_committed("one");
  // The inserter was made for process 4242. A commit while 5151 is in front stops it, so putting
  // 4242 back in front before the third commit changes nothing.
  desktop.focus_new_field("Mail", "com.example.mail", 5151, "AXTextArea", "", {});
  inserter->on_committed("one two");
  desktop.set_frontmost(4242);
  inserter->on_committed("one two three");
  EXPECT_EQ(desktop.value_of(field), "one");
  EXPECT_EQ(inserter->planner().state, InsertionState::Stopped);
  EXPECT_EQ(inserter->release_action("one two three").kind, Kind::GiveUp);
}

TEST(LiveTypingRelease, BeforeAnyCommitAndAfterAFailedOne) {
  int32_t front = 7;
  bool type_ok = true;
  std::vector<std::string> typed;
  LiveTypingDeps deps{[&] { return front; },
                      [&](const std::string& s) -> Result<> {
                        // Recorded before the outcome is decided, so a failed attempt counts too
                        // and a second try would show up in the list.
                        typed.push_back(s);
                        if (!type_ok) return fail("typing did not answer in time");
                        return {};
                      }};
  RealtimeInserter flagged(deps, 7, true), plain(deps, 7, false);
  EXPECT_EQ(flagged.release_action("Note"), (LiveReleaseAction{Kind::Remainder, " Note"}));
  EXPECT_EQ(plain.release_action("Note").kind, Kind::NotTypedYet);
  // Before any commit, a remainder is returned only when a space has to be put in front. Text that
  // opens with punctuation needs none, and neither does empty text, so the flag makes no
  // difference here.
  EXPECT_EQ(flagged.release_action(") done").kind, Kind::NotTypedYet);
  EXPECT_EQ(flagged.release_action("").kind, Kind::NotTypedYet);

  type_ok = false;
  RealtimeInserter failing(deps, 7, true);
  failing.on_committed("Hello there");
  EXPECT_EQ(failing.planner().state, InsertionState::Failed);
  EXPECT_EQ(failing.planner().committed_text, "");
  EXPECT_EQ(failing.inserted_raw_text(), "");
  failing.on_committed("Hello there again");  // never again
  EXPECT_EQ(typed, (std::vector<std::string>{" Hello there"}));
  // A failure on the first piece leaves nothing committed, so the whole text is still owed, with
  // its leading space. A stopped inserter gives up in the same position.
  EXPECT_EQ(failing.release_action("Hello there again"), (LiveReleaseAction{Kind::Remainder, " Hello there again"}));
}

}  // namespace
}  // namespace corvale::cloud_dictation
