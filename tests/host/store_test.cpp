#include "host/store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "host/runtime.h"
#include "support/test_app.h"
#include "util/fs.h"

namespace corvale {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string file_text(const std::filesystem::path& p) {
  auto t = util::read_file(p);
  return t ? *t : std::string();
}

// Files this process writes may not grow past the limit for the fixture's life: a write beyond it
// fails (EFBIG) as it would on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old_;
    low.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  sighandler_t old_signal_;
};

// Runs fn where a file of mode 0000 cannot be read: in this process, or in a child dropped to
// "nobody" when the tests run as root. True when fn returned true.
bool where_unreadable_files_stay_unread(const std::filesystem::path& dir, const std::function<bool()>& fn) {
  if (::geteuid() != 0) return fn();
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) ::lchown(e.path().c_str(), 65534, 65534);
  ::chown(dir.c_str(), 65534, 65534);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::filesystem::path> dated_copies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("settings_store.unreadable-")) copies.push_back(e.path());
  return copies;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(Store, SavesAfterTheLastChangeAtomicallyAndReloads) {
  testing::TempDir dir;
  auto path = dir.path() / "data" / "settings_store.json";
  host::Runtime rt(1, 1);
  {
    auto store = std::make_shared<host::Store>(path, rt, 400ms, nullptr);
    EXPECT_EQ(store->length(), 0u);  // no file yet: an empty store, no error
    store->set("settings", {{"b", 1}, {"a", "x"}});
    store->set("autostart_cleanup_v1", true);
    EXPECT_FALSE(std::filesystem::exists(path));  // not before the delay
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".partial"));
    EXPECT_EQ(file_text(path), json({{"autostart_cleanup_v1", true}, {"settings", {{"a", "x"}, {"b", 1}}}}).dump(2));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto again = std::make_shared<host::Store>(path, rt, 100ms, nullptr);
  EXPECT_EQ(again->get("settings"), json({{"a", "x"}, {"b", 1}}));
  EXPECT_EQ(again->get("autostart_cleanup_v1"), json(true));
  EXPECT_EQ(again->get("missing"), std::nullopt);
}

TEST(Store, EachChangeRestartsTheDelay) {
  testing::TempDir dir;
  auto path = dir.path() / "s.json";
  host::Runtime rt(1, 1);
  auto store = std::make_shared<host::Store>(path, rt, 400ms, nullptr);
  for (int i = 0; i < 6; ++i) {
    store->set("n", i);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // 600 ms of changes, never 400 ms apart
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
  EXPECT_EQ(json::parse(file_text(path))["n"], 5);
}

// The write waits for the disk (an fsync): it runs on the blocking pool, never on the io thread
// that every bridge connection shares.
TEST(Store, TheDelayedSaveRunsOnTheBlockingPool) {
  testing::TempDir dir;
  auto path = dir.path() / "s.json";
  host::Runtime rt(1, 1);
  std::promise<void> release;
  rt.spawn_blocking([held = release.get_future().share()] { held.wait(); });  // the pool's one thread
  auto store = std::make_shared<host::Store>(path, rt, 10ms, nullptr);
  store->set("n", 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(path));  // queued behind the held pool thread
  std::promise<void> io_ran;
  boost::asio::post(rt.io(), [&] { io_ran.set_value(); });
  EXPECT_EQ(io_ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
  EXPECT_EQ(json::parse(file_text(path))["n"], 1);
}

// Whatever cannot be read as a map is kept aside under a dated name before anything can replace it.
TEST(Store, UnreadableFilesOpenEmptyAndAreKeptAside) {
  const std::string good = json({{"settings", {{"bindings", {{"transcribe", "ctrl+space"}}}}}}).dump(2);
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"cut short by a byte", good.substr(0, good.size() - 1)},
      {"half of it", good.substr(0, good.size() / 2)},
      {"garbage", "\x89PNG\r\n\x1a\n garbage"},
      {"empty", ""},
      {"a top-level array", "[1, 2]"},
      {"a string", "\"text\""},
      {"nested too deeply", "{\"k\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}"},
  };
  host::Runtime rt(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto path = dir.path() / "settings_store.json";
    std::ofstream(path, std::ios::binary) << c.content;
    auto store = std::make_shared<host::Store>(path, rt, 100ms, nullptr);
    EXPECT_EQ(store->length(), 0u);
    auto copies = dated_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].string().ends_with(".json"));
    EXPECT_EQ(file_text(copies[0]), c.content);
    store->set("settings", {{"fresh", true}});
    ASSERT_TRUE(store->save());
    EXPECT_EQ(file_text(copies[0]), c.content);  // the replacement leaves the copy alone
  }
}

// Where no copy can be written (a full disk) or the file cannot be read, the file itself is moved
// aside: the save that follows must not be the end of the clinician's settings.
TEST(Store, AnUnreadableFileThatCannotBeCopiedIsMovedAside) {
  const std::string cut_short = "{\"settings\":{\"custom_words\":\"" + std::string(64 * 1024, 'w');
  {
    SCOPED_TRACE("no room for a copy");
    host::Runtime rt(1, 1);
    testing::TempDir dir;
    auto path = dir.path() / "settings_store.json";
    std::ofstream(path, std::ios::binary) << cut_short;
    {
      FileSizeLimit limit(16 * 1024);
      auto store = std::make_shared<host::Store>(path, rt, std::chrono::hours(1), nullptr);
      EXPECT_EQ(store->length(), 0u);
      store->set("settings", {{"fresh", true}});
      ASSERT_TRUE(store->save());
    }
    auto copies = dated_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(file_text(copies[0]), cut_short);
    EXPECT_EQ(json::parse(file_text(path)), json({{"settings", {{"fresh", true}}}}));
  }
  {
    SCOPED_TRACE("not readable");
    testing::TempDir dir;
    auto path = dir.path() / "settings_store.json";
    std::ofstream(path, std::ios::binary) << cut_short;
    ::chmod(path.c_str(), 0);
    EXPECT_TRUE(where_unreadable_files_stay_unread(dir.path(), [&] {
      host::Runtime rt(1, 1);  // made after the fork: a child has only the thread that forked
      auto store = std::make_shared<host::Store>(path, rt, std::chrono::hours(1), nullptr);
      store->set("settings", {{"fresh", true}});
      return store->length() == 1 && store->save().has_value();
    }));
    auto copies = dated_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    ::chmod(copies[0].c_str(), 0600);
    EXPECT_EQ(file_text(copies[0]), cut_short);
  }
}

// Indentation grows with depth: a deep value is written on one line, not blown up.
TEST(Store, DeepValuesAreSavedCompactly) {
  testing::TempDir dir;
  auto path = dir.path() / "s.json";
  host::Runtime rt(1, 1);
  auto store = std::make_shared<host::Store>(path, rt, std::chrono::hours(1), nullptr);
  json deep = 1;
  for (int i = 0; i < 250; ++i) deep = json::array({std::move(deep)});
  store->set("deep", deep);
  ASSERT_TRUE(store->save());
  EXPECT_LT(file_text(path).size(), 2 * json({{"deep", deep}}).dump().size());
  store->set("deep", {{"shallow", 1}});
  ASSERT_TRUE(store->save());
  EXPECT_EQ(file_text(path), json({{"deep", {{"shallow", 1}}}}).dump(2));
}

// A stale temporary (here a planted link) never makes every later save fail.
TEST(Store, AStaleOrPlantedTemporaryIsReplaced) {
  testing::TempDir dir;
  auto path = dir.path() / "settings_store.json";
  auto target = dir.path() / "elsewhere";
  std::filesystem::create_symlink(target, path.string() + ".partial");
  host::Runtime rt(1, 1);
  auto store = std::make_shared<host::Store>(path, rt, std::chrono::hours(1), nullptr);
  store->set("k", "v");
  ASSERT_TRUE(store->save());
  EXPECT_EQ(json::parse(file_text(path))["k"], "v");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
}

TEST(Store, FailedSaveKeepsTheOldFileAndTheMemory) {
  testing::TempDir dir;
  auto path = dir.path() / "s.json";
  host::Runtime rt(1, 1);
  // Only the explicit saves below write: an auto-save racing them would hide the failure.
  auto store = std::make_shared<host::Store>(path, rt, std::chrono::hours(1), nullptr);
  store->set("k", "first");
  ASSERT_TRUE(store->save());
  store->set("k", std::string(64 * 1024, 's'));
  {
    FileSizeLimit limit(16 * 1024);  // the new file cannot be written whole
    EXPECT_FALSE(store->save());
  }
  EXPECT_EQ(json::parse(file_text(path))["k"], "first");
  EXPECT_EQ(store->get("k"), json(std::string(64 * 1024, 's')));
}

TEST(StorePlugin, OneSharedInstancePerFileSavedAtExit) {
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  {
    testing::TestApp app({.data_dir = data});
    auto a = host::open_store(app.app(), "settings_store.json");
    auto b = host::open_store(app.app(), "settings_store.json");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    (*a)->set("settings", {{"x", 1}});
    EXPECT_EQ((*b)->get("settings"), json({{"x", 1}}));
    // The pages read the same instance through the plugin's commands.
    EXPECT_EQ(*app.invoke("plugin:store|get", {{"path", "settings_store.json"}, {"key", "settings"}}),
              json({{"x", 1}}));
    ASSERT_TRUE(app.events().wait_for("store://change"));
    EXPECT_EQ(app.events().named("store://change")[0].payload["key"], "settings");
    (*a)->set("late", true);
    app.stop();  // well within the delay: the exit save writes it
  }
  auto saved = json::parse(file_text(data / "settings_store.json"));
  EXPECT_EQ(saved["late"], true);
  EXPECT_EQ(saved["settings"], json({{"x", 1}}));
}

// Pages name flat ".json" files: nothing else in the data folder, and no second name for one file.
TEST(StorePlugin, RefusesNamesThatAreNotFlatJsonFiles) {
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  testing::TestApp app({.data_dir = data});
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"/etc/passwd", "/etc/passwd"},
      {"../x.json", "../x.json"},
      {"a/../../x.json", "a/../../x.json"},
      {"", ""},
      {"users/u1/local_scribes.db", "users/u1/local_scribes.db"},
      {"users/u1/offline_password.json", "users/u1/offline_password.json"},
      {"./settings_store.json", "./settings_store.json"},
      {"sub\\x.json", "sub\\x.json"},
      {std::string("settings_store.json\0x", 21), "settings_store.json\\0x"},
      {std::string("x\0.json", 7), "x\\0.json"},
      {"window-main.html", "window-main.html"},
      {".json", ".json"},
      {"settings_store.unreadable-20260101T000000Z.json", "settings_store.unreadable-20260101T000000Z.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto s = host::open_store(app.app(), c.name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Invalid store path " + c.shown);
    auto r = app.invoke("plugin:store|set", {{"path", c.name}, {"key", "k"}, {"value", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid store path " + c.shown);
  }
  EXPECT_TRUE(host::open_store(app.app(), "probe.json"));
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) made.push_back(e.path().string());
  EXPECT_TRUE(made.empty()) << made.front();
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace corvale
