// The companion's state machine: phases and visibility, the live transcript's merging rules, the
// stored error, the visit controls with their refusals and tray states, the setup check, and the
// menu.
#include "overlay/companion.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engines/model.h"
#include "host/events.h"
#include "settings/settings_store.h"
#include "support/companion_app.h"
#include "support/temp_dir.h"

namespace corvale::companion {
namespace {

using json = nlohmann::json;
using settings::OverlayPosition;
using settings::OverlayVisibility;
using testing::CompanionApp;

// Writes both settings in one edit. A failed ASSERT here leaves just this helper; the calling test
// carries on with the failure recorded.
void set(CompanionApp& c, OverlayPosition p, OverlayVisibility v) {
  ASSERT_TRUE(settings::edit_settings(c.app(), [&](settings::AppSettings& s) {
    s.overlay_position = p;
    s.overlay_visibility = v;
  }));
}

TEST(CompanionSnapshot, TwentyKeysInOrderAndConsecutiveRevisions) {
  CompanionApp c;
  // The two snapshots are taken with nothing changed between them, yet the second must be one
  // revision higher: taking a snapshot is itself what advances the number.
  auto a = snapshot(c.app()).to_json();
  auto b = snapshot(c.app()).to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  // Comparing whole lists makes a missing, an extra and a moved key all fail.
  EXPECT_EQ(keys, testing::kCompanionSnapshotKeys);
  EXPECT_EQ(b["revision"].get<uint64_t>(), a["revision"].get<uint64_t>() + 1);
  EXPECT_EQ(a["settings"]["overlay_position"], "bottom");
}

TEST(CompanionSnapshot, VisibilityNeedsASignedInReadyUserAndFollowsTheSettings) {
  CompanionApp c;
  // Marking the companion ready is not enough by itself; the snapshot still answers false until a
  // user is signed in.
  set_companion_ready(c.app(), true, std::nullopt);
  EXPECT_FALSE(snapshot(c.app()).ready);  // nobody signed in
  EXPECT_FALSE(snapshot(c.app()).visible);
  c.sign_in();
  // The cases run in turn on one app, so settings and reported state carry over. Each row
  // therefore sets both settings and reports its own state, even an empty one, before looking.
  struct Case {
    OverlayPosition position;
    OverlayVisibility visibility;
    std::string state;  // reported before the snapshot
    bool visible;
  } cases[] = {
      {OverlayPosition::Bottom, OverlayVisibility::Always, "", true},
      {OverlayPosition::None, OverlayVisibility::Always, "", false},
      {OverlayPosition::Top, OverlayVisibility::Hidden, "", false},
      {OverlayPosition::Bottom, OverlayVisibility::RecordingOnly, "", false},
      {OverlayPosition::Bottom, OverlayVisibility::RecordingOnly, "sent", true},
      {OverlayPosition::Bottom, OverlayVisibility::RecordingOnly, "unavailable", true},
  };
  for (const auto& k : cases) {
    set(c, k.position, k.visibility);
    report(c.app(), k.state);
    auto s = snapshot(c.app());
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.visible, k.visible) << k.state << " " << settings::to_string(k.visibility);
  }
  // The pill follows the snapshot on refresh.
  set(c, OverlayPosition::Bottom, OverlayVisibility::Always);
  refresh(c.app());
  EXPECT_TRUE(c.app().window(overlay::kOverlayWindow)->is_visible());
  set(c, OverlayPosition::Bottom, OverlayVisibility::Hidden);
  refresh(c.app());
  EXPECT_FALSE(c.app().window(overlay::kOverlayWindow)->is_visible());
}

TEST(CompanionSnapshot, PhasesThroughAVisit) {
  CompanionApp c;
  c.sign_in();
  EXPECT_EQ(snapshot(c.app()).phase, "idle");
  // This opens the visit in the session before the recorder runs, and that gap is what the
  // snapshot calls "starting".
  auto context = *c.session->begin_recording_internal(true);
  begin_transcript(c.app(), context);
  EXPECT_EQ(snapshot(c.app()).phase, "starting");
  // The recorder is started under the visit's own operation id, which ties the two together and
  // moves the phase on.
  ASSERT_TRUE(c.audio->try_start_recording("transcribe", false, context.operation_id));
  EXPECT_EQ(snapshot(c.app()).phase, "recording");
  ASSERT_TRUE(pause_visit(c.app(), true, std::nullopt));
  EXPECT_EQ(snapshot(c.app()).phase, "paused");
  // The recorder stops first and the session then claims the stop. The context is still held at
  // this point, so the phase is "transcribing" and not idle.
  c.audio->cancel_recording();
  ASSERT_TRUE(c.session->claim_recording_stop(context));
  EXPECT_EQ(snapshot(c.app()).phase, "transcribing");
  report(c.app(), "generating");
  EXPECT_EQ(snapshot(c.app()).phase, "generating");
  report(c.app(), "copied");
  // Finishing releases the context, so there is no operation id any more, while the "copied"
  // reported just before stays as the phase.
  c.session->finish_recording(context);
  auto s = snapshot(c.app());
  EXPECT_EQ(s.phase, "copied");
  EXPECT_TRUE(s.clipboardReady);
  EXPECT_EQ(s.operationId, std::nullopt);

  // "idle" keeps an outcome while a transcript is tracked, and finishes anything else.
  report(c.app(), "inserted");
  report(c.app(), "idle");
  EXPECT_EQ(snapshot(c.app()).phase, "inserted");
  report(c.app(), "transcribing");
  report(c.app(), "idle");
  EXPECT_EQ(snapshot(c.app()).phase, "finished");
  // With no transcript tracked there is no outcome left to keep, so the same "idle" report now
  // really gives idle.
  clear_transcript(c.app());
  report(c.app(), "idle");
  EXPECT_EQ(snapshot(c.app()).phase, "idle");
}

// A lost microphone pauses the visit as soon as a snapshot sees it, so no audio goes missing
// unnoticed; a "copied" left from before is no clipboard offer while recording.
TEST(CompanionSnapshot, ACaptureErrorPausesTheVisitAndRecordingHidesTheClipboard) {
  CompanionApp c;
  c.sign_in();
  // Reported before the recording starts, to leave an old clipboard state behind for the new visit
  // to hide.
  report(c.app(), "copied");
  (void)c.record();
  EXPECT_FALSE(snapshot(c.app()).clipboardReady);
  c.host->disconnect("Simulated Microphone");
  // The loss of the device is noticed asynchronously, so this polls for up to 2000 x 5 ms, about
  // ten seconds, and ends as soon as the error appears.
  for (int i = 0; i < 2000 && !c.audio->capture_error(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(c.audio->capture_error());
  // This call does the pausing as well as the reporting, so the phase and the recorder's own state
  // must agree straight after it.
  auto s = snapshot(c.app());
  EXPECT_EQ(s.phase, "paused");
  EXPECT_TRUE(c.audio->is_paused());
  EXPECT_EQ(s.captureError, c.audio->capture_error());
}

TEST(CompanionTranscript, MergingAndFinalizeRules) {
  CompanionApp c;
  c.sign_in();
  auto context = *c.session->begin_recording_internal(true);
  // The copy keeps the same operation id and differs in its generation alone, so comparing ids
  // would not be enough to turn it away.
  auto stale = context;
  stale.recording_generation += 1;
  begin_transcript(c.app(), context);
  const auto start = c.state().ui.transcript_revision;
  // Counts the transcript events sent so far; an ignored update must leave the count as it was.
  auto views = [&] { return c.t.events().named("companion-transcript").size(); };
  const auto before = views();

  update_transcript(c.app(), context, 1, "   ", false);  // blank preview: nothing
  update_transcript(c.app(), stale, 1, "stale", false);  // another operation: nothing
  EXPECT_EQ(views(), before);
  update_transcript(c.app(), context, 3, "preview", false);
  update_transcript(c.app(), context, 3, "preview", false);  // the same preview once
  EXPECT_EQ(views(), before + 1);
  update_transcript(c.app(), context, 3, "final three", true);
  update_transcript(c.app(), context, 3, "late preview", false);  // a final piece stays
  update_transcript(c.app(), context, 4, "", true);               // stored, but not shown
  update_transcript(c.app(), context, 5, "next", false);
  update_transcript(c.app(), context, 1, "one", true);
  auto view = transcript_view(c.state().ui);
  // Five numbers were considered and three remain: 4 is blank and so left out, and 3 kept its
  // final text against the late preview. Piece 1 arrived last but comes first, because the view is
  // ordered by number and not by arrival.
  ASSERT_EQ(view.segments.size(), 3u);
  EXPECT_EQ(view.segments[0], (TranscriptSegment{1, "one", true}));
  EXPECT_EQ(view.segments[1], (TranscriptSegment{3, "final three", true}));
  EXPECT_EQ(view.segments[2], (TranscriptSegment{5, "next", false}));
  // The snapshot joins the shown pieces with single spaces, previews included.
  EXPECT_EQ(snapshot(c.app()).transcript, "one final three next");

  // The final text equal to the final pieces keeps them and drops the previews.
  finalize_transcript(c.app(), context, "  one final three ");
  // Outer spaces don't count in the comparison: "  one final three " equals "one" and "final
  // three" joined by a space. The preview "next" is not part of that text, so piece 5 goes and two
  // pieces remain.
  view = transcript_view(c.state().ui);
  EXPECT_TRUE(view.finalized);
  ASSERT_EQ(view.segments.size(), 2u);
  update_transcript(c.app(), context, 9, "after", true);  // finalized: no more changes
  finalize_transcript(c.app(), context, "again");
  EXPECT_EQ(transcript_view(c.state().ui), view);

  // Any other final text replaces everything with one piece numbered 0; blank leaves none.
  begin_transcript(c.app(), context);
  // Beginning again, even with the same context, lifts the finalized state; otherwise this update
  // would be ignored like the one numbered 9 above.
  update_transcript(c.app(), context, 2, "two", true);
  finalize_transcript(c.app(), context, "Two, corrected.");
  EXPECT_EQ(transcript_view(c.state().ui).segments, (std::vector<TranscriptSegment>{{0, "Two, corrected.", true}}));
  begin_transcript(c.app(), context);
  update_transcript(c.app(), context, 2, "two", true);
  finalize_transcript(c.app(), context, " ");
  EXPECT_TRUE(transcript_view(c.state().ui).segments.empty());
  EXPECT_TRUE(transcript_view(c.state().ui).finalized);

  // Clearing is a change like the others and takes the next revision. The number doesn't restart,
  // so a listener can order an empty transcript after the one it replaces.
  const auto last = c.state().ui.transcript_revision;
  clear_transcript(c.app());
  auto cleared = c.t.events().named("companion-transcript").back().payload;
  EXPECT_EQ(
      cleared,
      (json{{"operationId", nullptr}, {"revision", last + 1}, {"segments", json::array()}, {"finalized", false}}));
  // Revisions kept growing through two further begin_transcript calls since the start was noted.
  EXPECT_GT(last, start);
}

TEST(CompanionErrors, StoredCutToTwoHundredFortyCharactersForItsUserOnly) {
  CompanionApp c;
  c.sign_in();
  auto context = *c.session->begin_recording_internal(true);
  auto stale = context;
  // A context from another sign-in is refused outright, and the check below shows that nothing was
  // stored for it.
  stale.user_generation += 1;
  EXPECT_EQ(report_recording_error(c.app(), stale, "x").error().message, "Recording is no longer current");
  EXPECT_EQ(snapshot(c.app()).outputError, std::nullopt);

  // The message is 239 + 1 + 60 = 300 characters but 301 bytes. The cut keeps 240 characters,
  // which is 241 bytes; cutting at 240 bytes would split the é and leave invalid UTF-8.
  std::string message(239, 'a');
  message += "é";  // the 240th character is two bytes
  message += std::string(60, 'b');
  ASSERT_TRUE(report_recording_error(c.app(), context, message));
  EXPECT_EQ(snapshot(c.app()).outputError, std::string(239, 'a') + "é");
  // Storing an error also moves the overlay to "unavailable", without a separate report.
  EXPECT_EQ(c.state().ui.overlay_state, "unavailable");

  // Another user never sees it; "recording" clears it.
  c.state().ui.last_error->user_id = "someone-else";
  EXPECT_EQ(snapshot(c.app()).outputError, std::nullopt);
  // The owner is put back first. Otherwise the error would stay hidden because of the wrong user,
  // and the last check would say nothing about "recording".
  c.state().ui.last_error->user_id = "clinician-1";
  report(c.app(), "recording");
  EXPECT_EQ(snapshot(c.app()).outputError, std::nullopt);
}

TEST(VisitControls, PauseRefusalsTrayStatesAndTheBacklogMessage) {
  CompanionApp c;
  c.sign_in();
  // With no visit at all, pausing and finishing give the same refusal.
  EXPECT_EQ(pause_visit(c.app(), true, std::nullopt).error().message, "This visit is no longer recording.");
  EXPECT_EQ(finish_visit(c.app(), std::nullopt).error().message, "This visit is no longer recording.");
  auto context = c.record();
  begin_transcript(c.app(), context);
  // A caller may name the visit it means. An id that doesn't match the current one is refused and
  // the recording goes on; nullopt stands for whichever visit is current.
  EXPECT_EQ(pause_visit(c.app(), true, "00000000-0000-4000-8000-000000000000").error().message,
            "This visit has changed. Use the current recording controls.");
  EXPECT_FALSE(c.audio->is_paused());

  // Reads the icon anew at each call, so every check sees the state after the step before it.
  auto tray = [&] { return c.app().state<host::TrayIcon>().value()->icon_name(); };
  ASSERT_TRUE(pause_visit(c.app(), true, context.operation_id.to_string()));
  EXPECT_EQ(tray(), "Paused");
  // The flag shows up in the snapshot as outputError, the same field that carries a stored
  // recording error.
  set_transcription_backlog(c.app(), context, true);
  EXPECT_EQ(snapshot(c.app()).outputError, std::string(kBacklogMessage));
  ASSERT_TRUE(pause_visit(c.app(), false, std::nullopt));  // resuming clears the backlog flag
  EXPECT_EQ(tray(), "Recording");
  EXPECT_FALSE(c.state().ui.backlog_paused);

  // The recorder has let go of its binding while the context stays: the visit is finishing.
  c.audio->cancel_recording();
  // The context still exists, which is why this refusal differs from the "no longer recording" one
  // given when there is no visit.
  EXPECT_EQ(finish_visit(c.app(), std::nullopt).error().message, "This visit is already finishing.");
}

TEST(VisitControls, StartFromTheOverlay) {
  CompanionApp c;
  // Being signed out is checked first, before any microphone or model question.
  EXPECT_EQ(start_companion_recording(c.app()).error().message, "Open Corvale to sign in and finish setup.");
  c.sign_in();
  // With the scribe off no local model is needed, so a missing model can't be the cause of the
  // refusal below.
  ASSERT_TRUE(settings::edit_settings(c.app(), [](settings::AppSettings& s) { s.ai_scribe_enabled = false; }));
  set_companion_ready(c.app(), true, std::nullopt);
  // No "transcribe" action in this build's map: the start is refused with the setup hint.
  EXPECT_EQ(start_companion_recording(c.app()).error().message,
            "Couldn’t start. Open Corvale to check your microphone and recording setup.");
  auto context = c.record();
  // The same call has two meanings during a visit: it is refused while the visit records, and
  // resumes it once paused.
  EXPECT_EQ(start_companion_recording(c.app()).error().message,
            "Finish the active visit before changing recording settings.");
  ASSERT_TRUE(pause_visit(c.app(), true, std::nullopt));
  ASSERT_TRUE(start_companion_recording(c.app()));  // a paused visit resumes
  EXPECT_FALSE(c.audio->is_paused());
  (void)context;
}

TEST(VisitControls, SetupMessagesInTheirOrder) {
  CompanionApp c;
  c.sign_in();
  ASSERT_TRUE(settings::edit_settings(c.app(), [](settings::AppSettings& s) { s.ai_scribe_enabled = false; }));
  EXPECT_EQ(recording_setup_message(c.app()), std::nullopt);  // cloud dictation needs no model
  ASSERT_TRUE(settings::edit_settings(c.app(), [](settings::AppSettings& s) { s.ai_scribe_enabled = true; }));
  // Turning the scribe on is the one change since the check above, so it is what brings in the
  // need for a model.
  EXPECT_EQ(recording_setup_message(c.app()),
            (SetupMessage{"Preparing recording. Open Corvale to check progress.", false}));
  // The model is still missing here, so two problems exist at once and the message must be the
  // microphone's. The true beside it marks a permission problem and reaches the snapshot as
  // needsPermissions.
  c.permission->set_microphone(2);  // the microphone comes before everything else
  EXPECT_EQ(recording_setup_message(c.app()),
            (SetupMessage{"Microphone access is needed. Open Corvale to finish setup.", true}));
  auto s = snapshot(c.app());
  EXPECT_EQ(s.setupMessage, "Microphone access is needed. Open Corvale to finish setup.");
  EXPECT_TRUE(s.needsPermissions);
  EXPECT_FALSE(s.recordingReady);

  set_companion_ready(c.app(), true, std::nullopt);
  // The refusal goes two ways, as the returned error and as an event with the same message and the
  // permission flag. Exactly one event is expected, so the earlier checks and the snapshot must
  // not have sent one.
  EXPECT_EQ(use_floating_bar(c.app()).error().message, "Microphone access is needed. Open Corvale to finish setup.");
  auto needed = c.t.events().named("recording-setup-needed");
  ASSERT_EQ(needed.size(), 1u);
  EXPECT_EQ(needed[0].payload,
            (json{{"message", "Microphone access is needed. Open Corvale to finish setup."}, {"permissions", true}}));
}

TEST(VisitControls, AFailedModelDownloadSaysSoInPlaceOfPreparing) {
  CompanionApp c;
  c.sign_in();
  testing::TempDir data;
  model::ModelManager::Deps deps;
  deps.app_data_dir = data.path();
  deps.model_host = "http://127.0.0.1:1";  // refuses
  auto models = model::ModelManager::create(std::move(deps));
  ASSERT_TRUE(models);
  // The app gets the manager that the test goes on using, so a download failing through the test's
  // handle shows up in the app's setup message.
  c.app().manage(*models);
  ASSERT_TRUE(settings::edit_settings(c.app(), [](settings::AppSettings& s) { s.ai_scribe_enabled = true; }));
  // Nothing has been tried yet, so a missing model still reads as being prepared. The failed
  // attempt on the next line is what changes the wording.
  EXPECT_EQ(recording_setup_message(c.app())->message, "Preparing recording. Open Corvale to check progress.");
  ASSERT_FALSE((*models)->download_model("parakeet-tdt-0.6b-v3"));
  EXPECT_EQ(recording_setup_message(c.app()), (SetupMessage{std::string(kModelDownloadFailedCloud), false}));
  EXPECT_EQ(snapshot(c.app()).setupMessage, std::string(kModelDownloadFailedCloud));
  // In privacy mode nothing goes to the cloud, so it is not offered.
  ASSERT_TRUE(settings::edit_settings(c.app(), [](settings::AppSettings& s) { s.privacy_mode_enabled = true; }));
  EXPECT_EQ(recording_setup_message(c.app()), (SetupMessage{std::string(kModelDownloadFailed), false}));
}

TEST(CompanionMenu, ItemsFollowTheVisitAndActionsWork) {
  CompanionApp c;
  c.sign_in();
  // Lists the ids of the last menu opened, with "-" for a separator, so order and grouping are
  // compared together.
  auto ids = [&] {
    std::vector<std::string> out;
    const auto menu = c.app().windows().last_popup();
    for (const auto& m : menu->items) out.push_back(m.separator ? "-" : m.id);
    return out;
  };
  // The menu is built on the app's main thread, and the test waits for the result before reading
  // the popup.
  ASSERT_TRUE(c.app().post_and_wait([&] { return companion_menu(c.app()); }));
  EXPECT_EQ(ids(), (std::vector<std::string>{"companion.home", "companion.settings", "companion.help", "-",
                                             "companion.hide"}));
  c.app().windows().mouse_down({5, 5});  // closes the open menu
  (void)c.record();
  ASSERT_TRUE(c.app().post_and_wait([&] { return companion_menu(c.app()); }));
  // Just the last item is compared here: a running visit puts the discard action at the end of the
  // menu.
  EXPECT_EQ(ids().back(), "companion.cancel");
  const auto menu = c.app().windows().last_popup();
  EXPECT_EQ(menu->items.back().text, "Discard current recording");
  c.app().windows().mouse_down({5, 5});

  set(c, OverlayPosition::None, OverlayVisibility::Hidden);
  // Showing has to repair both settings, since position None and visibility Hidden each hide the
  // pill by themselves. It goes to Bottom and Always from there.
  menu_action(c.app(), "companion.show");
  auto s = settings::get_settings(c.app());
  EXPECT_EQ(s.overlay_position, OverlayPosition::Bottom);
  EXPECT_EQ(s.overlay_visibility, OverlayVisibility::Always);
  menu_action(c.app(), "companion.hide");
  EXPECT_EQ(settings::get_settings(c.app()).overlay_visibility, OverlayVisibility::Hidden);

  // The recording started for the second menu is still running, so there is a visit to pause.
  menu_action(c.app(), "companion.pause");
  EXPECT_TRUE(c.audio->is_paused());
  // Discarding works from the paused state too, and must release both sides: the session's context
  // and the recorder.
  menu_action(c.app(), "companion.cancel");
  EXPECT_EQ(c.session->recording_context(), std::nullopt);
  EXPECT_FALSE(c.audio->is_recording());
}

}  // namespace
}  // namespace corvale::companion
