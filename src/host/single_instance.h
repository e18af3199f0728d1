#pragma once
// One running copy per data folder. The first copy takes the lock file
// "single-instance/instance.lock" in the data folder and listens on a Unix socket file named after
// the folder in "$XDG_RUNTIME_DIR/com.corvale.app/" (or in "single-instance/"), each a 0700 folder
// of this user's own, so no other user can take the name first; it writes the socket's path into
// the lock file. A later launch finds the lock held, reads that path (so launches whose
// environments differ still meet), passes its arguments and working folder to the running copy,
// waits for the acknowledgement and ends. The lock goes with its process, so a crashed copy's
// socket file is simply replaced; only the same user is heard.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.h"
#include "util/result.h"

namespace corvale::host {

// A later launch's message, one line {"args": [text...], "cwd": text}; whatever is missing or of
// another type is left empty.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};
SecondLaunch parse_second_launch(std::string_view line);

class SingleInstancePlugin : public Plugin {
 public:
  // Runs on the runtime when another launch asked the running copy to come forward.
  using Callback = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

  explicit SingleInstancePlugin(Callback callback);
  ~SingleInstancePlugin() override;

  std::string_view name() const override { return "single-instance"; }
  Result<Outcome> setup(App& app) override;
  void on_exit(App& app) override;

  // The socket file this launch would listen on for a data folder; its private folder is made
  // on the way.
  static Result<std::filesystem::path> socket_path(const std::filesystem::path& data_dir);
  // Tells the copy running for that folder; false when none is running.
  static Result<bool> notify(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                             const std::string& cwd);

 private:
  struct Listener;
  Callback callback_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace corvale::host
