#include "host/store.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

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
    auto store = std::make_shared<host::Store>(path, rt.io(), 400ms, nullptr);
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
  auto again = std::make_shared<host::Store>(path, rt.io(), 100ms, nullptr);
  EXPECT_EQ(again->get("settings"), json({{"a", "x"}, {"b", 1}}));
  EXPECT_EQ(again->get("autostart_cleanup_v1"), json(true));
  EXPECT_EQ(again->get("missing"), std::nullopt);
}

TEST(Store, EachChangeRestartsTheDelay) {
  testing::TempDir dir;
  auto path = dir.path() / "s.json";
  host::Runtime rt(1, 1);
  auto store = std::make_shared<host::Store>(path, rt.io(), 400ms, nullptr);
  for (int i = 0; i < 6; ++i) {
    store->set("n", i);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // 600 ms of changes, never 400 ms apart
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
  EXPECT_EQ(json::parse(file_text(path))["n"], 5);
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
    auto store = std::make_shared<host::Store>(path, rt.io(), 100ms, nullptr);
    EXPECT_EQ(store->length(), 0u);
    std::vector<std::filesystem::path> copies;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("settings_store.unreadable-")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].string().ends_with(".json"));
    EXPECT_EQ(file_text(copies[0]), c.content);
    store->set("settings", {{"fresh", true}});
    ASSERT_TRUE(store->save());
    EXPECT_EQ(file_text(copies[0]), c.content);  // the replacement leaves the copy alone
  }
}

// Indentation grows with depth: a deep value is written on one line, not blown up.
TEST(Store, DeepValuesAreSavedCompactly) {
  testing::TempDir dir;
  auto path = dir.path() / "s.json";
  host::Runtime rt(1, 1);
  auto store = std::make_shared<host::Store>(path, rt.io(), std::chrono::hours(1), nullptr);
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
  auto store = std::make_shared<host::Store>(path, rt.io(), std::chrono::hours(1), nullptr);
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
  auto store = std::make_shared<host::Store>(path, rt.io(), std::chrono::hours(1), nullptr);
  store->set("k", "first");
  ASSERT_TRUE(store->save());
  std::filesystem::create_directory(path.string() + ".partial");  // the temporary name is blocked
  store->set("k", "second");
  EXPECT_FALSE(store->save());
  EXPECT_EQ(json::parse(file_text(path))["k"], "first");
  EXPECT_EQ(store->get("k"), json("second"));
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
