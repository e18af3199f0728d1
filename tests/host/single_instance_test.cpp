#include "host/single_instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "startup.h"
#include "support/test_app.h"

namespace corvale {
namespace {

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::function<void(host::Builder&)> with_single_instance() {
  return
      [](host::Builder& b) { b.plugin(std::make_unique<host::SingleInstancePlugin>(startup::handle_second_instance)); };
}

TEST(SingleInstance, ALaunchThatSaysNothingHoldsUpNoOther) {
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  testing::TestApp first({.configure = with_single_instance(), .data_dir = data});
  auto path = host::SingleInstancePlugin::socket_path(data);
  ASSERT_TRUE(path) << path.error().message;
  int silent = connect_to(*path);
  ASSERT_GE(silent, 0);
  auto main = first.app().window("main");
  ASSERT_TRUE(main->hide());
  auto started = std::chrono::steady_clock::now();
  auto told = host::SingleInstancePlugin::notify(data, {"corvale"}, "/");
  ::close(silent);
  ASSERT_TRUE(told) << told.error().message;
  EXPECT_TRUE(*told);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(main->is_visible());
}

// The socket lives in a folder of this user's own: another user can neither take the name before
// us nor stand in for the running copy.
TEST(SingleInstance, AnotherUserCannotTakeTheNameFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto path = host::SingleInstancePlugin::socket_path(data);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(path->parent_path(), dir.path() / "com.corvale.app");
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another user tries to squat the name as a running copy would.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->c_str(), path->native().size());
    _exit(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the other user bound the name";

  testing::TestApp first({.configure = with_single_instance(), .data_dir = data});
  auto main = first.app().window("main");
  ASSERT_TRUE(main->hide());
  auto told = host::SingleInstancePlugin::notify(data, {"corvale"}, "/");
  ASSERT_TRUE(told) << told.error().message;
  EXPECT_TRUE(*told);
  EXPECT_TRUE(main->is_visible());
  ::unsetenv("XDG_RUNTIME_DIR");
}

// A launch from a terminal or a login of another kind sees another XDG_RUNTIME_DIR (or none) than
// the running copy did: it must still find that copy rather than start a second one on the data.
TEST(SingleInstance, LaunchesWithDifferentRuntimeFoldersFindOneAnother) {
  struct Case {
    const char* what;
    bool first_has_runtime, second_has_runtime;
  } cases[] = {{"first with it, second without", true, false}, {"first without, second with", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto data = dir.path() / "com.corvale.app";
    auto runtime = dir.path() / "run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    auto set_runtime = [&](bool has) {
      has ? ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    };
    set_runtime(c.first_has_runtime);
    testing::TestApp first({.configure = with_single_instance(), .data_dir = data});
    auto main = first.app().window("main");
    ASSERT_TRUE(main->hide());
    set_runtime(c.second_has_runtime);
    auto told = host::SingleInstancePlugin::notify(data, {"corvale"}, "/");
    ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(told) << told.error().message;
    EXPECT_TRUE(*told) << "the second launch would run beside the first";
    EXPECT_TRUE(main->is_visible());
  }
}

// A copy killed without cleaning up leaves its socket file; the next one takes over the name.
TEST(SingleInstance, AStaleSocketFileIsReplaced) {
  ::unsetenv("XDG_RUNTIME_DIR");  // the fallback folder in the data folder
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  auto path = host::SingleInstancePlugin::socket_path(data);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), std::filesystem::canonical(data) / "single-instance");
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->c_str(), path->native().size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);  // the file stays, nobody listens
  testing::TestApp first({.configure = with_single_instance(), .data_dir = data});
  auto told = host::SingleInstancePlugin::notify(data, {"corvale"}, "/");
  ASSERT_TRUE(told) << told.error().message;
  EXPECT_TRUE(*told);
}

}  // namespace
}  // namespace corvale
