#pragma once
// A tray host on the session bus, for the desktop tests and build/fake-tray-host: it owns
// org.kde.StatusNotifierWatcher and, for every item that registers, reports the item as one JSON
// line at registration and at each change of its menu or properties:
//   {"title": label or title or null, "icon": icon name or null,
//    "menu": [{"id", "label" (mnemonic underscores removed), "enabled", "separator"}]}
// click(id) sends the last registered item's dbusmenu Event "clicked" for that id.
//
// Runs a GLib context on a thread of its own; every method is safe from any thread. The line
// callback runs on that thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvale::fakes {

class FakeTrayHost {
 public:
  using LineFn = std::function<void(const std::string& line)>;
  explicit FakeTrayHost(LineFn on_line = {});
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  // True once the watcher's name is owned (false: another owner, or no session bus in time).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void click(int id);

  std::vector<std::string> lines() const;
  // Waits for a line for which pred holds; answers the newest such line (its menu ids are the
  // ones a click needs), or empty on timeout.
  std::string wait_for_line(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A menu label as a panel shows it: "_" marks a mnemonic, "__" is an underscore.
std::string strip_mnemonics(const std::string& label);

}  // namespace corvale::fakes
