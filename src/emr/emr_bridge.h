#pragma once
// The records that Smart Pull and Smart Push exchange with the pages, and the small routines the
// window scan and the push share: title matching, cutting text to a number of characters, the
// visible-text buffer and the Command+A keystroke. The bridge object itself is in
// emr/bridge.h.
//
// Pure functions and plain records apart from send_select_all_shortcut (synthetic input through
// the installed keyboard, native/accessibility.h); any thread.
//
// JSON: every record is written with its keys in the documented order (ordered_json).
// EmrFieldFill is read from an object {"fieldId", "value", "richText"?, "replaceExisting"?} or an
// array [fieldId, value, richText?, replaceExisting?]; other shapes fail with a reason naming
// "struct EmrFieldFill" ("invalid length 5, expected struct EmrFieldFill with 2 to 4 elements",
// "missing field `value` in struct EmrFieldFill", "invalid type: ..., expected struct EmrFieldFill").
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace corvale::emr_bridge {

struct EmrField {
  std::string id = {};
  std::string label = {};
  std::string role = {};
  std::string currentValue = {};
  bool writable = true;
  bool isMultiline = false;
  bool operator==(const EmrField&) const = default;
};

struct EmrWindowSnapshot {
  std::string snapshotId = {};
  std::string appName = {};
  std::string windowTitle = {};
  int32_t pid = 0;
  std::string visibleText = {};
  std::vector<EmrField> fields = {};
  uint64_t capturedAtMs = 0;
};

struct EmrFieldFill {
  std::string fieldId = {};
  std::string value = {};
  bool richText = false;
  bool replaceExisting = true;
  bool operator==(const EmrFieldFill&) const = default;
};

struct EmrFillItemResult {
  std::string fieldId = {};
  std::string label = {};
  std::string status = {};  // "filled", "pasted", "failed", "skipped"
  std::string method = {};  // "ax_value", "clipboard_paste", "none"
  std::optional<std::string> error = {};
  bool operator==(const EmrFillItemResult&) const = default;
};

struct EmrPushResult {
  uint32_t filledCount = 0;
  uint32_t failedCount = 0;
  std::optional<std::string> abortedReason = {};
  std::vector<EmrFillItemResult> results = {};
  bool operator==(const EmrPushResult&) const = default;
};

nlohmann::ordered_json to_json(const EmrField& field);
nlohmann::ordered_json to_json(const EmrWindowSnapshot& snapshot);
nlohmann::ordered_json to_json(const EmrFillItemResult& result);
nlohmann::ordered_json to_json(const EmrPushResult& result);
// One fill from its JSON form, or the reason it cannot be read.
std::expected<EmrFieldFill, std::string> fill_from_json(const nlohmann::json& value);

// Equal after collapsing white space and lower-casing ASCII letters; or one is the other with an
// application's name appended after a separator (" - ", " — ", " – ", " | ", " · "): `app_name`
// (the scanned application's) or a browser's (kBrowserNames). Any other addition names another
// window ("Chart App" is not "Chart App - Patient B"). A title that is empty after the collapsing
// matches everything.
bool window_titles_match(std::string_view a, std::string_view b, std::string_view app_name = {});
// The names browsers append to the page's title.
inline constexpr std::string_view kBrowserNames[] = {"Google Chrome",  "Chromium", "Microsoft Edge",
                                                     "Safari",         "Firefox",  "Mozilla Firefox",
                                                     "Arc",            "Brave"};
// The first n Unicode scalar values of the text (the text itself when it is not longer).
std::string truncate_chars(std::string_view text, size_t n);

inline constexpr size_t kVisibleTextBudget = 16000;  // bytes
// Adds one snippet (white space collapsed) on a line of its own, unless it is shorter than two
// bytes, was taken before (ASCII case aside) or the buffer is full; a snippet longer than the room
// left is cut at a character boundary so that the buffer never passes the budget.
void append_visible_snippet(std::string& buffer, std::set<std::string>& seen, std::string_view text);

// Command (Meta) down, A (virtual key 0) down and up, Command up, stopping at the first failure.
Result<> send_select_all_shortcut();

}  // namespace corvale::emr_bridge
