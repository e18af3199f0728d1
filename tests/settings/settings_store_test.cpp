#include "settings/settings_store.h"

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/store.h"
#include "settings/settings_reply.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/fs.h"

namespace corvale::settings {
namespace {

TEST(AppSettingsStore, ReadsAndWritesThroughTheHostStoreFile) {
  testing::TestApp t;
  auto store = app_store(t.app());
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_EQ((*store)->file_path(), t.data_dir() / "settings_store.json");
  auto again = app_store(t.app());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(store->get(), again->get());  // one shared adapter

  auto s = get_settings(t.app());
  s.push_to_talk = !s.push_to_talk;
  write_settings(**store, s);
  EXPECT_EQ(get_settings(t.app()).push_to_talk, s.push_to_talk);
  auto raw = host::open_store(t.app(), "settings_store.json");
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE((*raw)->get("settings").has_value());
  EXPECT_EQ((*(*raw)->get("settings"))["push_to_talk"], s.push_to_talk);
}

// The record is kept between reads; every change of the store, by whoever makes it, is seen.
TEST(AppSettingsStore, TheKeptRecordFollowsEveryChangeOfTheStore) {
  testing::TestApp t;
  auto raw = host::open_store(t.app(), "settings_store.json");
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  auto& store = **raw;
  const bool first = get_settings(t.app()).push_to_talk;
  auto stored = to_store_json(get_settings(t.app()));

  stored["push_to_talk"] = !first;
  store.set("settings", stored);  // as a page's plugin:store|set would
  EXPECT_EQ(get_settings(t.app()).push_to_talk, !first);
  EXPECT_EQ(get_settings_reply(t.app())["push_to_talk"], !first);
  // The text the bridge sends follows each change with the tree, keys in their order.
  auto text_matches = [&] {
    const auto text = get_settings_reply_text(t.app());
    return std::string(text.begin(), text.end()) == get_settings_reply(t.app()).dump();
  };
  EXPECT_TRUE(text_matches());

  // The change's delayed save lands first: a later one would write over the file edited below.
  const auto saved = [&] {
    auto on_disk = nlohmann::json::parse(testing::slurp(store.path()), nullptr, false);
    return on_disk.is_object() && on_disk["settings"].value("push_to_talk", first) == !first;
  };
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !saved() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(saved());
  stored["push_to_talk"] = first;
  stored["selected_language"] = "de";
  ASSERT_TRUE(util::write_file_atomic(store.path(), nlohmann::json{{"settings", stored}}.dump(), 0600));
  store.reload();
  EXPECT_EQ(get_settings(t.app()).push_to_talk, first);
  EXPECT_EQ(get_settings_reply(t.app())["selected_language"], "de");
  EXPECT_TRUE(text_matches());

  ASSERT_TRUE(store.remove("settings"));
  EXPECT_EQ(get_settings_reply(t.app()), to_reply_json(get_default_settings()));
  EXPECT_TRUE(text_matches());
}

// A settings file cut short (a crash, a full disk) is kept under a dated name before the defaults
// are written, so the clinician's bindings, words and macros can still be brought back.
TEST(AppSettingsStore, ATruncatedFileIsKeptBesideTheNewOne) {
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  std::string full;
  {
    testing::TestApp first({.data_dir = data});
    auto store = app_store(first.app());
    ASSERT_TRUE(store);
    auto s = get_settings(first.app());
    s.custom_words = {"metoprolol", "apixaban"};
    write_settings(**store, s);
    first.stop();
  }
  auto file = data / "settings_store.json";
  full = util::read_file(file).value();
  ASSERT_NE(full.find("apixaban"), std::string::npos);
  const std::string cut = full.substr(0, full.size() - 1);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << cut;

  testing::TestApp second({.data_dir = data});
  auto store = app_store(second.app());
  ASSERT_TRUE(store);
  ASSERT_TRUE(open_store(**store));
  EXPECT_TRUE(get_settings(second.app()).custom_words.empty());
  second.stop();
  std::vector<std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().starts_with("settings_store.unreadable-")) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(util::read_file(copies[0]).value(), cut);
  EXPECT_TRUE(nlohmann::json::parse(util::read_file(file).value()).is_object());  // the new one beside it
}

}  // namespace
}  // namespace corvale::settings
