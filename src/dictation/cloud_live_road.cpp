/*
 * Drives a finished live dictation to its ending through three values: the text in deliver and the
 * flags inserted and copy_only. The inserter's release action sets the flags, then polishing may
 * change deliver and swap words already in the field. What is needed from drained is copied out
 * before it is destroyed, and the context is checked once the blocking calls are over, before
 * anything is reported. live_road_deps binds the paste, polish and replacement calls to an App,
 * while finish_cloud_live_road tolerates each of them being empty.
 */
#include "dictation/cloud_live_road.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/suffix_replace.h"
#include "delivery/clipboard.h"
#include "delivery/main_thread_jobs.h"
#include "dictation/insertion_jobs.h"
#include "delivery/last_scribe_cache.h"
#include "delivery/paste_target.h"
#include "dictation/cloud_paste_road.h"
#include "host/app.h"
#include "host/runtime.h"
#include "cloud/live_typing.h"
#include "cloud/polish.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "shell/tray.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::cloud_live_road {
namespace {

using cloud_dictation::LiveReleaseAction;

void end_recording(host::App& app, UserSession& session, const OperationContext& context) {
  tray::change_tray_icon(app, tray::TrayIconState::Idle);
  session.finish_recording(context);
}

}  // namespace

LiveRoadDeps live_road_deps(host::App& app, cloud_dictation::DesktopApi api) {
  // The callbacks capture app by reference, so the App must outlive the returned deps.
  LiveRoadDeps deps;
  deps.paste_remainder = [&app](const std::string& remainder) {
    return main_thread_jobs::paste_on_main_thread_and_wait(app, remainder, kRemainderPasteWait);
  };
  // Blocks the caller until the coroutine completes, which also keeps s and text alive for it. An
  // exception that leaves the coroutine is rethrown by get().
  deps.polish = [&app, api = std::move(api)](const cloud_dictation::LiveFinish& s, const std::string& text) {
    return boost::asio::co_spawn(
               app.runtime().executor(),
               cloud_dictation::polish_dictation(api, s.token, text, s.custom_words, s.language, "live"),
               boost::asio::use_future)
        .get();
  };
  deps.replace_at_focus = [&app](int32_t pid, const std::string& typed, const std::string& replacement) {
    return cloud_dictation::replace_verified_suffix_at_focus(app, pid, typed, replacement);
  };
  return deps;
}

void finish_cloud_live_road(host::App& app, UserSession& session, const OperationContext& context,
                            std::optional<cloud_dictation::LiveFinish> drained, const LiveRoadDeps& deps) {
  using Kind = LiveReleaseAction::Kind;
  const std::string final_text = drained ? drained->text : std::string();
  const bool unreachable = drained && drained->unreachable;
  std::string deliver;
  bool inserted = false;
  bool copy_only = false;
  if (drained && !unicode::unicode_trim(final_text).empty()) {
    auto& inserter = *drained->inserter;
    const bool raw = drained->mode == "raw";
    deliver = final_text;
    const LiveReleaseAction release = inserter.release_action(final_text);
    switch (release.kind) {
      case Kind::Remainder:
        if (deps.paste_remainder && deps.paste_remainder(release.remainder)) {
          // Recorded before inserted_raw_text() is read below, and only after the paste reported
          // success.
          inserter.record_remainder_inserted(release.remainder);
          inserted = true;
        } else {
          copy_only = true;
        }
        break;
      case Kind::NothingLeft: inserted = true; break;
      case Kind::NotTypedYet:
        // Nothing is in the field yet, so the text can be polished before its first insertion.
        // Both flags stay false, which leads to the fallback job with a normal paste.
        deliver = unicode::unicode_trimmed(raw || !deps.polish ? final_text : deps.polish(*drained, final_text).text);
        break;
      case Kind::GiveUp: copy_only = true; break;
    }
    if (inserted && !raw && deps.polish) {
      const std::string typed = inserter.inserted_raw_text();
      // Compares bytes after trimming: "ok" has 2 and is left alone, "yes" has 3 and is polished.
      if (unicode::unicode_trim(typed).size() > 2) {
        const auto polished = deps.polish(*drained, typed);
        const auto pid = inserter.target_pid();
        if (polished.changed && pid && deps.replace_at_focus) {
          // The space live typing put before the first word stays, or that word would be glued on.
          std::string replacement = polished.text;
          const std::string_view head = typed;
          // Typed " hello world" with polished "Hello, world." gives " Hello, world.", while a
          // polished text that already starts with whitespace gets no second space.
          if (!replacement.empty() && unicode::unicode_trim_start(head).size() != head.size() &&
              unicode::unicode_trim_start(replacement).size() == replacement.size())
            replacement.insert(replacement.begin(), ' ');
          // deliver changes only once the field was really changed. Otherwise it keeps the final
          // text, so the transcript and the cache do not claim polished words the field never
          // received.
          if (deps.replace_at_focus(*pid, typed, replacement)) deliver = unicode::unicode_trimmed(polished.text);
        }
      }
    }
  }
  drained.reset();  // the session's inserter and strings go here

  if (!session.is_current(context)) return;
  // Reached with no drained session, with blank final text, or when polishing returned only
  // whitespace.
  if (unicode::unicode_trim(deliver).empty()) {
    // shown when the companion can
    (void)companion::report_recording_error(
        app, context, unreachable ? cloud_paste_road::kCloudUnreachable : cloud_paste_road::kNoSpeech);
    if (auto target = app.try_state<paste_target::PasteTargetSession>())
      (void)target->clear_operation(context.operation_id);  // false: it tracked another operation
    overlay::hide_recording_overlay(app);
    end_recording(app, session, context);
    return;
  }
  companion::finalize_transcript(app, context, deliver);
  if (auto cache = app.try_state<last_scribe::LastScribeCache>()) cache->set(context.user_id, deliver, std::nullopt);
  if (inserted) {
    overlay::apply_paste_result(app, clipboard::PasteResult::PastedVerified, context.operation_id);
    end_recording(app, session, context);
    return;
  }
  // The posted job ends the recording itself, so end_recording is not called here.
  if (!insertion_jobs::insert_cloud_live_fallback(app, context, deliver, copy_only))
    log::get("corvale::dictation::cloud_live_road")
        ->error("Cloud live fallback insertion failed: {}", "the main loop has stopped");
}

}  // namespace corvale::cloud_live_road
