/*
 * Turns the records of a window scan and a push into JSON, reads one fill back from JSON, and
 * supplies text and keyboard helpers. Outgoing records nest: the snapshot and push-result writers
 * call the writers of their items. Reading a fill reports bad input as a reason string, and the
 * fill under construction is dropped at the first error. Title matching and the visible-text
 * buffer share one white-space collapse, so both judge text by its words and not its spacing.
 * Nothing here keeps state between calls; the text buffer and its set of seen snippets belong to
 * the caller.
 */
#include "emr/emr_bridge.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "host/ipc.h"
#include "native/accessibility.h"
#include "util/unicode.h"

namespace corvale::emr_bridge {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kFillType = "struct EmrFieldFill";

// Skipping the empty pieces drops leading, trailing and repeated white space: "  A \n B " becomes
// "A B". Text of white space alone gives an empty string.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (auto piece : unicode::unicode_split(text)) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// An absent text is written as null, so its key is still present in the record.
ordered_json text_or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// The type is tested first because get<std::string>() throws on any other type; callers expect a
// reason instead.
std::expected<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return std::unexpected(host::ipc::invalid_type(v, "a string"));
  return v.get<std::string>();
}
std::expected<bool, std::string> read_flag(const json& v) {
  if (!v.is_boolean()) return std::unexpected(host::ipc::invalid_type(v, "a boolean"));
  return v.get<bool>();
}

}  // namespace

ordered_json to_json(const EmrField& f) {
  return ordered_json{{"id", f.id},
                      {"label", f.label},
                      {"role", f.role},
                      {"currentValue", f.currentValue},
                      {"writable", f.writable},
                      {"isMultiline", f.isMultiline}};
}

ordered_json to_json(const EmrWindowSnapshot& s) {
  ordered_json fields = ordered_json::array();
  for (const auto& f : s.fields) fields.push_back(to_json(f));
  return ordered_json{
      {"snapshotId", s.snapshotId},   {"appName", s.appName},        {"windowTitle", s.windowTitle},  {"pid", s.pid},
      {"visibleText", s.visibleText}, {"fields", std::move(fields)}, {"capturedAtMs", s.capturedAtMs}};
}

ordered_json to_json(const EmrFillItemResult& r) {
  return ordered_json{{"fieldId", r.fieldId},
                      {"label", r.label},
                      {"status", r.status},
                      {"method", r.method},
                      {"error", text_or_null(r.error)}};
}

ordered_json to_json(const EmrPushResult& r) {
  ordered_json results = ordered_json::array();
  for (const auto& item : r.results) results.push_back(to_json(item));
  return ordered_json{{"filledCount", r.filledCount},
                      {"failedCount", r.failedCount},
                      {"abortedReason", text_or_null(r.abortedReason)},
                      {"results", std::move(results)}};
}

std::expected<EmrFieldFill, std::string> fill_from_json(const json& v) {
  EmrFieldFill fill;
  if (v.is_array()) {
    // The size check must precede the indexing below, as reading past the end of a const array is
    // undefined. Flags given by position must be booleans: null is refused here, unlike in the
    // object form.
    if (v.size() < 2 || v.size() > 4)
      return std::unexpected(fmt::format("invalid length {}, expected {} with 2 to 4 elements", v.size(), kFillType));
    auto id = read_text(v[0]);
    if (!id) return std::unexpected(id.error());
    auto value = read_text(v[1]);
    if (!value) return std::unexpected(value.error());
    fill.fieldId = std::move(*id);
    fill.value = std::move(*value);
    if (v.size() > 2) {
      auto rich = read_flag(v[2]);
      if (!rich) return std::unexpected(rich.error());
      fill.richText = *rich;
    }
    if (v.size() > 3) {
      auto replace = read_flag(v[3]);
      if (!replace) return std::unexpected(replace.error());
      fill.replaceExisting = *replace;
    }
    return fill;
  }
  if (!v.is_object()) return std::unexpected(host::ipc::invalid_type(v, kFillType));
  // Indexing a const object with an absent key is undefined, so both keys are checked before
  // either is read. A key that is present but null passes here and fails in read_text as a wrong
  // type.
  for (const char* key : {"fieldId", "value"})
    if (!v.contains(key)) return std::unexpected(fmt::format("missing field `{}` in {}", key, kFillType));
  auto id = read_text(v["fieldId"]);
  if (!id) return std::unexpected(id.error());
  auto value = read_text(v["value"]);
  if (!value) return std::unexpected(value.error());
  fill.fieldId = std::move(*id);
  fill.value = std::move(*value);
  // Optional flags: absent or null keeps the default.
  if (auto it = v.find("richText"); it != v.end() && !it->is_null()) {
    auto rich = read_flag(*it);
    if (!rich) return std::unexpected(rich.error());
    fill.richText = *rich;
  }
  if (auto it = v.find("replaceExisting"); it != v.end() && !it->is_null()) {
    auto replace = read_flag(*it);
    if (!replace) return std::unexpected(replace.error());
    fill.replaceExisting = *replace;
  }
  return fill;
}

bool window_titles_match(std::string_view a, std::string_view b, std::string_view app_name) {
  const std::string x = unicode::ascii_lowercase(collapse_white_space(a));
  const std::string y = unicode::ascii_lowercase(collapse_white_space(b));
  if (x.empty() || y.empty() || x == y) return true;
  // With equal lengths either choice works: the texts already differ, so the prefix test below
  // fails.
  const std::string& shorter = x.size() < y.size() ? x : y;
  const std::string& longer = x.size() < y.size() ? y : x;
  if (!longer.starts_with(shorter)) return false;
  // What the longer title adds: " <separator> <name>", white space already collapsed.
  std::string_view added = std::string_view(longer).substr(shorter.size());
  // Requiring a space keeps a longer word from matching: "Chart" against "Charting - Safari"
  // leaves "ing - safari" and is refused.
  if (!added.starts_with(' ')) return false;
  added.remove_prefix(1);
  bool separated = false;
  // Separators differ in byte length (the dashes take three in UTF-8), hence sep.size() and not a
  // fixed offset.
  for (std::string_view sep : {"-", "\u2014", "\u2013", "|", "\u00b7"})
    if (added.starts_with(sep) && added.substr(sep.size()).starts_with(' ')) {
      added.remove_prefix(sep.size() + 1);
      separated = true;
      break;
    }
  if (!separated) return false;
  // The name must be the whole remainder. "Chart" against "Chart - Safari" leaves "safari" and
  // matches; against "Chart - Patient B - Safari" it leaves "patient b - safari" and does not.
  auto names = [&](std::string_view name) { return unicode::ascii_lowercase(collapse_white_space(name)) == added; };
  if (!app_name.empty() && names(app_name)) return true;
  return std::ranges::any_of(kBrowserNames, names);
}

std::string truncate_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < n; ++count) (void)unicode::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

void append_visible_snippet(std::string& buffer, std::set<std::string>& seen, std::string_view text) {
  const std::string snippet = collapse_white_space(text);
  if (snippet.size() < 2 || buffer.size() >= kVisibleTextBudget) return;
  // Recorded before any cut, in full and lower-cased, so a snippet that is later shortened still
  // counts as taken. The first spelling met is the one kept.
  if (!seen.insert(unicode::ascii_lowercase(snippet)).second) return;
  // The line break is added before the room is measured, so it counts against the budget: a buffer
  // of 15,990 bytes grows to 15,991 and leaves 9 for the snippet.
  if (!buffer.empty()) buffer += '\n';
  const size_t room = kVisibleTextBudget - std::min(buffer.size(), kVisibleTextBudget);
  // Cut by bytes at a character boundary: a cut by characters could overrun the byte budget.
  if (snippet.size() > room) {
    buffer.append(snippet, 0, unicode::utf8_boundary_at_or_before(snippet, room));
  } else {
    buffer += snippet;
  }
}

Result<> send_select_all_shortcut() {
  auto simulator = native::keyboard().simulator();
  if (!simulator) return std::unexpected(simulator.error());
  auto& keys = **simulator;
  // The modifier never went down, so there is nothing to release on this path.
  if (auto r = keys.key_down(native::kKeyShortcutModifier); !r) return r;
  // As with the paste: a Command key left down would turn the clinician's typing into shortcuts.
  auto release_modifier = [&] { (void)keys.key_up(native::kKeyShortcutModifier); };  // best effort; the first failure counts
  if (auto r = keys.key_down(native::kKeyA); !r) {
    release_modifier();
    return r;
  }
  if (auto r = keys.key_up(native::kKeyA); !r) {
    release_modifier();
    return r;
  }
  // This release is returned rather than ignored, so a modifier that may still be down is reported
  // as a failure.
  return keys.key_up(native::kKeyShortcutModifier);
}

}  // namespace corvale::emr_bridge
