/*
 * Pastes generated text into the user's application, copies notes to the clipboard and remembers
 * the last note for a quick copy. A paste command is admitted by session and limiter, converts its
 * text on the calling thread, then queues a job on the main thread and blocks until that job
 * replies. The operation context is checked again along the way, because the session can move on
 * while text is converted or a job is queued. Copy commands write the clipboard directly. The
 * last-note cache links the two groups: insertions fill it with unconverted content and
 * copy_last_scribe reads it.
 */
#include "commands/clipboard.h"

#include <chrono>
#include <functional>

#include "commands/guards.h"
#include "commands/user_session.h"
#include "delivery/clipboard.h"
#include "delivery/last_scribe_cache.h"
#include "delivery/output_normalizer.h"
#include "delivery/paste_target.h"
#include "host/app.h"
#include "host/ipc.h"
#include "identity/local_scribes.h"
#include "native/pasteboard.h"
#include "overlay/overlay.h"
#include "settings/settings_store.h"
#include "shell/tray.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/rate_limiter.h"
#include "util/unicode.h"

namespace corvale::commands {
namespace {

using last_scribe::LastScribeCache;
using paste_target::PasteTargetSession;
using Insertion = Result<PasteResult>;
using Job = std::move_only_function<Insertion()>;

// The command answers the result; the fallback's message has been reported by then.
Insertion result_of(const Result<clipboard::PasteOutcome>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return outcome->result;
}

auto logger() { return log::get("corvale::commands::clipboard"); }

size_t chars(std::string_view text) { return unicode::code_point_count(text); }

Result<> stale() { return fail(std::string(clipboard::kStale)); }

// No managed session counts as stale, so callers can test both cases at once and use the pointer
// afterwards.
bool is_current(const std::shared_ptr<UserSession>& session, const OperationContext& context) {
  return session && session->is_current(context);
}

// The common start of the paste commands: the context, then the insertion limiter.
Result<std::shared_ptr<UserSession>> admit_paste(host::App& app, const OperationContext& context) {
  // The context is checked first, so a stale request never reaches the limiter and cannot count
  // against the user's insertions.
  auto session = app.try_state<UserSession>();
  if (!is_current(session, context)) return fail(std::string(clipboard::kStale));
  if (auto allowed = paste_rate_limiter().check(context.user_id); !allowed) return std::unexpected(allowed.error());
  return session;
}

// Posts the job to the main thread and waits for its one reply. A job destroyed unrun (the loop
// stopped with it queued) drops its sender, which ends the wait.
Insertion schedule_and_wait(host::App& app, Job job) {
  // Must be called off the main thread: the caller blocks here until the main thread has run the
  // job, so waiting on that thread would hold up the very job it waits for.
  auto [reply, answer] = util::make_channel<Insertion>();
  // The sender is moved into the closure so that the job holds the only one. A copy kept here
  // would keep the channel open, and a job destroyed unrun would no longer end the wait.
  const bool posted = app.post([job = std::move(job), reply = std::move(reply)]() mutable {
    (void)reply.send(job());  // the waiter is gone only if its task was torn down
  });
  if (!posted) return fail("Failed to schedule text insertion: {}", "The main thread is no longer running.");
  Insertion result = fail(std::string(kInsertionCancelled));
  util::RecvStatus status;
  // The hour is not a deadline: a timeout only starts the next wait. The loop ends with a reply or
  // when the sender is gone, so a slow paste is never reported as cancelled while it may still
  // insert text.
  while ((status = answer.recv_timeout(std::chrono::hours(1), result)) == util::RecvStatus::Timeout) {
  }
  if (status == util::RecvStatus::Disconnected) return fail(std::string(kInsertionCancelled));
  return result;
}

// What is copied is pasted next into a chart: it carries no hidden controls either.
Result<> write_plain(std::string_view text, std::string_view error_format) {
  auto written = native::pasteboard().write_plain(clipboard::clean_for_delivery(text, "Copied text"));
  // The format arrives at run time, so the compiler cannot check it against its argument; a caller
  // must pass text with a single placeholder for the error message.
  if (!written) return fail(fmt::runtime(error_format), written.error().message);
  return {};
}

}  // namespace

rate_limiter::RateLimiter& paste_rate_limiter() {
  // Built on first use and shared by every call, so all paste commands draw on the same limiter,
  // keyed by user id in admit_paste.
  static rate_limiter::RateLimiter limiter("insertion operations", 50, 10);
  return limiter;
}

rate_limiter::RateLimiter& clipboard_copy_rate_limiter() {
  // Kept apart from the paste limiter, so copying does not use up a user's insertions.
  static rate_limiter::RateLimiter limiter("copy operations", 10, 10);
  return limiter;
}

// ---------------------------------------------------------------- main-thread jobs

Insertion run_plain_insertion(host::App& app, UserSession& session, LastScribeCache* cache, const std::string& text,
                              const OperationContext& context, const std::string& cache_text) {
  // Runs on the main thread. A fallback is reported whatever the session's state, but the cache
  // and the overlay's result are touched only if the context is still current after the paste. The
  // cache is filled even when the paste failed, so the text can still be fetched with
  // copy_last_scribe. The tray returns to idle in each case.
  auto outcome = clipboard::paste_with_fallback_inner(text, app, session, context, false);
  if (outcome) overlay::report_paste_fallback(app, context, *outcome);
  if (session.is_current(context)) {
    if (cache) cache->set(context.user_id, cache_text, std::nullopt);
    if (outcome) overlay::apply_paste_result(app, outcome->result, context.operation_id);
  }
  tray::change_tray_icon(app, tray::TrayIconState::Idle);
  return result_of(outcome);
}

Insertion run_rich_insertion(host::App& app, UserSession& session, LastScribeCache* cache,
                             const markdown_clipboard::ClipboardFormats& formats, const OperationContext& context,
                             const std::string& cache_text) {
  // The job may have waited in the queue since the command's own check, so the context is checked
  // once more before the clipboard or the target is touched.
  if (!session.is_current(context)) return fail(std::string(clipboard::kStale));
  auto outcome =
      clipboard::paste_rtf_with_plain_fallback(formats.rtf, formats.html, formats.plain, app, session, context);
  if (outcome) overlay::report_paste_fallback(app, context, *outcome);
  if (outcome && session.is_current(context)) {
    // cache_text is the Markdown, not one of the pasted formats, so a later copy can build rich or
    // plain text from it. A failed paste leaves the cache as it was.
    if (cache) cache->set(context.user_id, cache_text, std::nullopt);
    overlay::apply_paste_result(app, outcome->result, context.operation_id);
  }
  tray::change_tray_icon(app, tray::TrayIconState::Idle);
  return result_of(outcome);
}

// ---------------------------------------------------------------- paste commands

Insertion paste_generated_content(host::App& app, std::string content, const OperationContext& context) {
  auto session = admit_paste(app, context);
  if (!session) return std::unexpected(session.error());
  logger()->info("📋 paste_generated_content called with {} chars", chars(content));
  if (!is_current(*session, context)) return fail(std::string(clipboard::kStale));
  return schedule_and_wait(
      app, [&app, session = *session, cache = app.try_state<LastScribeCache>(), content = std::move(content), context] {
        return run_plain_insertion(app, *session, cache.get(), content, context, content);
      });
}

Insertion paste_markdown_as_plain(host::App& app, std::string_view markdown, const OperationContext& context) {
  auto session = admit_paste(app, context);
  if (!session) return std::unexpected(session.error());
  logger()->info("📋 paste_markdown_as_plain called with {} chars", chars(markdown));
  // Two forms are kept from here on: the plain text goes to the application and the normalized
  // Markdown goes to the cache, so a heading or list pasted as plain text can still be copied with
  // its formatting.
  std::string text = output_normalizer::normalize_generated_output(markdown);
  std::string plain = markdown_clipboard::markdown_to_plain_text(text);
  logger()->info("📋 Plain text conversion complete: {} chars", chars(plain));
  // Normalizing and converting take time, so the context is checked again before a job is queued
  // for it.
  if (!is_current(*session, context)) return fail(std::string(clipboard::kStale));
  return schedule_and_wait(app, [&app, session = *session, cache = app.try_state<LastScribeCache>(),
                                 plain = std::move(plain), text = std::move(text), context] {
    return run_plain_insertion(app, *session, cache.get(), plain, context, text);
  });
}

Insertion paste_markdown_as_rtf(host::App& app, std::string_view markdown, const OperationContext& context) {
  auto session = admit_paste(app, context);
  if (!session) return std::unexpected(session.error());
  logger()->info("📋 paste_markdown_as_rtf called with {} chars", chars(markdown));
  std::string text = output_normalizer::normalize_generated_output(markdown);
  // All formats are built here, off the main thread, so the queued job only has to paste them. The
  // plain one serves as the fallback if the rich paste cannot be used.
  auto formats = markdown_clipboard::markdown_to_clipboard_formats(text);
  logger()->info("📋 Rich text conversion complete: {} RTF bytes, {} HTML bytes", formats.rtf.size(),
                 formats.html.size());
  if (!is_current(*session, context)) return fail(std::string(clipboard::kStale));
  return schedule_and_wait(app, [&app, session = *session, cache = app.try_state<LastScribeCache>(),
                                 formats = std::move(formats), text = std::move(text), context] {
    return run_rich_insertion(app, *session, cache.get(), formats, context, text);
  });
}

Insertion paste_transcript_chunk(host::App& app, std::string content, const OperationContext& context) {
  auto session = admit_paste(app, context);
  if (!session) return std::unexpected(session.error());
  // The target stays remembered for the next piece; finish_streaming_output closes the output.
  return schedule_and_wait(app, [&app, session = *session, content = std::move(content), context] {
    // Only a fallback is reported here: cache, tray and the overlay's paste result are left alone,
    // since a piece is neither the whole note nor the end of the output.
    auto outcome = clipboard::paste_with_fallback_inner(content, app, *session, context, true);
    if (outcome) overlay::report_paste_fallback(app, context, *outcome);
    return result_of(outcome);
  });
}

// ---------------------------------------------------------------- copy commands

Result<> copy_operation_text(host::App& app, std::string_view content, const OperationContext& context) {
  // The limit is in bytes, not characters, and comes before the limiter, so an oversized text does
  // not count as a copy operation.
  if (content.size() > kMaxCopyBytes) return fail(std::string(kTextTooLarge));
  if (auto allowed = clipboard_copy_rate_limiter().check(context.user_id); !allowed) return allowed;
  auto session = app.try_state<UserSession>();
  if (!session) return stale();
  // The write is handed to the session as a callback, so it happens under the session's
  // authorization for this context. The overlay is told only after the write has succeeded.
  auto copied = session->with_recording_authorization(
      context, [&]() -> Result<> { return write_plain(content, "Failed to copy text: {}"); });
  if (!copied) return copied;
  overlay::emit_clipboard_ready(app);
  return {};
}

Result<> copy_scribe_content(host::App& app, std::string_view markdown) {
  // Cleaning comes before normalizing and conversion, so the RTF and HTML forms, which do not pass
  // through write_plain, are built from cleaned text too.
  const std::string text =
      output_normalizer::normalize_generated_output(clipboard::clean_for_delivery(markdown, "Copied note"));
  if (settings::get_settings(app).rich_text_enabled) {
    const auto formats = markdown_clipboard::markdown_to_clipboard_formats(text);
    // A failed rich write is not an error yet: the plain form of the same note is tried, and only
    // its failure is answered.
    if (clipboard::write_rich_text_to_clipboard(formats.rtf, formats.html, formats.plain)) return {};
    return write_plain(formats.plain, "Failed to copy note: {}");
  }
  return write_plain(markdown_clipboard::markdown_to_plain_text(text), "Failed to copy text: {}");
}

Result<> copy_markdown_formatted(host::App& app, std::string_view markdown) {
  if (auto user = guards::ensure_signed_in(app); !user) return user;
  return copy_scribe_content(app, markdown);
}

// Tries the cache, then the local notes, both under the signed-in user's id. The answer is the
// stored content, not the converted text on the clipboard. A failed clipboard write ends the
// command at once, because another source would not help.
Result<std::string> copy_last_scribe(host::App& app) {
  auto user = guards::ensure_signed_in_user(app);
  if (!user) return user;
  if (auto cache = app.try_state<LastScribeCache>()) {
    if (auto entry = cache->get(*user)) {
      if (auto copied = copy_scribe_content(app, entry->content); !copied) return std::unexpected(copied.error());
      logger()->debug("Copied last scribe from cache ({} chars)", chars(entry->content));
      return std::move(entry->content);
    }
  }
  if (auto scribes = app.try_state<corvale::local_scribes::LocalScribesManager>()) {
    // The newest readable note, without opening every note of a long history on the main thread.
    auto entry = scribes->newest_readable_entry(*user);
    // An unreadable store is only logged and an empty one passes silently; both end in the same
    // "no content" answer below.
    if (!entry) {
      logger()->debug("Local notes unreadable for copy: {}", entry.error().message);
    } else if (*entry) {
      if (auto copied = copy_scribe_content(app, (*entry)->content); !copied) return std::unexpected(copied.error());
      logger()->debug("Copied last scribe from local storage ({} chars)", chars((*entry)->content));
      return std::move((*entry)->content);
    }
  }
  return fail(std::string(kNoScribeContent));
}

Result<> set_last_scribe(host::App& app, std::string content, std::optional<std::string> template_name,
                         const OperationContext& context) {
  auto session = app.try_state<UserSession>();
  // A late call from an ended operation must not replace the remembered note. The entry is stored
  // under the context's user id, the key that copy_last_scribe looks up.
  if (!is_current(session, context)) return stale();
  if (auto cache = app.try_state<LastScribeCache>())
    cache->set(context.user_id, std::move(content), std::move(template_name));
  logger()->debug("Last scribe cached for quick copy");
  return {};
}

Result<> finish_streaming_output(host::App& app, const OperationContext& context) {
  auto session = app.try_state<UserSession>();
  // A stale context changes nothing, because the overlay and the tray may already be showing a
  // newer operation.
  if (!is_current(session, context)) return stale();
  // The result is ignored so that a failure to forget the paste target does not stop the overlay,
  // the tray and the recording from being closed.
  if (auto targets = app.try_state<PasteTargetSession>()) (void)targets->clear_operation(context.operation_id);
  overlay::hide_recording_overlay(app);
  tray::change_tray_icon(app, tray::TrayIconState::Idle);
  session->finish_recording(context);
  return {};
}

// ---------------------------------------------------------------- registration

void register_clipboard_commands(host::CommandTable& t) {
  using namespace host::ipc;
  const Arg<OperationContext> context{"context"};
  // The paste commands are registered as tasks because they block until the main thread has run
  // their job; the commands registered as direct never wait for such a job.
  t.task("paste_generated_content", paste_generated_content, AppRef{}, Arg<std::string>{"content"}, context);
  t.task(
      "paste_markdown_as_plain",
      [](host::App& app, std::string markdown, OperationContext c) {
        return paste_markdown_as_plain(app, markdown, c);
      },
      AppRef{}, Arg<std::string>{"markdown"}, context);
  t.task(
      "paste_markdown_as_rtf",
      [](host::App& app, std::string markdown, OperationContext c) { return paste_markdown_as_rtf(app, markdown, c); },
      AppRef{}, Arg<std::string>{"markdown"}, context);
  t.task("paste_transcript_chunk", paste_transcript_chunk, AppRef{}, Arg<std::string>{"content"}, context);
  t.direct(
      "copy_operation_text",
      [](host::App& app, std::string content, OperationContext c) { return copy_operation_text(app, content, c); },
      AppRef{}, Arg<std::string>{"content"}, context);
  t.direct(
      "copy_markdown_formatted",
      [](host::App& app, std::string markdown) { return copy_markdown_formatted(app, markdown); }, AppRef{},
      Arg<std::string>{"markdown"});
  t.direct("copy_last_scribe", copy_last_scribe, AppRef{});
  t.direct("set_last_scribe", set_last_scribe, AppRef{}, Arg<std::string>{"content"}, Opt<std::string>{"templateName"},
           context);
  t.direct("finish_streaming_output", finish_streaming_output, AppRef{}, context);
}

}  // namespace corvale::commands
