/*
 * Wraps a TestApp so that it runs the program's setup step and window handler under a private
 * TMPDIR, and adds helpers for signing in and for reading the tray menu. TMPDIR has to change
 * before the TestApp is built, because setup runs while its constructor waits.
 */
#include "support/shell_app.h"

#include <cstdlib>
#include <stdexcept>

#include "host/tray.h"
#include "setup.h"
#include "shell/app_lifecycle/events.h"

namespace corvale::testing {

ShellApp::ShellApp(TestAppOptions options, const std::function<void(const std::filesystem::path&)>& prepare_temp) {
  if (prepare_temp) prepare_temp(tmp_.path());
  if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
  ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  // Taken out before the field is overwritten; the new function runs the test's own last, on a
  // builder that already has the shell's handlers.
  auto configure = std::move(options.configure);
  options.configure = [configure](host::Builder& b) {
    b.setup(setup::setup_application);
    b.on_window_event(app_lifecycle::handle_window_event);
    if (configure) configure(b);
  };
  // A handler given by the test replaces this one entirely, including the end_work call on Exit.
  if (!options.on_run_event)
    options.on_run_event = [](host::App& app, host::RunEvent& event) {  // as the program's start-up does
      app_lifecycle::handle_run_event(app, event);
      if (event.kind == host::RunEventKind::Exit) setup::end_work(app);
    };
  app_ = std::make_unique<TestApp>(std::move(options));
}

ShellApp::~ShellApp() {
  // The app must stop before TMPDIR is put back, or its threads could still see the machine's own
  // folder.
  app_.reset();
  if (old_tmpdir_) {
    ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

user_session::OperationContext sign_in_and_record(user_session::UserSession& session,
                                                            std::string_view user_id) {
  auto ticket = session.begin_auth_transition();
  if (!ticket || !session.commit_login(*ticket, user_id)) throw std::runtime_error("sign-in failed");
  auto context = session.begin_recording_internal(true);
  if (!context) throw std::runtime_error("recording refused");
  return *context;
}

std::vector<std::string> tray_menu_ids(host::App& app) {
  std::vector<std::string> ids;
  for (const auto& item : app.state<host::TrayIcon>().value()->menu()) ids.push_back(item.separator ? "-" : item.id);
  return ids;
}

}  // namespace corvale::testing
