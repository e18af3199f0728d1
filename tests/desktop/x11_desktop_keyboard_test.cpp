// Synthetic keys through XTest into fake-text-app's focused field: characters of the layout and
// beyond it (a spare key code carries them and is given back afterwards), Control+A for the
// select-all key and Return for a line break; and the Wayland session, where keys cannot reach a
// native Wayland window and the paste ends with the text on the clipboard.

#include <thread>

#include <gtest/gtest.h>

#include "delivery/clipboard.h"
#include "native/accessibility.h"
#include "native/desktop/x11_desktop.h"
#include "fakes/fake_text_app.h"
#include "support/log_capture.h"
#include "support/test_app.h"

// Xlib last: its macros (None, Success, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace corvale {
namespace {

using namespace std::chrono_literals;

const bool kXlibThreads = XInitThreads() != 0;

class XTestKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kXlibThreads);
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    auto ws = native::make_x11_workspace("");
    ASSERT_TRUE(ws) << ws.error().message;
    workspace_ = *ws;
  }
  void TearDown() override {
    native::install_desktop_facilities({});
    native::install_pasteboard(nullptr);
    if (display_) XCloseDisplay(display_);
  }

  // Focuses a field of the app and waits until the app has done it: its answer to "clipboard"
  // comes after the focus request, which reached the X server first.
  void focus(testing::FakeTextApp& app, const std::string& field) {
    ASSERT_TRUE(workspace_->activate(app.pid(), true));
    app.send("focus " + field);
    const size_t before = app.lines().size();
    app.send("clipboard");
    ASSERT_TRUE(app.wait_for(
        [&, seen = size_t(0)](const nlohmann::json& j) mutable { return ++seen > before && j.contains("clipboard"); }));
  }

  std::unique_ptr<native::KeySimulator> simulator(native::SessionType session = native::SessionType::X11) {
    auto keyboard = native::make_xtest_keyboard("", session);
    EXPECT_TRUE(keyboard) << keyboard.error().message;
    if (!keyboard) return nullptr;
    auto sim = (*keyboard)->simulator();
    EXPECT_TRUE(sim) << sim.error().message;
    return sim ? std::move(*sim) : nullptr;
  }

  static void type(native::KeySimulator& keys, std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t begin = pos;
      const auto byte = static_cast<unsigned char>(text[pos]);
      pos += byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      auto r = keys.text(text.substr(begin, pos - begin));
      ASSERT_TRUE(r) << r.error().message;
    }
  }

  Display* display_ = nullptr;
  std::shared_ptr<native::Workspace> workspace_;
};

TEST_F(XTestKeyboardTest, CharactersOfAnyScriptReachTheFocusedEntryAndTheSpareKeysAreGivenBack) {
  testing::FakeTextApp app("Chart K");
  ASSERT_TRUE(app.ok());
  ASSERT_NO_FATAL_FAILURE(focus(app, "name"));
  {
    auto keys = simulator();
    ASSERT_TRUE(keys);
    ASSERT_NO_FATAL_FAILURE(type(*keys, "Ab 1é—ü😀"));
    EXPECT_TRUE(app.wait_for_field("name", "Ab 1é—ü😀"));

    // The select-all key then text replaces what the field held.
    ASSERT_TRUE(keys->key_down(native::kKeyShortcutModifier));
    ASSERT_TRUE(keys->key_down(native::kKeyA));
    ASSERT_TRUE(keys->key_up(native::kKeyA));
    ASSERT_TRUE(keys->key_up(native::kKeyShortcutModifier));
    ASSERT_NO_FATAL_FAILURE(type(*keys, "Zoë"));
    EXPECT_TRUE(app.wait_for_field("name", "Zoë"));

    EXPECT_FALSE(keys->key_down(200));
    EXPECT_FALSE(keys->text(""));
    EXPECT_FALSE(keys->text("ab"));
    EXPECT_FALSE(keys->text("\x07"));
  }
  // The layout lacks these: none of them is left on a key once the session ended.
  XSync(display_, False);
  for (KeySym sym : {KeySym(XK_eacute), KeySym(XK_udiaeresis), KeySym(0x1002014), KeySym(0x101F600)})
    EXPECT_EQ(XKeysymToKeycode(display_, sym), 0) << std::hex << sym;
}

TEST_F(XTestKeyboardTest, ReturnBreaksTheLineOfTheNotesView) {
  testing::FakeTextApp app("Chart R");
  ASSERT_TRUE(app.ok());
  ASSERT_NO_FATAL_FAILURE(focus(app, "notes"));
  auto keys = simulator();
  ASSERT_TRUE(keys);
  ASSERT_NO_FATAL_FAILURE(type(*keys, "BP"));
  ASSERT_TRUE(keys->key_down(native::kKeyReturn));
  ASSERT_TRUE(keys->key_up(native::kKeyReturn));
  ASSERT_NO_FATAL_FAILURE(type(*keys, "120/80"));
  EXPECT_TRUE(app.wait_for_field("notes", "BP\n120/80"));
}

TEST_F(XTestKeyboardTest, TheKeyboardStaysUpWhenASessionEndsWithAKeyStillDown) {
  testing::FakeTextApp app("Chart H");
  ASSERT_TRUE(app.ok());
  ASSERT_NO_FATAL_FAILURE(focus(app, "name"));
  {
    auto keys = simulator();
    ASSERT_TRUE(keys);
    ASSERT_TRUE(keys->key_down(native::kKeyShortcutModifier));
  }
  // Were Control still down, these would be shortcuts, not text.
  auto keys = simulator();
  ASSERT_TRUE(keys);
  ASSERT_NO_FATAL_FAILURE(type(*keys, "ok"));
  EXPECT_TRUE(app.wait_for_field("name", "ok"));
}

// The delivery code's paste: our clipboard, then Control+V; the app asks our clipboard thread for
// the text while the caller is still inside the paste.
TEST_F(XTestKeyboardTest, ThePasteKeysInsertOurClipboardIntoTheFocusedEntry) {
  testing::FakeTextApp app("Chart P");
  ASSERT_TRUE(app.ok());
  ASSERT_NO_FATAL_FAILURE(focus(app, "name"));
  auto keyboard = native::make_xtest_keyboard("", native::SessionType::X11);
  auto board = native::make_x11_pasteboard("");
  ASSERT_TRUE(keyboard && board);
  native::install_desktop_facilities({.accessibility = nullptr, .workspace = workspace_, .keyboard = *keyboard});
  native::install_pasteboard(*board);
  testing::TestApp test_app;
  auto pasted = clipboard::paste("Jane Roe — 1980", test_app.app());
  ASSERT_TRUE(pasted) << pasted.error().message;
  EXPECT_TRUE(app.wait_for_field("name", "Jane Roe — 1980"));
  (*board)->stop();
}

TEST_F(XTestKeyboardTest, UnderWaylandKeysGoOnlyToXWaylandWindowsAndThePasteLeavesTheTextOnTheClipboard) {
  testing::FakeTextApp app("Chart W");
  ASSERT_TRUE(app.ok());
  ASSERT_NO_FATAL_FAILURE(focus(app, "name"));
  auto keyboard = native::make_xtest_keyboard("", native::SessionType::Wayland);
  ASSERT_TRUE(keyboard);
  {
    auto keys = (*keyboard)->simulator();  // an X (XWayland) window has the focus
    ASSERT_TRUE(keys) << keys.error().message;
    ASSERT_NO_FATAL_FAILURE(type(**keys, "x"));
    EXPECT_TRUE(app.wait_for_field("name", "x"));
  }

  testing::LogCapture keyboard_log("corvale::native::desktop::x11_desktop_keyboard_linux", spdlog::level::debug);
  // A native Wayland window has the keyboard: the compositor gives XWayland's focus to a
  // placeholder window of its own, or to none.
  XSetWindowAttributes unmanaged{};
  unmanaged.override_redirect = True;
  const ::Window placeholder = XCreateWindow(display_, DefaultRootWindow(display_), -100, -100, 1, 1, 0, CopyFromParent,
                                             InputOnly, CopyFromParent, CWOverrideRedirect, &unmanaged);
  XMapWindow(display_, placeholder);
  XSync(display_, False);
  XSetInputFocus(display_, placeholder, RevertToNone, CurrentTime);
  XSync(display_, False);
  {
    auto keys = (*keyboard)->simulator();
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message, native::kNoKeysForWayland);
  }
  XSetInputFocus(display_, None, RevertToNone, CurrentTime);
  XSync(display_, False);
  auto board = native::make_x11_pasteboard("");
  ASSERT_TRUE(board);
  native::install_desktop_facilities({.accessibility = nullptr, .workspace = workspace_, .keyboard = *keyboard});
  native::install_pasteboard(*board);
  testing::TestApp test_app;
  for (const char* text : {"first dictation", "second dictation"}) {
    auto pasted = clipboard::paste(text, test_app.app());
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().message, fmt::format("Auto-paste failed: Failed to initialize keyboard simulator: {} - "
                                                  "text copied to clipboard",
                                                  native::kNoKeysForWayland));
    EXPECT_EQ((*board)->read().plain, text);
  }
  EXPECT_EQ(keyboard_log.at(spdlog::level::warn).size(), 1u);  // once, however many refusals
  // The app reads the text from the clipboard; no paste reached its field.
  auto seen = app.clipboard();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["clipboard"], "second dictation");
  for (const auto& line : app.lines()) EXPECT_EQ(line.value("text", "").find("dictation"), std::string::npos);
  (*board)->stop();
}

}  // namespace
}  // namespace corvale
