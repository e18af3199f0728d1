/*
 * Builds a headless app inside the test process, runs its event loop on a second thread and turns
 * its asynchronous invoke into a call that waits. The constructor builds the app, attaches the
 * event recorder, starts the loop and returns once a first posted task has run on it. After that
 * the test's thread hands in calls and blocks on a future for each answer. stop asks for the exit
 * and joins the loop, and only then is exit_code_ settled.
 */
#include "support/test_app.h"

#include <unistd.h>

#include <future>
#include <stdexcept>

#include "commands/command_table.h"
#include "host/bridge.h"
#include "host/store.h"
#include "shell/app_context.h"

namespace corvale::testing {

TestApp::TestApp(TestAppOptions options) {
  if (options.data_dir) {
    data_dir_ = *options.data_dir;
  } else {
    temp_ = std::make_unique<TempDir>();
    data_dir_ = temp_->path() / "com.corvale.app";
  }
  host::AppOptions o;
  o.data_dir = data_dir_;
  o.platform = options.platform;
  o.headless = true;
  o.bridge = options.bridge;
  o.pool_threads = 8;
  host::Builder builder(o);
  builder.plugin(std::make_unique<host::StorePlugin>());
  if (options.commands) {
    const host::CommandTable* table = options.commands;
    // Only the pointer is captured, so the command table must outlive the app.
    builder.invoke_handler([table](host::App& app, host::Call& call) { return table->dispatch(app, call); });
  } else {
    builder.invoke_handler(commands::handle_ipc_invoke);
  }
  if (options.configure) options.configure(builder);
  auto context = generated_context(options.platform);
  if (!context) throw std::runtime_error(context.error().message);
  if (options.context) options.context(*context);
  auto built = builder.build(std::move(*context));
  if (!built) throw std::runtime_error(built.error().message);
  if (built->handed_over) throw std::runtime_error("another copy took over");
  app_ = std::move(built->app);
  // Attached before the loop starts, so that events emitted from its first turn on are recorded.
  recorder_ = std::make_unique<host::EventRecorder>(app_->events());
  std::promise<void> started;
  // started is captured by reference and lives on the constructor's stack, so the constructor must
  // not return before the posted task has fulfilled it.
  loop_ = std::thread([this, &started, on_run_event = std::move(options.on_run_event)]() mutable {
    app_->post([&started] { started.set_value(); });
    exit_code_ = app_->run(std::move(on_run_event));
  });
  started.get_future().wait();  // setup has run and the loop serves
}

TestApp::~TestApp() {
  stop();
  // The loop has ended by now; the recorder goes before the app because it was built on the app's
  // events.
  recorder_.reset();
  app_.reset();
}

int TestApp::stop() {
  // The destructor calls stop again after a test has done so; joining the thread twice would
  // throw, so the second call just repeats the code.
  if (stopped_) return exit_code_;
  stopped_ = true;
  app_->request_exit(0);
  loop_.join();
  return exit_code_;
}

Result<nlohmann::json> TestApp::invoke_payload(std::string_view cmd, host::Payload payload,
                                               std::chrono::milliseconds timeout) {
  // Shared with the responder, because an answer may arrive after the timeout, when this call has
  // returned; the promise must still exist to take it.
  auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto future = answer->get_future();
  app_->invoke(host::Call{std::string(cmd), std::move(payload), "main",
                          host::Responder([answer](Result<host::Answer> r) {
                            // Only a success is converted to JSON; an error reaches the test as it
                            // came.
                            if (r) r = host::answer_value(std::move(*r));
                            answer->set_value(std::move(r));
                          })});
  if (future.wait_for(timeout) != std::future_status::ready) return fail("no answer within the timeout");
  return future.get();
}

// Waits as invoke_payload does, but takes JSON and lets the test choose the label, which is fixed
// to "main" there.
Result<nlohmann::json> TestApp::invoke(std::string_view cmd, nlohmann::json payload, std::string_view label,
                                       std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto future = answer->get_future();
  app_->invoke(host::Call{std::string(cmd), std::move(payload), std::string(label),
                          host::Responder([answer](Result<host::Answer> r) {
                            if (r) r = host::answer_value(std::move(*r));
                            answer->set_value(std::move(r));
                          })});
  if (future.wait_for(timeout) != std::future_status::ready) return fail("no answer within the timeout");
  return future.get();
}

host::IpcInfo TestApp::ipc_info() const {
  // client goes through here too, so it throws as well when the app has no bridge.
  if (!app_->bridge()) throw std::logic_error("this test app has no bridge");
  host::IpcInfo info;
  info.url = app_->bridge()->origin();
  info.host = "127.0.0.1";
  info.port = app_->bridge()->port();
  info.token = app_->bridge()->token();
  info.pid = static_cast<int>(::getpid());
  return info;
}

host::BridgeClient TestApp::client() const { return host::BridgeClient(ipc_info()); }

}  // namespace corvale::testing
