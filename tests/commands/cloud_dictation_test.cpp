/*
 * Tests the command that puts back the raw words of the last dictation in place of the polished
 * text, and the commands for a held recording. Tests store a swap straight in the manager, with no
 * cloud call, and then invoke the command by name. Depending on where the focus is, the raw words
 * replace the polished text in the field or are copied to the pasteboard, and they are also cached
 * as the last note. Swaps belong to a user, and a successful replacement uses the swap up.
 */
#include "commands/cloud_dictation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/last_scribe_cache.h"
#include "cloud/cloud_dictation.h"
#include "native/desktop.h"
#include "native/desktop_sim.h"
#include "native/pasteboard.h"
#include "support/null_companion.h"
#include "support/shell_app.h"
#include "support/sim_desktop.h"

namespace corvale {
namespace {

using cloud_dictation::CloudDictationManager;
using corvale::user_session::UserSession;
using nlohmann::json;
using testing::SimDesktopScope;

// The whole program's set-up on the simulated desktop, with a user signed in.
struct CloudDictationCommands : ::testing::Test {
  SimDesktopScope scope;
  testing::ShellApp s{{.configure = [](host::Builder& b) {
    b.plugin(native::make_desktop_plugin());
    b.manage(std::static_pointer_cast<companion::CompanionAccess>(std::make_shared<testing::NullCompanion>()));
  }}};
  host::App& app = s.app();
  std::shared_ptr<UserSession> session = app.state<UserSession>().value();
  std::shared_ptr<CloudDictationManager> cloud = app.state<CloudDictationManager>().value();
  std::shared_ptr<last_scribe::LastScribeCache> cache = app.state<last_scribe::LastScribeCache>().value();
  std::string user = ::testing::UnitTest::GetInstance()->current_test_info()->name();

  CloudDictationCommands() {
    auto ticket = session->begin_auth_transition();
    // EXPECT is used because a fatal assertion returns from its function, which a constructor does
    // not permit. The login is committed with the ticket from the transition begun just above.
    EXPECT_TRUE(ticket && session->commit_login(*ticket, user));
    session->set_auth_token("token");
    (void)app.window("main")->hide();
  }
  Result<json> call(std::string_view cmd) { return s.t().invoke(cmd, nullptr); }
  // The answer, or the error text marked as such, so that a failure shows instead of throwing.
  json answer_of(std::string_view cmd) {
    auto r = call(cmd);
    return r ? *r : json{{"error", r.error().message}};
  }
  // An unexpected success comes back as "answered" and the value, so the comparison fails with a
  // readable message.
  std::string error_of(std::string_view cmd) {
    auto r = call(cmd);
    return r ? "answered " + r->dump() : r.error().message;
  }
  std::string field() { return SimDesktopScope::desktop().focused_field()->value; }
};

TEST_F(CloudDictationCommands, RawWordsReplaceThePolishedTextAtTheCaret) {
  const std::string before = "Note: Patient denies chest pain.";
  // The text is 32 characters long and the caret sits at its end. The polished sentence is the 26
  // characters before it, so 6 to 32 are replaced and "Note: " is kept.
  scope.chart_field(before, {static_cast<uint32_t>(before.size()), 0});
  cloud->record_last_raw_swap(user, "Patient denies chest pain.", "patient denies chest pain", 4242);
  EXPECT_EQ(answer_of("use_raw_last_dictation"), "replaced");
  EXPECT_EQ(field(), "Note: patient denies chest pain");
  EXPECT_EQ(cache->get(user)->content, "patient denies chest pain");
  EXPECT_EQ(error_of("use_raw_last_dictation"), "No recent cleaned dictation available.");  // consumed
}

TEST_F(CloudDictationCommands, InAnotherApplicationTheRawWordsAreCopied) {
  scope.chart_field("Note: Patient denies.", {21, 0});
  // The chart text still ends with the polished words, but the focus is now in a field created
  // with 5151, while the swap below is recorded with 4242.
  SimDesktopScope::desktop().focus_new_field("Mail", "com.example.mail", 5151, "AXTextArea", "", {});
  cloud->record_last_raw_swap(user, "Patient denies.", "patient denies", 4242);
  EXPECT_EQ(answer_of("use_raw_last_dictation"), "copied");
  EXPECT_EQ(native::sim_pasteboard().read().plain, "patient denies");
  // This reads the newly focused field, which must stay empty: the words are offered on the
  // pasteboard and not typed into the wrong application.
  EXPECT_EQ(field(), "");
}

TEST_F(CloudDictationCommands, ACopyThatFailsIsNotAnnouncedAsCopied) {
  // No target is recorded with this swap, so the command has nothing to replace and must try to
  // copy.
  cloud->record_last_raw_swap(user, "Patient denies.", "patient denies", std::nullopt);
  native::sim_pasteboard().fail_plain_writes("pasteboard unavailable");
  EXPECT_EQ(error_of("use_raw_last_dictation"), commands::cloud_dictation::kRawCopyFailed);
  EXPECT_EQ(cache->get(user)->content, "patient denies");  // recoverable from Copy Last Scribe
}

TEST_F(CloudDictationCommands, AnotherUsersSwapStaysTheirs) {
  cloud->record_last_raw_swap("someone-else", "Patient denies.", "patient denies", 4242);
  EXPECT_EQ(error_of("use_raw_last_dictation"), "No recent cleaned dictation available.");
  // The refused attempt did not use up the other user's swap.
  EXPECT_TRUE(cloud->can_use_raw_for("someone-else"));
}

TEST_F(CloudDictationCommands, HeldClipCommandsAndSignedOutRefusals) {
  // With no recording held, asking and discarding are harmless and give plain answers; only a
  // retry is an error.
  EXPECT_EQ(answer_of("has_pending_dictation_retry"), false);
  EXPECT_EQ(answer_of("discard_pending_dictation"), nullptr);
  EXPECT_EQ(error_of("retry_pending_dictation"), "No saved recording to retry.");

  auto logout = session->begin_logout();
  ASSERT_TRUE(logout);
  // The same call gave the missing-recording error before the logout, so the sign-in check comes
  // first.
  EXPECT_EQ(error_of("retry_pending_dictation"), "Not signed in.");
  EXPECT_EQ(error_of("use_raw_last_dictation"), "Not signed in.");
}

}  // namespace
}  // namespace corvale
