/*
 * Exercises the end of a live dictation on a simulated desktop: what becomes of the final
 * transcript once some, all or none of it has been typed while the user spoke. A test builds a
 * LiveFinish from the final text and an inserter that has already typed the committed part, then
 * passes it to finish_cloud_live_road through the fixture. Polishing and in-place replacement are
 * replaced by recording fakes, while the remainder is really pasted unless a test sets its result.
 * The results are read from the field, the pasteboard, the cached note, the companion's reports
 * and whether the operation is still current.
 */
#include "dictation/cloud_live_road.h"

#include <thread>

#include <gtest/gtest.h>

#include "delivery/last_scribe_cache.h"
#include "delivery/paste_target.h"
#include "cloud/live_typing.h"
#include "native/pasteboard.h"
#include "overlay/companion.h"
#include "support/null_companion.h"
#include "support/shell_app.h"
#include "support/sim_desktop.h"
#include "support/test_app.h"

namespace corvale::cloud_live_road {
namespace {

using namespace std::chrono_literals;
using cloud_dictation::LiveFinish;
using cloud_dictation::PolishResult;
using cloud_dictation::RealtimeInserter;
using testing::SimDesktopScope;

struct RecordingCompanion : testing::NullCompanion {
  std::vector<std::string> errors, states;
  void report(host::App&, std::string_view state) override {
    std::lock_guard l(mu);
    states.emplace_back(state);
  }
  Result<> report_recording_error(host::App&, const OperationContext&, std::string_view message) override {
    std::lock_guard l(mu);
    errors.emplace_back(message);
    return {};
  }
  // Returns a copy made under the lock, so a test can read it while another thread is still
  // reporting.
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return states;
  }
};

// Member order matters: members are initialised from top to bottom, so the shared objects must
// precede the app whose configure lambda hands them over, and the session must precede the context
// recorded on it.
struct LiveRoadTest : ::testing::Test {
  SimDesktopScope scope;
  native::SimDesktop& desktop = SimDesktopScope::desktop();
  std::shared_ptr<UserSession> session = std::make_shared<UserSession>();
  std::shared_ptr<RecordingCompanion> companion = std::make_shared<RecordingCompanion>();
  std::shared_ptr<last_scribe::LastScribeCache> cache = std::make_shared<last_scribe::LastScribeCache>();
  std::shared_ptr<paste_target::PasteTargetSession> targets =
      std::make_shared<paste_target::PasteTargetSession>();
  testing::TestApp t{{.configure = [this](host::Builder& b) {
    b.manage(session);
    b.manage(targets);
    b.manage(cache);
    b.manage(std::static_pointer_cast<companion::CompanionAccess>(companion));
  }}};
  OperationContext context = testing::sign_in_and_record(*session);
  // The caret sits after the five characters of "Note:", with no space behind it, so live typing
  // has to put a space before its first word.
  native::AxElement field = scope.chart_field("Note:", {5, 0});

  // As the start does: the field in front is remembered as the target.
  LiveRoadTest() { (void)targets->recording_started(true, true, context.operation_id, false); }

  std::vector<std::string> polished_inputs;
  std::function<PolishResult(const std::string&)> polisher = [](const std::string& s) {
    return PolishResult{s, false};
  };
  struct Replace {
    int32_t pid;
    std::string typed, replacement;
  };
  std::vector<Replace> replaces;
  // The fake replacement only records its arguments and gives this answer. The field keeps the
  // typed words even when it is true, so tests check `replaces` for the polished text.
  bool replace_ok = true;
  std::optional<bool> remainder_ok;  // none: the real paste on the main thread

  // Starts from the app's real dependencies and overrides a few. `remainder_ok` is looked at here,
  // so it must be set before finish() is called.
  LiveRoadDeps deps() {
    LiveRoadDeps d = live_road_deps(t.app(), {});
    if (remainder_ok) d.paste_remainder = [this](const std::string&) { return *remainder_ok; };
    d.polish = [this](const LiveFinish& s, const std::string& text) {
      EXPECT_EQ(s.token, "token-1");
      polished_inputs.push_back(text);
      return polisher(text);
    };
    d.replace_at_focus = [this](int32_t pid, const std::string& typed, const std::string& replacement) {
      replaces.push_back({pid, typed, replacement});
      return replace_ok;
    };
    return d;
  }

  // A session whose live typing (on the simulated desktop) typed `committed`.
  LiveFinish drained(const std::string& final_text, const std::string& committed, std::string mode = "smart") {
    // The inserter types into whatever field the simulated desktop has in front, so a test that
    // needs another field must focus it before calling this.
    auto inserter = cloud_dictation::make_realtime_inserter(t.app());
    if (!committed.empty()) inserter->on_committed(committed);
    return LiveFinish{final_text, inserter, "en", std::move(mode), "token-1", {}};
  }
  void finish(std::optional<LiveFinish> d) { finish_cloud_live_road(t.app(), *session, context, std::move(d), deps()); }
  // Polls for about ten seconds, for tests where the operation may end after finish() has
  // returned. A timeout gives false.
  bool wait_finished() {
    for (int i = 0; i < 1000 && session->is_current(context); ++i) std::this_thread::sleep_for(10ms);
    return !session->is_current(context);
  }
  std::optional<std::string> last_note() {
    auto c = cache->get("user-1");
    return c ? std::optional(c->content) : std::nullopt;
  }
  std::string clip() { return native::sim_pasteboard().read().plain.value_or(""); }
};

TEST_F(LiveRoadTest, AllTypedInRawModeSendsNoPolish) {
  finish(drained("patient denies", "patient denies", "raw"));
  EXPECT_TRUE(polished_inputs.empty());
  EXPECT_EQ(desktop.value_of(field), "Note: patient denies");
  EXPECT_FALSE(session->is_current(context));
  EXPECT_EQ(last_note(), "patient denies");
  EXPECT_EQ(companion->seen().back(), "inserted");
}

// Live typing left " patient denies" in the field, so only " chest pain" is pasted. The polish
// then receives the whole inserted text with its leading space, which the replacement must keep
// because it overwrites exactly that text; the cached note has no such space.
TEST_F(LiveRoadTest, RemainderIsPastedThenTheTypedWordsPolishedInPlace) {
  polisher = [](const std::string&) { return PolishResult{"Patient denies chest pain.", true}; };
  finish(drained("patient denies chest pain", "patient denies"));
  EXPECT_EQ(desktop.value_of(field), "Note: patient denies chest pain");  // the remainder, pasted
  EXPECT_EQ(polished_inputs, (std::vector<std::string>{" patient denies chest pain"}));
  ASSERT_EQ(replaces.size(), 1u);
  EXPECT_EQ(replaces[0].pid, 4242);
  EXPECT_EQ(replaces[0].typed, " patient denies chest pain");
  EXPECT_EQ(replaces[0].replacement, " Patient denies chest pain.");  // the leading space is kept
  EXPECT_EQ(last_note(), "Patient denies chest pain.");
  EXPECT_FALSE(session->is_current(context));
}

// When the replacement reports failure, the cache keeps the typed words rather than the polished
// ones, so it matches what the field holds. The dictation still counts as inserted.
TEST_F(LiveRoadTest, UnverifiablePolishKeepsTheTypedWords) {
  polisher = [](const std::string&) { return PolishResult{"Patient denies.", true}; };
  replace_ok = false;
  finish(drained("patient denies", "patient denies"));
  EXPECT_EQ(replaces.size(), 1u);
  EXPECT_EQ(desktop.value_of(field), "Note: patient denies");
  EXPECT_EQ(last_note(), "patient denies");
  EXPECT_EQ(companion->seen().back(), "inserted");
}

TEST_F(LiveRoadTest, TypedTextOfTwoBytesIsNeverPolished) {
  // This must come before drained(). After "Note:" the typed text would be " ok", three bytes, and
  // the two-byte case would not be reached.
  scope.chart_field();  // an empty field: no leading space
  finish(drained("ok", "ok"));
  EXPECT_TRUE(polished_inputs.empty());
  EXPECT_EQ(last_note(), "ok");
}

TEST_F(LiveRoadTest, AbandonedTypingOnlyCopies) {
  // The first words must be typed before the focus moves; the second commit then finds another
  // application in front. The whole text goes to the pasteboard, and neither field receives a
  // paste.
  auto d = drained("patient denies chest", "patient denies");
  desktop.focus_new_field("Mail", "com.example.mail", 5151, "AXTextArea", "", {});
  d.inserter->on_committed("patient denies chest");  // the user left: Stopped
  finish(std::move(d));
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(clip(), "patient denies chest");
  EXPECT_EQ(desktop.value_of(field), "Note: patient denies");
  EXPECT_EQ(desktop.pastes(), 0);
  EXPECT_EQ(companion->seen().back(), "copied");
  EXPECT_TRUE(polished_inputs.empty());
}

// The whole transcript is copied, not just the missing " chest pain", so the user has the complete
// text in one piece.
TEST_F(LiveRoadTest, AFailedRemainderPasteOnlyCopiesTheWholeText) {
  remainder_ok = false;
  finish(drained("patient denies chest pain", "patient denies"));
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(desktop.value_of(field), "Note: patient denies");  // nothing typed twice
  EXPECT_EQ(clip(), "patient denies chest pain");
  EXPECT_EQ(companion->seen().back(), "copied");
  EXPECT_EQ(last_note(), "patient denies chest pain");
}

TEST_F(LiveRoadTest, NothingTypedLiveIsPolishedAndPasted) {
  polisher = [](const std::string&) { return PolishResult{"  Patient denies.  ", true}; };
  auto d = drained("patient denies", "");
  // This inserter's typing callback succeeds without touching the desktop, and nothing is
  // committed to it. The polish therefore gets the text without a leading space, its answer is
  // trimmed, and the paste supplies the space after "Note:".
  d.inserter = std::make_shared<RealtimeInserter>(
      cloud_dictation::LiveTypingDeps{[] { return 4242; }, [](const std::string&) -> Result<> { return {}; }}, 4242,
      false);  // no leading space flag: NotTypedYet
  finish(std::move(d));
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(polished_inputs, (std::vector<std::string>{"patient denies"}));
  EXPECT_EQ(desktop.value_of(field), "Note: Patient denies.");
  EXPECT_EQ(last_note(), "Patient denies.");
}

TEST_F(LiveRoadTest, NoSpeechAndStaleContexts) {
  const std::vector<std::string> no_speech = {"No speech was detected. Check your microphone and try again."};
  finish(std::nullopt);  // no live session was stored
  EXPECT_EQ(companion->errors, no_speech);
  EXPECT_FALSE(session->is_current(context));

  companion->errors.clear();
  // The first finish ended its operation, so a new one must be recorded before the blank
  // transcript can be tried.
  context = testing::sign_in_and_record(*session);
  finish(drained("   ", ""));
  EXPECT_EQ(companion->errors, no_speech);
  EXPECT_FALSE(session->is_current(context));

  // A context made stale meanwhile: nothing is delivered.
  context = testing::sign_in_and_record(*session);
  // Ends the operation first, so finish() gets a context that is no longer current. The empty
  // cache also shows that the two cases without speech stored no note.
  session->finish_recording(context);
  finish(drained("patient", ""));
  EXPECT_FALSE(last_note());
}

}  // namespace
}  // namespace corvale::cloud_live_road
