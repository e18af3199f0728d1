// Other applications' fields through AT-SPI: build/fake-text-app on the session's display and
// accessibility bus, read and written through the Linux Accessibility backend as the delivery and
// EMR code use it. The frontmost application is named by a small Workspace of the test's own, so
// that these tests do not depend on the window manager side.

#include "native/desktop/atspi.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emr/emr_bridge.h"
#include "emr/bridge.h"
#include "native/accessibility.h"
#include "native/ax_helpers.h"
#include "fakes/fake_text_app.h"

namespace corvale {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using native::AxElement;
using native::AxError;
using native::AxRange;
using native::AxValue;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The test names the frontmost application itself.
class FrontWorkspace final : public native::Workspace {
 public:
  explicit FrontWorkspace(int32_t front) : front_(front) {}
  int32_t own_pid() const override { return static_cast<int32_t>(getpid()); }
  std::optional<native::RunningApp> frontmost_application() override { return running_application(front_); }
  std::optional<native::RunningApp> running_application(int32_t pid) override {
    if (pid != front_) return std::nullopt;
    return native::RunningApp{.pid = pid, .name = "Fake Text"};
  }
  bool activate(int32_t pid, bool) override { return pid == front_; }
  std::vector<native::ScreenWindow> on_screen_windows() override { return {}; }

 private:
  int32_t front_;
};

native::Accessibility& ax() { return native::accessibility(); }

std::optional<std::string> text_of(AxElement e, const char* attribute) {
  auto v = ax().copy_attribute(e, attribute);
  if (!v) return std::nullopt;
  const auto* s = std::get_if<std::string>(&*v);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

class Atspi : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<testing::FakeTextApp>("Chart A");
    ASSERT_TRUE(app_->ok());
    native::install_desktop_facilities({.accessibility = native::linux_accessibility(),
                                        .workspace = std::make_shared<FrontWorkspace>(app_->pid()),
                                        .keyboard = nullptr});
    ASSERT_TRUE(ax().is_trusted_with_prompt()) << "the accessibility bus did not answer";
    // The application registers on the bus a moment after it shows its window.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(application()); }));
  }
  void TearDown() override { native::install_desktop_facilities({}); }

  // Held for the test: a handle whose last count is given back names nothing.
  AxElement application() { return ax().application(app_->pid()); }

  // Every element below e, breadth first.
  std::vector<AxElement> tree(AxElement root) {
    std::vector<AxElement> out{root};
    for (size_t i = 0; i < out.size() && out.size() < 500; ++i) {
      auto children = ax().copy_element_list(out[i], "AXChildren");
      if (children) out.insert(out.end(), children->begin(), children->end());
    }
    return out;
  }

  AxElement focus(const std::string& field, const std::string& role) {
    app_->send("focus " + field);
    AxElement focused;
    EXPECT_TRUE(eventually([&] {
      auto v = ax().copy_attribute(ax().system_wide(), "AXFocusedUIElement");
      if (!v || !std::holds_alternative<AxElement>(*v)) return false;
      focused = std::get<AxElement>(*v);
      return text_of(focused, "AXRole") == role;
    })) << field;
    return focused;
  }

  std::unique_ptr<testing::FakeTextApp> app_;
};

// What the desktop's settings would do: org.a11y.Status IsEnabled on the session bus.
void set_is_enabled(bool on) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  ASSERT_TRUE(reply) << error->message;
  g_variant_unref(reply);
}

TEST_F(Atspi, TheTrustIsTheDesktopsAccessibilitySwitchAndTheRequestTurnsItOn) {
  EXPECT_TRUE(ax().is_trusted());
  set_is_enabled(false);
  EXPECT_FALSE(ax().is_trusted());
  // The request turns it on and answers the trust it made.
  EXPECT_TRUE(ax().is_trusted_with_prompt());
  EXPECT_TRUE(ax().is_trusted());
  EXPECT_EQ(native::accessibility_application_name(app_->pid()), "fake-text-app");
  EXPECT_EQ(native::accessibility_application_name(999999), std::nullopt);
}

TEST_F(Atspi, TheScanSeesTheTitleTheLabelledFieldsAndNeverThePassword) {
  emr_bridge::EmrBridge bridge;
  auto snapshot = bridge.capture_snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->windowTitle, "Chart A");
  EXPECT_EQ(snapshot->pid, app_->pid());
  std::vector<std::string> seen;
  for (const auto& f : snapshot->fields) seen.push_back(f.label + "|" + f.role + "|" + (f.isMultiline ? "multi" : ""));
  // In the window's order, top down, though the toolkit's grid lists its children bottom up.
  EXPECT_EQ(seen, (std::vector<std::string>{"Name|AXTextField|", "Notes|AXTextArea|multi"}));
  EXPECT_EQ(snapshot->visibleText, "Name:\nSecret:\nNotes");
  const std::string all = emr_bridge::to_json(*snapshot).dump();
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;

  // Nothing anywhere in the tree gives the password's text away, and it is marked secure.
  int secure = 0;
  for (AxElement e : tree(application())) {
    for (const char* attribute : {"AXValue", "AXTitle", "AXDescription", "AXSelectedText", "AXPlaceholderValue"}) {
      auto v = text_of(e, attribute);
      EXPECT_TRUE(!v || v->find("hunter2") == std::string::npos) << attribute;
    }
    if (text_of(e, "AXSubrole") == "AXSecureTextField") {
      ++secure;
      EXPECT_EQ(ax().copy_attribute(e, "AXValue"), (native::AxResult<AxValue>(std::unexpected(AxError::NoValue))));
      EXPECT_EQ(text_of(e, "AXRole"), "AXTextField");
    }
  }
  EXPECT_EQ(secure, 1);
}

TEST_F(Atspi, APushSetsTheEntryDirectlyAndTheApplicationSeesIt) {
  emr_bridge::EmrBridge bridge;
  // The application's tree fills in piece by piece: scan until its labelled entry is there.
  auto snapshot = bridge.capture_snapshot();
  EXPECT_TRUE(eventually([&] {
    snapshot = bridge.capture_snapshot();
    return snapshot && std::ranges::any_of(snapshot->fields, [](const auto& f) { return f.label == "Name"; });
  }));
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  auto name = std::find_if(snapshot->fields.begin(), snapshot->fields.end(),
                           [](const emr_bridge::EmrField& f) { return f.label == "Name"; });
  ASSERT_NE(name, snapshot->fields.end());
  auto pushed = bridge.push_fields(snapshot->snapshotId, "Chart A",
                                   {emr_bridge::EmrFieldFill{.fieldId = name->id, .value = "Jane Roe"}});
  ASSERT_TRUE(pushed) << pushed.error().message;
  ASSERT_EQ(pushed->results.size(), 1u);
  EXPECT_EQ(pushed->results[0].status, "filled");
  EXPECT_EQ(pushed->results[0].method, "ax_value");
  EXPECT_TRUE(app_->wait_for([](const json& l) { return l == json{{"field", "name"}, {"text", "Jane Roe"}}; }));
}

TEST_F(Atspi, TheFocusedFieldItsCaretAndSelectionCountUtf16Units) {
  AxElement entry = focus("name", "AXTextField");
  ASSERT_TRUE(entry);
  EXPECT_EQ(ax().pid_of(entry), native::AxResult<int32_t>(app_->pid()));
  // The same element read twice is the same handle.
  auto again = ax().copy_attribute(application(), "AXFocusedUIElement");
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<AxElement>(*again), entry);
  EXPECT_EQ(ax().is_attribute_settable(entry, "AXValue"), native::AxResult<bool>(true));
  EXPECT_EQ(ax().copy_attribute(entry, "AXEnabled"), native::AxResult<AxValue>(true));
  EXPECT_EQ(ax().copy_attribute(entry, "AXHelp"),
            (native::AxResult<AxValue>(std::unexpected(AxError::AttributeUnsupported))));
  EXPECT_EQ(ax().set_attribute(application(), "AXManualAccessibility", true), AxError::Success);

  // "a😀b": the emoji is one character to AT-SPI and two units here.
  ASSERT_EQ(ax().set_attribute(entry, "AXValue",
                               std::string("a\xF0\x9F\x98\x80"
                                           "b")),
            AxError::Success);
  ASSERT_EQ(ax().set_attribute(entry, "AXSelectedTextRange", AxRange{3, 0}), AxError::Success);
  EXPECT_TRUE(eventually([&] {
    return ax().copy_attribute(entry, "AXSelectedTextRange") == native::AxResult<AxValue>(AxRange{3, 0});
  }));
  EXPECT_EQ(native::cv_char_before_caret(app_->pid()), 0xDE00);  // the emoji's low surrogate
  char buffer[32];
  ASSERT_TRUE(native::cv_text_before_caret(app_->pid(), 100, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "a\xF0\x9F\x98\x80");
  ASSERT_TRUE(native::cv_focused_field_kind(app_->pid(), buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "input");
  ASSERT_EQ(ax().set_attribute(entry, "AXSelectedTextRange", AxRange{1, 2}), AxError::Success);
  EXPECT_TRUE(eventually([&] { return text_of(entry, "AXSelectedText") == "\xF0\x9F\x98\x80"; }));

  // The notes view is the multi-line kind, and the focus moves to it through AXFocused.
  AxElement notes = focus("notes", "AXTextArea");
  ASSERT_TRUE(notes);
  ASSERT_TRUE(native::cv_focused_field_kind(app_->pid(), buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "textarea");
  EXPECT_EQ(ax().set_attribute(entry, "AXFocused", true), AxError::Success);
  EXPECT_TRUE(eventually([&] { return ax().copy_attribute(entry, "AXFocused") == native::AxResult<AxValue>(true); }));
}

TEST_F(Atspi, AGoneApplicationsElementsAreInvalid) {
  AxElement app = ax().application(app_->pid());
  ASSERT_TRUE(app);
  auto windows = ax().copy_element_list(app, "AXWindows");
  ASSERT_TRUE(windows && !windows->empty());
  EXPECT_EQ(text_of(windows->front(), "AXTitle"), "Chart A");
  EXPECT_EQ(text_of(windows->front(), "AXRole"), "AXWindow");
  const int32_t pid = app_->pid();
  app_.reset();
  EXPECT_TRUE(eventually([&] {
    auto role = ax().copy_attribute(windows->front(), "AXRole");
    return !role && role.error() == AxError::InvalidElement;
  }));
  EXPECT_FALSE(ax().application(pid));
  for (auto w : *windows) ax().release(w);
  ax().release(app);
}

}  // namespace
}  // namespace corvale
