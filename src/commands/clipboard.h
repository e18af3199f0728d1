#pragma once
// The paste and copy commands of the pages: insert a generated note or a streamed transcript into
// the field the user was working in, copy an operation's text or a note, keep the last note for a
// later copy, and close a streaming output. Also the routine behind the tray's "Copy Last Scribe".
//
// Each command that takes an OperationContext checks it with UserSession::is_current before any
// work; a stale call changes nothing (clipboard, cache, overlay, tray, paste target).
//
// Threads: the four paste commands are tasks on the runtime; each converts its text there and
// posts one job to the main thread, where the pasteboard, the synthetic keys, the overlay and the
// tray are touched, and waits for the job's one reply with no time limit. The other commands are
// direct and run on the main thread. `copy_operation_text` writes the pasteboard under the session
// lock (UserSession::with_recording_authorization); nothing else here holds a lock while calling
// out. The rate limiters (util/rate_limiter.h) and the last-note cache have their own locks.
//
// Error texts, exactly:
//   "Operation context is stale"
//   the limiter's "Rate limit exceeded: Maximum {n} {operations} per {window}. Please try again later."
//   "Failed to schedule text insertion: {}"  (the main loop has stopped)
//   "Text insertion was cancelled"           (the job was dropped unrun)
//   "The text is too large to copy."         (copy_operation_text, above 1,000,000 bytes)
//   "Authentication required: No user logged in"
//   "No scribe content available to copy"
//   "Failed to copy text: {}", "Failed to copy note: {}"
//   and the insertion routines' own messages (delivery/clipboard.h).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/clipboard.h"
#include "delivery/markdown_clipboard.h"
#include "identity/user_session.h"
#include "util/rate_limiter.h"
#include "util/result.h"

namespace corvale::host {
class App;
class CommandTable;
}  // namespace corvale::host
namespace corvale::last_scribe {
class LastScribeCache;
}

namespace corvale::commands {

using clipboard::PasteResult;
using corvale::user_session::OperationContext;
using corvale::user_session::UserSession;

// The paste commands: 50 per user per 10 s.
rate_limiter::RateLimiter& paste_rate_limiter();
// `copy_operation_text`: 10 per user per 10 s.
rate_limiter::RateLimiter& clipboard_copy_rate_limiter();

inline constexpr size_t kMaxCopyBytes = 1'000'000;
inline constexpr std::string_view kInsertionCancelled = "Text insertion was cancelled";
inline constexpr std::string_view kTextTooLarge = "The text is too large to copy.";
inline constexpr std::string_view kNoScribeContent = "No scribe content available to copy";

// The paste commands. Each answers the PasteResult (its JSON text is the command's reply).
Result<PasteResult> paste_generated_content(host::App& app, std::string content, const OperationContext& context);
Result<PasteResult> paste_markdown_as_plain(host::App& app, std::string_view markdown, const OperationContext& context);
Result<PasteResult> paste_markdown_as_rtf(host::App& app, std::string_view markdown, const OperationContext& context);
Result<PasteResult> paste_transcript_chunk(host::App& app, std::string content, const OperationContext& context);

// The main-thread jobs of the paste commands (posted by them; run directly by tests).
// Plain: inserts `text`; while the context is current it caches `cache_text` whatever the
// outcome and, on a PasteResult, shows it in the overlay and ends the paste operation; the tray
// goes to Idle in every case.
Result<PasteResult> run_plain_insertion(host::App& app, UserSession& session, last_scribe::LastScribeCache* cache,
                                        const std::string& text, const OperationContext& context,
                                        const std::string& cache_text);
// Rich: a stale context answers at once and touches nothing, the tray included; caching, the
// overlay and the end of the paste operation follow a PasteResult only.
Result<PasteResult> run_rich_insertion(host::App& app, UserSession& session, last_scribe::LastScribeCache* cache,
                                       const markdown_clipboard::ClipboardFormats& formats,
                                       const OperationContext& context, const std::string& cache_text);

Result<> copy_operation_text(host::App& app, std::string_view content, const OperationContext& context);
Result<> copy_markdown_formatted(host::App& app, std::string_view markdown);
// The note on the clipboard: one rich item while `rich_text_enabled` is set (plain text alone when
// that write fails), plain text otherwise. No event.
Result<> copy_scribe_content(host::App& app, std::string_view markdown);
// The signed-in user's cached note, else the newest readable note on the device; answers the
// text that was copied (as stored, not normalised).
Result<std::string> copy_last_scribe(host::App& app);
Result<> set_last_scribe(host::App& app, std::string content, std::optional<std::string> template_name,
                         const OperationContext& context);
// Ends a streaming output: the paste operation, the overlay, the tray, then the recording.
Result<> finish_streaming_output(host::App& app, const OperationContext& context);

void register_clipboard_commands(host::CommandTable& table);

}  // namespace corvale::commands
