#pragma once
// The simulated desktop: running applications (this one among them), their windows and focused
// elements, the on-screen window list, Accessibility over all of it, and a keyboard whose
// Command+V replaces the focused element's selection with the pasteboard's plain text.
//
// Owner: one process-wide instance (instance()); tests script it directly, and the `focus` and
// `field` sim verbs drive it from outside. Every call is safe from any thread: one mutex guards
// the whole desktop. The read hook runs before an attribute read, outside that mutex, on the
// reading thread; it may call back into the desktop.
//
// Scripted behaviours: an application that exposes its focused element only some reads after
// "AXManualAccessibility" was set; an element that refuses the focus; an element that is replaced
// by an equal one (same role, subrole and identifiers, in the same window) when it is focused;
// the focus lost right after a paste; an unreadable value; failing key input.
//
// Scannable windows (set_window_tree, the `ax_window` verb): a window whose accessibility tree is
// given node by node, each named by the test's own handle. Command+A selects the focused value;
// AXFocused and AXPress focus an element; a value set is accepted, stored with its line breaks
// turned into spaces, or refused, per node; "AXManualAccessibility" and "AXEnhancedUserInterface"
// are recorded per application; every Accessibility call can be made to take time on a given
// clock; and another application can take the front after a number of writes into a window.
// Elements handed out carry a reference count (retain_count) so that tests can see leaks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native/accessibility.h"

namespace corvale::util {
class Clock;
}

namespace corvale::native {

// One node of a scripted accessibility tree.
struct AxTreeNode {
  enum class OnSet { Accept, JoinLines, Refuse };
  std::string id = {};  // the test's handle
  std::string role = {};
  std::string subrole = {};
  std::optional<std::string> title = {}, value = {}, description = {}, placeholder = {}, help = {};
  std::string title_element = {};    // the handle of another node, or empty
  std::optional<bool> enabled = {};  // none: unreadable
  bool settable = false;
  OnSet on_set = OnSet::Accept;
  std::vector<AxTreeNode> children = {};
};

class SimDesktop final : public Accessibility, public Workspace, public Keyboard {
 public:
  static SimDesktop& instance();
  SimDesktop();

  // Back to the start: only this application (frontmost, no window), trusted, nothing scripted.
  void reset();

  // ---- applications and windows
  void add_app(RunningApp app);  // replaces the record of a pid that exists
  void set_frontmost(int32_t pid);
  void terminate(int32_t pid);
  AxElement add_window(int32_t pid, ScreenWindow frame = {.layer = 0, .width = 800, .height = 600});
  void set_window_on_screen(AxElement window, bool on_screen);

  struct ElementSpec {
    std::string role = "AXTextArea";
    std::string subrole = {};
    std::optional<std::string> value = std::string();  // none: no value attribute
    AxRange selection = {};
    bool value_settable = true;
    bool enabled = true;
    bool read_only = false;
    std::optional<std::string> identifier = {};
    std::optional<std::string> dom_identifier = {};
    AxElement window = {};  // none: no AXWindow
  };
  AxElement add_element(int32_t pid, ElementSpec spec);
  // The element becomes its application's focused element (and its window the focused window).
  void focus_element(AxElement element);
  // The application's focused element goes away (nothing has the focus inside it).
  void clear_focus(int32_t pid);
  // What the `focus` verb does: the application (made or updated) comes to the front with one
  // new focused element in a window of its own. Answers the element.
  AxElement focus_new_field(const std::string& app, const std::string& bundle_id, int32_t pid, const std::string& role,
                            const std::string& value, AxRange selection);

  // ---- scannable windows
  // A running regular application `app` with one on-screen window (layer 0, 900 x 700) holding
  // the tree; the pid's earlier windows and tree go away. `title` none: AXTitle unreadable.
  // `front`: the application becomes frontmost. Fails on a repeated or unknown handle.
  Result<AxElement> set_window_tree(int32_t pid, const std::string& app, std::optional<std::string> title,
                                    const std::vector<AxTreeNode>& tree, bool front);
  // The element of a handle given to set_window_tree (null when unknown).
  AxElement element_by_handle(const std::string& id) const;
  // Right after `writes` value sets or pastes into pid's elements, `thief` becomes frontmost.
  void steal_front_after(int32_t pid, int writes, int32_t thief);
  // pid's window title changes (none: unreadable).
  void set_window_title(int32_t pid, std::optional<std::string> title);
  // activate(pid) answers true but the application stays where it is.
  void ignore_activation(int32_t pid, bool ignore);
  // Each Accessibility call first sleeps this long on the clock (null clock: no latency).
  void set_latency(std::chrono::steady_clock::duration latency, util::Clock* clock);
  // Outstanding references handed out for an element (application(), copies) minus releases.
  int retain_count(AxElement element) const;
  // The boolean application attributes set on pid ("AXManualAccessibility", ...), in order.
  std::vector<std::string> app_attributes_set(int32_t pid) const;
  // Accessibility calls made since the last reset (reads, settable tests, sets, actions).
  int ax_calls() const;

  // ---- scripted behaviours
  void set_trusted(bool trusted);
  void require_manual_accessibility(int32_t pid, int failed_reads_after_set);
  void refuse_focus(AxElement element);
  void replace_on_focus(AxElement element);
  // As a single-line entry does: every focus-in (AXFocused set) selects all of its text.
  void select_all_on_focus(AxElement element);
  // Setting "AXSelectedTextRange" fails (CannotComplete) and changes nothing.
  void refuse_selection_changes(AxElement element);
  void steal_focus_after_paste(bool steal);
  void set_value_readable(AxElement element, bool readable);
  void set_read_hook(std::function<void(AxElement element, std::string_view attribute)> hook);
  void fail_simulator(std::string cause);  // empty: the simulator can be made again
  // The character typed after `characters` successful ones fails with the cause.
  void fail_text_after(int characters, std::string cause);
  void fail_key(uint16_t code, std::string cause);
  // Only the release of that key fails (its press goes through).
  void fail_key_release(uint16_t code, std::string cause);

  // ---- what tests and the `field` verb read
  struct Field {
    std::string app;
    std::string role;
    std::string value;
    AxRange selection;
  };
  std::optional<Field> focused_field() const;
  std::string value_of(AxElement element) const;
  AxRange selection_of(AxElement element) const;
  AxElement focused_element_of(int32_t pid) const;
  std::optional<float> messaging_timeout_of(AxElement element) const;
  bool manual_accessibility_set(int32_t pid) const;
  std::vector<std::string> key_log() const;  // "down:55", "up:9", "text:a"...
  int pastes() const;

  // ---- Accessibility
  bool is_trusted() const override;
  bool is_trusted_with_prompt() override;
  // Accessibility prompts shown since the last reset.
  int trust_prompts() const;
  AxElement system_wide() override;
  AxElement application(int32_t pid) override;
  AxResult<AxValue> copy_attribute(AxElement element, std::string_view name) override;
  AxResult<bool> is_attribute_settable(AxElement element, std::string_view name) override;
  AxError set_attribute(AxElement element, std::string_view name, const AxValue& value) override;
  AxError perform_action(AxElement element, std::string_view action) override;
  AxError set_messaging_timeout(AxElement element, float seconds) override;
  AxResult<int32_t> pid_of(AxElement element) override;
  AxResult<std::vector<AxElement>> copy_element_list(AxElement element, std::string_view name) override;
  void retain(AxElement element) override;
  void release(AxElement element) override;

  // ---- Workspace
  int32_t own_pid() const override;
  std::optional<RunningApp> frontmost_application() override;
  std::optional<RunningApp> running_application(int32_t pid) override;
  bool activate(int32_t pid, bool ignoring_other_apps) override;
  std::vector<ScreenWindow> on_screen_windows() override;

  // ---- Keyboard
  Result<std::unique_ptr<KeySimulator>> simulator() override;

  // Used by the simulator.
  Result<> key_event(uint16_t code, bool down);
  Result<> type_character(std::string_view character);

 private:
  enum class Kind { SystemWide, App, Window, Element };
  struct Node {
    Kind kind = Kind::Element;
    int32_t pid = 0;
    bool alive = true;
    std::optional<float> timeout = {};
    // elements
    std::string role = {}, subrole = {};
    std::optional<std::string> identifier = {}, dom_identifier = {};
    std::optional<std::u16string> text = {};
    AxRange selection = {};
    bool value_settable = true, value_readable = true, enabled = true, read_only = false;
    uint64_t window = 0;
    bool refuse_focus = false, replace_on_focus = false, select_all_on_focus = false, refuse_selection = false;
    // scripted tree nodes (and windows holding a tree)
    bool tree = false;
    bool enabled_readable = true;
    AxTreeNode::OnSet on_set = AxTreeNode::OnSet::Accept;
    std::optional<std::string> title = {}, description = {}, placeholder = {}, help = {};
    uint64_t title_element = 0;
    std::vector<uint64_t> children = {};
    // windows
    ScreenWindow frame = {};
    bool on_screen = true;
  };
  struct AppRecord {
    RunningApp info = {};
    uint64_t node = 0;
    uint64_t focused = 0;
    uint64_t focused_window = 0;
    bool manual_required = false;
    bool manual_set = false;
    int manual_failed_reads = 0;
    int reads_since_manual = 0;
    std::vector<std::string> attributes_set = {};
    bool ignore_activation = false;
    int steal_after_writes = -1;  // -1: nobody takes the front
    int32_t thief = 0;
  };

  uint64_t new_node(Node node);
  Node* node(AxElement element);
  const Node* node(AxElement element) const;
  AppRecord* app(int32_t pid);
  const AppRecord* app(int32_t pid) const;
  // The focused element as the application exposes it now (counts a read when asked).
  AxResult<AxValue> exposed_focus(AppRecord& a, bool count_read);
  void insert_text(const std::u16string& text);
  void raise_windows_of(int32_t pid);
  // Sleeps the scripted latency (outside the lock) and counts the call.
  void pay_latency();
  AxResult<AxValue> copy_attribute_locked(AxElement element, std::string_view name);
  uint64_t add_tree_node(int32_t pid, uint64_t window, const AxTreeNode& spec,
                         std::vector<std::pair<uint64_t, std::string>>& title_links);
  // A value set or paste went into pid's element: the scripted thief may take the front.
  void count_write(int32_t pid);

  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  uint64_t system_node_ = 0;
  std::map<uint64_t, Node> nodes_;
  std::map<int32_t, AppRecord> apps_;
  std::vector<uint64_t> window_order_;  // front to back
  int32_t frontmost_ = 0;
  bool trusted_ = true;
  int trust_prompts_ = 0;
  bool steal_after_paste_ = false;
  std::function<void(AxElement, std::string_view)> hook_;
  std::string simulator_failure_;
  int text_budget_ = -1;  // characters that may still be typed; -1: no limit
  std::string text_failure_;
  std::map<uint16_t, std::string> key_failures_;
  std::map<uint16_t, std::string> release_failures_;
  bool command_down_ = false;
  std::vector<std::string> key_log_;
  int pastes_ = 0;
  std::map<std::string, uint64_t> handles_;
  std::map<uint64_t, int> retains_;
  std::chrono::steady_clock::duration latency_{};
  util::Clock* latency_clock_ = nullptr;
  int ax_calls_ = 0;
};

}  // namespace corvale::native
