// The copy and paste commands as the pages reach them: the whole program started headless on the
// simulated platform, signed in through the bridge against the fake identity provider, and the
// pasteboard read back through the control channel after each call.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/markdown_clipboard.h"
#include "fakes/fake_identity.h"
#include "host/bridge_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace corvale {
namespace {

using nlohmann::json;

// Tests compare this text whole, so a change in the program's wording must be made here as well.
const std::string kStale = "Operation context is stale";

class ClipboardBridge : public ::testing::Test {
 protected:
  // The configuration file and the temporary directory are in place before the child starts,
  // because their paths are handed to it in the environment. The child then writes its connection
  // details to the info file, from which the client is built.
  void SetUp() override {
    std::ofstream(dir.path() / "config.json") << idp.config_overlay().dump();
    ASSERT_TRUE(util::create_private_dir(dir.path() / "tmp"));
    const auto info_file = dir.path() / "ipc.json";
    child = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{std::string(CORVALE_BUILD_DIR) + "/corvale", "--headless", "--platform", "sim",
                                 "--ipc-info", info_file.string()},
        std::vector<std::string>{"XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                 "TMPDIR=" + (dir.path() / "tmp").string(),
                                 "CORVALE_CONFIG=" + (dir.path() / "config.json").string()},
        (dir.path() / "out.log").string());
    // Waits at most 3000 × 10 ms, about 30 seconds. Running out of time is not reported here but
    // by the assertion on reading the file, just below.
    for (int i = 0; i < 3000 && !std::filesystem::exists(info_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto info = host::read_ipc_info(info_file);
    ASSERT_TRUE(info) << info.error().message;
    client = std::make_unique<host::BridgeClient>(*info);
  }
  // There is no child when SetUp stopped early at the directory assertion. Otherwise the program
  // must exit with 0 after SIGTERM, so every test here also checks an orderly shutdown.
  void TearDown() override {
    if (!child) return;
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(), 0);
  }

  // The token comes from the same fake provider whose overlay was written to config.json, with
  // claims valid from the current time.
  void sign_in(const std::string& user) {
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    auto signed_in =
        client->invoke("set_current_user", {{"userId", user}, {"authToken", idp.mint(idp.valid_claims(user, now))}});
    ASSERT_TRUE(signed_in) << signed_in.error().message;
  }
  // The pasteboard belongs to the child process, so it can be read only by asking over the
  // channel.
  json board() { return client->sim("pasteboard").value(); }
  Result<json> call(std::string_view cmd, const json& args = nullptr) { return client->invoke(cmd, args); }
  // A context of the signed-in user that names no current recording.
  json stale_context() { return call("get_operation_context").value(); }

  // Members are destroyed in reverse order: client, child, directory, provider. The provider and
  // the files therefore outlast the program that uses them.
  fakes::FakeIdentityProvider idp;
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> child;
  std::unique_ptr<host::BridgeClient> client;
};

TEST_F(ClipboardBridge, CopyMarkdownFormatted) {
  EXPECT_EQ(call("copy_markdown_formatted", {{"markdown", "x"}}).error().message,
            "Authentication required: No user logged in");
  sign_in("user-1");
  ASSERT_TRUE(call("copy_markdown_formatted", {{"markdown", "# Title\nBody\n\n- a\n- b"}}));
  // The heading mark goes, list dashes become bullets, and the line breaks stay as written.
  EXPECT_EQ(board()["plain"], "Title\nBody\n\n• a\n• b");
  ASSERT_TRUE(call("copy_markdown_formatted", {{"markdown", "| A | B |\n|---|---|\n| 1 | 2 |"}}));
  // Cells are joined by tabs, and an empty line stands between the header and the first row.
  EXPECT_EQ(board()["plain"], "A\tB\n\n1\t2");
  ASSERT_TRUE(call("copy_markdown_formatted", {{"markdown", "# Title"}}));
  // RTF gives font size in half points, so fs32 is 16 pt, and spacing in twips, so sa80 is 4 pt.
  // The first closing brace ends the bold group, the second the document group opened by the
  // header.
  EXPECT_EQ(board()["rtf"], std::string(markdown_clipboard::kRtfHeader) +
                                "\\pard\\plain\\f0\\fs32\\ql\\sb0\\sa80\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                                "{\\b1\\i0\\strike0\\f0 Title}}");
  EXPECT_TRUE(board()["html"].is_string());

  ASSERT_TRUE(call("change_rich_text_enabled_setting", {{"enabled", false}}));
  ASSERT_TRUE(call("copy_markdown_formatted", {{"markdown", "# Title"}}));
  // Comparing the whole object shows that the rich forms of the previous copy were cleared, not
  // left beside the new plain text.
  EXPECT_EQ(board(), (json{{"plain", "Title"}, {"rtf", nullptr}, {"html", nullptr}}));
}

TEST_F(ClipboardBridge, CopyOperationTextLimits) {
  sign_in("user-1");
  const json context = stale_context();
  // One byte over a million is refused for its size and costs nothing from the limiter, since ten
  // more calls still get past it below.
  EXPECT_EQ(
      call("copy_operation_text", {{"content", std::string(1'000'001, 'a')}, {"context", context}}).error().message,
      "The text is too large to copy.");
  // Calls refused for a stale context do count: ten of them use up the allowance, and the eleventh
  // meets the limiter before its context is looked at.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(call("copy_operation_text", {{"content", "x"}, {"context", context}}).error().message, kStale);
  EXPECT_EQ(call("copy_operation_text", {{"content", "x"}, {"context", context}}).error().message,
            "Rate limit exceeded: Maximum 10 copy operations per 10 second(s). Please try again later.");
  EXPECT_EQ(board()["plain"], nullptr);
}

TEST_F(ClipboardBridge, CopyLastScribeAndTheTrayItem) {
  EXPECT_EQ(call("copy_last_scribe").error().message, "Authentication required: No user logged in");
  sign_in("user-1");
  ASSERT_TRUE(call("setup_offline_password", {{"password", "abc_defg1"}, {"passwordConfirm", "abc_defg1"}}));
  ASSERT_TRUE(call("add_local_scribe", {{"title", "Sealed"}, {"content", "Sealed note"}}));
  ASSERT_TRUE(call("lock_offline_session"));
  // A locked note is treated as absent, so the answer does not reveal that one exists.
  EXPECT_EQ(call("copy_last_scribe").error().message, "No scribe content available to copy");
  EXPECT_EQ(board()["plain"], nullptr);

  // A note added while the session is locked can still be read, so this one is found.
  ASSERT_TRUE(call("add_local_scribe", {{"title", "Visit"}, {"content", "# Visit\n**Plan:** rest"}}));
  ASSERT_TRUE(client->sim("menu_click", {{"id", "copy_last_scribe"}}));
  // The tray item puts the plain rendering on the pasteboard, while the command below answers with
  // the Markdown source.
  EXPECT_EQ(board()["plain"], "Visit\nPlan: rest");
  EXPECT_EQ(call("copy_last_scribe").value(), "# Visit\n**Plan:** rest");
}

TEST_F(ClipboardBridge, StaleContextsAreRefused) {
  sign_in("user-1");
  const json context = stale_context();
  EXPECT_EQ(call("paste_markdown_as_plain", {{"markdown", "# Title"}, {"context", context}}).error().message, kStale);
  EXPECT_EQ(board(), (json{{"plain", nullptr}, {"rtf", nullptr}, {"html", nullptr}}));
  // Had this been stored in spite of the refusal, the copy at the end of the test would find "x".
  EXPECT_EQ(
      call("set_last_scribe", {{"content", "x"}, {"templateName", nullptr}, {"context", context}}).error().message,
      kStale);
  EXPECT_EQ(call("finish_streaming_output", {{"context", context}}).error().message, kStale);
  EXPECT_EQ(call("copy_last_scribe").error().message, "No scribe content available to copy");  // nothing cached
}

}  // namespace
}  // namespace corvale
