// The best-effort emits: a payload that serialises reaches the pages; one that does not is logged
// once by its event's name and error, never by its text.
#include "host/app.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/test_app.h"

namespace corvale::host {
namespace {

TEST(AppEmitBestEffort, DeliversWhatSerialisesAndLogsWhatDoesNot) {
  testing::TestApp t;
  testing::LogCapture log("corvale::host::app", spdlog::level::debug);
  const std::string bad = "Mrs SECRET \xFF";
  struct Case {
    const char* event;
    std::function<void(App&, const std::string&)> send;
  } cases[] = {
      {"plain",
       [](App& app, const std::string& text) {
         app.emit_best_effort("plain", {{"text", text}});
       }},
      {"ordered",
       [](App& app, const std::string& text) {
         app.emit_ordered_best_effort("ordered", nlohmann::ordered_json{{"text", text}});
       }},
  };
  for (const auto& c : cases) {
    log.clear();
    c.send(t.app(), "fine");
    ASSERT_EQ(t.events().named(c.event).size(), 1u) << c.event;
    EXPECT_EQ(t.events().named(c.event)[0].payload, (nlohmann::json{{"text", "fine"}}));
    EXPECT_TRUE(log.at(spdlog::level::warn).empty()) << c.event;

    c.send(t.app(), bad);
    EXPECT_EQ(t.events().named(c.event).size(), 1u) << c.event;
    auto warnings = log.at(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u) << c.event;
    EXPECT_NE(warnings[0].find(c.event), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("UTF-8"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("SECRET"), std::string::npos) << warnings[0];
  }
}

// The page of a moved window hears its new outer position; other windows hear nothing of it.
TEST(AppWindowMoved, TellsTheMovedWindowItsPosition) {
  testing::TestApp t;
  auto main = t.app().window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->set_position(140, 260));
  ASSERT_TRUE(t.events().wait_for("window-moved"));
  auto moved = t.events().named("window-moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].target, std::optional<std::string>("main"));
  EXPECT_EQ(moved[0].payload, (nlohmann::json{{"x", 140}, {"y", 260}}));
}

}  // namespace
}  // namespace corvale::host
