// The program on the desktop with rounds of focus capture and restore beside it, for desktop
// tests: the main thread runs the program itself (startup::run, its main window shown), and a
// thread of the same process drives the delivery code's paste target against another
// application's text fields: capture the focused field, move the focus to the other field,
// restore and verify the captured one, give the focus back.
//
//   corvale-focus-rounds --chart-pid PID --rounds N --go FILE [program arguments...]
//
// The rounds start once FILE exists. Standard output gets {"round":I,"captured":B,"restored":B,
// "given_back":B} per round, then {"done":N}; then the program is asked to end (SIGTERM) and the
// exit status is the program's. The remaining arguments go to the program ("--platform linux" is
// added).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/paste_target.h"
#include "native/accessibility.h"
#include "native/desktop_session.h"
#include "startup.h"
#include "util/process.h"
#include "util/uuid.h"

namespace {

using namespace std::chrono_literals;
using corvale::native::AxElement;
using corvale::native::AxValue;

corvale::native::Accessibility& ax() { return corvale::native::accessibility(); }

void print(const nlohmann::json& line) {
  const std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string text_of(AxElement e, const char* attribute) {
  auto v = ax().copy_attribute(e, attribute);
  const auto* s = v ? std::get_if<std::string>(&*v) : nullptr;
  return s ? *s : std::string();
}

AxElement focused() {
  auto v = ax().copy_attribute(ax().system_wide(), "AXFocusedUIElement");
  const auto* e = v ? std::get_if<AxElement>(&*v) : nullptr;
  return e ? *e : AxElement{};
}

// The chart's single-line entry (not the password) and its multi-line view.
bool find_fields(int32_t pid, AxElement& entry, AxElement& view) {
  std::vector<AxElement> queue{ax().application(pid)};
  for (size_t i = 0; i < queue.size() && queue.size() < 500; ++i) {
    if (!queue[i]) continue;
    const std::string role = text_of(queue[i], "AXRole");
    if (role == "AXTextField" && text_of(queue[i], "AXSubrole") != "AXSecureTextField") entry = queue[i];
    if (role == "AXTextArea") view = queue[i];
    if (auto children = ax().copy_element_list(queue[i], "AXChildren"))
      queue.insert(queue.end(), children->begin(), children->end());
  }
  return entry && view;
}

int rounds(int32_t chart, int count, const std::filesystem::path& go) {
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(50ms);
  // The desktop session installs the AT-SPI backend at its attach; the request turns the
  // desktop's accessibility on, as the settings page's button does.
  if (!eventually([] { return ax().is_trusted_with_prompt(); }, 60s)) {
    print({{"error", "accessibility is not trusted"}});
    return 1;
  }
  AxElement entry, view;
  if (!eventually([&] { return find_fields(chart, entry, view); }, 30s)) {
    print({{"error", "the chart's fields are not in its tree"}});
    return 1;
  }
  // Our own window came up focused: the clinician clicks back into the chart's entry.
  (void)corvale::native::workspace().activate(chart, true);
  (void)ax().set_attribute(entry, "AXFocused", AxValue{true});
  if (!eventually([&] { return focused() == entry; }, 30s)) {
    print({{"error", "the chart's entry never had the focus"}});
    return 1;
  }
  corvale::paste_target::PasteTargetSession targets;
  for (int i = 1; i <= count; ++i) {
    const AxElement other = focused() == entry ? view : entry;
    const auto operation = corvale::util::Uuid::new_v4();
    auto token = targets.recording_started(true, true, operation, false);
    // The clinician's focus wanders while they speak.
    (void)ax().set_attribute(other, "AXFocused", AxValue{true});
    (void)eventually([&] { return focused() == other; }, 3s);
    const bool restored = token && targets.restore_and_verify(*token);
    const bool given_back = token && targets.complete(*token);
    (void)targets.clear_operation(operation);
    print({{"round", i}, {"captured", token.has_value()}, {"restored", restored}, {"given_back", given_back}});
  }
  print({{"done", count}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t chart = 0;
  int count = 0;
  std::filesystem::path go;
  std::vector<std::string> args{argv[0], "--platform", "linux"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--chart-pid" && i + 1 < argc) {
      chart = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (a == "--go" && i + 1 < argc) {
      go = argv[++i];
    } else {
      args.push_back(a);
    }
  }
  if (chart <= 0 || count <= 0 || go.empty()) {
    std::fprintf(stderr, "usage: corvale-focus-rounds --chart-pid PID --rounds N --go FILE [program arguments...]\n");
    return 2;
  }
  corvale::process::set_process_arguments(args);
  std::atomic<bool> finished{false};
  std::thread driver([=, &finished] {
    (void)rounds(chart, count, go);
    finished = true;
    ::kill(::getpid(), SIGTERM);  // the program ends as on a desktop log-out
  });
  const int code = corvale::startup::run(args, corvale::native::open_desktop);
  if (!finished) {
    print({{"error", "the program ended before the rounds"}, {"status", code}});
    std::_Exit(code ? code : 1);
  }
  driver.join();
  return code;
}
