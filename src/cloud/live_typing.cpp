/*
 * Sends newly committed dictation text to the target application as keystrokes, working out by
 * comparison with the text already typed which part is new. on_committed does this only while the
 * state is Active, and leaving Active ends typing for the rest of the session. Two texts are kept
 * side by side: the formatted text used for comparison and the characters really sent, which can
 * differ by a leading space. release_action runs the same comparison on the final text, but only
 * reports what remains and changes nothing.
 */
#include "cloud/live_typing.h"

#include "delivery/leading_space.h"
#include "delivery/main_thread_jobs.h"
#include "native/ax_helpers.h"
#include "util/channel.h"
#include "util/unicode.h"

namespace corvale::cloud_dictation {

bool is_tolerated_punctuation(char32_t c) {
  switch (c) {
    case U'!':
    case U'"':
    case U'\'':
    case U',':
    case U'-':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U'\u2013':
    case U'\u2014':
    case U'\u2018':
    case U'\u2019':
    case U'\u201C':
    case U'\u201D': return true;
    default: return false;
  }
}

namespace {

// Gaps are the characters in which two texts may differ and still count as the same words.
bool is_gap(char32_t c) { return unicode::is_white_space(c) || is_tolerated_punctuation(c); }

// Compares the lowercase forms as strings, so a lowercase form longer than one code point is still
// compared whole.
bool same_ignoring_case(char32_t a, char32_t b) {
  if (a == b) return true;
  std::string sa, sb;
  unicode::append_utf8(sa, a);
  unicode::append_utf8(sb, b);
  return unicode::unicode_lowercase(sa) == unicode::unicode_lowercase(sb);
}

// The code point at `pos` without moving past it; 0 at the end.
char32_t peek(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  size_t p = pos;
  return unicode::next_code_point(text, p);
}

void advance(std::string_view text, size_t& pos) { (void)unicode::next_code_point(text, pos); }

}  // namespace

// Walks both texts in step, i and j being byte offsets that move by whole code points. Letters
// must agree apart from case, while gaps may differ. For "Hello world." and "hello, world and" the
// walk covers "hello, world" and returns " and".
std::optional<std::string_view> extract_tolerant_suffix(std::string_view previous, std::string_view current) {
  if (previous.empty()) return current;
  if (current.starts_with(previous)) return current.substr(previous.size());

  // Trailing gaps are left out of the walk because a closing mark may have changed or gone in
  // current. The copy p keeps the first non-gap character inside the core.
  size_t core_end = previous.size();
  while (core_end > 0) {
    size_t p = core_end;
    if (!is_gap(unicode::prev_code_point(previous, p))) break;
    core_end = p;
  }
  const std::string_view core = previous.substr(0, core_end);
  // With no letter to hold on to, nothing shows that current continues previous.
  if (core.empty()) return std::nullopt;
  const std::string_view trimmed = unicode::unicode_trim_end(previous);
  const bool ends_with_punctuation = is_tolerated_punctuation(unicode::last_code_point(trimmed));

  size_t i = 0, j = 0;
  while (i < core.size()) {
    const char32_t c = peek(core, i);
    // Current may have gained punctuation before this character, so "dont" matches "don't". White
    // space is not skipped here: "hello" does not match "hel lo".
    if (!is_gap(c)) {
      while (j < current.size() && is_tolerated_punctuation(peek(current, j))) advance(current, j);
      if (j >= current.size()) return std::nullopt;
      if (!same_ignoring_case(c, peek(current, j))) return std::nullopt;
      advance(core, i);
      advance(current, j);
      continue;
    }
    // A whole run of gaps matches any run in current. A run of punctuation alone may also vanish,
    // so "well-known" matches "wellknown", but "well known" does not.
    bool run_has_space = false;
    while (i < core.size() && is_gap(peek(core, i))) {
      run_has_space = run_has_space || unicode::is_white_space(peek(core, i));
      advance(core, i);
    }
    if (j < current.size() && is_gap(peek(current, j))) {
      while (j < current.size() && is_gap(peek(current, j))) advance(current, j);
    } else if (run_has_space) {
      return std::nullopt;  // a word break of previous is missing in current
    }
  }
  // The typed text already has a mark here, so current's own is skipped instead of typed again:
  // "Done." followed by "Done, and" leaves " and".
  if (ends_with_punctuation) {
    while (j < current.size() && is_tolerated_punctuation(peek(current, j))) advance(current, j);
    if (j >= current.size()) return current.substr(current.size());
    const char32_t next = peek(current, j);
    // A letter or digit here means the last word itself grew, as from "Note." to "Notes", and
    // typing on would put the "s" after the full stop.
    if (unicode::is_alphabetic(next) || unicode::is_number(next)) return std::nullopt;
  }
  return current.substr(j);
}

// The typing function keeps a reference to app, so app must outlive the returned functions.
LiveTypingDeps desktop_typing(host::App& app) {
  return {[] { return native::cv_frontmost_pid(); },
          [&app](const std::string& piece) -> Result<> {
            auto [reply, answer] = util::make_channel<Result<>>();
            if (!main_thread_jobs::type_on_main_thread(app, piece, std::move(reply))) return fail("the main loop has stopped");
            Result<> outcome = fail("typing did not answer in time");
            if (answer.recv_timeout(kLiveTypingWait, outcome) != util::RecvStatus::Ok)
              return fail("typing did not answer in time");
            return outcome;
          }};
}

RealtimeInserter::RealtimeInserter(LiveTypingDeps deps, std::optional<int32_t> target_pid, bool leading_space)
    : deps_(std::move(deps)), target_pid_(target_pid) {
  planner_.leading_space = leading_space;
}

void RealtimeInserter::on_committed(const std::string& committed) {
  std::lock_guard lock(mu_);
  auto& p = planner_;
  if (p.state != InsertionState::Active) return;
  if (!target_pid_) {
    p.state = InsertionState::Stopped;
    return;
  }
  // The target is checked before the text, so a change of application ends typing even when there
  // is nothing new to type.
  const int32_t pid = deps_.frontmost_pid();
  if (pid <= 0 || pid != *target_pid_) {
    p.state = InsertionState::Stopped;
    return;
  }
  if (committed.empty() || committed == p.committed_text) return;
  const auto suffix = extract_tolerant_suffix(p.committed_text, committed);
  if (!suffix) {
    p.state = InsertionState::Diverged;
    return;
  }
  // Only case, spacing or punctuation changed. Nothing is typed, but later texts are compared with
  // this newer form.
  if (suffix->empty()) {
    p.committed_text = committed;
    return;
  }
  // committed_text is empty only until the first piece is typed, so the space can go before that
  // piece alone.
  const bool space = p.committed_text.empty() && leading_space::should_prepend_space(p.leading_space, *suffix);
  std::string piece;
  piece.reserve(suffix->size() + 1);
  if (space) piece.push_back(' ');
  piece.append(*suffix);
  // Both texts move forward only after success; a failed piece leaves them at the last confirmed
  // state.
  if (deps_.type(piece)) {
    p.inserted_text += piece;
    p.committed_text = committed;
  } else {
    p.state = InsertionState::Failed;
  }
}

// The order of the checks decides the answer: a final text equal to the typed one needs nothing
// even after Diverged, whereas Stopped gives up before any comparison.
LiveReleaseAction RealtimeInserter::release_action(const std::string& final_text) {
  using Kind = LiveReleaseAction::Kind;
  std::lock_guard lock(mu_);
  const auto& p = planner_;
  if (p.state == InsertionState::Stopped) return {Kind::GiveUp, {}};
  if (final_text.empty()) return {Kind::NotTypedYet, {}};
  // Nothing was typed yet. When a leading space is needed, the whole text goes back as a remainder
  // so that the space travels with it.
  if (p.committed_text.empty()) {
    if (leading_space::should_prepend_space(p.leading_space, final_text)) return {Kind::Remainder, " " + final_text};
    return {Kind::NotTypedYet, {}};
  }
  if (final_text == p.committed_text) return {Kind::NothingLeft, {}};
  if (p.state == InsertionState::Diverged) return {Kind::GiveUp, {}};
  const auto suffix = extract_tolerant_suffix(p.committed_text, final_text);
  if (!suffix) return {Kind::GiveUp, {}};
  if (suffix->empty()) return {Kind::NothingLeft, {}};
  return {Kind::Remainder, std::string(*suffix)};
}

std::string RealtimeInserter::inserted_raw_text() {
  std::lock_guard lock(mu_);
  return planner_.inserted_text;
}

// committed_text stays as it was; only the record of typed characters grows.
void RealtimeInserter::record_remainder_inserted(const std::string& text) {
  std::lock_guard lock(mu_);
  planner_.inserted_text += text;
}

InsertionPlanner RealtimeInserter::planner() {
  std::lock_guard lock(mu_);
  return planner_;
}

std::shared_ptr<RealtimeInserter> make_realtime_inserter(host::App& app) {
  // Without a valid pid the target stays empty, and the first on_committed call then turns the
  // state to Stopped.
  const int32_t pid = native::cv_frontmost_pid();
  const bool leading_space = pid > 0 && leading_space::needs_leading_space(pid);
  return std::make_shared<RealtimeInserter>(desktop_typing(app), pid > 0 ? std::optional<int32_t>(pid) : std::nullopt,
                                            leading_space);
}

}  // namespace corvale::cloud_dictation
