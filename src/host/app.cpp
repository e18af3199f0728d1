#include "host/app.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "host/bridge.h"
#include "host/capability.h"
#include "host/events.h"
#include "host/ipc.h"
#include "host/runtime.h"
#include "host/sim.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/process.h"

namespace corvale::host {
namespace {

auto logger() { return log::get("corvale::host::app"); }

// Without a desktop, a window shown or focused is announced with its address, so that a browser
// can open it.
class AddressPrinter final : public WindowBackend {
 public:
  explicit AddressPrinter(App& app) : app_(app) {}
  void create(Window&) override {}
  void show(Window& w) override { announce(w); }
  void hide(Window&) override {}
  void focus(Window& w) override { announce(w); }
  void move(Window&, int, int) override {}
  void resize(Window&, int, int) override {}
  void set_title(Window&, const std::string&) override {}
  void destroy(Window&) override {}

 private:
  void announce(Window& w) {
    if (auto url = app_.window_url(w)) std::fprintf(stderr, "Corvale window %s: %s\n", w.label().c_str(), url->c_str());
  }
  App& app_;
};

// The info file lives as long as this run and goes at exit: it is written whole (a temporary
// file renamed over it) but not flushed to disk, which on a busy disk cost the start tens of
// milliseconds for a file that a power loss makes stale anyway.
Result<> write_ipc_info(const std::filesystem::path& path, std::string_view contents) {
  std::string name = path.string() + ".XXXXXX.partial";
  int fd = ::mkostemps(name.data(), static_cast<int>(std::string_view(".partial").size()), O_CLOEXEC);
  if (fd < 0) return fail("{}", std::strerror(errno));
  ::fchmod(fd, 0600);
  for (size_t off = 0; off < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(name.c_str());
      return fail("{}", std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(name.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(name.c_str());
    return fail("{}", std::strerror(e));
  }
  return {};
}

}  // namespace

std::string state_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // The type's own name reads best in a message; its namespaces add nothing for the reader.
  if (name.find('<') == std::string::npos) {
    if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  }
  return name;
}

// ---------------------------------------------------------------- state registry

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard l(mu_);
  auto it = objects_.find(type);
  return it == objects_.end() ? nullptr : it->second;
}

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> object) {
  std::lock_guard l(mu_);
  return objects_.emplace(type, std::move(object)).second;
}

void StateRegistry::clear() {
  std::map<std::type_index, std::shared_ptr<void>> gone;
  {
    std::lock_guard l(mu_);
    gone.swap(objects_);
  }
}

// ---------------------------------------------------------------- app

// The signal set lives on a strand, so that its handler and its destruction never overlap.
struct App::Signals {
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  std::unique_ptr<boost::asio::signal_set> set;
  App& app;
  Signals(boost::asio::io_context& io, App& a)
      : strand(boost::asio::make_strand(io)),
        set(std::make_unique<boost::asio::signal_set>(strand, SIGTERM, SIGINT)),
        app(a) {
    arm();
  }
  ~Signals() {
    std::promise<void> done;
    boost::asio::post(strand, [&] {
      set.reset();
      done.set_value();
    });
    done.get_future().wait();
  }
  void arm() {
    set->async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec || !set) return;
      logger()->info("Signal {} received; the application exits", signal);
      app.exit_now(0);
      arm();
    });
  }
};

App::App(AppOptions options, Context context)
    : options_(std::move(options)),
      context_(std::move(context)),
      events_(std::make_unique<EventBus>()),
      windows_(std::make_unique<WindowManager>(loop_)),
      sim_verbs_(std::make_unique<SimVerbTable>()),
      plugin_commands_(std::make_unique<CommandTable>()),
      // Two pool threads for what the build queues; the rest start with run, once the bridge is
      // reachable, so that a start does not wait for them.
      runtime_(std::make_unique<Runtime>(options_.io_threads, options_.pool_threads, 2)) {
  // On Linux the desktop decides which window has the focus; the simulated desktop grants it.
  windows_->set_focus_granted_on_request(options_.platform == Platform::Sim);
}

App::~App() {
  shutdown();
  states_.clear();  // managers go first: their threads may still use the rest of the app
}

void App::spawn_task(std::move_only_function<void()> fn) { runtime_->spawn_blocking(std::move(fn)); }

std::optional<std::string> App::window_url(const Window& window) const {
  if (!bridge_) return std::nullopt;
  return bridge_->window_url(window);
}

Result<> App::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard l(mu_);
  policy_ = policy;
  return {};
}

ActivationPolicy App::activation_policy() const {
  std::lock_guard l(mu_);
  return policy_;
}

Result<> App::emit(std::string_view name, const nlohmann::json& payload) { return events_->emit(name, payload); }

Result<> App::emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
  return events_->emit_ordered(name, payload);
}

Result<> App::emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload) {
  return events_->emit_to(label, name, payload);
}

void App::emit_best_effort(std::string_view name, const nlohmann::json& payload) {
  if (auto r = emit(name, payload); !r) logger()->warn("Event {} not sent: {}", name, r.error().message);
}

void App::emit_ordered_best_effort(std::string_view name, const nlohmann::ordered_json& payload) {
  if (auto r = emit_ordered(name, payload); !r) logger()->warn("Event {} not sent: {}", name, r.error().message);
}

void App::menu_event(std::string id) {
  post([this, id = std::move(id)] {
    if (on_menu_event_) on_menu_event_(*this, id);
  });
}

void App::invoke(Call call) {
  // A call that cannot be queued is dropped with it, and its responder answers on the way out.
  post([this, c = std::move(call)]() mutable {
    // Taken once: looking the logger up costs a lock and a map search on every call.
    static const auto ipc_log = logger();
    ipc_log->debug("IPC {} from window {}", c.cmd, c.label);  // names only: arguments may be clinical
    if (c.cmd.starts_with("plugin:") && context_.capability) {
      static const nlohmann::json kNoArgs;
      const auto* args = std::get_if<nlohmann::json>(&c.payload);
      auto allowed = check_capability(*context_.capability, c.label, c.cmd, args ? *args : kNoArgs, resource_dir());
      if (!allowed) {
        c.responder.respond(std::unexpected(allowed.error()));
        return;
      }
    }
    bool handled = c.cmd.starts_with("plugin:") ? plugin_commands_->dispatch(*this, c)
                                                : invoke_handler_ && invoke_handler_(*this, c);
    if (!handled) c.responder.respond(fail("Command {} not found", c.cmd));
  });
}

Result<nlohmann::json> App::sim(std::string_view verb, const nlohmann::json& body, std::chrono::milliseconds timeout) {
  return post_and_wait([this, verb = std::string(verb), body]() { return sim_verbs_->call(*this, verb, body); },
                       timeout);
}

Result<std::filesystem::path> App::data_dir() const {
  if (options_.data_dir) return *options_.data_dir;
  return default_data_dir(context_.identifier);
}

std::filesystem::path App::resource_dir() const {
  if (auto exe = process::current_executable()) return exe->parent_path() / "resources";
  return std::filesystem::current_path() / "resources";
}

void App::set_window_backend(std::shared_ptr<WindowBackend> backend) {
  std::lock_guard l(mu_);
  window_backend_ = std::move(backend);
}

bool App::has_desktop_windows() const {
  std::lock_guard l(mu_);
  return window_backend_ != nullptr;
}

int App::run(RunEventFn on_run_event) {
  on_run_event_ = std::move(on_run_event);
  // The bridge already answers (its info file is written): the rest of the pool can start now,
  // on a thread of its own beside the setup rather than before it: the first calls wait for the
  // setup. Not on the pool, whose running threads may all wait for work that needs the rest.
  std::jthread pool_starter([rt = runtime_.get()] { rt->start_pool_threads(); });  // joined on any way out
  // Setup runs before anything queued earlier (calls that arrived while the app was built).
  loop_.run([this] {
    RunEvent ready{RunEventKind::Ready};
    if (on_run_event_) on_run_event_(*this, ready);
    if (setup_) {
      if (auto r = setup_(*this); !r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().message.c_str());
        {
          std::lock_guard l(mu_);
          exit_code_ = 1;
        }
        loop_.stop();
        return;
      }
    }
    std::shared_ptr<WindowBackend> backend;
    {
      std::lock_guard l(mu_);
      backend = window_backend_;
    }
    if (!backend && !options_.headless) backend = std::make_shared<AddressPrinter>(*this);
    if (backend) windows_->set_backend(std::move(backend));
  });
  pool_starter.join();
  int code;
  {
    std::lock_guard l(mu_);
    code = exit_code_;
  }
  RunEvent exit{RunEventKind::Exit, code};
  if (on_run_event_) on_run_event_(*this, exit);
  shutdown();
  return code;
}

void App::request_exit(int code) {
  post([this, code] {
    RunEvent ev{RunEventKind::ExitRequested, code};
    if (on_run_event_) on_run_event_(*this, ev);
    if (ev.exit_prevented) return;
    {
      std::lock_guard l(mu_);
      exit_code_ = code;
    }
    loop_.stop();
  });
}

void App::exit_now(int code) {
  post([this, code] {
    {
      std::lock_guard l(mu_);
      exit_code_ = code;
    }
    loop_.stop();
  });
}

void App::shutdown() {
  {
    std::lock_guard l(mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  windows_->set_backend(nullptr);
  loop_.stop();
  if (bridge_) bridge_->stop();
  loop_.drop_pending();
  runtime_->join_pool();
  for (auto& p : plugins_) p->on_exit(*this);
  if (options_.ipc_info && bridge_) {
    std::error_code ec;
    std::filesystem::remove(*options_.ipc_info, ec);
  }
  signals_.reset();
  // Asio objects must go before their io_context; coroutines still holding the bridge's state
  // release it as the runtime destroys them.
  bridge_.reset();
  runtime_->shutdown();
}

// ---------------------------------------------------------------- builder

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> object, const std::type_info& info) {
  for (const auto& [t, o] : states_) {
    if (t == type) {
      std::fprintf(stderr, "state %s is managed twice\n", state_name(info).c_str());
      std::abort();
    }
  }
  states_.emplace_back(type, std::move(object));
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
  on_window_event_ = std::move(fn);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventFn fn) {
  on_menu_event_ = std::move(fn);
  return *this;
}
Builder& Builder::invoke_handler(InvokeFn fn) {
  invoke_handler_ = std::move(fn);
  return *this;
}

Result<Builder::Launch> Builder::build(Context context) {
  std::unique_ptr<App> app(new App(options_, std::move(context)));
  app->setup_ = std::move(setup_);
  app->on_window_event_ = std::move(on_window_event_);
  app->on_menu_event_ = std::move(on_menu_event_);
  app->invoke_handler_ = std::move(invoke_handler_);
  for (auto& [type, object] : states_) app->states_.put(type, std::move(object));
  states_.clear();
  App* a = app.get();
  app->windows_->set_event_handler([a](Window& w, WindowEvent& ev) {
    // A page cannot see its window move; the pill remembers where the user put it from this.
    if (ev.kind == WindowEventKind::Moved)
      (void)a->emit_to(w.label(), "window-moved", nlohmann::json{{"x", ev.geometry.x}, {"y", ev.geometry.y}});
    // The main window remembers the size the user gave it from this (physical pixels).
    if (ev.kind == WindowEventKind::Resized)
      (void)a->emit_to(w.label(), "window-resized",
                       nlohmann::json{{"width", ev.geometry.width}, {"height", ev.geometry.height}});
    if (a->on_window_event_) a->on_window_event_(*a, w, ev);
  });
  app->windows_->set_menu_handler([a](const std::string& id) { a->menu_event(id); });

  app->plugins_ = std::move(plugins_);
  for (auto& p : app->plugins_) {
    auto outcome = p->setup(*app);
    if (!outcome) return fail("plugin {} failed: {}", p->name(), outcome.error().message);
    if (*outcome == Plugin::Outcome::HandedOver) return Launch{nullptr, true};
    p->register_commands(*app->plugin_commands_);
  }

  if (app->options_.platform == Platform::Sim) add_host_sim_verbs(*app->sim_verbs_);

  for (const auto& config : app->context_.windows) {
    if (auto w = app->windows_->create(config); !w) return fail(w.error().message);
  }

  if (app->options_.bridge) {
    auto bridge = Bridge::start(*app);
    if (!bridge) return fail(bridge.error().message);
    app->bridge_ = std::move(*bridge);
    if (app->options_.ipc_info) {
      nlohmann::json info{{"url", app->bridge_->origin()}, {"token", app->bridge_->token()}, {"pid", ::getpid()}};
      if (auto r = write_ipc_info(*app->options_.ipc_info, info.dump() + "\n"); !r)
        return fail("cannot write {}: {}", app->options_.ipc_info->string(), r.error().message);
    }
  }
  if (app->options_.handle_signals) app->signals_ = std::make_unique<App::Signals>(app->runtime_->io(), *app);
  return Launch{std::move(app), false};
}

Result<std::filesystem::path> default_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / identifier;
  return fail("Could not resolve the application data folder: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace corvale::host
