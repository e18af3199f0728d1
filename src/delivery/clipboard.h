#pragma once
// Getting text into another application's field by way of the clipboard: write the text, re-focus
// the remembered field (paste_target.h), send Command+V, compare the field's value with its
// value before the paste. Also rich insertion (one pasteboard item with RTF, HTML and plain
// text) and character typing. Whatever happens, the text stays on the clipboard; when the paste
// cannot be confirmed the outcome carries the message that tells the user to insert it
// themselves, and whoever asked for the paste shows it (overlay/overlay.h): nothing here reports.
//
// Threads: every function here runs on the main thread, where all pasteboard writes and
// synthetic keys happen; their sleeps (50/100/200 ms, 2/4/6 ms while typing) and the worker calls
// (up to 900 ms re-focus, 1 s verify, 900 ms give-back) block it. The paste keystroke runs inside
// UserSession::with_recording_authorization, under the session lock: nothing here takes the
// session lock from inside that action.
//
// Errors, exactly:
//   "Operation context is stale"
//   "Couldn't prepare text for insertion. Try Copy again."
//   kAccessibilityNotGranted on the app's platform  (clipboard::paste, typing)
//   "Auto-paste failed: {} - text copied to clipboard"
//   "RTF contains a null byte", "HTML contains a null byte", "Plain text contains a null byte",
//   "Couldn't prepare formatted text for insertion."
//   "Failed to type text: {}", "Failed to press Return: {}"
// The user messages of a fallback are the k... constants below; the two that name the platform's
// accessibility switch are host::PlatformText pairs, picked by the app's platform. On Linux the
// fallback's message carries the "ACCESSIBILITY_NOT_GRANTED:" prefix too: the pages show why the
// text went only to the clipboard (and strip the prefix) where they would say only "Copied".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "delivery/paste_target.h"
#include "host/platform.h"
#include "util/result.h"
#include "util/uuid.h"

namespace corvale::host {
class App;
}
namespace corvale::user_session {
class UserSession;
struct OperationContext;
}  // namespace corvale::user_session
namespace corvale::util {
class Clock;
}

namespace corvale::clipboard {

using paste_target::PasteTargetSession;
using user_session::OperationContext;
using user_session::UserSession;

inline constexpr std::string_view kStale = "Operation context is stale";
inline constexpr std::string_view kClipboardWriteFailed = "Couldn't prepare text for insertion. Try Copy again.";
inline constexpr host::PlatformText kAccessibilityNotGranted{
    "ACCESSIBILITY_NOT_GRANTED: Please grant Accessibility for Corvale in System Settings and restart the app.",
    "ACCESSIBILITY_NOT_GRANTED: Insertion into other apps is off: the desktop’s accessibility support is not on. In "
    "Corvale, open Settings → Permissions & setup and choose Enable access."};
inline constexpr host::PlatformText kEnableAccessibility{
    "Enable Accessibility for this copy of Corvale, then restart it. Your note is ready — select your text field and "
    "insert with your usual shortcut.",
    "ACCESSIBILITY_NOT_GRANTED: Insertion into other apps is off: the desktop’s accessibility support is not on. In "
    "Corvale, open Settings → Permissions & setup and choose Enable access. Your text is on the clipboard — select "
    "your text field and paste it."};
inline constexpr std::string_view kNoSessionState =
    "Insertion isn't available right now. Your note is ready — select your text field and insert it with your usual "
    "shortcut.";
inline constexpr std::string_view kNoCapturedField =
    "Your note is ready — select your text field and insert it with your usual shortcut. For automatic insertion "
    "next time, click the field before recording.";
inline constexpr std::string_view kFieldUnavailable =
    "Your original text field was unavailable. Select the field and insert with your usual shortcut.";
inline constexpr std::string_view kNotConfirmed =
    "Automatic insertion could not be confirmed. Check your field before inserting with your usual shortcut.";

enum class PasteResult { PastedVerified, PasteSentUnverified, ClipboardReady };
// "pasted_verified", "paste_sent_unverified", "clipboard_ready".
std::string_view to_json_text(PasteResult result);
// "PastedVerified", ... (the form of the logs).
std::string_view variant_name(PasteResult result);
void to_json(nlohmann::json& j, PasteResult result);

// Performs the paste keystroke.
class PasteSender {
 public:
  virtual ~PasteSender() = default;
  virtual Result<> send() = 0;
};

// Command down, V (key code 9) down and up, Command up, through a simulator made for the call.
class SystemPasteSender final : public PasteSender {
 public:
  Result<> send() override;
};

// The text without hidden controls (unicode::without_hidden_controls): nothing typed, pasted or
// copied for another application carries them. When any were removed, logs at info level
// "{what} cleaned: {} hidden control characters removed ({} chars kept)", never the text. Every
// function below cleans what it delivers.
std::string clean_for_delivery(std::string_view text, std::string_view what);

// The text as one line, for a field that holds one: each line trimmed and, when it does not end
// a sentence already (". ", "?", ":" and the like, closing quotes and brackets looked past), ended
// by ". " before the next; blank lines and list bullets ("•", "-", "*", "+") go, numbers stay.
// A leading space (the dictation's, before words already in the field) is kept as one space; a
// text without a line break comes back unchanged.
std::string single_line_text(std::string_view text);

Result<> copy_to_clipboard(const std::string& text, host::App& app);
// Paste without a remembered target.
Result<> paste(const std::string& text, host::App& app);

struct RestoredTarget {
  std::shared_ptr<PasteTargetSession> session;
  std::string token;
};
// The re-focused target, or (as the error) the message for the user.
Result<RestoredTarget> restore_exact_target(host::App& app);

// What one insertion did. A fallback to the clipboard carries the message for the user (one of the
// k... texts above, or the restore's own); a plain ClipboardReady without one needs no message.
struct PasteOutcome {
  PasteResult result = PasteResult::ClipboardReady;
  std::string fallback_message;
};

// The full plain insertion. `retain` keeps the target remembered after a successful paste. Into a
// remembered single-line field the text goes as single_line_text.
Result<PasteOutcome> paste_with_fallback_inner(const std::string& text, host::App& app, UserSession& session,
                                              const OperationContext& context, bool retain);

// The window "main", "recording_overlay" or "recording_controls" has the focus.
bool is_corvale_focused(host::App& app);

Result<> write_rich_text_to_clipboard(const std::string& rtf, const std::string& html, const std::string& plain);
// Clears the pasteboard only while its RTF is exactly `rtf`; failures are ignored.
void clear_owned_rtf_from_clipboard(const std::string& rtf);
// A remembered single-line field gets the plain text as one line (paste_with_fallback_inner)
// instead: formatted paragraphs would land there as line feeds too.
Result<PasteOutcome> paste_rtf_with_plain_fallback(const std::string& rtf, const std::string& html,
                                                   const std::string& plain, host::App& app, UserSession& session,
                                                   const OperationContext& context);

// Types the text character by character, Return between lines. When a key fails part-way, the
// part not typed yet (from the failed character on) is pasted through the clipboard instead, so
// that the typed beginning never appears twice.
Result<> type_text(const std::string& text, host::App& app);

// The clock of the sleeps here (null: the system clock). For tests.
void set_clock(util::Clock* clock);

}  // namespace corvale::clipboard
