/*
 * Turns the command line into a running application. run parses the options, prepares the
 * platform, registers plugins, managed states and handlers on a builder, has the context made on a
 * thread with a larger stack, then builds the app and enters its event loop. The early exits have
 * their own codes: 2 for a bad option, 0 when the launch check ends this launch or the build
 * reports a hand-over, 101 for a failed context and 1 for a failed build. Otherwise the loop's
 * code is returned.
 */
#include "startup.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "commands/command_table.h"
#include "host/global_shortcut.h"
#include "host/plugins.h"
#include "host/single_instance.h"
#include "host/store.h"
#include "native/audio_host.h"
#include "native/clipboard_plugin.h"
#include "native/desktop.h"
#include "native/launch_services.h"
#include "native/launcher.h"
#include "overlay/companion.h"
#include "overlay/overlay_geometry.h"
#include "settings/shortcut.h"
#include "setup.h"
#include "shell/app_context.h"
#include "shell/app_lifecycle/events.h"
#include "shell/app_lifecycle/launch_check.h"
#include "shell/http_plugin.h"
#include "updater/updater.h"
#include "util/log.h"

namespace corvale::startup {
namespace {

// The error texts below spell this size out as 8MiB, so they have to change along with it.
constexpr size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

bool wants_build_info(const std::vector<std::string>& args) {
  return std::ranges::find(args, "--build-info") != args.end();
}

// The scan starts after the program path. When an option is repeated, the last value wins.
Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& args) {
  LaunchOptions out;
  // Reads both spellings. For "--platform=sim" the flag is 10 characters long, a[10] is '=' and
  // the value starts at 11. For "--platform sim" the index, taken by reference, moves on to the
  // next argument, so the caller's loop does not scan the value as an option. It expects that the
  // flag has already been matched by is.
  auto value_of = [&](size_t& i, std::string_view flag) -> Result<std::string> {
    const auto& a = args[i];
    if (a.size() > flag.size() && a[flag.size()] == '=') return a.substr(flag.size() + 1);
    if (i + 1 >= args.size()) return fail("{} needs a value", flag);
    return args[++i];
  };
  // The character after the flag must be '=', so a longer word such as "--platforms" is not taken
  // for "--platform".
  auto is = [](const std::string& a, std::string_view flag) {
    return a == flag || (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=');
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--headless") {
      out.headless = true;
    } else if (is(a, "--platform")) {
      auto v = value_of(i, "--platform");
      if (!v) return std::unexpected(v.error());
      if (*v == "sim") {
        out.platform = host::Platform::Sim;
      } else if (*v == "linux") {
        out.platform = host::Platform::Linux;
      } else {
        return fail("Unknown platform {} (expected linux or sim)", *v);
      }
    } else if (is(a, "--ipc-info")) {
      auto v = value_of(i, "--ipc-info");
      if (!v) return std::unexpected(v.error());
      out.ipc_info = *v;
    }
  }
  return out;
}

void handle_second_instance(host::App& app, const std::vector<std::string>&, const std::string&) {
  app_lifecycle::show_main_window(app);
}

Result<host::Context> create_context_on_thread(std::function<Result<host::Context>()> make) {
  // The job lives on this function's stack and the new thread writes into it. That works because
  // once the thread is created no path returns before the join.
  struct Job {
    std::function<Result<host::Context>()> make;
    std::optional<Result<host::Context>> result;
  } job{std::move(make), std::nullopt};

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  // The short circuit means no thread is created if the stack size was refused, so ok also says
  // whether there is a thread to join.
  bool ok =
      pthread_attr_setstacksize(&attr, kContextStack) == 0 && pthread_create(
                                                                  &thread, &attr,
                                                                  [](void* p) -> void* {
                                                                    auto* j = static_cast<Job*>(p);
                                                                    // Linux limits a thread name to 15 characters; this
                                                                    // one has 11.
                                                                    pthread_setname_np(pthread_self(), "gen-context");
                                                                    // An exception that left the thread's start routine
                                                                    // would end the process, so it is turned into a
                                                                    // failed result for the waiting caller.
                                                                    try {
                                                                      j->result.emplace(j->make());
                                                                    } catch (const std::exception& e) {
                                                                      j->result.emplace(fail(e.what()));
                                                                    } catch (...) {
                                                                      j->result.emplace(fail("unknown failure"));
                                                                    }
                                                                    return nullptr;
                                                                  },
                                                                  &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // Two layers are tested: the optional, empty if the thread stored nothing, and the Result inside
  // it. The double dereference in the return unwraps the same two.
  if (!job.result || !*job.result)
    return fail("the generated context failed during creation: {}",
                job.result ? job.result->error().message : std::string("no result"));
  return std::move(**job.result);
}

// One object is registered under two types. The cast shares ownership, so code that asks for
// either type reaches the same state.
void add_companion(host::Builder& builder) {
  auto companion = std::make_shared<companion::CompanionState>();
  builder.manage(companion);
  builder.manage(std::static_pointer_cast<companion::CompanionAccess>(companion));
  builder.manage(std::make_shared<overlay_geometry::GeometryState>());
  builder.on_menu_event(companion::menu_action);
}

int run(const std::vector<std::string>& args, const native::DesktopOpener& open_desktop,
        const native::AlertDialog& launch_alert) {
  log::init();
  auto launch = parse_launch_options(args);
  if (!launch) {
    std::fprintf(stderr, "%s\n", launch.error().message.c_str());
    return 2;
  }
  // One installed copy in use: the check may hand over to another copy and end this launch.
  if (launch->platform == host::Platform::Linux) {
    // Has to come before prepare_launch, whose alerts go through the services installed here.
    native::install_launch_services(std::make_shared<native::LinuxLaunchServices>(launch_alert));
    // New settings get a combination the common desktops leave free; stored ones keep theirs.
    settings::set_default_shortcut(settings::kLinuxDefaultShortcut);
  }
  // A false answer means this launch is over. It is asked before a desktop is opened or anything
  // is built, so there is nothing to undo.
  if (!app_lifecycle::prepare_launch()) return 0;

  // Stays null with the sim platform, without an opener or without a display, so the later uses
  // test it. Being declared before the built app, it is destroyed after it.
  std::unique_ptr<native::DesktopSession> desktop;
  if (launch->platform == host::Platform::Linux && open_desktop) {
    desktop = open_desktop();
    // Runs on without windows; the main window's address is still printed for a browser.
    if (!desktop) std::fprintf(stderr, "%s\n", native::kNoDisplayLine);
  }

  host::AppOptions options;
  options.platform = launch->platform;
  options.headless = launch->headless;
  options.bridge = true;
  options.ipc_info = launch->ipc_info;
  options.handle_signals = true;

  host::Builder builder(std::move(options));
  builder.plugin(std::make_unique<host::SingleInstancePlugin>(handle_second_instance));
  add_companion(builder);
  builder.plugin(native::make_opener_plugin());
  builder.plugin(native::audio_host::make_audio_plugin());
  builder.plugin(native::make_desktop_plugin());
  builder.plugin(std::make_unique<host::StorePlugin>());
  builder.plugin(std::make_unique<host::GlobalShortcutPlugin>());
  builder.plugin(host::make_app_plugin());
  builder.plugin(host::make_event_plugin());
  builder.plugin(host::make_window_plugin());
  builder.plugin(native::make_clipboard_plugin());
  builder.plugin(shell::make_http_plugin());
  builder.plugin(updater::make_updater_plugin());
  builder.manage(std::make_shared<shortcut::ShortcutToggleStates>());
  builder.setup(setup::setup_application);
  builder.on_window_event(app_lifecycle::handle_window_event);
  builder.invoke_handler(commands::handle_ipc_invoke);

  auto context = create_context_on_thread([platform = launch->platform] { return generated_context(platform); });
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return 101;
  }
  auto built = builder.build(std::move(*context));
  if (!built) {
    std::fprintf(stderr, "error while building the application: %s\n", built.error().message.c_str());
    return 1;
  }
  // Another copy takes over, so this one leaves without attaching the desktop or entering the
  // loop.
  if (built->handed_over) return 0;
  if (desktop) desktop->attach(*built->app);
  int code = built->app->run([](host::App& app, host::RunEvent& event) {
    app_lifecycle::handle_run_event(app, event);
    // The lifecycle handler sees the Exit event first and the work is ended after it; other events
    // do not reach end_work.
    if (event.kind == host::RunEventKind::Exit) setup::end_work(app);
  });
  // Undoes the attach while both the app and the desktop session still exist.
  if (desktop) desktop->detach(*built->app);
  return code;
}

}  // namespace corvale::startup
