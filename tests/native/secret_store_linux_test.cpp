// The Secret Service store against a real gnome-keyring, started for this test inside a private
// D-Bus session bus and stopped at its end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "native/secret_store.h"
#include "security/master_key.h"
#include "support/master_key.h"
#include "util/base64.h"

extern char** environ;

namespace corvale::native {
namespace {

// A field of -1 means no process or no pipe; stop relies on this, so it can take a Child that was
// never started.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when asked for
  int in = -1;   // its standard input, when asked for
};

// Starts a program found on PATH with the inherited environment plus extra_env. Streams not asked
// for go to /dev/null, as standard error does in every case. On failure pid is -1.
Child spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, bool pipe_in, bool pipe_out) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the test's own pipe ends out of the started program. The dup2 actions give
  // descriptors 0 and 1 without that flag, so those survive the exec.
  if (pipe_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  if (pipe_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_in)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_out)
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // These arrays only point into the strings of env and argv, which must stay unchanged until the
  // spawn call returns.
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  Child c;
  int rc = posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The test gives up the child's ends: with the write end still open here, a read would never see
  // end of file if the program quit early.
  if (pipe_in) ::close(in_pipe[0]);
  if (pipe_out) ::close(out_pipe[1]);
  if (rc != 0) c.pid = -1;
  c.in = in_pipe[1];
  c.out = out_pipe[0];
  return c;
}

void stop(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.out >= 0) ::close(c.out);
  // kill with -1 would signal every process the user may signal, hence the test. waitpid has no
  // time limit: stop returns once the child has ended.
  if (c.pid > 0) {
    ::kill(c.pid, SIGTERM);
    ::waitpid(c.pid, nullptr, 0);
  }
  c = {};
}

bool name_has_owner(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

class LinuxSecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = dir.path() / "home";
    auto run = dir.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);

    // --nofork keeps the daemon under the spawned pid, where stop reaches it. It prints its
    // address as one line; if it quits first, the address stays empty.
    bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, false, true);
    ASSERT_GT(bus.pid, 0) << "dbus-daemon did not start";
    std::string address;
    char ch;
    while (::read(bus.out, &ch, 1) == 1 && ch != '\n') address += ch;
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                    {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                     "XDG_RUNTIME_DIR=" + run.string(), "DBUS_SESSION_BUS_ADDRESS=" + address},
                    true, false);
    ASSERT_GT(keyring.pid, 0) << "gnome-keyring-daemon did not start";
    const char pw[] = "test-keyring-password";
    ASSERT_EQ(::write(keyring.in, pw, sizeof pw - 1), static_cast<ssize_t>(sizeof pw - 1));
    ::close(keyring.in);
    // Closing the pipe marks the end of the password. The -1 keeps stop from closing the same
    // number again, which may by then belong to another open file.
    keyring.in = -1;
    for (int i = 0; i < 100 && !name_has_owner("org.freedesktop.secrets"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(name_has_owner("org.freedesktop.secrets")) << "the keyring did not join the bus";
  }

  // Also runs when SetUp ended at a failed assertion, with either child possibly unset. The
  // keyring goes first, being a client of the bus.
  void TearDown() override {
    stop(keyring);
    stop(bus);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  testing::TempDir dir;
  Child bus, keyring;
};

TEST_F(LinuxSecretStoreTest, StoresReplacesAndKeepsTheMasterKey) {
  auto store = std::shared_ptr<SecretStore>(make_linux_secret_store());
  auto item = store->open("Corvale", "test_account");
  ASSERT_TRUE(item) << item.error().message;
  // An account with nothing stored reads as a success holding nullopt, not as an error.
  auto missing = (*item)->get();
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE((*item)->set("first"));
  ASSERT_TRUE((*item)->set("second"));
  EXPECT_EQ((*item)->get().value(), std::optional<std::string>("second"));
  EXPECT_FALSE((*store->open("Corvale", "other_account"))->get().value().has_value());

  // The master key lands in the keyring and a later start reads the same one back.
  auto first = std::make_shared<crypto::MasterKeyProvider>(store, dir.path() / "no_file", true);
  auto key = first->get_or_create();
  ASSERT_TRUE(key) << key.error().message;
  auto text = (*store->open(crypto::kKeychainService, crypto::kKeychainAccount))->get().value();
  ASSERT_TRUE(text.has_value());
  // 44 characters are 32 bytes in padded base64: 11 groups of 4.
  EXPECT_EQ(text->size(), 44u);
  // A second provider object plays the later start; the test gives it nothing from the first but
  // the store and the path.
  auto again = crypto::MasterKeyProvider(store, dir.path() / "no_file", true).get_or_create();
  EXPECT_EQ(again.value(), *key);
}

}  // namespace
}  // namespace corvale::native
