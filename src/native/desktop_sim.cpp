/*
 * Plays a whole desktop in memory, so that code written against accessibility, workspace and
 * keyboard can run without a real one. Applications are kept by pid, elements by id and windows in
 * front-to-back order, all behind mu_; key events edit the focused element of the frontmost
 * application, and later attribute reads see the result. Other setters script refusals, delays and
 * focus changes. Helpers such as node, app, new_node, raise_windows_of, insert_text and
 * count_write take no lock and expect the caller to hold mu_. The accessors at the end hand out an
 * installed facility, or this desktop where none is installed.
 */
#include "native/desktop_sim.h"

#include <unistd.h>

#include <algorithm>

#include "native/pasteboard.h"
#include "native/utf16.h"
#include "util/clock.h"

namespace corvale::native {
namespace {

// Holds no state of its own: keys and text go straight to the desktop, so several simulators share
// one modifier state, one text budget and one key log.
class SimKeySimulator final : public KeySimulator {
 public:
  explicit SimKeySimulator(SimDesktop& desktop) : desktop_(desktop) {}
  Result<> key_down(uint16_t code) override { return desktop_.key_event(code, true); }
  Result<> key_up(uint16_t code) override { return desktop_.key_event(code, false); }
  Result<> text(std::string_view character) override { return desktop_.type_character(character); }

 private:
  SimDesktop& desktop_;
};

// Forces a range into a text of the given size. The location is settled first because the room
// left for the length depends on it: with size 5, {3, 10} becomes {3, 2} and {9, 1} becomes {5,
// 0}.
AxRange clamp(AxRange r, int64_t size) {
  r.location = std::clamp<int64_t>(r.location, 0, size);
  r.length = std::clamp<int64_t>(r.length, 0, size - r.location);
  return r;
}

}  // namespace

SimDesktop& SimDesktop::instance() {
  static SimDesktop desktop;
  return desktop;
}

SimDesktop::SimDesktop() { reset(); }

// Returns to a desktop with only this process running, frontmost and trusted, and drops every
// scripted failure. Ids start again at 1, so an AxElement kept from before a reset must not be
// used afterwards: it may name a different node.
void SimDesktop::reset() {
  std::lock_guard l(mu_);
  nodes_.clear();
  apps_.clear();
  window_order_.clear();
  next_id_ = 1;
  system_node_ = new_node(Node{.kind = Kind::SystemWide});
  const int32_t own = static_cast<int32_t>(::getpid());
  AppRecord self{.info = {.pid = own, .name = "Corvale", .bundle_id = "com.corvale.app"}};
  self.node = new_node(Node{.kind = Kind::App, .pid = own});
  apps_[own] = self;
  frontmost_ = own;
  trusted_ = true;
  trust_prompts_ = 0;
  steal_after_paste_ = false;
  hook_ = nullptr;
  simulator_failure_.clear();
  // A negative budget means typing is not limited.
  text_budget_ = -1;
  text_failure_.clear();
  key_failures_.clear();
  release_failures_.clear();
  command_down_ = false;
  key_log_.clear();
  pastes_ = 0;
  handles_.clear();
  retains_.clear();
  latency_ = {};
  latency_clock_ = nullptr;
  ax_calls_ = 0;
}

// Ids begin at 1 and are not reused until reset, which leaves 0 free to mean none in fields such
// as focused, focused_window and window.
uint64_t SimDesktop::new_node(Node n) {
  const uint64_t id = next_id_++;
  nodes_[id] = std::move(n);
  return id;
}

// A node that is no longer alive is treated as missing, so accessibility calls on it answer
// InvalidElement. The record itself stays in nodes_, where value_of and selection_of can still
// read it.
SimDesktop::Node* SimDesktop::node(AxElement e) {
  auto it = nodes_.find(e.id);
  return it == nodes_.end() || !it->second.alive ? nullptr : &it->second;
}
const SimDesktop::Node* SimDesktop::node(AxElement e) const {
  auto it = nodes_.find(e.id);
  return it == nodes_.end() || !it->second.alive ? nullptr : &it->second;
}
SimDesktop::AppRecord* SimDesktop::app(int32_t pid) {
  auto it = apps_.find(pid);
  return it == apps_.end() ? nullptr : &it->second;
}
const SimDesktop::AppRecord* SimDesktop::app(int32_t pid) const {
  auto it = apps_.find(pid);
  return it == apps_.end() ? nullptr : &it->second;
}

void SimDesktop::add_app(RunningApp info) {
  std::lock_guard l(mu_);
  // A known pid only has its info replaced; its node, focus and scripted behaviour stay.
  if (auto* a = app(info.pid)) {
    a->info = std::move(info);
    return;
  }
  AppRecord r{.info = info};
  r.node = new_node(Node{.kind = Kind::App, .pid = info.pid});
  apps_[info.pid] = std::move(r);
}

// Moves the pid's windows to the front and keeps the order within both groups: with windows A1,
// B1, A2, B2, raising B gives B1, B2, A1, A2.
void SimDesktop::raise_windows_of(int32_t pid) {
  std::stable_partition(window_order_.begin(), window_order_.end(), [&](uint64_t id) { return nodes_[id].pid == pid; });
}

void SimDesktop::set_frontmost(int32_t pid) {
  std::lock_guard l(mu_);
  auto* a = app(pid);
  if (!a || a->info.terminated) return;
  frontmost_ = pid;
  raise_windows_of(pid);
}

// The record stays, so running_application still answers it with the terminated flag set, while
// frontmost_application, application and activate treat it as gone.
void SimDesktop::terminate(int32_t pid) {
  std::lock_guard l(mu_);
  auto* a = app(pid);
  if (!a) return;
  a->info.terminated = true;
  if (frontmost_ == pid) frontmost_ = 0;
}

// The new window goes on top of the stack, but frontmost_ does not change, and only an application
// without a focused window takes it as one. The pid written into the frame replaces whatever the
// caller put there.
AxElement SimDesktop::add_window(int32_t pid, ScreenWindow frame) {
  std::lock_guard l(mu_);
  frame.owner_pid = pid;
  const uint64_t id = new_node(Node{.kind = Kind::Window, .pid = pid, .role = "AXWindow", .frame = frame});
  window_order_.insert(window_order_.begin(), id);
  if (auto* a = app(pid); a && !a->focused_window) a->focused_window = id;
  return AxElement{id};
}

void SimDesktop::set_window_on_screen(AxElement window, bool on_screen) {
  std::lock_guard l(mu_);
  if (auto* n = node(window)) n->on_screen = on_screen;
}

AxElement SimDesktop::add_element(int32_t pid, ElementSpec spec) {
  std::lock_guard l(mu_);
  Node n{.kind = Kind::Element, .pid = pid};
  n.role = std::move(spec.role);
  n.subrole = std::move(spec.subrole);
  n.identifier = std::move(spec.identifier);
  n.dom_identifier = std::move(spec.dom_identifier);
  // Text is held as UTF-16 because ranges count UTF-16 units: a character above U+FFFF takes two.
  // The text has to be set before the selection is clamped against its size.
  if (spec.value) n.text = utf8_to_utf16(*spec.value);
  n.selection = clamp(spec.selection, n.text ? static_cast<int64_t>(n.text->size()) : 0);
  n.value_settable = spec.value_settable;
  n.enabled = spec.enabled;
  n.read_only = spec.read_only;
  n.window = spec.window.id;
  return AxElement{new_node(std::move(n))};
}

// Sets the focus inside the element's application only; set_frontmost decides whether keys reach
// that application.
void SimDesktop::focus_element(AxElement element) {
  std::lock_guard l(mu_);
  auto* n = node(element);
  if (!n) return;
  auto* a = app(n->pid);
  if (!a) return;
  a->focused = element.id;
  if (n->window) a->focused_window = n->window;
}

void SimDesktop::clear_focus(int32_t pid) {
  std::lock_guard l(mu_);
  if (auto* a = app(pid)) a->focused = 0;
}

AxElement SimDesktop::focus_new_field(const std::string& name, const std::string& bundle_id, int32_t pid,
                                      const std::string& role, const std::string& value, AxRange selection) {
  {
    // An application that was terminated is revived here, since set_frontmost ignores a terminated
    // one. The block ends the lock before the calls below, which take it themselves.
    std::lock_guard l(mu_);
    if (auto* a = app(pid)) {
      a->info.name = name;
      a->info.bundle_id = bundle_id;
      a->info.terminated = false;
    }
  }
  if (!running_application(pid)) add_app(RunningApp{.pid = pid, .name = name, .bundle_id = bundle_id});
  auto window = add_window(pid);
  auto element = add_element(pid, ElementSpec{.role = role, .value = value, .selection = selection, .window = window});
  focus_element(element);
  set_frontmost(pid);
  return element;
}

void SimDesktop::set_trusted(bool trusted) {
  std::lock_guard l(mu_);
  trusted_ = trusted;
}

// Makes the application hide its focused element until AXManualAccessibility is set to true, and
// then fail the given number of further reads; exposed_focus does the counting.
void SimDesktop::require_manual_accessibility(int32_t pid, int failed_reads_after_set) {
  std::lock_guard l(mu_);
  if (auto* a = app(pid)) {
    a->manual_required = true;
    a->manual_set = false;
    a->manual_failed_reads = failed_reads_after_set;
    a->reads_since_manual = 0;
  }
}

void SimDesktop::refuse_focus(AxElement element) {
  std::lock_guard l(mu_);
  if (auto* n = node(element)) n->refuse_focus = true;
}

void SimDesktop::replace_on_focus(AxElement element) {
  std::lock_guard l(mu_);
  if (auto* n = node(element)) n->replace_on_focus = true;
}

void SimDesktop::select_all_on_focus(AxElement element) {
  std::lock_guard l(mu_);
  if (auto* n = node(element)) n->select_all_on_focus = true;
}

void SimDesktop::refuse_selection_changes(AxElement element) {
  std::lock_guard l(mu_);
  if (auto* n = node(element)) n->refuse_selection = true;
}

void SimDesktop::steal_focus_after_paste(bool steal) {
  std::lock_guard l(mu_);
  steal_after_paste_ = steal;
}

void SimDesktop::set_value_readable(AxElement element, bool readable) {
  std::lock_guard l(mu_);
  if (auto* n = node(element)) n->value_readable = readable;
}

void SimDesktop::set_read_hook(std::function<void(AxElement, std::string_view)> hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

void SimDesktop::fail_simulator(std::string cause) {
  std::lock_guard l(mu_);
  simulator_failure_ = std::move(cause);
}

// With 3 characters, three calls to type_character succeed and the fourth and later ones fail with
// the cause. A negative number lifts the limit.
void SimDesktop::fail_text_after(int characters, std::string cause) {
  std::lock_guard l(mu_);
  text_budget_ = characters;
  text_failure_ = std::move(cause);
}

// Fails both the press and the release of the code, whereas fail_key_release lets the press
// through.
void SimDesktop::fail_key(uint16_t code, std::string cause) {
  std::lock_guard l(mu_);
  key_failures_[code] = std::move(cause);
}

void SimDesktop::fail_key_release(uint16_t code, std::string cause) {
  std::lock_guard l(mu_);
  release_failures_[code] = std::move(cause);
}

std::optional<SimDesktop::Field> SimDesktop::focused_field() const {
  std::lock_guard l(mu_);
  const auto* a = app(frontmost_);
  if (!a || !a->focused) return std::nullopt;
  const auto* n = node(AxElement{a->focused});
  if (!n) return std::nullopt;
  return Field{a->info.name, n->role, n->text ? utf16_to_utf8(*n->text) : std::string(), n->selection};
}

// Looks in nodes_ directly and ignores trust and readability, so it shows the stored text even of
// an element that has been replaced or may not be read.
std::string SimDesktop::value_of(AxElement element) const {
  std::lock_guard l(mu_);
  auto it = nodes_.find(element.id);
  return it != nodes_.end() && it->second.text ? utf16_to_utf8(*it->second.text) : std::string();
}

AxRange SimDesktop::selection_of(AxElement element) const {
  std::lock_guard l(mu_);
  auto it = nodes_.find(element.id);
  return it != nodes_.end() ? it->second.selection : AxRange{};
}

AxElement SimDesktop::focused_element_of(int32_t pid) const {
  std::lock_guard l(mu_);
  const auto* a = app(pid);
  return a ? AxElement{a->focused} : AxElement{};
}

std::optional<float> SimDesktop::messaging_timeout_of(AxElement element) const {
  std::lock_guard l(mu_);
  auto it = nodes_.find(element.id);
  return it != nodes_.end() ? it->second.timeout : std::nullopt;
}

bool SimDesktop::manual_accessibility_set(int32_t pid) const {
  std::lock_guard l(mu_);
  const auto* a = app(pid);
  return a && a->manual_set;
}

std::vector<std::string> SimDesktop::key_log() const {
  std::lock_guard l(mu_);
  return key_log_;
}

int SimDesktop::pastes() const {
  std::lock_guard l(mu_);
  return pastes_;
}

// ---- Accessibility

bool SimDesktop::is_trusted() const {
  std::lock_guard l(mu_);
  return trusted_;
}

bool SimDesktop::is_trusted_with_prompt() {
  std::lock_guard l(mu_);
  // A prompt is counted only while the process is not trusted; asking does not grant the trust.
  if (!trusted_) ++trust_prompts_;
  return trusted_;
}

int SimDesktop::trust_prompts() const {
  std::lock_guard l(mu_);
  return trust_prompts_;
}

AxElement SimDesktop::system_wide() {
  std::lock_guard l(mu_);
  return AxElement{system_node_};
}

AxElement SimDesktop::application(int32_t pid) {
  std::lock_guard l(mu_);
  const auto* a = app(pid);
  if (!a || a->info.terminated) return AxElement{};
  // The caller receives a reference to release, as it does for elements from copy_attribute and
  // copy_element_list; system_wide adds none.
  ++retains_[a->node];
  return AxElement{a->node};
}

// Decides whether a focused element can be seen yet. With 2 failed reads set, the application's
// first two counted reads fail and the third succeeds, leaving the counter at 3. Reads through the
// system-wide element do not count and succeed only once the counter exceeds 2, so they work only
// after the application itself has answered.
AxResult<AxValue> SimDesktop::exposed_focus(AppRecord& a, bool count_read) {
  if (a.manual_required) {
    if (!a.manual_set) return std::unexpected(AxError::CannotComplete);
    if (count_read && a.reads_since_manual++ < a.manual_failed_reads) return std::unexpected(AxError::CannotComplete);
    if (!count_read && a.reads_since_manual <= a.manual_failed_reads) return std::unexpected(AxError::CannotComplete);
  }
  if (!a.focused || !node(AxElement{a.focused})) return std::unexpected(AxError::NoValue);
  return AxValue{AxElement{a.focused}};
}

// Counts the accessibility call and then waits on the scripted clock. The settings are copied
// under the lock and the sleep happens outside it, so other threads can use the desktop meanwhile;
// callers must not hold mu_ yet.
void SimDesktop::pay_latency() {
  util::Clock* clock = nullptr;
  std::chrono::steady_clock::duration latency{};
  {
    std::lock_guard l(mu_);
    ++ax_calls_;
    clock = latency_clock_;
    latency = latency_;
  }
  if (clock && latency > latency.zero()) clock->sleep_for(latency);
}

AxResult<AxValue> SimDesktop::copy_attribute(AxElement element, std::string_view name) {
  std::function<void(AxElement, std::string_view)> hook;
  {
    std::lock_guard l(mu_);
    hook = hook_;
  }
  // The hook runs without the lock and before the value is read, so it can change the desktop, for
  // example move the focus, and this same read already sees the change.
  if (hook) hook(element, name);
  pay_latency();
  std::lock_guard l(mu_);
  auto value = copy_attribute_locked(element, name);
  // Only a value that is itself an element counts as a new reference; text, flags and ranges need
  // no release.
  if (value)
    if (const auto* e = std::get_if<AxElement>(&*value)) ++retains_[e->id];
  return value;
}

AxResult<AxValue> SimDesktop::copy_attribute_locked(AxElement element, std::string_view name) {
  // Trust is checked before the element, so without it even a dead element answers APIDisabled.
  if (!trusted_) return std::unexpected(AxError::APIDisabled);
  auto* n = node(element);
  if (!n) return std::unexpected(AxError::InvalidElement);
  // Treats an empty string as no value, unlike the identifier and title helpers below, which pass
  // an empty string on.
  auto text_value = [](const std::optional<std::string>& s) -> AxResult<AxValue> {
    if (!s || s->empty()) return std::unexpected(AxError::NoValue);
    return AxValue{*s};
  };
  switch (n->kind) {
    case Kind::SystemWide: {
      if (name != "AXFocusedUIElement") return std::unexpected(AxError::AttributeUnsupported);
      auto* a = app(frontmost_);
      if (!a) return std::unexpected(AxError::NoValue);
      return exposed_focus(*a, false);
    }
    case Kind::App: {
      auto* a = app(n->pid);
      if (!a) return std::unexpected(AxError::InvalidElement);
      if (name == "AXFocusedUIElement") return exposed_focus(*a, true);
      if (name == "AXFocusedWindow" || name == "AXMainWindow") {
        // The stored id may name a window that has since been replaced, so it is checked before it
        // is handed out.
        if (!a->focused_window || !node(AxElement{a->focused_window})) return std::unexpected(AxError::NoValue);
        return AxValue{AxElement{a->focused_window}};
      }
      if (name == "AXBundleIdentifier") return text_value(a->info.bundle_id);
      if (name == "AXTitle") return text_value(a->info.name);
      if (name == "AXFrontmost") return AxValue{frontmost_ == n->pid};
      if (name == "AXRole") return AxValue{std::string("AXApplication")};
      return std::unexpected(AxError::AttributeUnsupported);
    }
    case Kind::Window: {
      if (name == "AXRole") return AxValue{std::string("AXWindow")};
      if (name == "AXTitle") {
        if (!n->title) return std::unexpected(AxError::NoValue);
        return AxValue{*n->title};
      }
      if (name == "AXMain") {
        auto* a = app(n->pid);
        return AxValue{a && a->focused_window == element.id};
      }
      return std::unexpected(AxError::AttributeUnsupported);
    }
    case Kind::Element: break;
  }
  if (name == "AXRole") return text_value(n->role);
  if (name == "AXSubrole") return text_value(n->subrole);
  // Pages often report an identifier that is present but empty.
  auto identifier_value = [](const std::optional<std::string>& s) -> AxResult<AxValue> {
    if (!s) return std::unexpected(AxError::NoValue);
    return AxValue{*s};
  };
  if (name == "AXIdentifier") return identifier_value(n->identifier);
  if (name == "AXDOMIdentifier") return identifier_value(n->dom_identifier);
  if (name == "AXEnabled") {
    // A tree node whose description leaves out enabled has no readable AXEnabled, although it
    // still accepts typing as an enabled one.
    if (!n->enabled_readable) return std::unexpected(AxError::NoValue);
    return AxValue{n->enabled};
  }
  auto optional_text = [](const std::optional<std::string>& s) -> AxResult<AxValue> {
    if (!s) return std::unexpected(AxError::NoValue);
    return AxValue{*s};
  };
  if (name == "AXTitle") return optional_text(n->title);
  if (name == "AXDescription") return optional_text(n->description);
  if (name == "AXPlaceholderValue") return optional_text(n->placeholder);
  if (name == "AXHelp") return optional_text(n->help);
  if (name == "AXTitleUIElement") {
    if (!n->title_element || !node(AxElement{n->title_element})) return std::unexpected(AxError::NoValue);
    return AxValue{AxElement{n->title_element}};
  }
  if (name == "AXReadOnly") return AxValue{n->read_only};
  if (name == "AXWindow") {
    if (!n->window || !node(AxElement{n->window})) return std::unexpected(AxError::NoValue);
    return AxValue{AxElement{n->window}};
  }
  if (name == "AXFocused") {
    auto* a = app(n->pid);
    return AxValue{a && a->focused == element.id};
  }
  // From here on the attributes concern text. An element without any answers NoValue, even for a
  // name that is not known at all.
  if (!n->text) return std::unexpected(AxError::NoValue);
  if (name == "AXValue") {
    if (!n->value_readable) return std::unexpected(AxError::CannotComplete);
    return AxValue{utf16_to_utf8(*n->text)};
  }
  if (name == "AXSelectedTextRange") return AxValue{n->selection};
  if (name == "AXSelectedText") {
    if (!n->value_readable) return std::unexpected(AxError::CannotComplete);
    // substr throws when the start lies past the end, so the selection is fitted to the current
    // text before it is cut out.
    auto r = clamp(n->selection, static_cast<int64_t>(n->text->size()));
    return AxValue{utf16_to_utf8(std::u16string_view(*n->text).substr(r.location, r.length))};
  }
  return std::unexpected(AxError::AttributeUnsupported);
}

AxResult<bool> SimDesktop::is_attribute_settable(AxElement element, std::string_view name) {
  pay_latency();
  std::lock_guard l(mu_);
  if (!trusted_) return std::unexpected(AxError::APIDisabled);
  auto* n = node(element);
  if (!n) return std::unexpected(AxError::InvalidElement);
  switch (n->kind) {
    case Kind::SystemWide: return false;
    case Kind::App: return name == "AXFrontmost" || name == "AXManualAccessibility";
    case Kind::Window: return name == "AXMain";
    case Kind::Element: break;
  }
  if (name == "AXValue") {
    if (!n->text) return std::unexpected(AxError::NoValue);
    return n->value_settable;
  }
  // The range counts as settable wherever there is text, even on an element scripted to refuse the
  // change; that refusal shows only in set_attribute.
  return name == "AXFocused" || (name == "AXSelectedTextRange" && n->text.has_value());
}

AxError SimDesktop::set_attribute(AxElement element, std::string_view name, const AxValue& value) {
  pay_latency();
  std::lock_guard l(mu_);
  if (!trusted_) return AxError::APIDisabled;
  auto* n = node(element);
  if (!n) return AxError::InvalidElement;
  const bool* flag = std::get_if<bool>(&value);
  // This is null when the pid has no application record, which an element or window may have, so
  // the branches below test it before use.
  auto* a = app(n->pid);
  switch (n->kind) {
    case Kind::SystemWide: return AxError::AttributeUnsupported;
    case Kind::App:
      if (!a) return AxError::InvalidElement;
      if (name == "AXFrontmost") {
        if (!flag) return AxError::IllegalArgument;
        // False, or a terminated application, changes nothing and still answers Success. An
        // application set to ignore activate does come forward this way.
        if (*flag && !a->info.terminated) {
          frontmost_ = n->pid;
          raise_windows_of(n->pid);
        }
        return AxError::Success;
      }
      if (name == "AXManualAccessibility" || name == "AXEnhancedUserInterface") {
        if (!flag) return AxError::IllegalArgument;
        // Only requests to turn the attribute on are recorded; app_attributes_set returns them in
        // order, repeats included.
        if (*flag) a->attributes_set.emplace_back(name);
        if (name == "AXEnhancedUserInterface") return AxError::Success;
        // Only the first switch to true starts the count of failing reads; setting it again does
        // not make the caller wait anew.
        if (a->manual_required && *flag && !a->manual_set) {
          a->manual_set = true;
          a->reads_since_manual = 0;
        }
        return AxError::Success;
      }
      return AxError::AttributeUnsupported;
    case Kind::Window:
      if (name != "AXMain" || !flag) return AxError::AttributeUnsupported;
      if (*flag && a) a->focused_window = element.id;
      return AxError::Success;
    case Kind::Element: break;
  }
  if (name == "AXFocused") {
    if (!flag) return AxError::IllegalArgument;
    if (!*flag || !a) return AxError::Success;
    // Only a request to take the focus can be refused: false was already answered with Success
    // above and left the focus where it was.
    if (n->refuse_focus) return AxError::CannotComplete;
    uint64_t target = element.id;
    if (n->replace_on_focus) {
      // The page swaps in a fresh, equal element that takes the focus; the old one is gone.
      Node copy = *n;
      // The copy must not replace itself again, or every later focus request would leave the
      // caller with another dead element.
      copy.replace_on_focus = false;
      n->alive = false;
      target = new_node(std::move(copy));
    }
    a->focused = target;
    // Looked up through target because the focus may now be on the copy, which has inherited
    // select_all_on_focus and the window.
    auto& focused = nodes_[target];
    if (focused.window) a->focused_window = focused.window;
    if (focused.select_all_on_focus && focused.text)
      focused.selection = AxRange{0, static_cast<int64_t>(focused.text->size())};
    return AxError::Success;
  }
  if (name == "AXSelectedTextRange") {
    const auto* r = std::get_if<AxRange>(&value);
    if (!r || !n->text) return AxError::IllegalArgument;
    if (n->refuse_selection) return AxError::CannotComplete;
    n->selection = clamp(*r, static_cast<int64_t>(n->text->size()));
    return AxError::Success;
  }
  if (name == "AXValue") {
    const auto* s = std::get_if<std::string>(&value);
    // A refusal answers CannotComplete whether the value has the wrong type, there is no text, it
    // is not settable or the element is scripted to refuse.
    if (!s || !n->text || !n->value_settable || n->on_set == AxTreeNode::OnSet::Refuse) return AxError::CannotComplete;
    std::string stored = *s;
    if (n->on_set == AxTreeNode::OnSet::JoinLines) {
      // Drops the carriage return of each pair first, so a line break becomes one space and not
      // two: "a\r\nb\nc" turns into "a b c".
      for (auto pos = stored.find("\r\n"); pos != std::string::npos; pos = stored.find("\r\n", pos))
        stored.erase(pos, 1);
      std::ranges::replace(stored, '\n', ' ');
      std::ranges::replace(stored, '\r', ' ');
    }
    n->text = utf8_to_utf16(stored);
    // Counted once the text is stored, so a scripted theft of the front follows the write and does
    // not prevent it.
    count_write(n->pid);
    // The caret goes to the end of the new text, with nothing selected.
    n->selection = AxRange{static_cast<int64_t>(n->text->size()), 0};
    return AxError::Success;
  }
  return AxError::AttributeUnsupported;
}

AxError SimDesktop::perform_action(AxElement element, std::string_view action) {
  pay_latency();
  std::lock_guard l(mu_);
  if (!trusted_) return AxError::APIDisabled;
  auto* n = node(element);
  if (!n) return AxError::InvalidElement;
  if (n->kind == Kind::Element && action == "AXPress") {
    // A click: the element takes the focus, even one that refuses AXFocused.
    if (auto* a = app(n->pid)) {
      a->focused = element.id;
      if (n->window) a->focused_window = n->window;
    }
    return AxError::Success;
  }
  // Raising changes only the window order: neither frontmost_ nor the application's focused window
  // follows.
  if (n->kind != Kind::Window || action != "AXRaise") return AxError::ActionUnsupported;
  auto it = std::ranges::find(window_order_, element.id);
  // Rotating moves the one window to the front and keeps the order of the rest: raising C in A, B,
  // C gives C, A, B.
  if (it != window_order_.end()) std::rotate(window_order_.begin(), it, it + 1);
  return AxError::Success;
}

AxError SimDesktop::set_messaging_timeout(AxElement element, float seconds) {
  std::lock_guard l(mu_);
  auto* n = node(element);
  if (!n) return AxError::InvalidElement;
  n->timeout = seconds;
  return AxError::Success;
}

// Applications list their windows and other nodes their children, each left out once it is dead.
// Every element in the answer carries a reference the caller has to release.
AxResult<std::vector<AxElement>> SimDesktop::copy_element_list(AxElement element, std::string_view name) {
  pay_latency();
  std::lock_guard l(mu_);
  if (!trusted_) return std::unexpected(AxError::APIDisabled);
  auto* n = node(element);
  if (!n) return std::unexpected(AxError::InvalidElement);
  std::vector<AxElement> out;
  if (n->kind == Kind::App && name == "AXWindows") {
    // This keeps the front-to-back order and includes windows marked as off screen, which
    // on_screen_windows leaves out.
    for (auto id : window_order_)
      if (nodes_[id].alive && nodes_[id].pid == n->pid) out.push_back(AxElement{id});
  } else if (n->kind != Kind::App && name == "AXChildren") {
    for (auto id : n->children)
      if (node(AxElement{id})) out.push_back(AxElement{id});
  } else {
    return std::unexpected(AxError::AttributeUnsupported);
  }
  for (auto e : out) ++retains_[e.id];
  return out;
}

void SimDesktop::retain(AxElement element) {
  std::lock_guard l(mu_);
  if (element) ++retains_[element.id];
}

void SimDesktop::release(AxElement element) {
  std::lock_guard l(mu_);
  if (element) --retains_[element.id];
}

// Zero means that taking and releasing balance; a negative count shows more releases than
// references handed out.
int SimDesktop::retain_count(AxElement element) const {
  std::lock_guard l(mu_);
  auto it = retains_.find(element.id);
  return it == retains_.end() ? 0 : it->second;
}

std::vector<std::string> SimDesktop::app_attributes_set(int32_t pid) const {
  std::lock_guard l(mu_);
  const auto* a = app(pid);
  return a ? a->attributes_set : std::vector<std::string>{};
}

int SimDesktop::ax_calls() const {
  std::lock_guard l(mu_);
  return ax_calls_;
}

// The clock is kept as a bare pointer, so it must outlive its use here, until another is set or
// reset clears it. With a null clock calls are still counted but do not wait.
void SimDesktop::set_latency(std::chrono::steady_clock::duration latency, util::Clock* clock) {
  std::lock_guard l(mu_);
  latency_ = latency;
  latency_clock_ = clock;
}

// Counts down to the scripted theft. With 2 writes set, the first leaves 1 and returns; the second
// reaches 0, disarms the script with -1 and brings the thief to the front, adding it as an
// application if its pid is unknown.
void SimDesktop::count_write(int32_t pid) {
  auto* a = app(pid);
  if (!a || a->steal_after_writes < 0) return;
  if (a->steal_after_writes > 0) --a->steal_after_writes;
  if (a->steal_after_writes > 0) return;
  a->steal_after_writes = -1;
  const int32_t thief = a->thief;
  if (!app(thief)) {
    AppRecord r{.info = {.pid = thief, .name = fmt::format("App {}", thief)}};
    r.node = new_node(Node{.kind = Kind::App, .pid = thief});
    apps_[thief] = std::move(r);
  }
  frontmost_ = thief;
  raise_windows_of(thief);
}

void SimDesktop::steal_front_after(int32_t pid, int writes, int32_t thief) {
  std::lock_guard l(mu_);
  if (auto* a = app(pid)) {
    a->steal_after_writes = std::max(writes, 0);
    a->thief = thief;
    // With zero writes there is nothing to wait for, so the theft happens at once.
    if (writes <= 0) count_write(pid);
  }
}

// activate then answers true while the front stays where it was, so a caller has to check
// frontmost_application to notice.
void SimDesktop::ignore_activation(int32_t pid, bool ignore) {
  std::lock_guard l(mu_);
  if (auto* a = app(pid)) a->ignore_activation = ignore;
}

// Applies to every live window of the pid; without a title AXTitle answers NoValue, which differs
// from an empty title.
void SimDesktop::set_window_title(int32_t pid, std::optional<std::string> title) {
  std::lock_guard l(mu_);
  for (auto id : window_order_) {
    auto& n = nodes_[id];
    if (n.alive && n.pid == pid) n.title = title;
  }
}

AxElement SimDesktop::element_by_handle(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = handles_.find(id);
  return it == handles_.end() ? AxElement{} : AxElement{it->second};
}

// Builds one node and, by recursion, everything below it. A title element is named by handle and
// may come later in the tree, so the pair is only collected here; set_window_tree links it once
// all nodes exist.
uint64_t SimDesktop::add_tree_node(int32_t pid, uint64_t window, const AxTreeNode& spec,
                                   std::vector<std::pair<uint64_t, std::string>>& title_links) {
  // These roles get an empty text even when no value is given, so they can be typed into and read;
  // other roles without a value have no text unless they are settable.
  static const std::set<std::string, std::less<>> kEditable = {"AXTextField", "AXTextArea", "AXComboBox", "AXWebArea"};
  Node n{.kind = Kind::Element, .pid = pid};
  n.tree = true;
  n.role = spec.role;
  n.subrole = spec.subrole;
  n.title = spec.title;
  n.description = spec.description;
  n.placeholder = spec.placeholder;
  n.help = spec.help;
  n.enabled = spec.enabled.value_or(true);
  n.enabled_readable = spec.enabled.has_value();
  n.value_settable = spec.settable;
  n.on_set = spec.on_set;
  n.window = window;
  if (spec.value) {
    n.text = utf8_to_utf16(*spec.value);
  } else if (spec.settable || kEditable.contains(spec.role)) {
    n.text = std::u16string();
  }
  // The caret starts at the end of the text, so typing appends to a given value.
  if (n.text) n.selection = AxRange{static_cast<int64_t>(n.text->size()), 0};
  const uint64_t id = new_node(std::move(n));
  if (!spec.id.empty()) handles_[spec.id] = id;
  if (!spec.title_element.empty()) title_links.emplace_back(id, spec.title_element);
  for (const auto& child : spec.children) {
    const uint64_t c = add_tree_node(pid, window, child, title_links);
    // The parent is looked up afresh for each child, because the recursive call has added nodes in
    // between.
    nodes_[id].children.push_back(c);
  }
  return id;
}

Result<AxElement> SimDesktop::set_window_tree(int32_t pid, const std::string& name, std::optional<std::string> title,
                                              const std::vector<AxTreeNode>& tree, bool front) {
  // Handles are checked before anything changes.
  std::set<std::string> seen;
  // The tree is walked with an explicit stack, and before the lock is taken since only the
  // arguments are read. Empty ids are skipped, so any number of nodes can go without a handle.
  std::vector<const AxTreeNode*> stack;
  for (const auto& n : tree) stack.push_back(&n);
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    if (!n->id.empty() && !seen.insert(n->id).second) return fail("The node id \"{}\" is given twice", n->id);
    for (const auto& c : n->children) stack.push_back(&c);
  }
  std::lock_guard l(mu_);
  if (pid == own_pid()) return fail("A scripted window cannot belong to this application's own process");
  auto* a = app(pid);
  if (!a) {
    AppRecord r{.info = {.pid = pid}};
    r.node = new_node(Node{.kind = Kind::App, .pid = pid});
    a = &(apps_[pid] = std::move(r));
  }
  // The bundle id survives from the earlier record, while the remaining fields go back to their
  // defaults.
  a->info = RunningApp{.pid = pid, .name = name, .bundle_id = a->info.bundle_id};
  // The pid's earlier window and its tree are gone.
  for (auto& [id, n] : nodes_)
    if (n.pid == pid && (n.kind == Kind::Window || n.kind == Kind::Element)) n.alive = false;
  std::erase_if(window_order_, [&](uint64_t id) { return nodes_[id].pid == pid; });
  // Relies on the nodes having been marked dead above. Handles that lead to live nodes of other
  // applications stay.
  std::erase_if(handles_, [&](const auto& h) { return !nodes_[h.second].alive; });
  a->focused = 0;
  Node w{.kind = Kind::Window, .pid = pid, .role = "AXWindow"};
  w.frame = ScreenWindow{.layer = 0, .owner_pid = pid, .width = 900, .height = 700};
  w.title = std::move(title);
  w.tree = true;
  const uint64_t window = new_node(std::move(w));
  window_order_.insert(window_order_.begin(), window);
  a->focused_window = window;
  std::vector<std::pair<uint64_t, std::string>> links;
  for (const auto& spec : tree) {
    const uint64_t c = add_tree_node(pid, window, spec, links);
    nodes_[window].children.push_back(c);
  }
  // Runs after the whole tree has been added, so a link can point forwards as well as back.
  for (const auto& [from, to] : links) {
    auto it = handles_.find(to);
    if (it == handles_.end()) return fail("The title element \"{}\" names no node", to);
    nodes_[from].title_element = it->second;
  }
  // Without front the new window still heads the window order, but keys keep going to the
  // application that was frontmost before.
  if (front) {
    frontmost_ = pid;
    raise_windows_of(pid);
  }
  return AxElement{window};
}

AxResult<int32_t> SimDesktop::pid_of(AxElement element) {
  std::lock_guard l(mu_);
  auto* n = node(element);
  // The system-wide element belongs to no process, so it has no pid to answer.
  if (!n || n->kind == Kind::SystemWide) return std::unexpected(AxError::InvalidElement);
  return n->pid;
}

// ---- Workspace

int32_t SimDesktop::own_pid() const { return static_cast<int32_t>(::getpid()); }

std::optional<RunningApp> SimDesktop::frontmost_application() {
  std::lock_guard l(mu_);
  const auto* a = app(frontmost_);
  if (!a || a->info.terminated) return std::nullopt;
  return a->info;
}

std::optional<RunningApp> SimDesktop::running_application(int32_t pid) {
  std::lock_guard l(mu_);
  const auto* a = app(pid);
  if (!a) return std::nullopt;
  // A terminated application is answered too, so the caller has to look at its terminated flag.
  return a->info;
}

bool SimDesktop::activate(int32_t pid, bool) {
  std::lock_guard l(mu_);
  auto* a = app(pid);
  if (!a || a->info.terminated) return false;
  // Reports success without moving anything, as scripted by ignore_activation.
  if (a->ignore_activation) return true;
  frontmost_ = pid;
  raise_windows_of(pid);
  return true;
}

std::vector<ScreenWindow> SimDesktop::on_screen_windows() {
  std::lock_guard l(mu_);
  std::vector<ScreenWindow> out;
  // The order is front to back, and the frames come out as stored, including any layer given to
  // add_window.
  for (auto id : window_order_) {
    const auto& n = nodes_[id];
    if (n.alive && n.on_screen) out.push_back(n.frame);
  }
  return out;
}

// ---- Keyboard

Result<std::unique_ptr<KeySimulator>> SimDesktop::simulator() {
  std::lock_guard l(mu_);
  if (!simulator_failure_.empty()) return fail(simulator_failure_);
  return std::make_unique<SimKeySimulator>(*this);
}

// Puts text where a user's typing would go: into the focused element of the frontmost application.
// Without a focus, or when the element takes no typing, the text is dropped silently and the key
// event still counts as delivered.
void SimDesktop::insert_text(const std::u16string& text) {
  auto* a = app(frontmost_);
  if (!a || !a->focused) return;
  auto* n = node(AxElement{a->focused});
  // A scripted tree node takes typing whether or not its AXValue is settable, as a web page does.
  if (!n || !n->text || (!n->value_settable && !n->tree) || n->read_only || !n->enabled) return;
  // The selection is replaced and the caret lands behind the new text: "hello" with {1, 3}
  // selected and "a" typed becomes "hao" with the caret at 2.
  auto r = clamp(n->selection, static_cast<int64_t>(n->text->size()));
  n->text->replace(r.location, r.length, text);
  n->selection = AxRange{r.location + static_cast<int64_t>(text.size()), 0};
}

Result<> SimDesktop::key_event(uint16_t code, bool down) {
  // Read before the desktop's lock: the pasteboard has a lock of its own.
  const auto clip = native::pasteboard().read().plain;
  std::lock_guard l(mu_);
  // Scripted failures are tested before the log and the modifier state are touched, so a key that
  // failed leaves no trace; a failed release of the modifier leaves it down.
  if (auto it = key_failures_.find(code); it != key_failures_.end()) return fail(it->second);
  if (auto it = release_failures_.find(code); !down && it != release_failures_.end()) return fail(it->second);
  key_log_.push_back(fmt::format("{}:{}", down ? "down" : "up", code));
  if (code == kKeyShortcutModifier) {
    command_down_ = down;
    return {};
  }
  // Keys act when pressed; a release is logged but does nothing more.
  if (!down) return {};
  if (code == kKeyA && command_down_) {
    if (auto* a = app(frontmost_); a && a->focused)
      if (auto* n = node(AxElement{a->focused}); n && n->text)
        n->selection = AxRange{0, static_cast<int64_t>(n->text->size())};
    return {};
  }
  if (code == kKeyV && command_down_) {
    // Every paste chord counts, even when the clipboard holds no text or nothing has the focus to
    // receive it.
    ++pastes_;
    if (clip) insert_text(utf8_to_utf16(*clip));
    // For the scripted theft a paste is one write if there is a focus and clipboard text, even
    // when the element itself turned the text away.
    if (auto* a = app(frontmost_); a && a->focused && clip) count_write(frontmost_);
    if (steal_after_paste_) {
      if (auto* a = app(frontmost_)) a->focused = 0;
    }
    return {};
  }
  // Return works with or without the modifier. Other codes, such as V or A pressed alone, are only
  // logged and type nothing.
  if (code == kKeyReturn) insert_text(u"\n");
  return {};
}

Result<> SimDesktop::type_character(std::string_view character) {
  std::lock_guard l(mu_);
  // The budget is tested before it is lowered, so it stays at 0 and later characters fail too; a
  // failed one is neither logged nor inserted.
  if (text_budget_ == 0) return fail(text_failure_);
  if (text_budget_ > 0) --text_budget_;
  key_log_.push_back(fmt::format("text:{}", character));
  insert_text(utf8_to_utf16(character));
  return {};
}

// ---- the installed facilities

namespace {
// Protects the choice of facility and not its use. The accessors return references that outlive
// the lock, so facilities must not be replaced while a caller still works with one.
std::mutex g_mu;
DesktopFacilities g_installed;
SimDesktop& sim() { return SimDesktop::instance(); }
}  // namespace

void install_desktop_facilities(DesktopFacilities facilities) {
  std::lock_guard l(g_mu);
  g_installed = std::move(facilities);
}

// Each facility falls back by itself: with only a workspace and a keyboard installed,
// accessibility calls still go to the simulated desktop.
Accessibility& accessibility() {
  std::lock_guard l(g_mu);
  return g_installed.accessibility ? *g_installed.accessibility : sim();
}
Workspace& workspace() {
  std::lock_guard l(g_mu);
  return g_installed.workspace ? *g_installed.workspace : sim();
}
Keyboard& keyboard() {
  std::lock_guard l(g_mu);
  return g_installed.keyboard ? *g_installed.keyboard : sim();
}

}  // namespace corvale::native
