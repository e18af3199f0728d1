// The X clipboard as the delivery code writes and reads it: plain text and the rich item offered
// to other applications (fake-text-app, and a second connection that asks for every type), text
// another application put there, the wait until another application fetched an item, large items
// in pieces, clearing, and a bounded read when the owner never answers.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "native/desktop/x11_desktop.h"
#include "fakes/fake_text_app.h"

// Xlib last: its macros (None, Success, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace corvale {
namespace {

using namespace std::chrono_literals;

const bool kXlibThreads = XInitThreads() != 0;

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kXlibThreads);
    auto a = native::make_x11_pasteboard("");
    ASSERT_TRUE(a) << a.error().message;
    ours_ = *a;
    auto b = native::make_x11_pasteboard("");
    ASSERT_TRUE(b) << b.error().message;
    other_ = *b;
  }
  void TearDown() override {
    if (ours_) ours_->stop();
    if (other_) other_->stop();
  }

  std::shared_ptr<native::X11Pasteboard> ours_, other_;
};

TEST_F(ClipboardTest, WhatWeWriteOtherApplicationsReadWithEveryTypeOffered) {
  testing::FakeTextApp app("Chart C");
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(ours_->write_plain("Blood pressure 120/80 — stable ✓"));
  auto seen = app.clipboard();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["clipboard"], "Blood pressure 120/80 — stable ✓");
  EXPECT_EQ(other_->read(), (native::PasteboardItem{.plain = "Blood pressure 120/80 — stable ✓"}));

  const native::PasteboardItem rich{.plain = "Plan: rest", .rtf = "{\\rtf1 Plan: rest}", .html = "<p>Plan: rest</p>"};
  ASSERT_TRUE(ours_->write_item(rich));
  EXPECT_EQ(ours_->read(), rich);   // the owner answers itself
  EXPECT_EQ(other_->read(), rich);  // through the X server: TARGETS, then each type
  seen = app.clipboard();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["clipboard"], "Plan: rest");

  ASSERT_TRUE(ours_->clear());
  EXPECT_EQ(other_->read(), native::PasteboardItem{});
  seen = app.clipboard();
  ASSERT_TRUE(seen);
  EXPECT_TRUE((*seen)["clipboard"].is_null());
}

TEST_F(ClipboardTest, TextAnotherApplicationPutThereIsReadAndOurItemIsGone) {
  testing::FakeTextApp app("Chart S");
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(ours_->write_plain("ours"));
  app.send("set-clipboard Jane Roe, née Müller");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  native::PasteboardItem item;
  while (std::chrono::steady_clock::now() < deadline) {
    item = ours_->read();
    if (item.plain != "ours") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(item.plain, "Jane Roe, née Müller");
  EXPECT_FALSE(item.rtf);
  EXPECT_FALSE(item.html);
}

// A paste fetches the text when the other application gets to it; the writer can wait for that
// before it writes again.
TEST_F(ClipboardTest, AWriterCanWaitUntilAnotherApplicationFetchedTheItem) {
  ASSERT_TRUE(ours_->write_plain("Jane Roe"));
  const uint64_t seen = ours_->fetches();
  EXPECT_FALSE(ours_->wait_for_fetch(seen, 100ms));  // nobody asked
  EXPECT_EQ(ours_->read().plain, "Jane Roe");        // our own read is no fetch
  EXPECT_FALSE(ours_->wait_for_fetch(seen, 100ms));
  auto fetched = std::async(std::launch::async, [&] { return ours_->wait_for_fetch(seen, 30s); });
  EXPECT_EQ(other_->read().plain, "Jane Roe");
  EXPECT_TRUE(fetched.get());
  EXPECT_FALSE(ours_->wait_for_fetch(ours_->fetches(), 100ms));  // only later fetches count

  // When another owner takes the clipboard, nobody will fetch our item.
  ASSERT_TRUE(ours_->write_plain("next"));
  auto lost = std::async(std::launch::async, [&] { return ours_->wait_for_fetch(ours_->fetches(), 30s); });
  ASSERT_TRUE(other_->write_plain("theirs"));
  EXPECT_FALSE(lost.get());
}

TEST_F(ClipboardTest, LargeItemsTravelInPieces) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " é\n";
  ASSERT_TRUE(ours_->write_item({.plain = big, .rtf = "{\\rtf1 x}", .html = big}));
  auto item = other_->read();
  ASSERT_TRUE(item.plain);
  EXPECT_EQ(item.plain->size(), big.size());
  EXPECT_TRUE(*item.plain == big);
  EXPECT_TRUE(item.html && *item.html == big);
}

TEST_F(ClipboardTest, AReadGivesUpOnAnOwnerThatNeverAnswers) {
  Display* silent = XOpenDisplay(nullptr);
  ASSERT_NE(silent, nullptr);
  ::Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
  XSync(silent, False);
  // Its requests pile up unread; the read ends empty at its limit instead of waiting for it.
  EXPECT_EQ(ours_->read(), native::PasteboardItem{});
  // Writing takes the clipboard back from it.
  ASSERT_TRUE(ours_->write_plain("back"));
  EXPECT_EQ(other_->read().plain, "back");
  XCloseDisplay(silent);
}

// A clipboard manager stand-in: owns CLIPBOARD_MANAGER and, asked to save, copies the text.
TEST_F(ClipboardTest, AtTheEndWhatWeOwnIsHandedToTheClipboardManager) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ::Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const ::Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  const ::Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const ::Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const ::Atom copy = XInternAtom(d, "SAVED", False);
  XSetSelectionOwner(d, manager, window, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(ours_->write_plain("kept after exit"));

  std::string saved;
  std::thread managing([&] {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    XEvent e;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XPending(d)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XNextEvent(d, &e);
      if (e.type == SelectionRequest && e.xselectionrequest.selection == manager) {
        XConvertSelection(d, clipboard, utf8, copy, window, CurrentTime);
        XFlush(d);
        const XSelectionRequestEvent request = e.xselectionrequest;
        do XNextEvent(d, &e);
        while (e.type != SelectionNotify);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, window, copy, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count, &after, &data);
        if (data) {
          saved.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = request.property;
        reply.xselection.time = request.time;
        XSendEvent(d, request.requestor, False, NoEventMask, &reply);
        XFlush(d);
        return;
      }
    }
  });
  ours_->stop();
  managing.join();
  EXPECT_EQ(saved, "kept after exit");
  XCloseDisplay(d);
}

}  // namespace
}  // namespace corvale
