#pragma once
// The application shell on a TestApp: the setup step, the window-event and run-event handlers.
// The temporary folder (TMPDIR) points at a private folder for the app's life, so that the
// start-up clean-up never touches the machine's own, and the master-key provider that setup
// installs is replaced by the previous one afterwards.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "identity/user_session.h"
#include "support/master_key.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace corvale::testing {

class ShellApp {
 public:
  // prepare_temp runs on the private temporary folder before the app starts.
  explicit ShellApp(TestAppOptions options = {},
                    const std::function<void(const std::filesystem::path&)>& prepare_temp = {});
  ~ShellApp();

  TestApp& t() { return *app_; }
  host::App& app() { return app_->app(); }
  const std::filesystem::path& temp_dir() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
  ScopedMasterKey key_;
  std::unique_ptr<TestApp> app_;
};

// Signs "user-1" in and starts a recording; answers its context.
user_session::OperationContext sign_in_and_record(user_session::UserSession& session,
                                                            std::string_view user_id = "user-1");

// The tray's menu ids top to bottom, "-" for a separator.
std::vector<std::string> tray_menu_ids(host::App& app);

}  // namespace corvale::testing
