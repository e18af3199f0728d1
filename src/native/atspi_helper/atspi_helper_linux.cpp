// corvale-atspi, the program's AT-SPI helper: the one user of libatspi on the program's behalf,
// in a process of its own, so that it never meets the accessibility bridge that GTK loads into the
// program for its own windows (both would share libatspi's D-Bus connection and dispatch it from
// two threads). The program starts it, talks to it over standard input and output in the line
// protocol of native/atspi_helper/atspi_wire.h and restarts it when it ends (native/desktop/atspi.h).
//
// One thread: requests are served one at a time in arrival order, and libatspi's bus is
// dispatched on the default main context between them. Standard input closed: the helper ends.
// It logs nothing: names, values and titles of other applications stay in the answers.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <atspi/atspi.h>
#include <glib-unix.h>

#include "native/accessibility.h"
#include "native/atspi_helper/atspi_wire.h"

namespace corvale::native {
namespace {

using json = nlohmann::json;
using atspi_wire::kSystemWide;

// libatspi's own default; the macOS default of 6 s would stall dictation on a hung application.
constexpr int kDefaultTimeoutMs = 2000;
// Young applications get more time (their first replies fill caches); libatspi's own figure.
constexpr int kStartupLeniencyMs = 15000;
constexpr size_t kSweepAt = 4096;
constexpr int kMaxSearched = 3000;
constexpr const char* kApplicationRootPath = "/org/a11y/atspi/accessible/root";

// ---- small RAII over GLib objects

struct GErrorSlot {
  GError* error = nullptr;
  ~GErrorSlot() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
  explicit operator bool() const { return error != nullptr; }
};

template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* owned) : p(owned) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~GRef() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  T* release() { return std::exchange(p, nullptr); }
  explicit operator bool() const { return p != nullptr; }
};

struct GFreeString {
  gchar* s = nullptr;
  ~GFreeString() { g_free(s); }
  std::string str() const { return s ? std::string(s) : std::string(); }
};

AxError from_error(const GError* error) {
  // libatspi's own word that the element's application has left the bus: the first code of its
  // error domain, which its public headers do not name (the message is translated).
  static const GQuark kAtspiError = g_quark_from_static_string("atspi_error");
  if (error && error->domain == kAtspiError && error->code == 0) return AxError::InvalidElement;
  const std::string_view m = error && error->message ? error->message : "";
  for (std::string_view t : {"NoReply", "Did not receive a reply", "Timeout", "timed out"})
    if (m.find(t) != std::string_view::npos) return AxError::CannotComplete;
  for (std::string_view t : {"UnknownObject", "Unknown object", "ServiceUnknown", "was not provided", "does not exist",
                             "Disconnected", "NameHasNoOwner"})
    if (m.find(t) != std::string_view::npos) return AxError::InvalidElement;
  return AxError::Failure;
}

// ---- text offsets: AT-SPI counts characters (code points), the interface UTF-16 units

// The byte length of the UTF-8 sequence led by c (a stray byte counts as one).
size_t sequence_length(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// The units of the first `characters` characters.
int64_t utf16_units_of_prefix(std::string_view utf8, int64_t characters) {
  int64_t units = 0;
  for (size_t i = 0; i < utf8.size() && characters > 0; --characters) {
    const size_t n = sequence_length(static_cast<unsigned char>(utf8[i]));
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

// A UTF-16 offset as a character offset; an offset inside a surrogate pair counts that character.
int64_t characters_of_units(std::string_view utf8, int64_t units) {
  int64_t chars = 0, seen = 0;
  for (size_t i = 0; i < utf8.size() && seen < units; ++chars) {
    const size_t n = sequence_length(static_cast<unsigned char>(utf8[i]));
    seen += n == 4 ? 2 : 1;
    i += n;
  }
  return chars;
}

// The characters [first, last) of the text, clamped to its end.
std::string characters_between(std::string_view utf8, int64_t first, int64_t last) {
  size_t i = 0, from = utf8.size();
  for (int64_t c = 0; i < utf8.size() && c < last; ++c) {
    if (c == first) from = i;
    i += sequence_length(static_cast<unsigned char>(utf8[i]));
  }
  i = std::min(i, utf8.size());
  return from < i ? std::string(utf8.substr(from, i - from)) : std::string();
}

bool has_state(AtspiStateSet* states, AtspiStateType state) {
  return states && atspi_state_set_contains(states, state);
}

const char* window_like(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_ALERT: return "AXWindow";
    default: return nullptr;
  }
}

// The AX role of an element from its AT-SPI role and states.
std::string ax_role(AtspiRole role, AtspiStateSet* states) {
  if (const char* w = window_like(role)) return w;
  switch (role) {
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY: {
      if (has_state(states, ATSPI_STATE_MULTI_LINE)) return "AXTextArea";
      if (has_state(states, ATSPI_STATE_SINGLE_LINE)) return "AXTextField";
      // Some toolkits give plain page text this role: only an editable one is a field.
      if (!has_state(states, ATSPI_STATE_EDITABLE)) return "AXStaticText";
      return role == ATSPI_ROLE_ENTRY ? "AXTextField" : "AXTextArea";
    }
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return "AXStaticText";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_MENU: return "AXMenu";
    case ATSPI_ROLE_LIST: return "AXList";
    case ATSPI_ROLE_TABLE: return "AXTable";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_IMAGE: return "AXImage";
    default: return "AXGroup";
  }
}

// ---- the backend: the element table, the timeouts, the connection

class Backend {
 public:
  // Connects to the accessibility bus; false when it cannot be reached (every call then answers
  // APIDisabled or nothing).
  bool connect() {
    // libatspi dispatches its bus on the default main context, which main() runs.
    if (atspi_get_a11y_bus()) {
      const int r = atspi_init();
      if (r == 0 || r == 1) desktop_ = GRef<AtspiAccessible>(atspi_get_desktop(0));
    }
    atspi_set_timeout(kDefaultTimeoutMs, kStartupLeniencyMs);
    applied_timeout_ms_ = kDefaultTimeoutMs;
    connected_ = static_cast<bool>(desktop_);
    return connected_;
  }

  bool connected() const { return connected_; }

  // The program that started the helper: its windows are never a target, and it waits for some
  // answers on the thread that serves its own accessibility tree, so asking it would stall both.
  void set_program_pid(int32_t pid) { program_pid_ = pid; }
  int32_t program_pid() const { return program_pid_; }

  AtspiAccessible* lookup(uint64_t id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.object;
  }

  // A handle for an accessible the caller holds a reference to (taken over), with one count.
  uint64_t adopt(AtspiAccessible* object) {
    if (!object) return 0;
    if (auto it = by_object_.find(object); it != by_object_.end()) {
      ++entries_[it->second].refs;
      g_object_unref(object);
      return it->second;
    }
    const uint64_t id = next_id_++;
    entries_[id] = Entry{object, 1};
    by_object_[object] = id;
    if (entries_.size() >= sweep_at_) sweep();
    return id;
  }

  void retain(uint64_t id) {
    if (auto it = entries_.find(id); it != entries_.end()) ++it->second.refs;
  }
  void release(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || --it->second.refs > 0) return;
    by_object_.erase(it->second.object);
    g_object_unref(it->second.object);
    entries_.erase(it);
    timeouts_.erase(id);
  }

  // The timeout libatspi applies to the next calls on this element.
  void apply_timeout(uint64_t id, AtspiAccessible* object) {
    int ms = global_timeout_ms_;
    if (auto it = timeouts_.find(id); it != timeouts_.end()) {
      ms = it->second;
    } else if (object) {
      auto* app = ATSPI_OBJECT(object)->app;
      if (app && app->bus_name)
        if (auto a = app_timeouts_.find(app->bus_name); a != app_timeouts_.end()) ms = a->second;
    }
    if (ms != applied_timeout_ms_) {
      atspi_set_timeout(ms, kStartupLeniencyMs);
      applied_timeout_ms_ = ms;
    }
  }

  // An element's messaging timeout (0: back to the default); the system-wide element's is the
  // default itself. An application's timeout holds for all of its elements; its root is known by
  // its path alone.
  void set_timeout(uint64_t id, int ms) {
    if (id == kSystemWide) {
      global_timeout_ms_ = ms > 0 ? ms : kDefaultTimeoutMs;
      return;
    }
    if (ms > 0)
      timeouts_[id] = ms;
    else
      timeouts_.erase(id);
    AtspiAccessible* object = lookup(id);
    const char* path = object ? ATSPI_OBJECT(object)->path : nullptr;
    auto* app = object ? ATSPI_OBJECT(object)->app : nullptr;
    if (!path || std::strcmp(path, kApplicationRootPath) != 0 || !app || !app->bus_name) return;
    if (ms > 0)
      app_timeouts_[app->bus_name] = ms;
    else
      app_timeouts_.erase(app->bus_name);
  }

  AtspiAccessible* desktop() { return desktop_.get(); }

 private:
  struct Entry {
    AtspiAccessible* object = nullptr;
    int refs = 0;
  };

  // Drops the handles whose remote objects are gone; runs when the table doubles.
  void sweep() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      AtspiStateSet* states = atspi_accessible_get_state_set(it->second.object);
      const bool gone = has_state(states, ATSPI_STATE_DEFUNCT);
      if (states) g_object_unref(states);
      if (gone) {
        by_object_.erase(it->second.object);
        g_object_unref(it->second.object);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    sweep_at_ = std::max(kSweepAt, entries_.size() * 2);
  }

  bool connected_ = false;
  int32_t program_pid_ = 0;
  int global_timeout_ms_ = kDefaultTimeoutMs;
  int applied_timeout_ms_ = 0;
  std::unordered_map<uint64_t, int> timeouts_;
  std::unordered_map<std::string, int> app_timeouts_;
  GRef<AtspiAccessible> desktop_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<AtspiAccessible*, uint64_t> by_object_;
  uint64_t next_id_ = kSystemWide + 1;
  size_t sweep_at_ = kSweepAt;
};

// ---- element reads and writes

struct Element {
  AtspiAccessible* object = nullptr;
  AtspiRole role = ATSPI_ROLE_INVALID;
  GRef<AtspiStateSet> states;
};

AxResult<Element> open_element(Backend& b, uint64_t id) {
  if (!b.connected()) return std::unexpected(AxError::APIDisabled);
  AtspiAccessible* object = b.lookup(id);
  if (!object) return std::unexpected(AxError::InvalidElement);
  b.apply_timeout(id, object);
  Element e;
  e.object = object;
  GErrorSlot error;
  e.role = atspi_accessible_get_role(object, error.out());
  if (error) return std::unexpected(from_error(error.error));
  e.states = GRef<AtspiStateSet>(atspi_accessible_get_state_set(object));
  if (has_state(e.states.get(), ATSPI_STATE_DEFUNCT)) return std::unexpected(AxError::InvalidElement);
  return e;
}

bool is_password(const Element& e) { return e.role == ATSPI_ROLE_PASSWORD_TEXT; }

AxResult<std::string> whole_text(AtspiText* text) {
  GErrorSlot error;
  const gint count = atspi_text_get_character_count(text, error.out());
  if (error) return std::unexpected(from_error(error.error));
  GFreeString s{atspi_text_get_text(text, 0, count, error.out())};
  if (error) return std::unexpected(from_error(error.error));
  return s.str();
}

// The selection (or the caret as an empty one) in characters.
AxResult<std::pair<int64_t, int64_t>> selection_characters(AtspiText* text) {
  GErrorSlot error;
  const gint n = atspi_text_get_n_selections(text, error.out());
  if (error) return std::unexpected(from_error(error.error));
  if (n > 0) {
    AtspiRange* range = atspi_text_get_selection(text, 0, error.out());
    if (error || !range) {
      g_free(range);
      return std::unexpected(error ? from_error(error.error) : AxError::NoValue);
    }
    const auto out = std::pair<int64_t, int64_t>{std::min(range->start_offset, range->end_offset),
                                                 std::max(range->start_offset, range->end_offset)};
    g_free(range);
    return out;
  }
  const gint caret = atspi_text_get_caret_offset(text, error.out());
  if (error) return std::unexpected(from_error(error.error));
  if (caret < 0) return std::unexpected(AxError::NoValue);
  return std::pair<int64_t, int64_t>{caret, caret};
}

std::optional<std::string> object_attribute(AtspiAccessible* object, const char* key) {
  GErrorSlot error;
  GHashTable* table = atspi_accessible_get_attributes(object, error.out());
  if (!table) return std::nullopt;
  std::optional<std::string> out;
  if (const auto* v = static_cast<const char*>(g_hash_table_lookup(table, key))) out = std::string(v);
  g_hash_table_unref(table);
  return out;
}

AtspiAccessible* labelled_by(AtspiAccessible* object) {
  GErrorSlot error;
  GArray* relations = atspi_accessible_get_relation_set(object, error.out());
  if (!relations) return nullptr;
  AtspiAccessible* target = nullptr;
  for (guint i = 0; i < relations->len; ++i) {
    AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
    if (!target && atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABELLED_BY &&
        atspi_relation_get_n_targets(r) > 0)
      target = atspi_relation_get_target(r, 0);
    g_object_unref(r);
  }
  g_array_free(relations, TRUE);
  return target;
}

std::vector<GRef<AtspiAccessible>> children_of(AtspiAccessible* object, int limit = 10000) {
  std::vector<GRef<AtspiAccessible>> out;
  GErrorSlot error;
  const gint n = atspi_accessible_get_child_count(object, error.out());
  if (error || n <= 0) return out;
  for (gint i = 0; i < n && i < limit; ++i) {
    GErrorSlot e;
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, e.out())) out.emplace_back(child);
  }
  return out;
}

AtspiRole role_of(AtspiAccessible* object) {
  GErrorSlot error;
  return atspi_accessible_get_role(object, error.out());
}

bool object_has_state(AtspiAccessible* object, AtspiStateType state) {
  GRef<AtspiStateSet> states(atspi_accessible_get_state_set(object));
  return has_state(states.get(), state);
}

// A focused element at or below root, or null: the toolkit's collection search when it has one,
// else a walk through what is showing.
AtspiAccessible* focused_below(AtspiAccessible* root) {
  if (GRef<AtspiCollection> collection{atspi_accessible_get_collection_iface(root)}) {
    GRef<AtspiStateSet> wanted(atspi_state_set_new(nullptr));
    atspi_state_set_add(wanted.get(), ATSPI_STATE_FOCUSED);
    GRef<AtspiMatchRule> rule(atspi_match_rule_new(wanted.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                   ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                   nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    GErrorSlot error;
    GArray* found = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                 TRUE, error.out());
    if (found) {
      AtspiAccessible* hit = found->len > 0 ? g_array_index(found, AtspiAccessible*, 0) : nullptr;
      for (guint i = 1; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
      g_array_free(found, TRUE);
      if (hit) return hit;
      if (!error) return nullptr;
    }
  }
  std::deque<GRef<AtspiAccessible>> queue;
  queue.emplace_back(ATSPI_ACCESSIBLE(g_object_ref(root)));
  int searched = 0;
  while (!queue.empty() && searched++ < kMaxSearched) {
    GRef<AtspiAccessible> node = std::move(queue.front());
    queue.pop_front();
    GRef<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
    if (has_state(states.get(), ATSPI_STATE_FOCUSED)) return node.release();
    if (!has_state(states.get(), ATSPI_STATE_SHOWING) && node.get() != root) continue;
    for (auto& child : children_of(node.get(), 500)) queue.push_back(std::move(child));
  }
  return nullptr;
}

// Children in the order a reader meets them: rows from the top, each row from the left. Toolkits
// list children in an order of their own (a GTK grid lists the last attached first, so a form
// would read bottom up with each value before its label). Kept as listed when a child has no
// place on screen (hidden, or no component): the list order is then all there is to go by.
std::vector<GRef<AtspiAccessible>> in_reading_order(std::vector<GRef<AtspiAccessible>> children) {
  if (children.size() < 2) return children;
  struct Placed {
    size_t index;
    AtspiRect box;
  };
  std::vector<Placed> placed;
  placed.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    GRef<AtspiComponent> component(atspi_accessible_get_component_iface(children[i].get()));
    if (!component) return children;
    GErrorSlot error;
    AtspiRect* box = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_WINDOW, error.out());
    const bool usable = box && !error && box->width > 0 && box->height > 0;
    if (usable) placed.push_back({i, *box});
    g_free(box);
    if (!usable) return children;
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.box.y < b.box.y; });
  // A row: the elements that begin above the middle of every one in it so far (a tall sidebar
  // beside a form does not pull the form's rows into one).
  for (size_t row = 0; row < placed.size();) {
    int middle = placed[row].box.y + placed[row].box.height / 2;
    size_t end = row + 1;
    for (; end < placed.size() && placed[end].box.y < middle; ++end)
      middle = std::min(middle, placed[end].box.y + placed[end].box.height / 2);
    std::stable_sort(placed.begin() + static_cast<std::ptrdiff_t>(row), placed.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const Placed& a, const Placed& b) { return a.box.x < b.box.x; });
    row = end;
  }
  std::vector<GRef<AtspiAccessible>> out;
  out.reserve(children.size());
  for (const auto& p : placed) out.push_back(std::move(children[p.index]));
  return out;
}

// The application's windows, the active one first.
std::vector<GRef<AtspiAccessible>> windows_of(AtspiAccessible* app) {
  std::vector<GRef<AtspiAccessible>> active, rest;
  for (auto& child : children_of(app)) {
    if (object_has_state(child.get(), ATSPI_STATE_ACTIVE))
      active.push_back(std::move(child));
    else
      rest.push_back(std::move(child));
  }
  for (auto& r : rest) active.push_back(std::move(r));
  return active;
}

AtspiAccessible* focused_in_app(AtspiAccessible* app) {
  for (auto& window : windows_of(app)) {
    if (!object_has_state(window.get(), ATSPI_STATE_ACTIVE)) break;
    if (AtspiAccessible* hit = focused_below(window.get())) return hit;
  }
  return nullptr;
}

AtspiAccessible* application_of_pid(Backend& b, int32_t pid) {
  AtspiAccessible* desktop = b.desktop();
  if (!desktop || pid <= 0) return nullptr;
  // The program's own tree is served by the thread that waits for these answers.
  if (pid == b.program_pid()) return nullptr;
  for (auto& app : children_of(desktop)) {
    GErrorSlot error;
    if (static_cast<int32_t>(atspi_accessible_get_process_id(app.get(), error.out())) == pid && !error)
      return app.release();
  }
  return nullptr;
}

// The window an element lies in: the ancestor just below the application.
AtspiAccessible* window_of(AtspiAccessible* object) {
  GRef<AtspiAccessible> node(ATSPI_ACCESSIBLE(g_object_ref(object)));
  for (int depth = 0; depth < 256; ++depth) {
    GErrorSlot error;
    GRef<AtspiAccessible> parent(atspi_accessible_get_parent(node.get(), error.out()));
    if (!parent) return nullptr;
    if (role_of(parent.get()) == ATSPI_ROLE_APPLICATION) return node.release();
    node = std::move(parent);
  }
  return nullptr;
}

AxResult<AxValue> element_result(Backend& b, AtspiAccessible* owned) {
  if (!owned) return std::unexpected(AxError::NoValue);
  return AxValue{AxElement{b.adopt(owned)}};
}

AxResult<AxValue> read_system_wide(Backend& b, std::string_view name) {
  if (!b.connected()) return std::unexpected(AxError::APIDisabled);
  if (name == "AXRole") return AxValue{std::string("AXSystemWide")};
  if (name != "AXFocusedUIElement" && name != "AXFocusedApplication")
    return std::unexpected(AxError::AttributeUnsupported);
  b.apply_timeout(kSystemWide, nullptr);
  for (auto& app : children_of(b.desktop())) {
    if (b.program_pid() > 0) {
      GErrorSlot error;  // the bus answers this, not the application
      if (static_cast<int32_t>(atspi_accessible_get_process_id(app.get(), error.out())) == b.program_pid() && !error)
        continue;
    }
    AtspiAccessible* hit = focused_in_app(app.get());
    if (!hit) continue;
    if (name == "AXFocusedApplication") {
      g_object_unref(hit);
      return element_result(b, app.release());
    }
    return element_result(b, hit);
  }
  return std::unexpected(AxError::NoValue);
}

AxResult<AxValue> read_attribute(Backend& b, uint64_t id, std::string_view name) {
  if (id == kSystemWide) return read_system_wide(b, name);
  auto opened = open_element(b, id);
  if (!opened) return std::unexpected(opened.error());
  const Element& e = *opened;
  AtspiStateSet* states = e.states.get();
  GErrorSlot error;
  auto text_string = [&](gchar* owned) -> AxResult<AxValue> {
    GFreeString s{owned};
    if (error) return std::unexpected(from_error(error.error));
    return AxValue{s.str()};
  };

  if (name == "AXRole") return AxValue{ax_role(e.role, states)};
  if (name == "AXTitle") return text_string(atspi_accessible_get_name(e.object, error.out()));
  if (name == "AXDescription") return text_string(atspi_accessible_get_description(e.object, error.out()));
  if (name == "AXHelp") return std::unexpected(AxError::AttributeUnsupported);

  if (e.role == ATSPI_ROLE_APPLICATION) {
    if (name == "AXFocusedUIElement") return element_result(b, focused_in_app(e.object));
    if (name == "AXFocusedWindow" || name == "AXMainWindow") {
      auto windows = windows_of(e.object);
      for (auto& w : windows) {
        const bool active = object_has_state(w.get(), ATSPI_STATE_ACTIVE);
        if (active || (name == "AXMainWindow" && object_has_state(w.get(), ATSPI_STATE_SHOWING)))
          return element_result(b, w.release());
      }
      return std::unexpected(AxError::NoValue);
    }
    if (name == "AXFrontmost") {
      for (auto& w : children_of(e.object))
        if (object_has_state(w.get(), ATSPI_STATE_ACTIVE)) return AxValue{true};
      return AxValue{false};
    }
    return std::unexpected(AxError::AttributeUnsupported);
  }

  if (name == "AXSubrole") {
    if (is_password(e)) return AxValue{std::string("AXSecureTextField")};
    return std::unexpected(AxError::NoValue);
  }
  if (name == "AXEnabled")
    return AxValue{has_state(states, ATSPI_STATE_ENABLED) || has_state(states, ATSPI_STATE_SENSITIVE)};
  if (name == "AXFocused") return AxValue{has_state(states, ATSPI_STATE_FOCUSED)};
  if (name == "AXReadOnly") return AxValue{has_state(states, ATSPI_STATE_READ_ONLY)};
  if (name == "AXMain") return AxValue{has_state(states, ATSPI_STATE_ACTIVE)};
  if (name == "AXWindow") return element_result(b, window_of(e.object));
  if (name == "AXTitleUIElement") return element_result(b, labelled_by(e.object));
  if (name == "AXPlaceholderValue" || name == "AXDOMIdentifier") {
    auto v = object_attribute(e.object, name == "AXDOMIdentifier" ? "id" : "placeholder-text");
    if (!v) return std::unexpected(AxError::NoValue);
    return AxValue{std::move(*v)};
  }
  if (name == "AXIdentifier") {
    GFreeString s{atspi_accessible_get_accessible_id(e.object, error.out())};
    if (error || !s.s || !*s.s) return std::unexpected(AxError::NoValue);
    return AxValue{s.str()};
  }

  if (name == "AXValue" || name == "AXSelectedTextRange" || name == "AXSelectedText") {
    // A password's text is never asked for, not even to count or convert offsets.
    if (is_password(e)) return std::unexpected(AxError::NoValue);
    GRef<AtspiText> text(atspi_accessible_get_text_iface(e.object));
    if (!text) return std::unexpected(name == "AXValue" ? AxError::NoValue : AxError::AttributeUnsupported);
    auto whole = whole_text(text.get());
    if (!whole) return std::unexpected(whole.error());
    if (name == "AXValue") return AxValue{std::move(*whole)};
    auto sel = selection_characters(text.get());
    if (!sel) return std::unexpected(sel.error());
    if (name == "AXSelectedText") return AxValue{characters_between(*whole, sel->first, sel->second)};
    const int64_t start = utf16_units_of_prefix(*whole, sel->first);
    const int64_t end = utf16_units_of_prefix(*whole, sel->second);
    return AxValue{AxRange{start, end - start}};
  }
  return std::unexpected(AxError::AttributeUnsupported);
}

AxResult<bool> settable(Backend& b, uint64_t id, std::string_view name) {
  if (id == kSystemWide) return false;
  auto opened = open_element(b, id);
  if (!opened) return std::unexpected(opened.error());
  const Element& e = *opened;
  if (name == "AXManualAccessibility" || name == "AXEnhancedUserInterface") return e.role == ATSPI_ROLE_APPLICATION;
  if (name == "AXValue") {
    GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(e.object));
    return editable && has_state(e.states.get(), ATSPI_STATE_EDITABLE);
  }
  if (name == "AXFocused") return has_state(e.states.get(), ATSPI_STATE_FOCUSABLE);
  if (name == "AXSelectedTextRange") {
    if (is_password(e)) return false;
    GRef<AtspiText> text(atspi_accessible_get_text_iface(e.object));
    return static_cast<bool>(text);
  }
  return false;
}

AxError write_attribute(Backend& b, uint64_t id, std::string_view name, const AxValue& value) {
  if (id == kSystemWide) return AxError::IllegalArgument;
  auto opened = open_element(b, id);
  if (!opened) return opened.error();
  const Element& e = *opened;
  GErrorSlot error;
  // Toolkits here expose their trees without being asked.
  if (name == "AXManualAccessibility" || name == "AXEnhancedUserInterface") return AxError::Success;
  if (name == "AXValue") {
    const auto* s = std::get_if<std::string>(&value);
    if (!s) return AxError::IllegalArgument;
    GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(e.object));
    if (!editable || !has_state(e.states.get(), ATSPI_STATE_EDITABLE)) return AxError::AttributeUnsupported;
    const gboolean ok = atspi_editable_text_set_text_contents(editable.get(), s->c_str(), error.out());
    if (error) return from_error(error.error);
    return ok ? AxError::Success : AxError::Failure;
  }
  if (name == "AXFocused") {
    const auto* on = std::get_if<bool>(&value);
    if (!on || !*on) return AxError::IllegalArgument;
    // A toolkit entry selects all of its text when it is given the focus: asked of the field that
    // holds the focus already, that would leave the clinician's next keystroke replacing it all.
    // Some toolkits keep the focused state in a window that is not active, which still needs it.
    if (has_state(e.states.get(), ATSPI_STATE_FOCUSED)) {
      GRef<AtspiAccessible> window(window_of(e.object));
      if (window && object_has_state(window.get(), ATSPI_STATE_ACTIVE)) return AxError::Success;
    }
    GRef<AtspiComponent> component(atspi_accessible_get_component_iface(e.object));
    if (!component) return AxError::AttributeUnsupported;
    const gboolean ok = atspi_component_grab_focus(component.get(), error.out());
    if (error) return from_error(error.error);
    return ok ? AxError::Success : AxError::CannotComplete;
  }
  if (name == "AXSelectedTextRange") {
    const auto* range = std::get_if<AxRange>(&value);
    if (!range || range->location < 0 || range->length < 0) return AxError::IllegalArgument;
    if (is_password(e)) return AxError::AttributeUnsupported;
    GRef<AtspiText> text(atspi_accessible_get_text_iface(e.object));
    if (!text) return AxError::AttributeUnsupported;
    auto whole = whole_text(text.get());
    if (!whole) return whole.error();
    const auto start = static_cast<gint>(characters_of_units(*whole, range->location));
    const auto end = static_cast<gint>(characters_of_units(*whole, range->location + range->length));
    const gint n = atspi_text_get_n_selections(text.get(), error.out());
    if (error) return from_error(error.error);
    gboolean ok;
    if (end == start) {
      for (gint i = n - 1; i >= 0; --i) {
        GErrorSlot ignored;
        (void)atspi_text_remove_selection(text.get(), i, ignored.out());  // the caret set below decides
      }
      ok = atspi_text_set_caret_offset(text.get(), start, error.out());
    } else if (n > 0) {
      ok = atspi_text_set_selection(text.get(), 0, start, end, error.out());
    } else {
      ok = atspi_text_add_selection(text.get(), start, end, error.out());
    }
    if (error) return from_error(error.error);
    return ok ? AxError::Success : AxError::Failure;
  }
  return AxError::AttributeUnsupported;
}

AxError press(Backend& b, uint64_t id) {
  if (id == kSystemWide) return AxError::IllegalArgument;
  auto opened = open_element(b, id);
  if (!opened) return opened.error();
  GRef<AtspiAction> action(atspi_accessible_get_action_iface(opened->object));
  if (!action) return AxError::ActionUnsupported;
  GErrorSlot error;
  const gint n = atspi_action_get_n_actions(action.get(), error.out());
  if (error) return from_error(error.error);
  for (const char* wanted : {"click", "activate", "press"}) {
    for (gint i = 0; i < n; ++i) {
      GErrorSlot e;
      GFreeString action_name{atspi_action_get_action_name(action.get(), i, e.out())};
      if (!action_name.s || g_ascii_strcasecmp(action_name.s, wanted) != 0) continue;
      const gboolean ok = atspi_action_do_action(action.get(), i, e.out());
      if (e) return from_error(e.error);
      return ok ? AxError::Success : AxError::CannotComplete;
    }
  }
  return AxError::ActionUnsupported;
}

AxResult<int32_t> pid_of_element(Backend& b, uint64_t id) {
  if (id == kSystemWide) return std::unexpected(AxError::IllegalArgument);
  if (!b.connected()) return std::unexpected(AxError::APIDisabled);
  AtspiAccessible* object = b.lookup(id);
  if (!object) return std::unexpected(AxError::InvalidElement);
  b.apply_timeout(id, object);
  GErrorSlot error;
  const guint pid = atspi_accessible_get_process_id(object, error.out());
  if (error) return std::unexpected(from_error(error.error));
  if (pid == 0) return std::unexpected(AxError::InvalidElement);
  return static_cast<int32_t>(pid);
}

AxResult<std::vector<AxElement>> element_list(Backend& b, uint64_t id, std::string_view name) {
  if (id == kSystemWide) return std::unexpected(AxError::AttributeUnsupported);
  auto opened = open_element(b, id);
  if (!opened) return std::unexpected(opened.error());
  const bool windows = name == "AXWindows";
  if (!windows && name != "AXChildren") return std::unexpected(AxError::AttributeUnsupported);
  if (windows && opened->role != ATSPI_ROLE_APPLICATION) return std::unexpected(AxError::AttributeUnsupported);
  std::vector<AxElement> out;
  for (auto& child : windows ? windows_of(opened->object) : in_reading_order(children_of(opened->object)))
    out.push_back(AxElement{b.adopt(child.release())});
  return out;
}

// ---- serving the program's requests

json held(uint64_t id) { return id ? json::array({id}) : json::array(); }

json error_answer(AxError e) { return {{"err", static_cast<int>(e)}}; }

// The answer to one request; null for the requests that get none.
json answer(Backend& b, const json& request) {
  const std::string op = request.value("op", "");
  const uint64_t id = request.value("e", uint64_t{0});
  const std::string name = request.value("name", "");
  if (op == "application" || op == "app_name") {
    const int32_t pid = request.value("pid", 0);
    if (!b.connected() || pid <= 0) return op == "application" ? json{{"e", 0}} : json{{"v", nullptr}};
    b.apply_timeout(kSystemWide, nullptr);
    if (op == "application") {
      const uint64_t app = b.adopt(application_of_pid(b, pid));
      return {{"e", app}, {"held", held(app)}};
    }
    GRef<AtspiAccessible> app(application_of_pid(b, pid));
    if (!app) return {{"v", nullptr}};
    GErrorSlot error;
    GFreeString app_name{atspi_accessible_get_name(app.get(), error.out())};
    if (error || !app_name.s || !*app_name.s) return {{"v", nullptr}};
    return {{"v", app_name.str()}};
  }
  if (op == "copy") {
    auto v = read_attribute(b, id, name);
    if (!v) return error_answer(v.error());
    const auto* element = std::get_if<AxElement>(&*v);
    return {{"v", atspi_wire::value_to_json(*v)}, {"held", held(element ? element->id : 0)}};
  }
  if (op == "settable") {
    auto v = settable(b, id, name);
    if (!v) return error_answer(v.error());
    return {{"v", *v}};
  }
  if (op == "set") {
    auto value = atspi_wire::value_from_json(request.value("v", json()));
    if (!value) return error_answer(AxError::IllegalArgument);
    return error_answer(write_attribute(b, id, name, *value));
  }
  if (op == "press") return error_answer(press(b, id));
  if (op == "pid") {
    auto v = pid_of_element(b, id);
    if (!v) return error_answer(v.error());
    return {{"v", *v}};
  }
  if (op == "list") {
    auto v = element_list(b, id, name);
    if (!v) return error_answer(v.error());
    json ids = json::array();
    for (auto e : *v) ids.push_back(e.id);
    return {{"v", ids}, {"held", ids}};
  }
  if (op == "timeout") {
    b.set_timeout(id, request.value("ms", 0));
    return nullptr;
  }
  if (op == "retain" || op == "release") {
    if (id != kSystemWide) op == "retain" ? b.retain(id) : b.release(id);
    return nullptr;
  }
  return error_answer(AxError::IllegalArgument);
}

class Server {
 public:
  Server(Backend& b, GMainLoop* loop) : b_(b), loop_(loop) {}

  bool write(const json& message) {
    const std::string line = atspi_wire::line_of(message);
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  static gboolean readable(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<Server*>(data);
    // One read: it does not block once the descriptor is readable (standard input stays blocking,
    // as standard output, which shares its file with it, must).
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      self->pending_.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      self->closed_ = true;  // end of input (the program closed it or is gone), or an error
    self->serve();
    if (!self->closed_) return G_SOURCE_CONTINUE;
    g_main_loop_quit(self->loop_);
    return G_SOURCE_REMOVE;
  }

 private:
  // Serves every whole line received; a libatspi call that dispatches the loop again while one is
  // being served only adds to the lines, which this loop then takes in order.
  void serve() {
    if (serving_) return;
    serving_ = true;
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      const std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      auto request = atspi_wire::parse_line(line);
      if (!request) continue;
      json reply = answer(b_, *request);
      if (reply.is_null() || !request->contains("i")) continue;
      reply["i"] = (*request)["i"];
      if (!write(reply)) {
        closed_ = true;
        break;
      }
    }
    serving_ = false;
  }

  Backend& b_;
  GMainLoop* loop_;
  std::string pending_;
  bool serving_ = false;
  bool closed_ = false;
};

}  // namespace
}  // namespace corvale::native

int main(int argc, char** argv) {
  using namespace corvale::native;
  // A program that went away while an answer was being written ends the helper. Interrupts meant
  // for the program's process group do not: the helper ends with the program (its input closes,
  // or the kernel's parent-death signal), which may still be finishing calls.
  std::signal(SIGPIPE, SIG_DFL);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Backend backend;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--program-pid") continue;
    const std::string_view text(argv[i + 1]);
    int32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec == std::errc() && end == text.data() + text.size() && pid > 0) backend.set_program_pid(pid);
  }
  const bool connected = backend.connect();
  Server server(backend, loop);
  if (!server.write({{"ready", true}, {"version", atspi_wire::kVersion}, {"connected", connected}})) return 1;
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Server::readable, &server);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
