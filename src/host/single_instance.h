#pragma once
// One running copy per data folder. The first copy listens on an abstract Unix socket named
// after the folder and the user; a later launch finds it taken, passes its arguments and working
// folder to the running copy, waits for the acknowledgement and ends. Abstract sockets vanish with
// their process, so a crashed copy leaves nothing stale behind; only the same user is heard.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/app.h"
#include "util/result.h"

namespace corvale::host {

class SingleInstancePlugin : public Plugin {
 public:
  // Runs on the runtime when another launch asked the running copy to come forward.
  using Callback = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

  explicit SingleInstancePlugin(Callback callback);
  ~SingleInstancePlugin() override;

  std::string_view name() const override { return "single-instance"; }
  Result<Outcome> setup(App& app) override;
  void on_exit(App& app) override;

  // The socket's name for a data folder (the leading NUL of an abstract name included).
  static std::string socket_name(const std::filesystem::path& data_dir);
  // Tells the copy running for that folder; false when none is running.
  static Result<bool> notify(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                             const std::string& cwd);

 private:
  struct Listener;
  Callback callback_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace corvale::host
