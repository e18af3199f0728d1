/*
 * Checks the command that passes log lines from the interface to the application log, along with
 * two small queries. The text preparation is tested as a plain function, then through the
 * dispatcher with the log captured. The debug_mode setting decides both what is written and
 * whether it is shortened.
 */
#include "commands/app_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/test_app.h"

namespace corvale::commands {
namespace {

using nlohmann::json;

TEST(LogMessage, OutsideDebugModeTheTextIsFoldedOntoOneLineAndCut) {
  EXPECT_EQ(prepare_log_text(" \tchest\n \u00a0pain\t\n", false), "chest pain");
  // The mark is added after the limit of 200 bytes, so the result may be longer than that; text of
  // exactly 200 is left alone.
  EXPECT_EQ(prepare_log_text(std::string(300, 'a'), false), std::string(200, 'a') + " \u2026");
  EXPECT_EQ(prepare_log_text(std::string(200, 'a'), false), std::string(200, 'a'));
  // A two-byte character across byte 200 is left out whole.
  auto cut = prepare_log_text(std::string(199, 'a') + "\u00e9" + "tail", false);
  // The character would take bytes 200 and 201, so the cut moves back to 199 and the string stays
  // valid UTF-8.
  EXPECT_EQ(cut, std::string(199, 'a') + " \u2026");
  std::string whole = "line one\nline two\t" + std::string(300, 'b');
  EXPECT_EQ(prepare_log_text(whole, true), whole);
}

struct Logged {
  testing::TestApp t;
  testing::LogCapture log{"corvale::commands::app_commands", spdlog::level::trace};

  void debug_mode(bool on) {
    auto store = *settings::app_store(t.app());
    // Reads all settings and writes them back with one changed, so the others keep their values.
    auto s = settings::get_settings(*store);
    s.debug_mode = on;
    settings::write_settings(*store, s);
  }
  void send(const char* level, std::string message) {
    // The reply is null whether or not the line was written, so a caller cannot tell that it was
    // dropped.
    ASSERT_EQ(t.invoke("log_message", {{"level", level}, {"message", message}}), Result<json>(nullptr)) << level;
  }
};

TEST(LogMessage, OutsideDebugModeOnlyErrorsAreWrittenAndAtDebugLevel) {
  Logged l;
  // Level names are matched by exact case: "Error" is not an error here, while "error" and "err"
  // are.
  for (const char* level : {"info", "warn", "warning", "debug", "", "Error"}) l.send(level, "quiet");
  EXPECT_TRUE(l.log.records().empty());
  l.send("error", " a \n\tb ");
  l.send("err", "c");
  EXPECT_EQ(l.log.records(),
            (std::vector<testing::LogCapture::Record>{{spdlog::level::debug, "a b"}, {spdlog::level::debug, "c"}}));
}

TEST(LogMessage, InDebugModeEveryLevelIsWrittenWhole) {
  Logged l;
  l.debug_mode(true);
  std::string long_text = "first\nsecond " + std::string(300, 'x');
  l.send("error", long_text);
  l.send("warning", "careful\n");
  l.send("warn", "w");
  l.send("info", "i");
  // An unknown level is still written in debug mode, at debug level and without a prefix.
  l.send("Error", "E");
  EXPECT_EQ(l.log.records(), (std::vector<testing::LogCapture::Record>{{spdlog::level::debug, long_text},
                                                                       {spdlog::level::warn, "WARN: careful\n"},
                                                                       {spdlog::level::warn, "WARN: w"},
                                                                       {spdlog::level::debug, "i"},
                                                                       {spdlog::level::debug, "E"}}));
}

TEST(AppCommands, TheDataFolderAndTheRetiredMicrophoneMode) {
  testing::TestApp t;
  EXPECT_EQ(t.invoke("get_app_dir_path"), Result<json>(t.data_dir().string()));
  EXPECT_EQ(t.invoke("get_microphone_mode"), Result<json>(false));
  EXPECT_EQ(t.invoke("log_message", {{"level", "info"}}),
            fail("invalid args `message` for command `log_message`: command log_message missing required key message"));
}

}  // namespace
}  // namespace corvale::commands
