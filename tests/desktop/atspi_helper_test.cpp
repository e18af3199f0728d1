// The AT-SPI backend beside GTK's accessibility bridge: the program's own windows stay readable by
// a screen reader while the delivery code captures and restores another application's focus again
// and again, in one process; and the helper that makes the AT-SPI calls may hang or die without
// taking a dictation with it.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/clipboard.h"
#include "delivery/paste_target.h"
#include "fakes/fake_text_app.h"
#include "host/app.h"
#include "identity/user_session.h"
#include "native/accessibility.h"
#include "native/desktop/atspi.h"
#include "native/pasteboard.h"
#include "native/desktop/x11_desktop.h"
#include "support/process.h"
#include "support/shell_app.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using paste_target::PasteTargetSession;
using user_session::UserSession;
using native::AxElement;
using native::AxError;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The JSON objects among a file's lines (the program's log lines are not).
std::vector<json> json_lines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("{")) continue;
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<json> last_with(const fs::path& file, const char* key) {
  auto lines = json_lines(file);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->contains(key)) return *it;
  return std::nullopt;
}

// /proc/PID/stat: "pid (comm) state ppid ..."
struct ProcStat {
  std::string comm;
  char state = 0;
  pid_t ppid = 0;
};
std::optional<ProcStat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  ProcStat s;
  s.comm = text.substr(open + 1, close - open - 1);
  s.state = text[close + 2];
  s.ppid = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return s;
}

// Running, not a zombie; the child is not reaped by asking.
bool running(pid_t pid) {
  auto s = stat_of(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

TEST(AtspiBesideTheBridge, TwoHundredCapturesAndRestoresWhileAScreenReaderReadsTheMainWindow) {
  testing::FakeTextApp chart("Chart Rounds");
  ASSERT_TRUE(chart.ok());
  chart.send("focus name");
  ASSERT_TRUE(chart.clipboard());
  testing::TempDir dir;
  const fs::path go = dir.path() / "go", program_log = dir.path() / "program.log",
                 reader_log = dir.path() / "reader.log";
  fs::create_directories(dir.path() / "data");
  // The program with GTK's accessibility bridge on (the desktop script turns it off for the tests).
  testing::ChildProcess program(
      {std::string(CORVALE_BUILD_DIR) + "/corvale-focus-rounds", "--chart-pid", std::to_string(chart.pid()), "--rounds",
       "200", "--go", go.string(), "--ipc-info", (dir.path() / "ipc.json").string()},
      {"NO_AT_BRIDGE=0", "XDG_DATA_HOME=" + (dir.path() / "data").string()}, program_log.string());
  testing::ChildProcess reader(
      {std::string(CORVALE_BUILD_DIR) + "/fake-screen-reader", "--pid", std::to_string(program.pid())}, {},
      reader_log.string());
  // The reader finds the program on the bus once its bridge has registered, and reads its main
  // window (a frame holding the web view: more than the application alone).
  ASSERT_TRUE(eventually(
      [&] {
        auto pass = last_with(reader_log, "pass");
        return pass && (*pass)["elements"].get<int>() >= 3;
      },
      60s))
      << testing::slurp(reader_log) << testing::slurp(program_log);
  const long passes_before = (*last_with(reader_log, "pass"))["pass"].get<long>();
  testing::spit(go, "");

  EXPECT_EQ(program.wait(300000), 0) << testing::slurp(program_log);
  // Two users of libatspi's connection in one process trip GLib's checks long before they crash.
  EXPECT_EQ(testing::slurp(program_log).find("CRITICAL"), std::string::npos) << testing::slurp(program_log);
  int rounds = 0, captured = 0, restored = 0, given_back = 0;
  for (const auto& line : json_lines(program_log)) {
    if (line.contains("error")) ADD_FAILURE() << line.dump();
    if (!line.contains("round")) continue;
    ++rounds;
    captured += line["captured"].get<bool>();
    restored += line["restored"].get<bool>();
    given_back += line["given_back"].get<bool>();
  }
  // Every round ran and the road worked: a backend that failed would miss every round, while
  // beside busy programs a capture, restore or give-back now and then outlasts its 900 ms.
  EXPECT_EQ(rounds, 200);
  EXPECT_GE(captured, 100);
  EXPECT_GE(restored, 100);
  EXPECT_GE(given_back, 100);
  // The reader read on all along, and nothing it did harmed the program.
  auto last = last_with(reader_log, "pass");
  ASSERT_TRUE(last);
  EXPECT_GT((*last)["pass"].get<long>(), passes_before + 10);
  EXPECT_TRUE(running(reader.pid())) << "the screen reader ended";
}

// Our running helper: the child of this process named corvale-atspi; 0 when none runs.
pid_t helper() {
  DIR* proc = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    auto s = stat_of(pid);
    if (s && s->ppid == ::getpid() && s->comm == "corvale-atspi" && running(pid)) found = pid;
  }
  if (proc) ::closedir(proc);
  return found;
}

std::string role_of(AxElement e) {
  auto v = native::accessibility().copy_attribute(e, "AXRole");
  const auto* text = v ? std::get_if<std::string>(&*v) : nullptr;
  return text ? *text : std::string();
}

std::string role_of_focus() {
  auto& ax = native::accessibility();
  auto v = ax.copy_attribute(ax.system_wide(), "AXFocusedUIElement");
  if (!v || !std::holds_alternative<AxElement>(*v)) return {};
  return role_of(std::get<AxElement>(*v));
}

// The insertion road into a GTK application, as the desktop has it, with the helper in trouble.
class HelperTrouble : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(chart_.ok());
    auto workspace = native::make_x11_workspace("");
    auto keyboard = native::make_xtest_keyboard("", native::SessionType::X11);
    auto board = native::make_x11_pasteboard("");
    ASSERT_TRUE(workspace && keyboard && board);
    workspace_ = *workspace;
    board_ = *board;
    native::install_desktop_facilities(
        {.accessibility = native::linux_accessibility(), .workspace = workspace_, .keyboard = *keyboard});
    native::install_pasteboard(board_);
    ASSERT_TRUE(native::accessibility().is_trusted_with_prompt()) << "the accessibility bus did not answer";
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(native::accessibility().application(chart_.pid())); }));
  }
  void TearDown() override {
    native::set_accessibility_helper_hang_limit(0ms);
    if (board_) board_->stop();
    native::install_desktop_facilities({});
    native::install_pasteboard(nullptr);
  }

  void focus(const std::string& field, const std::string& role) {
    ASSERT_TRUE(workspace_->activate(chart_.pid(), true));
    chart_.send("focus " + field);
    ASSERT_TRUE(chart_.clipboard());  // the focus request has been carried out
    ASSERT_TRUE(eventually([&] { return role_of_focus() == role; })) << field;
  }

  // A dictation begun in the chart's entry, the focus then gone to its notes; answers its context.
  user_session::OperationContext begin_dictation(const std::string& chart_text) {
    focus("name", "AXTextField");
    chart_.send("set name " + chart_text);
    EXPECT_TRUE(chart_.clipboard());
    auto context = std::exchange(signed_in_, true) ? *session_->begin_recording_internal(true)
                                                   : testing::sign_in_and_record(*session_);
    EXPECT_TRUE(targets_->recording_started(true, true, context.operation_id, false));
    focus("notes", "AXTextArea");
    return context;
  }

  Result<clipboard::PasteOutcome> paste(const std::string& text, const user_session::OperationContext& c) {
    return t_.app().post_and_wait(
        [&] { return clipboard::paste_with_fallback_inner(text, t_.app(), *session_, c, false); });
  }

  testing::FakeTextApp chart_{"Chart Trouble"};
  std::shared_ptr<native::Workspace> workspace_;
  std::shared_ptr<native::X11Pasteboard> board_;
  std::shared_ptr<UserSession> session_ = std::make_shared<UserSession>();
  std::shared_ptr<PasteTargetSession> targets_ = std::make_shared<PasteTargetSession>();
  bool signed_in_ = false;
  testing::TestApp t_{{.configure = [this](host::Builder& b) {
    b.manage(session_);
    b.manage(targets_);
  }}};
};

TEST_F(HelperTrouble, AStuckHelperIsEndedItsCallInFlightFailsAndTheNextCallStartsAnother) {
  auto& ax = native::accessibility();
  const AxElement app = ax.application(chart_.pid());
  ASSERT_TRUE(app);
  // A call on the application may wait a minute: only the helper's end can answer it sooner.
  ASSERT_EQ(ax.set_messaging_timeout(app, 60.0f), AxError::Success);
  native::set_accessibility_helper_hang_limit(1s);
  const pid_t stuck = helper();
  ASSERT_GT(stuck, 0);
  ASSERT_EQ(::kill(stuck, SIGSTOP), 0);
  auto role = std::async(std::launch::async, [&] { return ax.copy_attribute(app, "AXRole"); });
  ASSERT_EQ(role.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(role.get(), native::AxResult<native::AxValue>(std::unexpected(AxError::CannotComplete)));
  // Killed by then; gone once the kill has landed.
  EXPECT_TRUE(eventually([&] { return !running(stuck); }));

  // Its handles name nothing any more; a new helper answers the next calls.
  EXPECT_EQ(ax.copy_attribute(app, "AXRole"),
            native::AxResult<native::AxValue>(std::unexpected(AxError::InvalidElement)));
  AxElement again;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(again = ax.application(chart_.pid())); }));
  EXPECT_EQ(role_of(again), "AXApplication");
  EXPECT_NE(helper(), stuck);
  EXPECT_GT(helper(), 0);
}

TEST_F(HelperTrouble, AHelperKilledDuringADictationLeavesItOnTheClipboardAndTheNextOneLands) {
  const std::string chart_text = "patient denies chest pain today. Plan: ";
  auto context = begin_dictation(chart_text);
  // The helper hangs on the insertion's first call and then dies.
  const pid_t dying = helper();
  ASSERT_GT(dying, 0);
  ASSERT_EQ(::kill(dying, SIGSTOP), 0);
  auto outcome = std::async(std::launch::async, [&] { return paste("aspirin 81 mg daily", context); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(dying, SIGKILL), 0);
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  auto lost = outcome.get();
  ASSERT_TRUE(lost) << lost.error().message;
  EXPECT_EQ(lost->result, clipboard::PasteResult::ClipboardReady);
  EXPECT_EQ(lost->fallback_message, clipboard::kFieldUnavailable);
  EXPECT_EQ(chart_.clipboard(), (json{{"clipboard", "aspirin 81 mg daily"}}));
  for (const auto& line : chart_.lines())
    EXPECT_EQ(line.value("text", "").find("aspirin"), std::string::npos) << "pasted into the chart: " << line.dump();
  session_->cancel_recording();

  // The next dictation finds a new helper and lands where it began.
  context = begin_dictation(chart_text);
  auto landed = paste("metoprolol 25 mg", context);
  ASSERT_TRUE(landed) << landed.error().message;
  EXPECT_EQ(landed->result, clipboard::PasteResult::PastedVerified) << landed->fallback_message;
  EXPECT_TRUE(chart_.wait_for_field("name", chart_text + "metoprolol 25 mg"));
  EXPECT_NE(helper(), dying);
  session_->cancel_recording();
}

}  // namespace
}  // namespace corvale
