#include "util/process.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include <gtest/gtest.h>

namespace corvale::process {
namespace {

// Started with standard input closed, the program's socket to a child can itself be descriptor 0;
// the child must still get it, open, as its standard input and output.
TEST(SpawnChild, ASocketThatIsOurOwnStandardInputStillReachesTheChild) {
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  int fds[2];
  const bool paired = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
  const int theirs = paired && fds[0] == 0 ? fds[0] : fds[1];
  const int ours = theirs == fds[0] ? fds[1] : fds[0];
  Result<std::unique_ptr<Child>> child = fail("no socket pair");
  ChildSpec spec;
  spec.argv = {"/bin/cat"};
  spec.stdio_fd = theirs;
  if (paired && theirs == 0) child = spawn_child(spec);
  if (paired) ::close(theirs);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(paired);
  ASSERT_EQ(theirs, 0) << "the socket did not take the free standard descriptor";
  ASSERT_TRUE(child) << child.error().message;

  ASSERT_EQ(::write(ours, "ping\n", 5), 5);
  std::string echoed;
  char buffer[16];
  pollfd pfd{ours, POLLIN, 0};
  while (echoed.size() < 5 && ::poll(&pfd, 1, 5000) > 0) {
    const ssize_t n = ::read(ours, buffer, sizeof buffer);
    if (n <= 0) break;
    echoed.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed, "ping\n");
  ::shutdown(ours, SHUT_WR);
  auto status = (*child)->wait();
  ::close(ours);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe_wait_status(*status), "exit status: 0");
}

// What the program sets for itself stays its own: started programs see neither that nor a change
// to what the user had set, while the user's own settings reach them.
TEST(OwnEnvironment, StaysOutOfStartedPrograms) {
  ::setenv("CORVALE_TEST_USERS", "mine", 1);
  set_own_environment("CORVALE_TEST_USERS", "ours");
  set_own_environment("CORVALE_TEST_OURS", "1");
  EXPECT_STREQ(std::getenv("CORVALE_TEST_USERS"), "mine");
  EXPECT_STREQ(std::getenv("CORVALE_TEST_OURS"), "1");
  const std::string check = R"(test "$CORVALE_TEST_USERS" = mine && test -z "${CORVALE_TEST_OURS+set}")";

  auto pid = spawn_detached_io({"/bin/sh", "-c", check}, {});
  ASSERT_TRUE(pid) << pid.error().message;
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ChildSpec shell;
  shell.argv = {"/bin/sh", "-c", check};
  auto child = spawn_child(shell);
  ASSERT_TRUE(child) << child.error().message;
  auto waited = (*child)->wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(describe_wait_status(*waited), "exit status: 0");
  ::unsetenv("CORVALE_TEST_USERS");
}

}  // namespace
}  // namespace corvale::process
