/*
 * Runs one recorded clip through the cloud and ends the recording according to the result.
 * run_cloud_paste_road blocks on the upload, then hands over to Road::failed or Road::succeeded,
 * which share small helpers for reporting, clearing the paste target and returning to idle. The
 * binding id splits the endings: the workspace receives events, other bindings get a text
 * insertion posted to the main thread. Both handlers ask the recording's current callback before
 * they touch the user interface.
 */
#include "dictation/cloud_paste_road.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "dictation/insertion_jobs.h"
#include "delivery/last_scribe_cache.h"
#include "delivery/paste_target.h"
#include "host/app.h"
#include "host/runtime.h"
#include "cloud/cloud_dictation.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "settings/settings_store.h"
#include "shell/tray.h"
#include "util/log.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace corvale::cloud_paste_road {
namespace {

using json = nlohmann::json;
using cloud_dictation::CloudDictationManager;
using cloud_dictation::PasteDictationOutcome;

constexpr std::string_view kWorkspace = "workspace";
// Prefix that carries the "clip is held" case inside an ordinary error message; is_offline_pending
// tests for it.
constexpr std::string_view kOfflineMarker = "OFFLINE_PENDING:";

auto logger() { return log::get("corvale::dictation::cloud_paste_road"); }

// Shape shared by the workspace events: the operation's context beside a data object, as in
// {"context": {...}, "data": {"message": "..."}}.
json envelope(const user_session::OperationContext& context, json data) {
  return json{{"context", json(context.to_json())}, {"data", std::move(data)}};
}

// Borrows the recording instead of copying it, so a Road must not outlive the CloudPasteRecording
// it was built from.
struct Road {
  const CloudPasteRecording& r;

  void report(std::string_view message) const {
    (void)companion::report_recording_error(r.app, r.context, message);  // stale or no companion: nothing to show
  }
  void clear_paste_operation() const {
    if (auto target = r.app.try_state<paste_target::PasteTargetSession>())
      (void)target->clear_operation(r.context.operation_id);  // false: it tracked another operation
  }
  // Called last on the paths that end here. The workspace transcript and the posted insertion skip
  // it, because the recording is completed elsewhere.
  void idle() const {
    tray::change_tray_icon(r.app, tray::TrayIconState::Idle);
    r.session->finish_recording(r.context);
  }
  void workspace_error(std::string_view message) const {
    r.app.emit_best_effort("workspace-recording-error", envelope(r.context, json{{"message", message}}));
  }

  void failed(const std::string& error) const {
    // Logged before the staleness check, so the failure of a stale recording still leaves a trace
    // in the log.
    logger()->error("Cloud Paste dictation failed: {}", error);
    if (!r.current("cloud-failed")) return;
    // The general message is the default; only an error with the offline marker replaces it and
    // also emits the pending event.
    std::string_view message = kCloudPasteFailed;
    if (is_offline_pending(error)) {
      r.app.emit_best_effort("dictation-offline-pending", nullptr);
      message = kCloudOfflinePending;
    }
    report(message);
    if (r.binding_id == kWorkspace) workspace_error(message);
    clear_paste_operation();
    overlay::emit_show_overlay(r.app, "unavailable");
    idle();
  }

  void succeeded(CloudDictationManager& cloud, PasteDictationOutcome outcome) const {
    if (!r.current("cloud-result")) return;
    // Remembers the raw wording only when polishing really changed it, since swapping between two
    // equal texts would do nothing. This comes before the text is moved into the insertion job
    // below.
    if (outcome.polished && !outcome.text.empty() && outcome.text != outcome.raw_text)
      cloud.record_last_raw_swap(r.context.user_id, outcome.text, outcome.raw_text, outcome.target_pid);
    const bool empty = unicode::unicode_trim(outcome.text).empty();
    if (r.binding_id == kWorkspace) {
      if (empty) {
        report(kNoSpeech);
        workspace_error(kNoSpeech);
        overlay::hide_recording_overlay(r.app);
        idle();
        return;
      }
      companion::finalize_transcript(r.app, r.context, outcome.text);
      r.app.emit_best_effort(
          "workspace-transcript",
          envelope(r.context, json{{"id", util::Uuid::new_v4().to_string()},
                                   {"transcript", outcome.text}}));  // the page completes the operation
      return;
    }
    if (outcome.text.empty()) {
      report(kNoSpeech);
      clear_paste_operation();
      overlay::hide_recording_overlay(r.app);
      idle();
      return;
    }
    companion::finalize_transcript(r.app, r.context, outcome.text);
    // Asked a second time because the recording may have become stale while the transcript was
    // being finalized; the insertion is then not posted.
    if (!r.current("cloud-insert")) return;
    // The job re-checks the context on the main thread and ends the recording itself.
    if (!insertion_jobs::insert_cloud_paste_dictation(r.app, r.context, std::move(outcome.text),
                                      r.app.try_state<last_scribe::LastScribeCache>(), outcome.command_mode))
      logger()->error("Cloud paste insertion failed: {}", "the main loop has stopped");
  }
};

}  // namespace

// The marker is 16 bytes long, so the bare marker already counts as pending, while
// "OFFLINE_PENDING" without the colon, at 15 bytes, does not.
bool is_offline_pending(std::string_view error) { return error.size() > 15 && error.starts_with(kOfflineMarker); }

void run_cloud_paste_road(const CloudPasteRecording& recording, std::string token, std::vector<float> samples,
                          cloud_dictation::DictationContext dictation_context) {
  const Road road{recording};
  // The pointer is held until the function returns, which keeps the manager alive during the
  // blocking upload and for the raw swap record in succeeded.
  auto cloud = recording.app.try_state<CloudDictationManager>();
  if (!cloud) {
    road.failed("cloud dictation is not available");
    return;
  }
  // A copy taken before the upload starts, so language, mode, macros and custom words all come
  // from the same moment even if the user edits settings meanwhile.
  const auto settings = settings::get_settings(recording.app);
  // The stop task blocks its pool thread on the upload, which itself runs on the io threads.
  Result<PasteDictationOutcome> outcome =
      boost::asio::co_spawn(recording.app.runtime().executor(),
                            cloud->transcribe_paste(std::move(token), std::move(samples), settings.selected_language,
                                                    settings.dictation_mode, settings.dictation_macros,
                                                    settings.custom_words, std::move(dictation_context)),
                            boost::asio::use_future)
          .get();
  // Covers errors returned as a Result. An exception thrown inside the coroutine would instead
  // leave through get() above and bypass failed.
  if (!outcome) {
    road.failed(outcome.error().message);
    return;
  }
  road.succeeded(*cloud, std::move(*outcome));
}

}  // namespace corvale::cloud_paste_road
