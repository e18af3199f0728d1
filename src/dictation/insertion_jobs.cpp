/*
 * Puts transcribed text into the focused application, or on the clipboard, and then closes the
 * recording. The posting functions move their arguments into a closure for the main thread, where
 * the matching run_ function does the work. Local and batch cloud text share insert_dictation; the
 * live fallback has its own body because it can be limited to copying. Each body checks the
 * context before acting, since the recording may have been replaced while the job waited in the
 * queue.
 */
#include "dictation/insertion_jobs.h"

#include "delivery/leading_space.h"
#include "delivery/clipboard.h"
#include "delivery/last_scribe_cache.h"
#include "delivery/paste_target.h"
#include "host/app.h"
#include "native/ax_helpers.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "shell/tray.h"
#include "util/log.h"

namespace corvale::insertion_jobs {
namespace {

using user_session::UserSession;

auto logger() { return log::get("corvale::dictation::insertion_jobs"); }

std::string with_leading_space(const std::string& text) {
  const int32_t pid = native::cv_frontmost_pid();
  // Without a positive pid there is no application to ask about, so the text is left as it is.
  if (pid > 0 && leading_space::needs_leading_space(pid)) return " " + text;
  return text;
}

void finish(host::App& app, UserSession& session, const OperationContext& context) {
  tray::change_tray_icon(app, tray::TrayIconState::Idle);
  session.finish_recording(context);
}

void report_failure(host::App& app, const OperationContext& context) {
  (void)companion::report_recording_error(app, context, kInsertionFailed);  // shown when the companion can
}

void insert_dictation(host::App& app, const OperationContext& context, const std::string& text,
                      last_scribe::LastScribeCache* cache, bool leading_space_rule, std::string_view error_log) {
  auto session = app.try_state<UserSession>();
  if (!session || !session->is_current(context)) return;
  // The possible leading space belongs to this insertion point only. The cache below stores the
  // original text, so pasting it elsewhere brings no stray space.
  const std::string inserted = leading_space_rule ? with_leading_space(text) : text;
  auto result = clipboard::paste_with_fallback_inner(inserted, app, *session, context, false);
  if (result) overlay::report_paste_fallback(app, context, *result);
  // Checked again because the recording can become stale during the paste. The cache is written
  // even when the paste failed, which is what lets the user recover the text as the failure
  // message promises.
  if (session->is_current(context) && cache) cache->set(context.user_id, text, std::nullopt);
  if (result) {
    overlay::apply_paste_result(app, result->result, context.operation_id);
  } else {
    // The format string arrives as a parameter, so fmt cannot check it at compile time; each
    // caller must pass one with a single {} for the error message.
    logger()->error(fmt::runtime(error_log), result.error().message);
    report_failure(app, context);
  }
  finish(app, *session, context);
}

}  // namespace

void run_insert_local_dictation(host::App& app, const OperationContext& context, const std::string& text,
                                last_scribe::LastScribeCache* cache) {
  insert_dictation(app, context, text, cache, true, "Text insertion failed: {}");
}

void run_insert_cloud_paste_dictation(host::App& app, const OperationContext& context, const std::string& text,
                                      last_scribe::LastScribeCache* cache, bool command_mode) {
  // Command mode switches the leading space rule off, so its output goes in exactly as received.
  insert_dictation(app, context, text, cache, !command_mode, "Cloud paste insertion failed: {}");
}

// Does not write the last scribe cache, because finish_cloud_live_road has already stored the text
// before posting this job.
void run_insert_cloud_live_fallback(host::App& app, const OperationContext& context, const std::string& text,
                                    bool copy_only) {
  auto session = app.try_state<UserSession>();
  if (!session || !session->is_current(context)) return;
  if (copy_only) {
    // Only a text that really is on the clipboard is announced as copied.
    if (auto copied = clipboard::copy_to_clipboard(text, app); copied) {
      overlay::emit_clipboard_ready(app);
    } else {
      logger()->error("Cloud live fallback insertion failed: {}", copied.error().message);
      report_failure(app, context);
    }
    // Nothing will be pasted for this operation any more, whether or not the copy succeeded, so
    // its remembered target is released.
    if (auto target = app.try_state<paste_target::PasteTargetSession>())
      (void)target->clear_operation(context.operation_id);
  } else {
    auto result = clipboard::paste_with_fallback_inner(with_leading_space(text), app, *session, context, false);
    if (result) {
      overlay::report_paste_outcome(app, context, *result);
    } else {
      logger()->error("Cloud live fallback insertion failed: {}", result.error().message);
      report_failure(app, context);
    }
  }
  finish(app, *session, context);
}

bool insert_local_dictation(host::App& app, OperationContext context, std::string text,
                            std::shared_ptr<last_scribe::LastScribeCache> cache) {
  // The closure owns the context, the text and a share of the cache, so they survive until the job
  // runs after this function has returned. A null cache is allowed; insert_dictation tests for it.
  return app.post([&app, context = std::move(context), text = std::move(text), cache = std::move(cache)] {
    run_insert_local_dictation(app, context, text, cache.get());
  });
}

bool insert_cloud_paste_dictation(host::App& app, OperationContext context, std::string text,
                                  std::shared_ptr<last_scribe::LastScribeCache> cache, bool command_mode) {
  return app.post([&app, context = std::move(context), text = std::move(text), cache = std::move(cache), command_mode] {
    run_insert_cloud_paste_dictation(app, context, text, cache.get(), command_mode);
  });
}

bool insert_cloud_live_fallback(host::App& app, OperationContext context, std::string text, bool copy_only) {
  return app.post([&app, context = std::move(context), text = std::move(text), copy_only] {
    run_insert_cloud_live_fallback(app, context, text, copy_only);
  });
}

}  // namespace corvale::insertion_jobs
