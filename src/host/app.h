#pragma once
// The application handle and its builder: managed state, the main-thread loop, the async
// runtime, windows, events, plugins, the IPC entry and the run loop. See docs/host.md.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/context.h"
#include "host/event_loop.h"
#include "host/platform.h"
#include "host/window.h"
#include "util/result.h"

namespace corvale::host {

class App;
class Bridge;
class CommandTable;
class EventBus;
class Runtime;
class SimVerbTable;
struct Call;

enum class ActivationPolicy { Regular, Accessory };

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  int code = 0;  // ExitRequested, Exit
  // ExitRequested only: keeps the application running.
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

// A readable name of a managed-state type for messages ("UserSession").
std::string state_name(const std::type_info& type);

// One shared object per type, looked up by type for the life of the process.
class StateRegistry {
 public:
  // False (and the first object kept) when the type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    return put(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)));
  }
  template <class T>
  std::shared_ptr<T> find() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }
  std::shared_ptr<void> find(std::type_index type) const;
  bool put(std::type_index type, std::shared_ptr<void> object);
  // Drops every object (at exit, after the threads that use them have ended).
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

// A facility of the host with commands of its own ("plugin:<name>|<command>").
class Plugin {
 public:
  enum class Outcome { Continue, HandedOver };
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // At build, in the order the plugins were added. HandedOver: another copy of the application
  // takes over and this one must end (the single-instance plugin).
  virtual Result<Outcome> setup(App&) { return Outcome::Continue; }
  // Names without the "plugin:<name>|" prefix; the host adds it.
  virtual void register_commands(CommandTable&) {}
  // When the application exits, after the task pool has finished.
  virtual void on_exit(App&) {}
};

struct AppOptions {
  std::optional<std::filesystem::path> data_dir;  // none: $XDG_DATA_HOME/<identifier>
  Platform platform = Platform::Linux;
  bool headless = true;                           // no window is presented to the user
  bool bridge = false;                            // serve the pages and IPC on loopback
  std::optional<std::filesystem::path> ipc_info;  // written once the bridge listens
  bool handle_signals = false;                    // SIGTERM and SIGINT ask the application to exit
  // One: a second io thread takes each request's completion from the one that saw it arrive, a
  // thread wake on every bridge round trip.
  unsigned io_threads = 1;
  unsigned pool_threads = 16;
};

using SetupFn = std::function<Result<>(App&)>;
using WindowEventFn = std::function<void(App&, Window&, WindowEvent&)>;
using MenuEventFn = std::function<void(App&, const std::string& id)>;
using InvokeFn = std::function<bool(App&, Call&)>;
using RunEventFn = std::function<void(App&, RunEvent&)>;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- managed state
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    return states_.manage(std::move(object));
  }
  template <class T>
  Result<std::shared_ptr<T>> state() const;
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_.find<T>();
  }
  StateRegistry& states() { return states_; }

  // ---- threads
  EventLoop& main_loop() { return loop_; }
  bool post(EventLoop::Job job) { return loop_.post(std::move(job)); }
  template <class F>
  auto post_and_wait(F fn, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return loop_.post_and_wait(std::move(fn), timeout);
  }
  bool on_main_thread() const { return loop_.is_main_thread(); }
  Runtime& runtime() { return *runtime_; }
  // Runs fn as a task of the runtime's pool (task IPC commands, blocking work).
  void spawn_task(std::move_only_function<void()> fn);

  // ---- windows
  WindowManager& windows() { return *windows_; }
  std::shared_ptr<Window> window(std::string_view label) const { return windows_->get(label); }
  // The address a window's page is opened at (with the bridge's token), or none without a bridge.
  std::optional<std::string> window_url(const Window& window) const;
  // The desktop's window backend, before run(). Without one the windows are records only; when
  // not headless, a window shown or focused is then announced on standard error with its address.
  void set_window_backend(std::shared_ptr<WindowBackend> backend);
  // A desktop's window backend was installed: its windows are real ones the user can move.
  bool has_desktop_windows() const;
  Result<> set_activation_policy(ActivationPolicy policy);
  ActivationPolicy activation_policy() const;

  // ---- events to the pages
  EventBus& events() { return *events_; }
  Result<> emit(std::string_view name, const nlohmann::json& payload);
  Result<> emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload);
  Result<> emit_ordered(std::string_view name, const nlohmann::ordered_json& payload);
  // For callers with nothing to do when an emit fails. An event is a notification to the pages,
  // and an emit fails only when its payload cannot be written as JSON: that one notification is
  // lost and the caller carries on. The failure is logged as a warning with the event's name and
  // the error, never the payload, which may be clinical text.
  void emit_best_effort(std::string_view name, const nlohmann::json& payload);
  void emit_ordered_best_effort(std::string_view name, const nlohmann::ordered_json& payload);
  // A menu event (tray or application menu): the menu handler gets it on the main thread.
  void menu_event(std::string id);

  // ---- IPC
  // Answers through call.responder, exactly once. "plugin:" names go to the plugins; the rest
  // to the invoke handler on the main thread; unknown names answer "Command {} not found".
  void invoke(Call call);
  SimVerbTable& sim_verbs() { return *sim_verbs_; }
  // Runs a verb of the simulated platform on the main thread.
  Result<nlohmann::json> sim(std::string_view verb, const nlohmann::json& body,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // ---- the rest
  const Context& context() const { return context_; }
  const AppOptions& options() const { return options_; }
  Platform platform() const { return options_.platform; }
  // The application-data folder; fails when it cannot be resolved (no home folder).
  Result<std::filesystem::path> data_dir() const;
  // build/resources beside the binary (models, sounds shipped with the program).
  std::filesystem::path resource_dir() const;
  Bridge* bridge() { return bridge_.get(); }

  // ---- running
  // Runs the event loop on the calling thread (the main thread) until the application exits:
  // first the setup step, then queued work. Answers the exit code.
  int run(RunEventFn on_run_event = {});
  // Asks to exit with a code: the run-event handler may prevent it. Safe from any thread.
  void request_exit(int code = 0);
  // Exits with a code, not asking the handler first: what SIGTERM and SIGINT do. The system (a
  // log-out, a shutdown, a service manager) cannot be told to wait for a visit. Any thread.
  void exit_now(int code = 0);

 private:
  friend class Builder;
  App(AppOptions options, Context context);
  void shutdown();

  AppOptions options_;
  Context context_;
  StateRegistry states_;
  EventLoop loop_;
  std::unique_ptr<EventBus> events_;
  std::unique_ptr<WindowManager> windows_;
  std::unique_ptr<SimVerbTable> sim_verbs_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unique_ptr<CommandTable> plugin_commands_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Runtime> runtime_;
  struct Signals;
  std::unique_ptr<Signals> signals_;

  SetupFn setup_;
  WindowEventFn on_window_event_;
  MenuEventFn on_menu_event_;
  InvokeFn invoke_handler_;
  RunEventFn on_run_event_;

  mutable std::mutex mu_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  std::shared_ptr<WindowBackend> window_backend_;
  int exit_code_ = 0;
  bool shut_down_ = false;
};

template <class T>
Result<std::shared_ptr<T>> App::state() const {
  if (auto s = states_.find<T>()) return s;
  return fail("state `{}` is not managed", state_name(typeid(T)));
}

class Builder {
 public:
  Builder() = default;
  explicit Builder(AppOptions options) : options_(std::move(options)) {}

  AppOptions& options() { return options_; }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // A type registered twice is a programming error: the process ends.
  template <class T>
  Builder& manage(std::shared_ptr<T> object) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)), typeid(T));
  }
  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& on_menu_event(MenuEventFn fn);
  Builder& invoke_handler(InvokeFn fn);

  struct Launch {
    std::unique_ptr<App> app;  // none when another running copy took over (handed_over)
    bool handed_over = false;
  };
  // Creates the runtime, the windows of the context and the plugins (in order), and starts the
  // bridge when asked. Fails with the reason when any of them cannot be built.
  Result<Launch> build(Context context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> object, const std::type_info& info);

  AppOptions options_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  SetupFn setup_;
  WindowEventFn on_window_event_;
  MenuEventFn on_menu_event_;
  InvokeFn invoke_handler_;
};

// $XDG_DATA_HOME (when absolute) or ~/.local/share, then the identifier.
Result<std::filesystem::path> default_data_dir(std::string_view identifier);

}  // namespace corvale::host
