// The insertion road of a dictation into a real GTK application: the field with the focus is
// remembered, the focus goes elsewhere, and the text is pasted back into the remembered field and
// verified, through AT-SPI, XTest and the X clipboard as on the desktop. A GtkEntry selects all of
// its text when it regains the focus; the chart's own text must survive the paste.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/clipboard.h"
#include "delivery/paste_target.h"
#include "fakes/fake_text_app.h"
#include "host/app.h"
#include "identity/user_session.h"
#include "native/accessibility.h"
#include "native/desktop/atspi.h"
#include "native/pasteboard.h"
#include "native/desktop/x11_desktop.h"
#include "support/shell_app.h"
#include "support/test_app.h"

namespace corvale {
namespace {

using namespace std::chrono_literals;
using paste_target::PasteTargetSession;
using user_session::UserSession;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::string role_of_focus() {
  auto& ax = native::accessibility();
  auto v = ax.copy_attribute(ax.system_wide(), "AXFocusedUIElement");
  if (!v || !std::holds_alternative<native::AxElement>(*v)) return {};
  auto role = ax.copy_attribute(std::get<native::AxElement>(*v), "AXRole");
  const auto* text = role ? std::get_if<std::string>(&*role) : nullptr;
  return text ? *text : std::string();
}

class InsertionRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(chart_.ok());
    auto workspace = native::make_x11_workspace("");
    auto keyboard = native::make_xtest_keyboard("", native::SessionType::X11);
    auto board = native::make_x11_pasteboard("");
    ASSERT_TRUE(workspace && keyboard && board);
    workspace_ = *workspace;
    board_ = *board;
    native::install_desktop_facilities(
        {.accessibility = native::linux_accessibility(), .workspace = workspace_, .keyboard = *keyboard});
    native::install_pasteboard(board_);
    ASSERT_TRUE(native::accessibility().is_trusted_with_prompt()) << "the accessibility bus did not answer";
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(native::accessibility().application(chart_.pid())); }));
  }
  void TearDown() override {
    if (board_) board_->stop();
    native::install_desktop_facilities({});
    native::install_pasteboard(nullptr);
  }

  // The user clicks into a field of the chart: it is frontmost and AT-SPI sees the field focused.
  void focus(const std::string& field, const std::string& role) {
    ASSERT_TRUE(workspace_->activate(chart_.pid(), true));
    chart_.send("focus " + field);
    ASSERT_TRUE(chart_.clipboard());  // the focus request has been carried out
    ASSERT_TRUE(eventually([&] { return role_of_focus() == role; })) << field;
  }

  testing::FakeTextApp chart_{"Chart Road"};
  std::shared_ptr<native::Workspace> workspace_;
  std::shared_ptr<native::X11Pasteboard> board_;
  std::shared_ptr<UserSession> session_ = std::make_shared<UserSession>();
  std::shared_ptr<PasteTargetSession> targets_ = std::make_shared<PasteTargetSession>();
  testing::TestApp t_{{.configure = [this](host::Builder& b) {
    b.manage(session_);
    b.manage(targets_);
  }}};
};

TEST_F(InsertionRoad, TheDictationLandsAfterTheChartTextOfAnEntryAndOfATextView) {
  const std::string chart_text = "patient denies chest pain today. Plan: ";
  const struct {
    const char* field;
    const char* role;
    const char* elsewhere;
    const char* elsewhere_role;
  } cases[] = {{"name", "AXTextField", "notes", "AXTextArea"}, {"notes", "AXTextArea", "name", "AXTextField"}};
  bool signed_in = false;
  for (const auto& c : cases) {
    // Focused by the keyboard, the entry selects its text; the clinician then puts the caret at
    // the end, as a click there would.
    ASSERT_NO_FATAL_FAILURE(focus(c.field, c.role));
    chart_.send(std::string("set ") + c.field + " " + chart_text);
    ASSERT_TRUE(chart_.clipboard());
    auto context =
        std::exchange(signed_in, true) ? *session_->begin_recording_internal(true) : testing::sign_in_and_record(*session_);
    ASSERT_TRUE(targets_->recording_started(true, true, context.operation_id, false)) << c.field;
    // While the clinician speaks, the focus wanders to another field of the chart.
    ASSERT_NO_FATAL_FAILURE(focus(c.elsewhere, c.elsewhere_role));

    auto outcome = t_.app().post_and_wait([&] {
      return clipboard::paste_with_fallback_inner("aspirin 81 mg daily", t_.app(), *session_, context, false);
    });
    ASSERT_TRUE(outcome) << c.field << ": " << outcome.error().message;
    EXPECT_EQ(outcome->result, clipboard::PasteResult::PastedVerified) << c.field << ": " << outcome->fallback_message;
    EXPECT_TRUE(chart_.wait_for_field(c.field, chart_text + "aspirin 81 mg daily")) << c.field << ": " << [&] {
      std::string seen;
      for (const auto& line : chart_.lines())
        if (line.value("field", "") == c.field) seen += line.dump() + "\n";
      return seen;
    }();
    session_->cancel_recording();
  }
}

// A generated note into the chart's one-line entry arrives as one line, formatted insertion or
// not; the text view beside it gets the note's lines.
TEST_F(InsertionRoad, ANoteIntoAOneLineEntryArrivesAsOneLine) {
  const std::string note = "Assessment\nStable angina.\n\nPlan\n\xE2\x80\xA2 Aspirin 81 mg daily";
  const struct {
    const char* field;
    const char* role;
    const char* elsewhere;
    const char* elsewhere_role;
    std::string expected;
  } cases[] = {{"name", "AXTextField", "notes", "AXTextArea", "Assessment. Stable angina. Plan. Aspirin 81 mg daily"},
               {"notes", "AXTextArea", "name", "AXTextField", note}};
  bool signed_in = false;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(focus(c.field, c.role));
    chart_.send(std::string("set ") + c.field + " ");
    ASSERT_TRUE(chart_.clipboard());
    auto context =
        std::exchange(signed_in, true) ? *session_->begin_recording_internal(true) : testing::sign_in_and_record(*session_);
    ASSERT_TRUE(targets_->recording_started(true, true, context.operation_id, false)) << c.field;
    ASSERT_NO_FATAL_FAILURE(focus(c.elsewhere, c.elsewhere_role));

    auto outcome = t_.app().post_and_wait([&] {
      return c.expected == note ? clipboard::paste_with_fallback_inner(note, t_.app(), *session_, context, false)
                                : clipboard::paste_rtf_with_plain_fallback("{\\rtf1 Assessment\\par Plan}", "<p>Assessment</p>",
                                                                          note, t_.app(), *session_, context);
    });
    ASSERT_TRUE(outcome) << c.field << ": " << outcome.error().message;
    EXPECT_EQ(outcome->result, clipboard::PasteResult::PastedVerified) << c.field << ": " << outcome->fallback_message;
    EXPECT_TRUE(chart_.wait_for_field(c.field, c.expected)) << c.field << ": " << [&] {
      std::string seen;
      for (const auto& line : chart_.lines())
        if (line.value("field", "") == c.field) seen += line.dump() + "\n";
      return seen;
    }();
    session_->cancel_recording();
  }
}

}  // namespace
}  // namespace corvale
