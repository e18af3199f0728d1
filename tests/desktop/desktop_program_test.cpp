// The program on the test session's X11 display: build/corvale --platform linux with a fresh data
// folder, the fake tray host on the session bus, driven through X11 (window properties, the
// close button's WM_DELETE_WINDOW, XTest key presses) and its bridge.

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tray_host.h"
#include "host/bridge_client.h"
#include "fakes/fake_text_app.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include "desktop/x11_driver.h"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

json parse(const std::string& line) { return line.empty() ? json(nullptr) : json::parse(line); }

std::vector<std::string> labels(const json& line) {
  std::vector<std::string> out;
  for (const auto& item : line["menu"])
    out.push_back(item["separator"].get<bool>() ? "-" : item["label"].get<std::string>());
  return out;
}

std::optional<int> id_of(const json& line, const std::string& label) {
  for (const auto& item : line["menu"])
    if (item["label"] == label) return item["id"].get<int>();
  return std::nullopt;
}

// One program for the whole suite: GTK and WebKit take long to start on a loaded machine. The
// tests run in the order written and leave the program as the next one expects it.
class DesktopProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    tray_ = new fakes::FakeTrayHost();
    ASSERT_TRUE(tray_->wait_ready()) << "no session bus (run under dbus-run-session)";
    info_file_ = dir_->path() / "ipc.json";
    log_file_ = dir_->path() / "corvale.log";
    fs::create_directories(dir_->path() / "data");
    child_ = new testing::ChildProcess(
        {std::string(CORVALE_BUILD_DIR) + "/corvale", "--platform", "linux", "--ipc-info", info_file_.string()},
        // The program's maps are read (maps_of), which a program that forbids core dumps keeps
        // from other users.
        {"XDG_DATA_HOME=" + (dir_->path() / "data").string(), "CORVALE_LOG=corvale::host=debug",
         "CORVALE_DEBUG_CORE_DUMPS=1"},
        log_file_.string());
    ASSERT_TRUE(eventually([] { return fs::exists(info_file_); }));
    auto info = host::read_ipc_info(info_file_);
    ASSERT_TRUE(info) << info.error().message;
    client_ = new host::BridgeClient(*info);
  }
  static void TearDownTestSuite() {
    if (child_) {
      child_->signal(SIGTERM);
      EXPECT_EQ(child_->wait(30000), 0) << slurp_file(log_file_);
    }
    delete child_;
    delete client_;
    delete tray_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(client_);
    ASSERT_TRUE(x_.ok());
  }
  std::string log() const { return slurp_file(log_file_); }
  ::Window main_window() {
    ::Window w = 0;
    EXPECT_TRUE(eventually([&] { return (w = x_.find("Corvale")) != 0; })) << log();
    return w;
  }
  json idle_menu() {
    return parse(tray_->wait_for_line(
        [](const std::string& l) { return l.find("Check for Updates...") != std::string::npos; }, 60s));
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline fakes::FakeTrayHost* tray_ = nullptr;
  static inline testing::ChildProcess* child_ = nullptr;
  static inline host::BridgeClient* client_ = nullptr;
  static inline fs::path info_file_, log_file_;
  testing::X11 x_;
};

TEST_F(DesktopProgram, TheMainWindowHasItsTitleSizeAndMinimumAndLoadsThePage) {
  ::Window w = main_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(x_.display(), w, &a));
  EXPECT_EQ(a.width, 1120);
  EXPECT_EQ(a.height, 780);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x_.display(), w, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 720);
  EXPECT_EQ(hints.min_height, 560);
  // The page came from the bridge and called the back end from the main window.
  EXPECT_TRUE(eventually([&] {
    return log().find("IPC ") != std::string::npos && log().find(" from window main") != std::string::npos;
  })) << log();
}

std::string maps_of(int pid) { return slurp_file("/proc/" + std::to_string(pid) + "/maps"); }

// The program's web process, once it has loaded our EGL vendor (it does so at start).
std::optional<int> web_process_of(int program) {
  std::optional<int> web;
  eventually([&] {
    for (const auto& d : fs::directory_iterator("/proc")) {
      const auto name = d.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(d.path() / "stat");
      std::string pid, comm, state;
      int ppid = 0;
      stat >> pid >> comm >> state >> ppid;
      if (ppid == program && comm.starts_with("(WebKitWebProc") &&
          maps_of(std::stoi(name)).find("libcorvale_egl_no_gl.so") != std::string::npos)
        web = std::stoi(name);
    }
    return web.has_value();
  });
  return web;
}

// The page paints in software: its process gets the EGL display it insists on from our vendor,
// and neither it nor the program loads a GL driver (with its LLVM).
TEST_F(DesktopProgram, NoProcessOfTheProgramLoadsAGraphicsDriver) {
  const auto web = web_process_of(child_->pid());
  ASSERT_TRUE(web) << "no web process with our EGL vendor\n" << log();
  for (int pid : {*web, child_->pid()}) {
    const auto maps = maps_of(pid);
    EXPECT_EQ(maps.find("/dri/"), std::string::npos) << pid;
    EXPECT_EQ(maps.find("libLLVM"), std::string::npos) << pid;
    EXPECT_EQ(maps.find("libGLX_mesa"), std::string::npos) << pid;
    EXPECT_EQ(maps.find("libEGL_mesa"), std::string::npos) << pid;  // the system's vendor, which opens the driver
    EXPECT_EQ(maps.find("libgallium"), std::string::npos) << pid;   // where newer Mesa keeps its drivers
  }
}

// Its scripts are interpreted: no memory in it is both writable and executable.
TEST_F(DesktopProgram, ThePagesProcessHasNoWritableExecutableMemory) {
  const auto web = web_process_of(child_->pid());
  ASSERT_TRUE(web) << log();
  std::istringstream maps(maps_of(*web));
  for (std::string line; std::getline(maps, line);) EXPECT_EQ(line.find(" rwx"), std::string::npos) << line;
}

TEST_F(DesktopProgram, TheTrayShowsTheIdleMenuAndItsClicksReachTheMenuHandler) {
  json line = idle_menu();
  ASSERT_FALSE(line.is_null()) << log();
  const std::vector<std::string> expected{"Corvale v0.6.1",
                                          "Show Overlay",
                                          "Open Corvale",
                                          "-",
                                          "Copy Last Scribe",
                                          "-",
                                          "Settings...",
                                          "Check for Updates...",
                                          "-",
                                          "Quit"};
  EXPECT_EQ(labels(line), expected);
  EXPECT_FALSE(line["menu"][0]["enabled"].get<bool>());
  EXPECT_TRUE(line["menu"][1]["enabled"].get<bool>());

  auto info = host::read_ipc_info(info_file_);
  ASSERT_TRUE(info);
  auto events = host::EventStream::open(*info, "main");
  ASSERT_TRUE(events) << events.error().message;
  auto id = id_of(line, "Check for Updates...");
  ASSERT_TRUE(id);
  tray_->click(*id);
  bool seen = false;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!seen && std::chrono::steady_clock::now() < end) {
    auto ev = (*events)->next(1s);
    if (ev && (*ev)["event"] == "check-for-updates") seen = true;
  }
  EXPECT_TRUE(seen) << log();
}

TEST_F(DesktopProgram, ACloseRequestHidesTheWindowAndTheTrayBringsItBackFocused) {
  ::Window w = main_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
  x_.request_close(w);
  EXPECT_TRUE(eventually([&] { return !x_.viewable(w); })) << log();
  // The program runs on.
  auto version = client_->invoke("plugin:app|version");
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, json("0.6.1"));

  json line = idle_menu();
  auto open = id_of(line, "Open Corvale");
  ASSERT_TRUE(open);
  tray_->click(*open);
  EXPECT_TRUE(eventually([&] { return x_.viewable(w) && x_.has_focus(w); })) << log();
}

// New settings on Linux bind Ctrl+Alt+Space, which the desktops leave free.
TEST_F(DesktopProgram, GlobalShortcutsFollowTheBinding) {
  const std::string blocked = "Shortcut blocked: User is not authenticated";
  const size_t before = count_of(log(), blocked);
  x_.tap({XK_Control_L, XK_Alt_L}, XK_space);
  ASSERT_TRUE(eventually([&] { return count_of(log(), blocked) > before; })) << log();

  auto changed = client_->invoke("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+shift+k"}});
  ASSERT_TRUE(changed) << changed.error().message;
  const size_t after_change = count_of(log(), blocked);
  x_.tap({XK_Control_L, XK_Alt_L}, XK_space);  // released: nothing
  x_.tap({XK_Control_L, XK_Shift_L}, XK_k);
  ASSERT_TRUE(eventually([&] { return count_of(log(), blocked) > after_change; })) << log();
  // The main thread handles the taps in order: had ctrl+alt+space still fired, its line would be first.
  EXPECT_EQ(count_of(log(), blocked), after_change + 1) << log();
}

// The desktop session's attach put the X clipboard under the program: the pages' clipboard is
// the one other applications read and write.
TEST_F(DesktopProgram, ThePagesClipboardIsTheDesktopsClipboard) {
  testing::FakeTextApp app("Chart D");
  ASSERT_TRUE(app.ok());
  auto written = client_->invoke("plugin:clipboard-manager|write_text", {{"text", "Jane Roe — née Müller"}});
  ASSERT_TRUE(written) << written.error().message;
  auto seen = app.clipboard();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["clipboard"], "Jane Roe — née Müller");

  app.send("set-clipboard from the chart");
  EXPECT_TRUE(eventually([&] {
    auto read = client_->invoke("plugin:clipboard-manager|read_text");
    return read && *read == json("from the chart");
  })) << log();
}

// Last of the suite: it ends the page's process twice. The first end reloads at once, the next
// one soon after waits, so a web process that cannot start is not started again without pause.
TEST_F(DesktopProgram, APageWhoseProcessEndsIsReloadedAndAnEndSoonAfterWaits) {
  const std::string at_once = "The page of window main ended (0); reloading it\n";
  const std::string later = "The page of window main ended (0) again; reloading it in 1 s";
  auto web = web_process_of(child_->pid());
  ASSERT_TRUE(web) << log();
  ::kill(*web, SIGKILL);
  ASSERT_TRUE(eventually([&] { return log().find(at_once) != std::string::npos; })) << log();
  std::optional<int> next;
  ASSERT_TRUE(eventually([&] { return (next = web_process_of(child_->pid())) && *next != *web; })) << log();
  ::kill(*next, SIGKILL);
  ASSERT_TRUE(eventually([&] { return log().find(later) != std::string::npos; })) << log();
  EXPECT_EQ(count_of(log(), at_once), 1u) << log();
  // The page comes back after the wait and calls the back end again.
  const size_t calls = count_of(log(), " from window main");
  EXPECT_TRUE(eventually([&] { return count_of(log(), " from window main") > calls; })) << log();
}

TEST(DesktopStart, WithoutADisplayThePlatformRunsHeadlessAndAnswers) {
  testing::TempDir dir;
  const auto info_file = dir.path() / "ipc.json";
  const auto log_file = dir.path() / "corvale.log";
  testing::ChildProcess child(
      {std::string(CORVALE_BUILD_DIR) + "/corvale", "--platform", "linux", "--ipc-info", info_file.string()},
      {"XDG_DATA_HOME=" + (dir.path() / "data").string(), "DISPLAY=", "WAYLAND_DISPLAY="}, log_file.string());
  ASSERT_TRUE(eventually([&] { return fs::exists(info_file); })) << slurp_file(log_file);
  auto info = host::read_ipc_info(info_file);
  ASSERT_TRUE(info);
  host::BridgeClient client(*info);
  auto version = client.invoke("plugin:app|version");
  ASSERT_TRUE(version) << version.error().message;
  const std::string line =
      "No desktop display found (DISPLAY and WAYLAND_DISPLAY are unset or unreachable): running headless, "
      "without windows, tray icon or global shortcuts.";
  EXPECT_EQ(count_of(slurp_file(log_file), line), 1u);
  // Without a desktop the main window's address is where a browser can open it.
  EXPECT_TRUE(eventually(
      [&] { return slurp_file(log_file).find("Corvale window main: http://127.0.0.1:") != std::string::npos; }));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(30000), 0);
}

}  // namespace
}  // namespace corvale
