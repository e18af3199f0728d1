/*
 * Reads the form fields of another application's window through the accessibility interface and
 * later writes texts into them. A capture walks the window breadth first and keeps each field's
 * element under a snapshot id; a push looks that id up, brings the application to the front and
 * fills the fields in the order given. Each fill tries to set the value directly and read it back,
 * and otherwise goes through the clipboard and Command+V. The snapshot map is guarded by mu_,
 * while a second, process-wide lock lets one push at a time use the keyboard focus and the
 * clipboard.
 */
#include "emr/bridge.h"

#include <cstring>
#include <deque>
#include <set>

#include "delivery/clipboard.h"
#include "delivery/markdown_clipboard.h"
#include "delivery/output_normalizer.h"
#include "native/ax_helpers.h"
#include "native/pasteboard.h"
#include "native/utf16.h"
#include "util/log.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace corvale::emr_bridge {
namespace {

using namespace std::chrono_literals;
using native::AxElement;
using native::AxError;

auto logger() { return log::get("corvale::emr::bridge"); }

native::Accessibility& ax() { return native::accessibility(); }

// Compared with both the role and the subrole, since an element may report it as either.
constexpr std::string_view kSecure = "AXSecureTextField";
constexpr float kAppTimeout = 0.12f;
constexpr float kElementTimeout = 0.08f;
// Past this limit paste_clipboard only warns and goes on, so the fill still counts as pasted.
constexpr std::chrono::milliseconds kPasteFetchLimit{3000};

// Elements of these roles add their value and title to the visible text; whether they also become
// fields is decided separately.
const std::set<std::string, std::less<>> kTextRoles = {"AXCell",     "AXLink",      "AXHeading",
                                                       "AXTextArea", "AXTextField", "AXStaticText"};
// Fields even when AXValue cannot be set, in which case they are filled by pasting. An element of
// another role needs a settable value and must not be in kNeverFieldRoles.
const std::set<std::string, std::less<>> kAlwaysFieldRoles = {"AXTextField", "AXTextArea", "AXComboBox"};
const std::set<std::string, std::less<>> kNeverFieldRoles = {"AXScrollBar", "AXCheckBox", "AXSlider"};
// Matched against the whole lowercased label: "Text Field" is refused, "Text Field 2" passes.
const std::set<std::string, std::less<>> kGenericWords = {
    "text", "edit", "input", "group", "document", "web area", "text area", "text field", "scroll area"};

bool is_multiline(std::string_view role) { return role == "AXTextArea" || role == "AXWebArea"; }

// The element the attribute names, with its reference.
std::optional<OwnedAx> copy_element_named(AxElement element, std::string_view attribute) {
  // The copied attribute comes with a reference, which adopt takes over; retaining it here as well
  // would leak the element.
  auto value = ax().copy_attribute(element, attribute);
  if (!value) return std::nullopt;
  const auto* e = std::get_if<AxElement>(&*value);
  if (!e || !*e) return std::nullopt;
  return OwnedAx::adopt(*e);
}

// None means unreadable or not a bool, which note_field tells apart from a plain false.
std::optional<bool> copy_bool_attr(AxElement element, std::string_view attribute) {
  auto value = ax().copy_attribute(element, attribute);
  if (!value) return std::nullopt;
  const auto* b = std::get_if<bool>(&*value);
  return b ? std::optional<bool>(*b) : std::nullopt;
}

std::string collapse(std::string_view text) {
  std::string out;
  for (auto piece : unicode::unicode_split(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// 0xB7 is the middle dot. These characters are dropped only at the ends of a label, so the hyphen
// in "Follow-up" stays.
bool is_label_trim(char32_t c) { return unicode::is_white_space(c) || c == '*' || c == ':' || c == '-' || c == 0xB7; }

// A label candidate made usable, or none.
std::optional<std::string> usable_label(const std::optional<std::string>& candidate) {
  // "* Allergies: " collapses to "* Allergies:", loses "* " in front and ":" behind, and comes out
  // as "Allergies". A candidate made only of such characters shrinks to nothing and is refused by
  // the size test.
  if (!candidate) return std::nullopt;
  const std::string text = collapse(*candidate);
  size_t begin = 0, end = text.size();
  while (begin < end) {
    // The code point readers move the position they are given, so they work on a copy that is
    // taken over only once the character proved trimmable. Whole code points also keep a
    // multi-byte letter from being cut.
    size_t next = begin;
    if (!is_label_trim(unicode::next_code_point(text, next))) break;
    begin = next;
  }
  while (end > begin) {
    size_t prev = end;
    if (!is_label_trim(unicode::prev_code_point(text, prev))) break;
    end = prev;
  }
  const std::string_view label(text.data() + begin, end - begin);
  // The size counts bytes, so "A" is refused while a single two-byte letter passes.
  if (label.size() < 2 || kGenericWords.contains(unicode::ascii_lowercase(label))) return std::nullopt;
  return truncate_chars(label, 90);
}

// The first usable source wins: the element named as title, then the field's own attributes, then
// the text before it in the window. The last resort counts from one, while ids count from zero:
// the field cv_field_2 becomes "Field 3".
std::string field_label(AxElement element, const std::optional<std::string>& context, size_t found) {
  if (auto title_element = copy_element_named(element, "AXTitleUIElement")) {
    auto text = copy_string_attr(title_element->get(), "AXValue");
    if (!text) text = copy_string_attr(title_element->get(), "AXTitle");
    if (auto label = usable_label(text)) return *label;
  }
  for (const char* attribute : {"AXTitle", "AXDescription", "AXPlaceholderValue", "AXHelp"})
    if (auto label = usable_label(copy_string_attr(element, attribute))) return *label;
  if (auto label = usable_label(context)) return *label;
  return fmt::format("Field {}", found + 1);
}

// The address bar, find bar and tab search of a browser showing the chart: not chart fields.
bool is_browser_chrome(std::string_view label, std::string_view role, const std::optional<std::string>& subrole) {
  // The three phrases match anywhere in the label, the next three names only as the whole label. A
  // bare "search" counts only on a search field, so a plain text field labelled "Search" remains a
  // chart field.
  const std::string l = unicode::ascii_lowercase(label);
  for (std::string_view part : {"address and search bar", "location bar", "url bar"})
    if (l.find(part) != std::string::npos) return true;
  if (l == "find in page" || l == "search tabs" || l == "address") return true;
  // The subrole goes first because a search field commonly reports the role AXTextField and tells
  // its kind only there.
  const std::string_view kind = subrole ? std::string_view(*subrole) : role;
  return kind == "AXSearchField" && (l == "search" || l.find("google") != std::string::npos);
}

// Owns its element, so that it outlives the parent's item, which is gone by the time a queued
// child is visited.
struct ScanQueueItem {
  OwnedAx element = {};
  uint32_t depth = 0;
  std::optional<std::string> context_label = {};
};

// A time before the epoch becomes 0; cast to unsigned it would wrap to a huge number.
uint64_t wall_ms(const util::Clock& clock) {
  const auto since = clock.now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Pushes serialise from the clipboard save to its restore.
std::mutex& push_lock() {
  // One lock for the process rather than one for each bridge, since the clipboard and the
  // frontmost application are shared by them all.
  static std::mutex mu;
  return mu;
}

// "BP 120/80\r\nPulse 72" gives "BP 120/80". The carriage return must go, or a field that stores
// bare line feeds would not match in set_value_verified.
std::string first_line(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Command+V; the modifier is let go again when a later step fails, so that no Command key stays
// down in the chart.
Result<> send_paste_keys() {
  auto simulator = native::keyboard().simulator();
  if (!simulator) return fail("Couldn't initialize the keyboard simulator: {}", simulator.error().message);
  auto& keys = **simulator;
  // No release is needed when this press fails; from the next step on, each failure has to let the
  // modifier go.
  if (auto r = keys.key_down(native::kKeyShortcutModifier); !r)
    return fail("Paste modifier press failed: {}", r.error().message);
  auto release_modifier = [&] { (void)keys.key_up(native::kKeyShortcutModifier); };  // best effort; the first failure counts
  if (auto r = keys.key_down(native::kKeyV); !r) {
    release_modifier();
    return fail("Paste key press failed: {}", r.error().message);
  }
  if (auto r = keys.key_up(native::kKeyV); !r) {
    release_modifier();
    return fail("Paste key release failed: {}", r.error().message);
  }
  if (auto r = keys.key_up(native::kKeyShortcutModifier); !r)
    return fail("Paste modifier release failed: {}", r.error().message);
  return {};
}

constexpr std::string_view kAppendSeparator = "\n\n";

Result<> write_plain_to_clipboard(std::string_view text) {
  if (auto r = native::pasteboard().write_plain(std::string(text)); !r)
    return fail("Failed to write clipboard: {}", r.error().message);
  return {};
}

// A formatted fill offers RTF, HTML and plain text together. If that write fails, the plain form
// goes out alone, so the fill loses its formatting instead of failing.
Result<> write_fill_to_clipboard(const EmrFieldFill& fill, const std::string& normalized, const std::string& plain) {
  if (fill.richText) {
    const auto formats = markdown_clipboard::markdown_to_clipboard_formats(normalized);
    if (clipboard::write_rich_text_to_clipboard(formats.rtf, formats.html, formats.plain)) return {};
    return write_plain_to_clipboard(formats.plain);
  }
  return write_plain_to_clipboard(plain);
}

// A toolkit may report a focus change a moment late.
constexpr std::chrono::milliseconds kFocusSettle{200};

// Whether the keyboard focus of pid's application is on the element.
bool focus_is_on(int32_t pid, AxElement element) {
  // Whatever cannot be read counts as not focused, which makes the caller refuse to paste.
  OwnedAx app = OwnedAx::adopt(ax().application(pid));
  if (!app) return false;
  auto value = ax().copy_attribute(app.get(), "AXFocusedUIElement");
  if (!value) return false;
  const auto* focused = std::get_if<AxElement>(&*value);
  if (!focused || !*focused) return false;
  OwnedAx owned = OwnedAx::adopt(*focused);
  return owned.get() == element;
}

}  // namespace

// Checks at once, then every 25 ms until kFocusSettle is over, so about eight more times in 200
// ms. Both the sleeps and the deadline use clock_, so a substituted clock drives the whole loop.
bool EmrBridge::focus_settles_on(int32_t pid, AxElement element) {
  if (focus_is_on(pid, element)) return true;
  for (const auto deadline = clock_.steady() + kFocusSettle; clock_.steady() < deadline;) {
    clock_.sleep_for(25ms);
    if (focus_is_on(pid, element)) return true;
  }
  return false;
}

// Writes the clipboard, waits, runs `before_keys` (the select-all of a replacing fill), sends
// Command+V and waits until the chart fetched the text.
Result<> EmrBridge::paste_clipboard(int32_t pid, const std::function<Result<>()>& write,
                                    const std::function<void()>& before_keys) {
  // A failed write must end here: Command+V would otherwise paste whatever the clipboard held
  // before.
  if (auto r = write(); !r) return r;
  clock_.sleep_for(35ms);
  if (before_keys) before_keys();
  // Read before the keys go out, so that a chart which fetches during the sleep below is still
  // seen as having fetched after this mark.
  const uint64_t fetches = native::pasteboard().fetches();
  if (auto sent = send_paste_keys(); !sent) return sent;
  clock_.sleep_for(90ms);
  // A busy chart may ask for the text only after the next fill or the restore replaced it, and
  // would paste that instead: the next write waits until it has fetched this one.
  if (!native::pasteboard().wait_for_fetch(fetches, kPasteFetchLimit))
    logger()->warn("Smart Push to pid {}: the paste was not fetched within {} ms", pid, kPasteFetchLimit.count());
  return {};
}

// ---- OwnedAx

OwnedAx OwnedAx::retain(AxElement element) {
  if (element) ax().retain(element);
  return OwnedAx(element);
}
// Each copy holds a reference of its own. That lets push_fields copy a StoredField out of the map
// and use its element after the lock is released, even if the snapshot is evicted meanwhile.
OwnedAx::OwnedAx(const OwnedAx& other) : element_(other.element_) {
  if (element_) ax().retain(element_);
}
OwnedAx& OwnedAx::operator=(const OwnedAx& other) {
  if (this != &other) {
    // Retained before the reset: when both handles hold the same element, releasing first could
    // drop its last reference.
    if (other.element_) ax().retain(other.element_);
    reset();
    element_ = other.element_;
  }
  return *this;
}
OwnedAx& OwnedAx::operator=(OwnedAx&& other) noexcept {
  if (this != &other) {
    reset();
    // The source is left empty, so its destructor does not release the reference that moved here.
    element_ = std::exchange(other.element_, {});
  }
  return *this;
}
OwnedAx::~OwnedAx() { reset(); }
// Clearing the handle makes a second reset do nothing, so the destructor can follow any assignment
// without a double release.
void OwnedAx::reset() {
  if (element_) ax().release(element_);
  element_ = {};
}

// ---- attribute readers

std::optional<std::string> copy_string_attr(AxElement element, std::string_view attribute) {
  auto value = ax().copy_attribute(element, attribute);
  if (!value) return std::nullopt;
  if (const auto* e = std::get_if<AxElement>(&*value)) {
    ax().release(*e);  // not a string; give its reference back
    return std::nullopt;
  }
  // A value of another kind, a bool for instance, reads as none, just like an attribute that is
  // absent.
  const auto* s = std::get_if<std::string>(&*value);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Reads one fixed attribute, the focused window, so it is meant for an application's element.
std::optional<OwnedAx> copy_element_attr(AxElement application) {
  return copy_element_named(application, "AXFocusedWindow");
}

// An unreadable list and an empty one both give an empty vector. Each listed reference passes to
// an OwnedAx, and null entries are dropped.
std::vector<OwnedAx> copy_children_attr(AxElement element, std::string_view attribute) {
  std::vector<OwnedAx> out;
  auto list = ax().copy_element_list(element, attribute);
  if (!list) return out;
  for (auto e : *list)
    if (e) out.push_back(OwnedAx::adopt(e));
  return out;
}

// ---- the store

void EmrBridge::store(const EmrWindowSnapshot& snapshot, std::unordered_map<std::string, StoredField> fields) {
  std::lock_guard l(mu_);
  // Evicts before inserting, so the map holds at most kMaxStored snapshots afterwards.
  while (snapshots_.size() >= kMaxStored) {
    auto oldest = snapshots_.begin();
    for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
      const auto& s = it->second;
      const auto& o = oldest->second;
      // The sequence breaks ties between captures with the same clock reading: of two taken at one
      // instant as numbers 3 and 4, number 3 goes.
      if (s.captured < o.captured || (s.captured == o.captured && s.sequence < o.sequence)) oldest = it;
    }
    snapshots_.erase(oldest);
  }
  // The title and the application name are those of the capture; a push later holds the live
  // window against them.
  snapshots_[snapshot.snapshotId] = StoredSnapshot{.window_title = snapshot.windowTitle,
                                                   .app_name = snapshot.appName,
                                                   .captured = clock_.steady(),
                                                   .sequence = next_sequence_++,
                                                   .fields = std::move(fields),
                                                   .pid = snapshot.pid};
}

// The ids come in the order of the map, which is not the order of capture.
std::vector<std::string> EmrBridge::stored_ids() const {
  std::lock_guard l(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, s] : snapshots_) ids.push_back(id);
  return ids;
}

// ---- the scan

namespace {

std::string app_name_of(int32_t pid) {
  char buffer[256];
  // strnlen keeps the read within the buffer even without a terminator. A name that is not valid
  // UTF-8 falls back to the general one, as a failed lookup does.
  if (native::cv_app_name_for_pid(pid, buffer, sizeof buffer)) {
    const std::string_view name(buffer, ::strnlen(buffer, sizeof buffer));
    if (unicode::is_valid_utf8(name)) return std::string(name);
  }
  return "External App";
}

// The focused window, else the main one, else the first.
std::optional<OwnedAx> chart_window(AxElement app) {
  std::optional<OwnedAx> window = copy_element_attr(app);
  if (!window) window = copy_element_named(app, "AXMainWindow");
  if (!window) {
    auto windows = copy_children_attr(app, "AXWindows");
    if (!windows.empty()) window = std::move(windows.front());
  }
  return window;
}

// Every field is entered twice: in `fields`, which goes to the caller, and in `stored` under the
// same id, with the element and whether its value can be set, which stays in the bridge for the
// push.
struct ScanFindings {
  std::vector<EmrField> fields;
  std::unordered_map<std::string, StoredField> stored;
  std::string visible;
  std::set<std::string> seen;  // snippets already in `visible`
  size_t visited = 0;
  size_t unvisited = 0;  // left in the queue when the budget ran out
};

void note_visible_text(AxElement element, ScanFindings& found) {
  if (auto value = copy_string_attr(element, "AXValue")) append_visible_snippet(found.visible, found.seen, *value);
  if (auto title = copy_string_attr(element, "AXTitle")) append_visible_snippet(found.visible, found.seen, *title);
}

void note_field(const ScanQueueItem& item, const std::string& role, const std::optional<std::string>& subrole,
                ScanFindings& found) {
  const AxElement element = item.element.get();
  const std::optional<bool> enabled = copy_bool_attr(element, "AXEnabled");
  const bool settable = ax().is_attribute_settable(element, "AXValue").value_or(false);
  // An unreadable AXEnabled passes, since an empty optional differs from false; only an explicit
  // false shuts the element out. A group with a settable value thus qualifies, while a slider does
  // not.
  const bool qualifies =
      enabled != false && (kAlwaysFieldRoles.contains(role) || (settable && !kNeverFieldRoles.contains(role)));
  if (!qualifies) return;
  std::string label = field_label(element, item.context_label, found.fields.size());
  // Leaves before anything is added, so a skipped browser control uses up no number and the ids
  // stay without gaps.
  if (is_browser_chrome(label, role, subrole)) return;
  // Writable holds even where the value cannot be set, as the push can still paste. An element
  // without a role is reported as a text field.
  EmrField field{.id = fmt::format("cv_field_{}", found.fields.size()),
                 .label = std::move(label),
                 .role = role.empty() ? "AXTextField" : role,
                 .currentValue = "",
                 .writable = true,
                 .isMultiline = is_multiline(role)};
  // Cut to 600 characters for the caller. The push only asks whether this copy is empty and reads
  // the live value when it needs the text itself.
  if (auto value = copy_string_attr(element, "AXValue"))
    field.currentValue = truncate_chars(unicode::unicode_trim(*value), 600);
  // The map gets its copy first; after the move in the next line the field is spent.
  found.stored.emplace(field.id, StoredField{field, item.element, settable});
  found.fields.push_back(std::move(field));
}

// Each child carries the nearest heading or static text before it as the context of its label.
void queue_children(const ScanQueueItem& item, std::deque<ScanQueueItem>& queue) {
  // Starts empty for each parent, so a heading labels only its later siblings. With the children
  // "Allergies", field, field, both fields carry "Allergies" until another text takes over. Texts
  // under 2 or over 80 bytes, such as a paragraph of help, leave the earlier one in force.
  std::string running;
  for (auto& child : copy_children_attr(item.element.get(), "AXChildren")) {
    const auto child_role = copy_string_attr(child.get(), "AXRole");
    if (child_role == "AXHeading" || child_role == "AXStaticText") {
      auto text = copy_string_attr(child.get(), "AXValue");
      if (!text) text = copy_string_attr(child.get(), "AXTitle");
      if (text) {
        const std::string_view trimmed = unicode::unicode_trim(*text);
        if (trimmed.size() >= 2 && trimmed.size() <= 80) running = std::string(trimmed);
      }
    }
    queue.push_back(ScanQueueItem{std::move(child), item.depth + 1,
                                  running.empty() ? std::nullopt : std::optional<std::string>(running)});
  }
}

// Breadth first from the window, within the element count and the time budget.
ScanFindings scan_window(const OwnedAx& window, util::Clock& clock) {
  ScanFindings found;
  std::deque<ScanQueueItem> queue;
  const auto start = clock.steady();
  queue.push_back(ScanQueueItem{window, 0, std::nullopt});
  while (!queue.empty()) {
    // Tested between elements, not during one, so a slow element can carry the scan past its time
    // budget. What was found until then is kept, and the rest is only counted.
    if (found.visited >= kMaxElements || clock.steady() - start >= kScanTimeBudget) break;
    ScanQueueItem item = std::move(queue.front());
    queue.pop_front();
    const AxElement element = item.element.get();
    (void)ax().set_messaging_timeout(element, kElementTimeout);
    const std::string role = copy_string_attr(element, "AXRole").value_or("");
    const std::optional<std::string> subrole = copy_string_attr(element, "AXSubrole");
    // Password fields are never read, reported or written.
    const bool secure = role == kSecure || subrole == kSecure;
    if (!secure && kTextRoles.contains(role)) note_visible_text(element, found);
    // Once kMaxFields is reached the walk still goes on, because later elements may add visible
    // text.
    if (!secure && found.fields.size() < kMaxFields) note_field(item, role, subrole, found);
    // Elements at kMaxDepth are examined but not opened, with the window itself at depth 0. Menu
    // bars and toolbars are likewise looked at without their children.
    if (item.depth < kMaxDepth && role != "AXMenuBar" && role != "AXToolbar") queue_children(item, queue);
    ++found.visited;
  }
  found.unvisited = queue.size();
  return found;
}

}  // namespace

Result<EmrWindowSnapshot> EmrBridge::capture_snapshot() {
  if (!ax().is_trusted()) return fail(std::string(kScanNotTrusted.on(platform_)));
  // Any value below 1 means that no other application's window was found.
  const int32_t pid = native::cv_top_external_window_pid();
  if (pid < 1) return fail(std::string(kNoExternalWindow));
  const std::string app_name = app_name_of(pid);

  OwnedAx app = OwnedAx::adopt(ax().application(pid));
  if (!app) return fail(std::string(kCannotAttach));
  (void)ax().set_messaging_timeout(app.get(), kAppTimeout);
  // Browsers and Electron apps build their accessibility tree only when asked; failures are fine.
  (void)ax().set_attribute(app.get(), "AXManualAccessibility", true);
  (void)ax().set_attribute(app.get(), "AXEnhancedUserInterface", true);

  std::optional<OwnedAx> window = chart_window(app.get());
  if (!window)
    return fail("Couldn't read a visible window from {}. Make sure the chart window is open and not minimized.",
                app_name);
  (void)ax().set_messaging_timeout(window->get(), kAppTimeout);
  std::string window_title = app_name;
  // A blank title counts as none, so the application's name stands in and is also what the push
  // will compare with.
  if (auto title = copy_string_attr(window->get(), "AXTitle"); title && !unicode::unicode_trim(*title).empty())
    window_title = std::move(*title);

  ScanFindings found = scan_window(*window, clock_);
  EmrWindowSnapshot snapshot{.snapshotId = util::Uuid::new_v4().to_string(),
                             .appName = app_name,
                             .windowTitle = window_title,
                             .pid = pid,
                             .visibleText = std::move(found.visible),
                             .fields = std::move(found.fields),
                             .capturedAtMs = wall_ms(clock_)};
  // Stored before the return, so the id the caller receives can be pushed at once.
  store(snapshot, std::move(found.stored));
  logger()->info("EMR scan of pid {}: {} elements visited ({} left), {} fields, {} bytes of visible text", pid,
                 found.visited, found.unvisited, snapshot.fields.size(), snapshot.visibleText.size());
  return snapshot;
}

// ---- the push

namespace {

// The text written where the field's value can be set and reads back as written; false sends the
// fill down the paste road.
bool set_value_verified(const EmrFieldFill& fill, const StoredField& field, const std::string& plain) {
  // AXValue is set as a plain string here, so formatted text has to take the paste road.
  if (fill.richText || !field.value_settable || field.field.role == "AXWebArea") return false;
  const AxElement element = field.element.get();
  std::string value = plain;
  if (!fill.replaceExisting && !field.field.currentValue.empty()) {
    // The live text is taken because the scan's copy may be out of date and is cut short.
    // "Stable.\n" with the addition "Afebrile." becomes "Stable.", a blank line and "Afebrile.".
    auto live = copy_string_attr(element, "AXValue");
    if (live && !unicode::unicode_trim(*live).empty())
      value = std::string(unicode::unicode_trim_end(*live)) + "\n\n" + plain;
  }
  if (ax().set_attribute(element, "AXValue", value) != AxError::Success) return false;
  // A reported success does not prove that the text arrived, so it is read back. If "A\nB" returns
  // as "A B", the whole differs but the first line "A" is found, and the fill counts.
  auto back = copy_string_attr(element, "AXValue");
  // Some records reformat what they take (joined lines, say): its first line still shows it landed.
  return back && !back->empty() && (*back == value || back->find(first_line(plain)) != std::string::npos);
}

// For an append: the caret after the field's text, its trailing white space selected so the
// paste replaces it. Answers whether the paste needs a blank line first; an error when the caret
// cannot be placed.
Result<bool> place_caret_for_append(AxElement element) {
  auto live = copy_string_attr(element, "AXValue");
  if (!live || unicode::unicode_trim(*live).empty()) return false;
  // Accessibility ranges count UTF-16 units, not bytes. For "Stable. \n" kept is 7 and total 9, so
  // the range starts at 7 and covers the 2 trailing characters; without trailing white space it is
  // a bare caret at the end.
  const auto kept = static_cast<int64_t>(native::utf8_to_utf16(unicode::unicode_trim_end(*live)).size());
  const auto total = static_cast<int64_t>(native::utf8_to_utf16(*live).size());
  if (ax().set_attribute(element, "AXSelectedTextRange", native::AxRange{kept, total - kept}) != AxError::Success)
    return fail(std::string(kNoCaretAtEnd));
  return true;
}

}  // namespace

// Answers the reason to stop, or none when the push may go on. The title check needs a title that
// could be read; without one it raises no objection.
std::optional<std::string> EmrBridge::bring_to_front(int32_t pid, const std::string& expected_window_title,
                                                     const std::string& stored_title, const std::string& app_name) {
  if (!native::cv_activate_pid(pid)) return std::string(kCouldNotFocus);
  const auto deadline = clock_.steady() + 450ms;
  while (clock_.steady() < deadline && native::corvale_frontmost_application_pid() != pid) clock_.sleep_for(25ms);
  // Asked again because the loop also ends when its 450 ms are over.
  if (native::corvale_frontmost_application_pid() != pid) return std::string(kNotFront);
  // Held against the scan's title too: an empty expected title must not switch this guard off.
  OwnedAx app = OwnedAx::adopt(ax().application(pid));
  if (!app) return std::nullopt;
  auto window = copy_element_attr(app.get());
  if (!window) window = copy_element_named(app.get(), "AXMainWindow");
  if (!window) return std::nullopt;
  auto live = copy_string_attr(window->get(), "AXTitle");
  if (live && (!window_titles_match(expected_window_title, *live, app_name) ||
               !window_titles_match(stored_title, *live, app_name)))
    return fmt::format("EMR window changed to \"{}\". Stopped to avoid writing into the wrong chart.", *live);
  return std::nullopt;
}

EmrBridge::FillOutcome EmrBridge::fill_field(int32_t pid, const EmrFieldFill& fill, const StoredField& field) {
  // What lands in the record must read as it is stored: no hidden controls, typed or set.
  const std::string normalized =
      output_normalizer::normalize_generated_output(clipboard::clean_for_delivery(fill.value, "Smart Push value"));
  const std::string plain = markdown_clipboard::markdown_to_plain_text(normalized);
  // "filled" means the text was read back from the field, "pasted" only that the keys were sent;
  // the caller sees the difference in the status and the method.
  if (set_value_verified(fill, field, plain)) return {"filled", "ax_value", std::nullopt};
  return paste_into(pid, fill, field, normalized, plain);
}

EmrBridge::FillOutcome EmrBridge::paste_into(int32_t pid, const EmrFieldFill& fill, const StoredField& field,
                                             const std::string& normalized, const std::string& plain) {
  const AxElement element = field.element.get();
  auto failed = [](std::string error) { return FillOutcome{"failed", "clipboard_paste", std::move(error)}; };
  if (ax().set_attribute(element, "AXFocused", true) != AxError::Success)
    (void)ax().perform_action(element, "AXPress");  // a click focuses what refuses AXFocused
  clock_.sleep_for(55ms);
  // A paste writes wherever the chart's focus is: into a chart that re-laid its form since the
  // scan (or kept its focus elsewhere) it would land in some other field.
  if (!focus_settles_on(pid, element)) return failed(std::string(kNotFocused));
  // Append: after the field's text, its trailing white space replaced by one blank line, as the
  // value road writes it (a focused entry may have selected all of its text).
  bool separate = false;
  if (!fill.replaceExisting) {
    auto placed = place_caret_for_append(element);
    if (!placed) return failed(placed.error().message);
    separate = *placed;
  }
  // Formatted text takes the blank line as a paste of its own: its formats have no room for one.
  if (separate && fill.richText) {
    if (auto r = paste_clipboard(pid, [&] { return write_plain_to_clipboard(kAppendSeparator); }); !r)
      return failed(r.error().message);
    // The blank line is already in the field, so the main write must not add it a second time.
    separate = false;
  }
  auto written = [&]() -> Result<> {
    // Only plain fills get here with the separator still due, so no formatting is lost by writing
    // plain text.
    if (separate) return write_plain_to_clipboard(std::string(kAppendSeparator) + plain);
    return write_fill_to_clipboard(fill, normalized, plain);
  };
  auto select_old = [&] {
    // An append has its caret placed already, and a select-all would make the paste replace the
    // text it should follow.
    if (!fill.replaceExisting) return;
    auto live = copy_string_attr(element, "AXValue");
    // The live text decides; only when it cannot be read does the scan's value. A field holding
    // nothing but white space gets no select-all.
    const bool select = live ? !unicode::unicode_trim(*live).empty() : !field.field.currentValue.empty();
    if (select) {
      (void)send_select_all_shortcut();  // without it the paste lands beside the old text
      clock_.sleep_for(25ms);
    }
  };
  if (auto r = paste_clipboard(pid, written, select_old); !r) return failed(r.error().message);
  return {"pasted", "clipboard_paste", std::nullopt};
}

Result<EmrPushResult> EmrBridge::push_fields(const std::string& snapshot_id, const std::string& expected_window_title,
                                             const std::vector<EmrFieldFill>& fills) {
  if (!ax().is_trusted()) return fail(std::string(kPushNotTrusted.on(platform_)));

  // `fill` points into the caller's vector, which outlasts the call, while `stored` is a copy that
  // keeps its element alive by itself.
  struct WorkItem {
    const EmrFieldFill* fill = nullptr;
    std::optional<StoredField> stored = {};
  };
  std::vector<WorkItem> work;
  std::string stored_title, app_name;
  int32_t pid = 0;
  {
    // Held only for the lookup. The push sleeps and waits for the chart, and scans can store their
    // snapshots meanwhile.
    std::lock_guard l(mu_);
    auto it = snapshots_.find(snapshot_id);
    if (it == snapshots_.end()) return fail(std::string(kSnapshotExpired));
    stored_title = it->second.window_title;
    app_name = it->second.app_name;
    pid = it->second.pid;
    for (const auto& fill : fills) {
      auto f = it->second.fields.find(fill.fieldId);
      // An unknown field id stays in the list and fails on its own later, so the results match the
      // fills one to one and in order.
      work.push_back(WorkItem{&fill, f == it->second.fields.end() ? std::nullopt : std::optional(f->second)});
    }
  }

  // Used only before the first write: every fill counts as failed and the list of results stays
  // empty.
  auto stop = [&](std::string reason) -> EmrPushResult {
    logger()->warn("Smart Push to pid {} stopped before the first of {} fills", pid, fills.size());
    return EmrPushResult{.filledCount = 0,
                         .failedCount = static_cast<uint32_t>(fills.size()),
                         .abortedReason = std::move(reason),
                         .results = {}};
  };
  // Compared with the scan first, which needs no activation, so a mismatch leaves the user's
  // windows as they are.
  if (!window_titles_match(expected_window_title, stored_title, app_name)) return stop(std::string(kTargetChanged));
  // Taken before the activation: another push that brought its own chart to the front between
  // this push's focus check and its Command+V would receive this push's text.
  std::lock_guard serial(push_lock());
  if (auto refused = bring_to_front(pid, expected_window_title, stored_title, app_name)) return stop(*refused);

  // Read under the push lock; otherwise it could pick up another push's text and later restore
  // that as the user's own.
  const std::optional<std::string> saved = native::pasteboard().read().plain;
  EmrPushResult result;
  size_t pasted = 0;
  for (const auto& w : work) {
    FillOutcome outcome;
    // Checked before every fill, since the user may switch applications at any moment. The loop
    // does not break, so each remaining fill gets a result: if the focus leaves before the last of
    // three, 2 are filled and 1 failed, with three entries.
    if (native::corvale_frontmost_application_pid() != pid) {
      outcome = {"skipped", "none", std::string(kFocusChanged)};
      result.abortedReason = std::string(kFocusLeft);
    } else if (!w.stored) {
      outcome = {"failed", "none", std::string(kFieldGone)};
    } else {
      outcome = fill_field(pid, *w.fill, *w.stored);
    }
    if (outcome.status == "pasted") ++pasted;
    // Worked out before the status is moved into the result below.
    const bool filled = outcome.status == "filled" || outcome.status == "pasted";
    (filled ? result.filledCount : result.failedCount) += 1;
    result.results.push_back(EmrFillItemResult{.fieldId = w.fill->fieldId,
                                               .label = w.stored ? w.stored->field.label : std::string(),
                                               .status = std::move(outcome.status),
                                               .method = std::move(outcome.method),
                                               .error = std::move(outcome.error)});
  }
  if (saved) {
    clock_.sleep_for(60ms);
    (void)native::pasteboard().write_plain(*saved);  // a failed restore is not reported
  }
  // The pasted ones are part of the filled count, so "3 filled (1 pasted)" means two were set
  // directly.
  logger()->info("Smart Push to pid {}: {} filled ({} pasted), {} failed of {}{}", pid, result.filledCount, pasted,
                 result.failedCount, fills.size(), result.abortedReason ? "; focus left mid-push" : "");
  return result;
}

}  // namespace corvale::emr_bridge
