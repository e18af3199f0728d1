#include "host/single_instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "startup.h"
#include "support/test_app.h"

namespace corvale {
namespace {

int connect_to(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, ALaunchThatSaysNothingHoldsUpNoOther) {
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  testing::TestApp first({.configure =
                              [](host::Builder& b) {
                                b.plugin(std::make_unique<host::SingleInstancePlugin>(startup::handle_second_instance));
                              },
                          .data_dir = data});
  int silent = connect_to(host::SingleInstancePlugin::socket_name(data));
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

// Abstract socket names are open to every user; a copy run by someone else is not ours.
TEST(SingleInstance, RefusesARunningCopyOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  auto name = host::SingleInstancePlugin::socket_name(data);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another user squats the name and answers like a running copy would.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) _exit(4);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) _exit(5);
      char buf[256];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, "ok\n", 3);
      ::close(c);
    }
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  auto told = host::SingleInstancePlugin::notify(data, {"corvale"}, "/");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().message, "Another user holds the single-instance socket of " + data.string());
}

}  // namespace
}  // namespace corvale
