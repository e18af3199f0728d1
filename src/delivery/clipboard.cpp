/*
 * Puts text into the field of another application that the user was in, by writing the clipboard
 * and sending the paste shortcut, or by typing it key by key. Text is first cleaned of hidden
 * control characters, then put on the clipboard; the captured field is given focus again, the
 * keystroke is sent and the field is checked for a change. When a step after the clipboard write
 * fails, the text generally stays there for a manual paste and the outcome says so. The
 * operation's context is checked again after the waits, because a cancelled operation must not go
 * on to paste. Once a target has been restored, its token must be completed or retained on every
 * way out.
 */
#include "delivery/clipboard.h"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "delivery/paste_target.h"
#include "host/app.h"
#include "identity/user_session.h"
#include "native/accessibility.h"
#include "native/ax_helpers.h"
#include "native/pasteboard.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/hidden_controls.h"
#include "util/unicode.h"

namespace corvale::clipboard {
namespace {

using namespace std::chrono_literals;
using paste_target::InsertionResult;

auto logger() { return log::get("corvale::delivery::clipboard"); }

// Not owned: a clock set here must outlive every wait that may use it. Null selects the system
// clock.
std::atomic<util::Clock*> g_clock{nullptr};
void sleep(std::chrono::milliseconds d) {
  auto* c = g_clock.load();
  (c ? *c : util::system_clock()).sleep_for(d);
}

// Counts code points, not bytes, so a two-byte letter adds one to the figures in the log.
size_t char_count(std::string_view text) { return unicode::code_point_count(text); }

bool trusted() { return native::accessibility().is_trusted(); }

void log_not_granted() { logger()->info("❌ ACCESSIBILITY NOT GRANTED - App needs Accessibility permission"); }

std::unexpected<Error> stale() { return std::unexpected(Error{std::string(kStale)}); }

// Without a paste target session the answer is false, and the text keeps its line feeds.
bool single_line_target(host::App& app) {
  auto targets = app.try_state<PasteTargetSession>();
  return targets && targets->target_lines() == paste_target::FieldLines::Single;
}

// Whether a line already ends a sentence or a clause, looking past closing quotes and brackets.
bool ends_clause(std::string_view line) {
  static constexpr std::string_view kClosing[] = {"\"", "'", ")", "]", "\u201D", "\u2019", "\u00BB"};
  static constexpr std::string_view kEnds[] = {".", "!", "?", ":", ";", ",", "\u2026"};
  // Passes repeat until one removes nothing, because closing marks can nest in an order other than
  // that of the list. For a line ending in .") the first pass takes the bracket, the second the
  // quote, and the full stop is then found. A line made only of closing marks ends up empty and
  // gives false.
  for (bool stripped = true; stripped && !line.empty();) {
    stripped = false;
    for (auto c : kClosing) {
      if (line.ends_with(c)) {
        line.remove_suffix(c.size());
        stripped = true;
      }
    }
  }
  for (auto e : kEnds)
    if (line.ends_with(e)) return true;
  return false;
}

}  // namespace

// Joins the lines into one, dropping empty lines and one leading bullet per line. A line that
// already ends a clause is followed by a space, any other by a full stop and a space: "Plan:\n-
// rest\n- fluids" becomes "Plan: rest. fluids".
std::string single_line_text(std::string_view text) {
  // A text of one line is left as it is: its leading space is the one the dictation put there to
  // part it from the words already in the field.
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
  static constexpr std::string_view kBullets[] = {"\u2022 ", "- ", "* ", "+ "};
  std::string out;
  size_t start = 0;
  // The bound includes text.size() so that a text ending in a line feed gets one last, empty line,
  // which is skipped below. When no line feed is left, end is text.size() and start moves one past
  // it, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(unicode::unicode_trim(text.substr(start, end - start)));
    start = end + 1;
    // Lines are split at line feeds only, so a carriage return inside a line becomes a space
    // instead of joining two words.
    for (char& c : line)
      if (c == '\t' || c == '\r') c = ' ';
    std::string_view kept = unicode::unicode_trim(line);
    for (auto b : kBullets) {
      if (kept.starts_with(b)) {
        kept = unicode::unicode_trim(kept.substr(b.size()));
        break;
      }
    }
    if (kept.empty()) continue;
    if (!out.empty()) out += ends_clause(out) ? " " : ". ";
    out += kept;
  }
  // Trimming took the leading blank from the first line. One space is put back, so that the text
  // stays apart from the words already in the field.
  if (out.empty() || !(text.starts_with(' ') || text.starts_with('\t'))) return out;
  std::string spaced(1, ' ');
  spaced.append(out);
  return spaced;
}

// The log gets only counts and the label in what, never the text itself.
std::string clean_for_delivery(std::string_view text, std::string_view what) {
  auto cleaned = unicode::without_hidden_controls(text);
  if (cleaned.removed > 0)
    logger()->info("{} cleaned: {} hidden control characters removed ({} chars kept)", what, cleaned.removed,
                   char_count(cleaned.text));
  // The move is explicit because a member of a local object is not moved implicitly on return;
  // without it the text would be copied.
  return std::move(cleaned.text);
}

void set_clock(util::Clock* clock) { g_clock.store(clock); }

std::string_view to_json_text(PasteResult result) {
  switch (result) {
    case PasteResult::PastedVerified: return "pasted_verified";
    case PasteResult::PasteSentUnverified: return "paste_sent_unverified";
    case PasteResult::ClipboardReady: return "clipboard_ready";
  }
  // Reached only by a value outside the enumerators, which is reported as the outcome that claims
  // no insertion.
  return "clipboard_ready";
}

std::string_view variant_name(PasteResult result) {
  switch (result) {
    case PasteResult::PastedVerified: return "PastedVerified";
    case PasteResult::PasteSentUnverified: return "PasteSentUnverified";
    case PasteResult::ClipboardReady: return "ClipboardReady";
  }
  return "ClipboardReady";
}

void to_json(nlohmann::json& j, PasteResult result) { j = to_json_text(result); }

// The modifier has to be down before V and released after it, or the target would receive a plain
// letter. The sequence stops at the first step that fails, and the error names that step.
Result<> SystemPasteSender::send() {
  auto keys = native::keyboard().simulator();
  if (!keys) return fail("Failed to initialize keyboard simulator: {}", keys.error().message);
  auto& k = **keys;
  if (auto r = k.key_down(native::kKeyShortcutModifier); !r) return fail("Failed to press modifier key: {}", r.error().message);
  if (auto r = k.key_down(native::kKeyV); !r) return fail("Failed to press V key: {}", r.error().message);
  if (auto r = k.key_up(native::kKeyV); !r) return fail("Failed to release V key: {}", r.error().message);
  if (auto r = k.key_up(native::kKeyShortcutModifier); !r) return fail("Failed to release modifier key: {}", r.error().message);
  return {};
}

Result<> copy_to_clipboard(const std::string& raw, host::App&) {
  const std::string text = clean_for_delivery(raw, "Clipboard text");
  if (!native::pasteboard().write_plain(text)) return fail(std::string(kClipboardWriteFailed));
  logger()->debug("Text copied to clipboard ({} chars)", char_count(text));
  return {};
}

// Permission is checked before the copy, so a refusal leaves the clipboard as it was. The copy
// must come before the keystroke, since the shortcut inserts whatever the clipboard holds at that
// moment.
Result<> paste(const std::string& raw, host::App& app) {
  const std::string text = clean_for_delivery(raw, "Pasted text");
  if (!trusted()) {
    log_not_granted();
    return fail(std::string(kAccessibilityNotGranted.on(app.platform())));
  }
  if (auto r = copy_to_clipboard(text, app); !r) return r;
  sleep(50ms);
  SystemPasteSender sender;
  if (auto r = sender.send(); !r) {
    logger()->warn("Auto-paste failed ({}), text remains in clipboard for manual paste", r.error().message);
    return fail("Auto-paste failed: {} - text copied to clipboard", r.error().message);
  }
  logger()->debug("Paste completed successfully ({} chars)", char_count(text));
  return {};
}

// On success the caller takes over the token and has to pass it to complete or retain. On failure
// nothing is left to release.
Result<RestoredTarget> restore_exact_target(host::App& app) {
  auto session = app.try_state<PasteTargetSession>();
  if (!session) return fail(std::string(kNoSessionState));
  auto token = session->active_token();
  if (!token) return fail(std::string(kNoCapturedField));
  if (session->restore_and_verify(*token)) return RestoredTarget{session, *token};
  (void)session->complete(*token);  // gives the earlier focus back; the target is forgotten either way
  return fail(std::string(kFieldUnavailable));
}

// Logged here; the message reaches the user through whoever asked for the paste.
PasteOutcome fallback(const OperationContext& context, std::string_view message) {
  logger()->warn("Insertion fallback operation={}: {}", context.operation_id.to_string(), message);
  return PasteOutcome{PasteResult::ClipboardReady, std::string(message)};
}

// Returns an error for a cancelled operation or a failed clipboard write; other failures come back
// as a ClipboardReady outcome with a message. With retain set, the target is kept after a paste
// that was sent and not found missing.
Result<PasteOutcome> paste_with_fallback_inner(const std::string& raw, host::App& app, UserSession& session,
                                              const OperationContext& context, bool retain) {
  if (!session.is_current(context)) return stale();
  // Cleaned once here, so that the clipboard check below compares what was written. A field of one
  // line would show every line feed as a glyph: it gets the text as one line.
  std::string text = clean_for_delivery(raw, "Inserted text");
  if (single_line_target(app)) text = single_line_text(text);
  if (!trusted()) {
    log_not_granted();
    logger()->warn("Accessibility check failed ({}), clipboard only", kAccessibilityNotGranted.on(app.platform()));
    if (auto r = copy_to_clipboard(text, app); !r) return std::unexpected(r.error());
    return fallback(context, kEnableAccessibility.on(app.platform()));
  }
  if (auto r = copy_to_clipboard(text, app); !r) {
    logger()->error("Failed to write to clipboard: {}", r.error().message);
    return fail(std::string(kClipboardWriteFailed));
  }
  sleep(50ms);
  if (!session.is_current(context)) {
    // Cancelled within the first moments: take back only what we wrote.
    if (native::pasteboard().read().plain == text) (void)native::pasteboard().clear();  // best effort
    return stale();
  }
  auto target = restore_exact_target(app);
  if (!target) {
    return fallback(context, target.error().message);
  }
  auto& paste_target = *target->session;
  const auto& token = target->token;
  if (!session.is_current(context)) {
    (void)paste_target.complete(token);
    return stale();
  }
  PasteResult result = PasteResult::ClipboardReady;
  bool keep = false;
  // A failed result leaves result at ClipboardReady and keep at false, so the target is completed
  // below and the user is told that the insertion is not confirmed.
  auto sent = session.with_recording_authorization(context, [] { return SystemPasteSender().send(); });
  if (!sent) {
    logger()->warn("Auto-paste failed ({}), text remains in clipboard", sent.error().message);
  } else {
    // The target handles the keystroke in its own time, so the field is compared only after a
    // pause.
    sleep(100ms);
    switch (paste_target.verify_insertion(token)) {
      case InsertionResult::Changed:
        result = PasteResult::PastedVerified;
        keep = true;
        logger()->debug("Paste completed successfully ({} chars)", char_count(text));
        break;
      // Some fields cannot be read back. The keystroke did go out, so the target counts as usable
      // and may be retained, but the result does not claim success.
      case InsertionResult::Unobservable:
        result = PasteResult::PasteSentUnverified;
        keep = true;
        logger()->debug("Paste command was sent but insertion could not be observed");
        break;
      case InsertionResult::NotInserted:
        logger()->warn("Paste target lost focus during insertion; text remains in clipboard");
        break;
    }
  }
  if (!session.is_current(context)) {
    (void)paste_target.complete(token);
    return stale();
  }
  if (retain && keep) {
    // If the target cannot be retained it is completed instead, so the token is never left open.
    if (!paste_target.retain(token)) (void)paste_target.complete(token);
  } else {
    (void)paste_target.complete(token);  // focus back to where the user was
  }
  logger()->info("Insertion result operation={} result={}", context.operation_id.to_string(), variant_name(result));
  if (result == PasteResult::ClipboardReady) return fallback(context, kNotConfirmed);
  return PasteOutcome{result, {}};
}

// The desktop is asked only when a window reports focus, so its answer can turn true into false
// but never the reverse.
bool is_corvale_focused(host::App& app) {
  bool focused = false;
  for (std::string_view label : {"main", "recording_overlay", "recording_controls"}) {
    auto window = app.window(label);
    if (window && window->is_focused()) focused = true;
  }
  // On Linux a window's record follows GTK's focus events, which reach the main loop after the
  // desktop moved the focus: a shortcut pressed right after a click into the chart would find
  // Corvale still "focused" and skip the chart. The desktop's own answer settles it.
  if (focused && app.platform() == host::Platform::Linux)
    return native::corvale_frontmost_application_pid() == native::workspace().own_pid();
  return focused;
}

Result<> write_rich_text_to_clipboard(const std::string& rtf, const std::string& html, const std::string& plain) {
  // The formats are passed on as C strings, which end at the first null byte: "ab\0cd" would
  // arrive as "ab". All three are checked before anything is written, so a refusal leaves the
  // clipboard untouched.
  if (rtf.find('\0') != std::string::npos) return fail("RTF contains a null byte");
  if (html.find('\0') != std::string::npos) return fail("HTML contains a null byte");
  if (plain.find('\0') != std::string::npos) return fail("Plain text contains a null byte");
  if (!native::corvale_write_rich_clipboard(rtf.c_str(), html.c_str(), plain.c_str()))
    return fail("Couldn't prepare formatted text for insertion.");
  return {};
}

// The RTF serves as the mark of ownership: if something else was copied since, the formats differ
// and the newer content stays.
void clear_owned_rtf_from_clipboard(const std::string& rtf) {
  auto& board = native::pasteboard();
  if (board.read().rtf == rtf) (void)board.clear();  // failures are ignored
}

Result<PasteOutcome> paste_rtf_with_plain_fallback(const std::string& rtf_in, const std::string& html_in,
                                                  const std::string& plain_in, host::App& app, UserSession& session,
                                                  const OperationContext& context) {
  // A field of one line has no use for the formatted versions, so the plain text takes the plain
  // path, without retaining the target.
  if (single_line_target(app)) return paste_with_fallback_inner(plain_in, app, session, context, false);
  // The formats are built from one note; each is cleaned of what the note's text carried raw.
  const std::string rtf = clean_for_delivery(rtf_in, "Inserted RTF");
  const std::string html = clean_for_delivery(html_in, "Inserted HTML");
  const std::string plain = clean_for_delivery(plain_in, "Inserted text");
  // A function rather than a stored value, so that each check sees a cancellation that arrived in
  // the meantime.
  auto is_stale = [&] { return !session.is_current(context); };
  if (is_stale()) return stale();
  if (!trusted()) {
    log_not_granted();
    logger()->warn("Accessibility check failed ({}), clipboard only", kAccessibilityNotGranted.on(app.platform()));
    if (is_stale()) return stale();
    // Even without permission the formatted text is offered for a manual paste; plain text is
    // tried only when that write fails.
    if (auto written = write_rich_text_to_clipboard(rtf, html, plain); written) {
      return fallback(context, kEnableAccessibility.on(app.platform()));
    } else {
      logger()->warn("Formatted clipboard preparation failed: {}", written.error().message);
    }
    if (is_stale()) return stale();
    if (auto r = copy_to_clipboard(plain, app); !r) return std::unexpected(r.error());
    return fallback(context, kEnableAccessibility.on(app.platform()));
  }
  logger()->debug("Pasting RTF with plain text fallback (rtf={} bytes)", rtf.size());
  if (is_stale()) return stale();
  // When the formats cannot be written, only the plain text is copied: no keystroke is sent, and
  // the outcome carries no message.
  if (auto written = write_rich_text_to_clipboard(rtf, html, plain); !written) {
    logger()->warn("Formatted clipboard preparation failed: {}", written.error().message);
    if (is_stale()) return stale();
    if (auto r = copy_to_clipboard(plain, app); !r) return std::unexpected(r.error());
    return PasteOutcome{PasteResult::ClipboardReady, {}};
  }
  sleep(100ms);
  if (is_stale()) {
    clear_owned_rtf_from_clipboard(rtf);
    return stale();
  }
  auto target = restore_exact_target(app);
  if (!target) {
    // A cancellation takes precedence over the missing field: the formatted text is then withdrawn
    // instead of being left for a manual paste.
    if (is_stale()) {
      clear_owned_rtf_from_clipboard(rtf);
      return stale();
    }
    return fallback(context, target.error().message);
  }
  auto& paste_target = *target->session;
  const auto& token = target->token;
  if (is_stale()) {
    (void)paste_target.complete(token);
    clear_owned_rtf_from_clipboard(rtf);
    return stale();
  }
  PasteResult result = PasteResult::ClipboardReady;
  auto sent = session.with_recording_authorization(context, [] { return SystemPasteSender().send(); });
  if (sent) {
    sleep(200ms);
    switch (paste_target.verify_insertion(token)) {
      case InsertionResult::Changed: result = PasteResult::PastedVerified; break;
      case InsertionResult::Unobservable: result = PasteResult::PasteSentUnverified; break;
      case InsertionResult::NotInserted: result = PasteResult::ClipboardReady; break;
    }
  } else {
    logger()->error("RTF paste failed: {}", sent.error().message);
  }
  (void)paste_target.complete(token);  // rich insertion never keeps the target
  if (is_stale()) {
    clear_owned_rtf_from_clipboard(rtf);
    return stale();
  }
  logger()->info("Insertion result operation={} result={}", context.operation_id.to_string(), variant_name(result));
  if (result == PasteResult::ClipboardReady) return fallback(context, kNotConfirmed);
  return PasteOutcome{result, {}};
}

// Types one code point at a time and presses Return for each line feed. If a key fails, only the
// part not yet typed is pasted. With "ab\ncd" and a failure at "d", untyped is 4 and just "d" is
// pasted.
Result<> type_text(const std::string& raw, host::App& app) {
  const std::string text = clean_for_delivery(raw, "Typed text");
  if (!trusted()) {
    log_not_granted();
    return fail(std::string(kAccessibilityNotGranted.on(app.platform())));
  }
  if (text.empty()) return {};
  size_t untyped = 0;  // byte offset of the first character not typed yet
  // Called on the spot, so that each return inside leaves only the typing loop and all failures
  // meet at the fallback below.
  auto typed = [&]() -> Result<> {
    auto keys = native::keyboard().simulator();
    if (!keys) return fail("Failed to initialize keyboard simulator: {}", keys.error().message);
    auto& k = **keys;
    size_t line_start = 0;
    while (true) {
      // With no further line feed, find gives npos, the largest size_t, and min turns it into the
      // end of the text.
      const size_t line_end = std::min(text.find('\n', line_start), text.size());
      const std::string_view line(text.data() + line_start, line_end - line_start);
      size_t pos = 0;
      while (pos < line.size()) {
        const size_t begin = pos;
        (void)unicode::next_code_point(line, pos);
        if (begin > 0) sleep(2ms);
        // Set before the key is sent, so a character that fails is still counted as untyped and
        // goes into the paste.
        untyped = line_start + begin;
        if (auto r = k.text(line.substr(begin, pos - begin)); !r)
          return fail("Failed to type text: {}", r.error().message);
      }
      // The line is in but its line feed is not: if pressing Return fails, the pasted rest begins
      // with that line feed.
      untyped = line_end;
      if (line_end == text.size()) break;
      sleep(4ms);
      if (auto r = k.key_down(native::kKeyReturn); !r) return fail("Failed to press Return: {}", r.error().message);
      untyped = line_end + 1;  // the line feed is in once Return went down
      if (auto r = k.key_up(native::kKeyReturn); !r) return fail("Failed to press Return: {}", r.error().message);
      sleep(6ms);
      line_start = line_end + 1;
    }
    untyped = text.size();
    return {};
  }();
  if (typed) {
    logger()->debug("Typed streaming delta ({} chars)", char_count(text));
    return {};
  }
  logger()->warn("Direct typing failed ({}), falling back to clipboard paste", typed.error().message);
  // Everything reached the field (only a key release failed): pasting nothing would just wipe
  // the clipboard.
  if (untyped >= text.size()) return {};
  return paste(text.substr(untyped), app);
}

}  // namespace corvale::clipboard
