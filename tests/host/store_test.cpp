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

TEST(Store, UnreadableOrForeignFilesOpenEmpty) {
  testing::TempDir dir;
  host::Runtime rt(1, 1);
  for (const char* content : {"{not json", "[1, 2]", "\"text\"", ""}) {
    auto path = dir.path() / "bad.json";
    std::ofstream(path) << content;
    host::Store store(path, rt.io(), 100ms, nullptr);
    EXPECT_EQ(store.length(), 0u) << content;
  }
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
    auto b = host::open_store(app.app(), "./settings_store.json");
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

TEST(StorePlugin, RefusesNamesOutsideTheDataFolder) {
  testing::TestApp app;
  for (const char* name : {"/etc/passwd", "../x.json", "a/../../x.json", ""}) {
    auto s = host::open_store(app.app(), name);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message, fmt::format("Invalid store path {}", name));
  }
  auto r = app.invoke("plugin:store|set", {{"path", "../outside.json"}, {"key", "k"}, {"value", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid store path ../outside.json");
}

}  // namespace
}  // namespace corvale
