#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/store.h"
#include "support/test_app.h"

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

}  // namespace
}  // namespace corvale::settings
