#include "native/desktop_sim.h"

#include <unistd.h>

#include <algorithm>

#include "native/pasteboard.h"
#include "native/utf16.h"

namespace corvale::native {
namespace {

class SimKeySimulator final : public KeySimulator {
 public:
  explicit SimKeySimulator(SimDesktop& desktop) : desktop_(desktop) {}
  Result<> key_down(uint16_t code) override { return desktop_.key_event(code, true); }
  Result<> key_up(uint16_t code) override { return desktop_.key_event(code, false); }
  Result<> text(std::string_view character) override { return desktop_.type_character(character); }

 private:
  SimDesktop& desktop_;
};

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
  text_budget_ = -1;
  text_failure_.clear();
  key_failures_.clear();
  release_failures_.clear();
  command_down_ = false;
  key_log_.clear();
  pastes_ = 0;
}

uint64_t SimDesktop::new_node(Node n) {
  const uint64_t id = next_id_++;
  nodes_[id] = std::move(n);
  return id;
}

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
  if (auto* a = app(info.pid)) {
    a->info = std::move(info);
    return;
  }
  AppRecord r{.info = info};
  r.node = new_node(Node{.kind = Kind::App, .pid = info.pid});
  apps_[info.pid] = std::move(r);
}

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

void SimDesktop::terminate(int32_t pid) {
  std::lock_guard l(mu_);
  auto* a = app(pid);
  if (!a) return;
  a->info.terminated = true;
  if (frontmost_ == pid) frontmost_ = 0;
}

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
  if (spec.value) n.text = utf8_to_utf16(*spec.value);
  n.selection = clamp(spec.selection, n.text ? static_cast<int64_t>(n.text->size()) : 0);
  n.value_settable = spec.value_settable;
  n.enabled = spec.enabled;
  n.read_only = spec.read_only;
  n.window = spec.window.id;
  return AxElement{new_node(std::move(n))};
}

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

void SimDesktop::fail_text_after(int characters, std::string cause) {
  std::lock_guard l(mu_);
  text_budget_ = characters;
  text_failure_ = std::move(cause);
}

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
  return a && !a->info.terminated ? AxElement{a->node} : AxElement{};
}

AxResult<AxValue> SimDesktop::exposed_focus(AppRecord& a, bool count_read) {
  if (a.manual_required) {
    if (!a.manual_set) return std::unexpected(AxError::CannotComplete);
    if (count_read && a.reads_since_manual++ < a.manual_failed_reads) return std::unexpected(AxError::CannotComplete);
    if (!count_read && a.reads_since_manual <= a.manual_failed_reads) return std::unexpected(AxError::CannotComplete);
  }
  if (!a.focused || !node(AxElement{a.focused})) return std::unexpected(AxError::NoValue);
  return AxValue{AxElement{a.focused}};
}

AxResult<AxValue> SimDesktop::copy_attribute(AxElement element, std::string_view name) {
  std::function<void(AxElement, std::string_view)> hook;
  {
    std::lock_guard l(mu_);
    hook = hook_;
  }
  if (hook) hook(element, name);
  std::lock_guard l(mu_);
  if (!trusted_) return std::unexpected(AxError::APIDisabled);
  auto* n = node(element);
  if (!n) return std::unexpected(AxError::InvalidElement);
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
      if (name == "AXFocusedWindow") {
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
  if (name == "AXEnabled") return AxValue{n->enabled};
  if (name == "AXReadOnly") return AxValue{n->read_only};
  if (name == "AXWindow") {
    if (!n->window || !node(AxElement{n->window})) return std::unexpected(AxError::NoValue);
    return AxValue{AxElement{n->window}};
  }
  if (name == "AXFocused") {
    auto* a = app(n->pid);
    return AxValue{a && a->focused == element.id};
  }
  if (!n->text) return std::unexpected(AxError::NoValue);
  if (name == "AXValue") {
    if (!n->value_readable) return std::unexpected(AxError::CannotComplete);
    return AxValue{utf16_to_utf8(*n->text)};
  }
  if (name == "AXSelectedTextRange") return AxValue{n->selection};
  if (name == "AXSelectedText") {
    if (!n->value_readable) return std::unexpected(AxError::CannotComplete);
    auto r = clamp(n->selection, static_cast<int64_t>(n->text->size()));
    return AxValue{utf16_to_utf8(std::u16string_view(*n->text).substr(r.location, r.length))};
  }
  return std::unexpected(AxError::AttributeUnsupported);
}

AxResult<bool> SimDesktop::is_attribute_settable(AxElement element, std::string_view name) {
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
  return name == "AXFocused" || (name == "AXSelectedTextRange" && n->text.has_value());
}

AxError SimDesktop::set_attribute(AxElement element, std::string_view name, const AxValue& value) {
  std::lock_guard l(mu_);
  if (!trusted_) return AxError::APIDisabled;
  auto* n = node(element);
  if (!n) return AxError::InvalidElement;
  const bool* flag = std::get_if<bool>(&value);
  auto* a = app(n->pid);
  switch (n->kind) {
    case Kind::SystemWide: return AxError::AttributeUnsupported;
    case Kind::App:
      if (!a) return AxError::InvalidElement;
      if (name == "AXFrontmost") {
        if (!flag) return AxError::IllegalArgument;
        if (*flag && !a->info.terminated) {
          frontmost_ = n->pid;
          raise_windows_of(n->pid);
        }
        return AxError::Success;
      }
      if (name == "AXManualAccessibility") {
        if (!flag) return AxError::IllegalArgument;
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
    if (n->refuse_focus) return AxError::CannotComplete;
    uint64_t target = element.id;
    if (n->replace_on_focus) {
      // The page swaps in a fresh, equal element that takes the focus; the old one is gone.
      Node copy = *n;
      copy.replace_on_focus = false;
      n->alive = false;
      target = new_node(std::move(copy));
    }
    a->focused = target;
    if (nodes_[target].window) a->focused_window = nodes_[target].window;
    return AxError::Success;
  }
  if (name == "AXSelectedTextRange") {
    const auto* r = std::get_if<AxRange>(&value);
    if (!r || !n->text) return AxError::IllegalArgument;
    n->selection = clamp(*r, static_cast<int64_t>(n->text->size()));
    return AxError::Success;
  }
  if (name == "AXValue") {
    const auto* s = std::get_if<std::string>(&value);
    if (!s || !n->text || !n->value_settable) return AxError::CannotComplete;
    n->text = utf8_to_utf16(*s);
    n->selection = AxRange{static_cast<int64_t>(n->text->size()), 0};
    return AxError::Success;
  }
  return AxError::AttributeUnsupported;
}

AxError SimDesktop::perform_action(AxElement element, std::string_view action) {
  std::lock_guard l(mu_);
  if (!trusted_) return AxError::APIDisabled;
  auto* n = node(element);
  if (!n) return AxError::InvalidElement;
  if (n->kind != Kind::Window || action != "AXRaise") return AxError::ActionUnsupported;
  auto it = std::ranges::find(window_order_, element.id);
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

AxResult<int32_t> SimDesktop::pid_of(AxElement element) {
  std::lock_guard l(mu_);
  auto* n = node(element);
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
  return a->info;
}

bool SimDesktop::activate(int32_t pid, bool) {
  std::lock_guard l(mu_);
  auto* a = app(pid);
  if (!a || a->info.terminated) return false;
  frontmost_ = pid;
  raise_windows_of(pid);
  return true;
}

std::vector<ScreenWindow> SimDesktop::on_screen_windows() {
  std::lock_guard l(mu_);
  std::vector<ScreenWindow> out;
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

void SimDesktop::insert_text(const std::u16string& text) {
  auto* a = app(frontmost_);
  if (!a || !a->focused) return;
  auto* n = node(AxElement{a->focused});
  if (!n || !n->text || !n->value_settable || n->read_only || !n->enabled) return;
  auto r = clamp(n->selection, static_cast<int64_t>(n->text->size()));
  n->text->replace(r.location, r.length, text);
  n->selection = AxRange{r.location + static_cast<int64_t>(text.size()), 0};
}

Result<> SimDesktop::key_event(uint16_t code, bool down) {
  // Read before the desktop's lock: the pasteboard has a lock of its own.
  const auto clip = native::pasteboard().read().plain;
  std::lock_guard l(mu_);
  if (auto it = key_failures_.find(code); it != key_failures_.end()) return fail(it->second);
  if (auto it = release_failures_.find(code); !down && it != release_failures_.end()) return fail(it->second);
  key_log_.push_back(fmt::format("{}:{}", down ? "down" : "up", code));
  if (code == kKeyCommand) {
    command_down_ = down;
    return {};
  }
  if (!down) return {};
  if (code == kKeyV && command_down_) {
    ++pastes_;
    if (clip) insert_text(utf8_to_utf16(*clip));
    if (steal_after_paste_) {
      if (auto* a = app(frontmost_)) a->focused = 0;
    }
    return {};
  }
  if (code == kKeyReturn) insert_text(u"\n");
  return {};
}

Result<> SimDesktop::type_character(std::string_view character) {
  std::lock_guard l(mu_);
  if (text_budget_ == 0) return fail(text_failure_);
  if (text_budget_ > 0) --text_budget_;
  key_log_.push_back(fmt::format("text:{}", character));
  insert_text(utf8_to_utf16(character));
  return {};
}

// ---- the installed facilities

namespace {
std::mutex g_mu;
DesktopFacilities g_installed;
SimDesktop& sim() { return SimDesktop::instance(); }
}  // namespace

void install_desktop_facilities(DesktopFacilities facilities) {
  std::lock_guard l(g_mu);
  g_installed = std::move(facilities);
}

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
