// The program's start, restart and quit on the test session's display, as `make run` starts it:
// build/corvale --platform linux with its main window, GTK's accessibility bridge not turned off
// by the environment, and a stand-in for xdg-open on PATH.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/bridge_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/fs.h"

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

// The connections of this network namespace with the given local port and state ("06" TIME_WAIT,
// "05" FIN_WAIT2: the ends the program closed first), from /proc/net/tcp.
int lingering_on(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && (state == "06" || state == "05")) ++n;
  }
  return n;
}

// A free loopback port below the kernel's ephemeral range: beside other busy tests, a port of that
// range can be taken by anyone's outgoing connection between two launches.
uint16_t free_port_below_ephemeral() {
  for (uint16_t port = 20000 + static_cast<uint16_t>(getpid() % 10000);; port = port >= 32000 ? 20000 : port + 1) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
}

// A scratch desktop user: the data folder the launches share, and an xdg-open that records the
// address it was given and exits 0, or exits 3 (xdg-open's "no tool found") while "fail" exists.
class Desktop {
 public:
  Desktop() {
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(dir_.path() / "bin");
    const auto opener = dir_.path() / "bin" / "xdg-open";
    testing::spit(opener, "#!/bin/sh\n[ -e '" + (dir_.path() / "fail").string() + "' ] && exit 3\nprintf '%s\\n' \"$1\" >> '" +
                              (dir_.path() / "opened").string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
  }

  // Starts the program with its main window; its standard error goes to log-<n>.
  std::unique_ptr<testing::ChildProcess> launch() {
    ++launches_;
    fs::remove(info_file());
    const char* path = std::getenv("PATH");
    return std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{std::string(CORVALE_BUILD_DIR) + "/corvale", "--platform", "linux", "--ipc-info",
                                 info_file().string()},
        std::vector<std::string>{"XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                                 "CORVALE_LOG=corvale::host=debug", "NO_AT_BRIDGE",
                                 "PATH=" + (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        log_file().string());
  }
  // The bridge of the last launch, once it listens.
  Result<host::IpcInfo> bridge() const {
    if (!eventually([&] { return fs::exists(info_file()); })) return fail("no ipc info: {}", log());
    return host::read_ipc_info(info_file());
  }
  bool page_loaded() const {
    return eventually([&] { return log().find(" from window main") != std::string::npos; });
  }
  std::string log() const { return testing::slurp(log_file()); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  fs::path info_file() const { return dir_.path() / "ipc.json"; }
  fs::path log_file() const { return dir_.path() / ("log-" + std::to_string(launches_)); }
  testing::TempDir dir_;
  int launches_ = 0;
};

void expect_no_criticals(const std::string& log) {
  for (const char* critical : {"GLib-CRITICAL", "Gtk-CRITICAL", "GLib-GObject-CRITICAL"})
    EXPECT_EQ(log.find(critical), std::string::npos) << critical << " in\n" << log;
}

// A restart finds the port of the launch before it still held by connections that launch closed,
// and takes it again; neither start says a GLib or GTK critical.
TEST(DesktopStart, ARestartKeepsTheBridgePortAndNeitherStartHasCriticals) {
  Desktop desktop;
  // The port the program kept from an earlier launch.
  ASSERT_TRUE(util::create_private_dir(desktop.dir() / "data" / "com.corvale.app"));
  testing::spit(desktop.dir() / "data" / "com.corvale.app" / "bridge-port",
                std::to_string(free_port_below_ephemeral()) + "\n");
  auto first = desktop.launch();
  auto info = desktop.bridge();
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(desktop.page_loaded()) << desktop.log();
  auto events = host::EventStream::open(*info, "main");
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_TRUE(host::BridgeClient(*info).invoke("plugin:app|version"));
  std::this_thread::sleep_for(1500ms);  // what the page's first moments print
  expect_no_criticals(desktop.log());

  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(30000), 0) << desktop.log();
  events->reset();
  ASSERT_GT(lingering_on(info->port), 0) << "nothing lingers on the port: the restart below proves nothing";

  auto second = desktop.launch();
  auto again = desktop.bridge();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->port, info->port) << desktop.log();
  EXPECT_NE(again->token, info->token);
  ASSERT_TRUE(desktop.page_loaded()) << desktop.log();
  std::this_thread::sleep_for(1500ms);
  expect_no_criticals(desktop.log());
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(30000), 0) << desktop.log();
}

// "Sign in with browser" where no browser opens says so and offers the address, while the sign-in
// waits for it (a cancel ends it); one that waits for the browser does not hold the quit up.
TEST(DesktopStart, BrowserSigninWithoutABrowserOffersTheAddressAndAPendingOneEndsWithTheQuit) {
  Desktop desktop;
  auto program = desktop.launch();
  auto info = desktop.bridge();
  ASSERT_TRUE(info) << info.error().message;
  host::BridgeClient client(*info);
  auto events = host::EventStream::open(*info, "main");
  ASSERT_TRUE(events) << events.error().message;

  testing::spit(desktop.dir() / "fail", "");
  auto offered = std::async(std::launch::async, [&] { return client.invoke("start_browser_signin", {{"email", nullptr}}); });
  std::optional<nlohmann::json> address;
  for (auto end = std::chrono::steady_clock::now() + 30s; !address && std::chrono::steady_clock::now() < end;)
    if (auto e = (*events)->next(500ms); e && (*e)["event"] == "browser-signin-address") address = (*e)["payload"];
  ASSERT_TRUE(address) << desktop.log();
  EXPECT_EQ((*address)["message"], "No web browser is set up on this computer.");
  EXPECT_NE((*address)["url"].get<std::string>().find("/auth/desktop-signin?port="), std::string::npos);
  EXPECT_FALSE(fs::exists(desktop.dir() / "opened"));
  ASSERT_TRUE(client.invoke("cancel_browser_signin"));
  ASSERT_EQ(offered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(offered.get(), fail("Browser sign-in was cancelled."));

  fs::remove(desktop.dir() / "fail");
  auto pending = std::async(std::launch::async, [&] { return client.invoke("start_browser_signin", {{"email", nullptr}}); });
  ASSERT_TRUE(eventually([&] { return fs::exists(desktop.dir() / "opened"); })) << desktop.log();
  EXPECT_NE(testing::slurp(desktop.dir() / "opened").find("/auth/desktop-signin?port="), std::string::npos);
  // Most likely into the wait for the browser by then; a quit still in the opener must end it too.
  std::this_thread::sleep_for(200ms);
  program->signal(SIGTERM);
  // A quit held by the sign-in would wait out its five minutes.
  EXPECT_EQ(program->wait(30000), 0) << desktop.log();
  EXPECT_EQ(pending.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace corvale
