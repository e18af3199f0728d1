// The EMR bridge against the simulated desktop: scans of scripted accessibility trees and pushes
// into their fields, with the bridge's time on a clock that records every sleep.
#include "emr/bridge.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/sim_desktop.h"

namespace corvale::emr_bridge {
namespace {

using namespace std::chrono_literals;
using native::AxElement;
using native::AxTreeNode;

constexpr int32_t kChart = 4242;
constexpr int32_t kOther = 777;
constexpr const char* kTitle = "Jane Doe - Chart";

// A manual clock that remembers each sleep in milliseconds.
class RecordingClock final : public util::ManualClock {
 public:
  void sleep_for(std::chrono::steady_clock::duration d) override {
    {
      std::lock_guard l(mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    advance(d);
  }
  std::vector<int64_t> sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }
  void clear() {
    std::lock_guard l(mu_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> sleeps_;
};

AxTreeNode text_field(std::string id, std::optional<std::string> value = std::string(), bool settable = true) {
  return AxTreeNode{.id = std::move(id), .role = "AXTextField", .value = std::move(value), .settable = settable};
}
AxTreeNode static_text(std::string value) { return AxTreeNode{.role = "AXStaticText", .value = std::move(value)}; }

class EmrBridgeTest : public ::testing::Test {
 protected:
  native::SimDesktop& desktop() { return testing::SimDesktopScope::desktop(); }
  void window(const std::vector<AxTreeNode>& tree, std::optional<std::string> title = kTitle) {
    ASSERT_TRUE(desktop().set_window_tree(kChart, "Chart", std::move(title), tree, true));
  }
  AxElement el(const std::string& id) { return desktop().element_by_handle(id); }
  EmrWindowSnapshot scan() {
    auto s = bridge.capture_snapshot();
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s.value_or(EmrWindowSnapshot{});
  }
  EmrPushResult push(const EmrWindowSnapshot& s, std::vector<EmrFieldFill> fills,
                     const std::string& expected = kTitle) {
    auto r = bridge.push_fields(s.snapshotId, expected, fills);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(EmrPushResult{});
  }
  EmrPushResult stopped(std::string reason, uint32_t fills) {
    return EmrPushResult{.filledCount = 0, .failedCount = fills, .abortedReason = std::move(reason), .results = {}};
  }

  testing::SimDesktopScope scope;
  RecordingClock clock;
  EmrBridge bridge{clock};
};

// ---------------------------------------------------------------- the scan

TEST_F(EmrBridgeTest, ScanReportsLabelledFieldsAndNeverReadsPasswords) {
  window(
      {static_text("Name:"), text_field("name", "  Jane  "),
       AxTreeNode{
           .id = "pw", .role = "AXTextField", .subrole = "AXSecureTextField", .value = "hunter2", .settable = true}});
  const auto s = scan();
  EXPECT_EQ(s.appName, "Chart");
  EXPECT_EQ(s.windowTitle, kTitle);
  EXPECT_EQ(s.pid, kChart);
  EXPECT_EQ(s.snapshotId.size(), 36u);
  EXPECT_EQ(s.snapshotId[14], '4');
  ASSERT_EQ(s.fields.size(), 1u);
  EXPECT_EQ(s.fields[0], (EmrField{"cv_field_0", "Name", "AXTextField", "Jane", true, false}));
  EXPECT_EQ(s.visibleText, "Name:\nJane");
  EXPECT_EQ(desktop().app_attributes_set(kChart),
            (std::vector<std::string>{"AXManualAccessibility", "AXEnhancedUserInterface"}));
  EXPECT_EQ(desktop().messaging_timeout_of(el("name")), 0.08f);
  // Only the stored field's element keeps a reference.
  EXPECT_EQ(desktop().retain_count(el("name")), 1);
  EXPECT_EQ(desktop().retain_count(el("pw")), 0);
  EXPECT_EQ(desktop().retain_count(desktop().application(kChart)), 1);  // the one just taken here
}

TEST_F(EmrBridgeTest, LabelCandidates) {
  struct Case {
    const char* what;
    AxTreeNode field;
    std::vector<AxTreeNode> before = {};
    std::string label;
  };
  AxTreeNode base = text_field("f");
  auto with = [&](auto set) {
    AxTreeNode n = base;
    set(n);
    return n;
  };
  const Case cases[] = {
      {"title element value",
       with([](AxTreeNode& n) {
         n.title_element = "t";
         n.title = "Title";
       }),
       {AxTreeNode{.id = "t", .role = "AXStaticText", .title = "ignored", .value = "Chief complaint"}},
       "Chief complaint"},
      {"title element title",
       with([](AxTreeNode& n) { n.title_element = "t"; }),
       {AxTreeNode{.id = "t", .role = "AXGroup", .title = "Allergies"}},
       "Allergies"},
      {"title", with([](AxTreeNode& n) { n.title = "  Blood \n pressure  "; }), {}, "Blood pressure"},
      {"description", with([](AxTreeNode& n) { n.description = "Pulse"; }), {}, "Pulse"},
      {"placeholder keeps its dots",
       with([](AxTreeNode& n) { n.placeholder = "Reason for visit..."; }),
       {},
       "Reason for visit..."},
      {"help", with([](AxTreeNode& n) { n.help = "Dose"; }), {}, "Dose"},
      {"generic falls through",
       with([](AxTreeNode& n) {
         n.title = "text";
         n.description = "Weight";
       }),
       {},
       "Weight"},
      {"generic in any case", with([](AxTreeNode& n) { n.title = "Text Field"; }), {}, "Field 1"},
      {"trimmed marks", with([](AxTreeNode& n) { n.title = "* · Plan: -"; }), {}, "Plan"},
      {"one byte is not a label", with([](AxTreeNode& n) { n.title = "A:"; }), {}, "Field 1"},
      {"context label without its colon", base, {static_text("Medications:")}, "Medications"},
      {"cut to 90 characters", with([](AxTreeNode& n) { n.title = std::string(100, 'x'); }), {}, std::string(90, 'x')},
  };
  for (const auto& c : cases) {
    auto tree = c.before;
    tree.push_back(c.field);
    window(tree);
    const auto s = scan();
    ASSERT_EQ(s.fields.size(), 1u) << c.what;
    EXPECT_EQ(s.fields[0].label, c.label) << c.what;
  }
}

TEST_F(EmrBridgeTest, ContextLabelsComeOnlyFromEarlierSiblings) {
  window({static_text("Outer label"), AxTreeNode{.role = "AXGroup", .children = {text_field("inner")}},
          text_field("after_outer"),
          AxTreeNode{.role = "AXGroup", .children = {text_field("before"), static_text("Too late")}}});
  const auto s = scan();
  ASSERT_EQ(s.fields.size(), 3u);
  // Breadth first: the outer field comes before the two inner ones.
  EXPECT_EQ(s.fields[0].label, "Outer label");
  EXPECT_EQ(s.fields[1].label, "Field 2");  // not inherited from the outer static text
  EXPECT_EQ(s.fields[2].label, "Field 3");
}

TEST_F(EmrBridgeTest, BrowserChromeIsNotAField) {
  struct Case {
    AxTreeNode node;
    bool field;
  };
  auto titled = [](std::string title, std::string subrole = "") {
    AxTreeNode n = text_field("f");
    n.title = std::move(title);
    n.subrole = std::move(subrole);
    return n;
  };
  const Case cases[] = {
      {titled("Address and search BAR"), false},
      {titled("Firefox location bar"), false},
      {titled("URL bar"), false},
      {titled("Find in page"), false},
      {titled("search tabs"), false},
      {titled("Address"), false},
      {titled("Home address"), true},
      {titled("Search", "AXSearchField"), false},
      {titled("Search with GOOGLE or type", "AXSearchField"), false},
      {titled("Search"), true},
      {titled("Search patients", "AXSearchField"), true},
  };
  for (const auto& c : cases) {
    window({c.node, static_text("Visible")});
    EXPECT_EQ(scan().fields.size(), c.field ? 1u : 0u) << *c.node.title;
  }
}

TEST_F(EmrBridgeTest, FieldQualification) {
  struct Case {
    AxTreeNode node;
    bool field;
    std::string role = {};
    bool multiline = false;
  };
  auto node = [](std::string role, bool settable, std::optional<bool> enabled = std::nullopt) {
    return AxTreeNode{.id = "f", .role = std::move(role), .enabled = enabled, .settable = settable};
  };
  const Case cases[] = {
      {node("AXTextField", false), true, "AXTextField"},
      {node("AXTextField", true, false), false},
      {node("AXTextField", true, true), true, "AXTextField"},
      {node("AXTextArea", false), true, "AXTextArea", true},
      {node("AXComboBox", false), true, "AXComboBox"},
      {node("AXCheckBox", true), false},
      {node("AXSlider", true), false},
      {node("AXScrollBar", true), false},
      {node("AXGroup", true), true, "AXGroup"},
      {node("AXGroup", false), false},
      {node("AXGroup", true, false), false},
      {node("AXWebArea", true), true, "AXWebArea", true},
      {node("", true), true, "AXTextField"},
  };
  for (const auto& c : cases) {
    window({c.node});
    const auto s = scan();
    ASSERT_EQ(s.fields.size(), c.field ? 1u : 0u) << c.node.role;
    if (!c.field) continue;
    EXPECT_EQ(s.fields[0].role, c.role);
    EXPECT_EQ(s.fields[0].isMultiline, c.multiline) << c.node.role;
  }
}

TEST_F(EmrBridgeTest, AtMostFortyFieldsInWalkOrder) {
  std::vector<AxTreeNode> tree;
  AxTreeNode group{.role = "AXGroup"};
  for (int i = 0; i < 25; ++i) group.children.push_back(text_field(fmt::format("deep{}", i)));
  tree.push_back(group);
  for (int i = 0; i < 25; ++i) tree.push_back(text_field(fmt::format("top{}", i)));
  window(tree);
  const auto s = scan();
  ASSERT_EQ(s.fields.size(), 40u);
  EXPECT_EQ(s.fields[0].id, "cv_field_0");
  EXPECT_EQ(s.fields[39].id, "cv_field_39");
  EXPECT_EQ(s.fields[24].label, "Field 25");
  EXPECT_EQ(desktop().retain_count(el("top24")), 1);   // the 25th field, a top-level one
  EXPECT_EQ(desktop().retain_count(el("deep14")), 1);  // the 40th
  EXPECT_EQ(desktop().retain_count(el("deep15")), 0);
}

TEST_F(EmrBridgeTest, VisibleTextTakesEachSnippetOnceInWalkOrder) {
  window({AxTreeNode{.role = "AXHeading", .title = "Visit summary"}, static_text("Patient is stable."),
          AxTreeNode{.role = "AXCell", .value = "patient IS stable."}, AxTreeNode{.role = "AXLink", .title = "Labs"},
          AxTreeNode{.role = "AXButton", .title = "Save"}, static_text("x"), static_text("Patient is stable."),
          AxTreeNode{.role = "AXTextArea", .value = "Plan:\n  rest"}});
  EXPECT_EQ(scan().visibleText, "Visit summary\nPatient is stable.\nLabs\nPlan: rest");
}

TEST_F(EmrBridgeTest, DepthMenuBarsAndToolbarsBoundTheWalk) {
  // A chain of static texts, each inside the one before: depth 1 to 25.
  AxTreeNode chain = static_text("Level 25");
  for (int level = 24; level >= 1; --level) {
    AxTreeNode outer = static_text(fmt::format("Level {}", level));
    outer.children.push_back(std::move(chain));
    chain = std::move(outer);
  }
  window({chain, AxTreeNode{.role = "AXMenuBar", .children = {static_text("File menu")}},
          AxTreeNode{.role = "AXToolbar", .children = {text_field("tool")}}});
  const auto s = scan();
  EXPECT_NE(s.visibleText.find("Level 18"), std::string::npos);
  EXPECT_EQ(s.visibleText.find("Level 19"), std::string::npos);
  EXPECT_EQ(s.visibleText.find("File menu"), std::string::npos);
  EXPECT_TRUE(s.fields.empty());
}

TEST_F(EmrBridgeTest, ElementBudgetStopsTheWalkAndReleasesTheRest) {
  std::vector<AxTreeNode> tree;
  for (int i = 0; i < 800; ++i)
    tree.push_back(AxTreeNode{.id = fmt::format("n{}", i), .role = "AXStaticText", .value = fmt::format("Item {}", i)});
  window(tree);
  const auto s = scan();
  // The window and 699 of its children.
  EXPECT_EQ(std::ranges::count(s.visibleText, '\n') + 1, 699);
  EXPECT_NE(s.visibleText.find("Item 698"), std::string::npos);
  EXPECT_EQ(s.visibleText.find("Item 699"), std::string::npos);
  for (int i : {0, 698, 699, 799}) EXPECT_EQ(desktop().retain_count(el(fmt::format("n{}", i))), 0) << i;
}

TEST_F(EmrBridgeTest, TimeBudgetIsTestedBetweenElements) {
  std::vector<AxTreeNode> tree;
  for (int i = 0; i < 300; ++i) tree.push_back(static_text(fmt::format("Item {}", i)));
  window(tree);
  // Every Accessibility call takes 1 ms on the bridge's clock.
  desktop().set_latency(1ms, &clock);
  const auto start = clock.steady();
  const auto s = scan();
  desktop().set_latency({}, nullptr);
  const auto lines = std::ranges::count(s.visibleText, '\n') + 1;
  EXPECT_GT(lines, 0);
  EXPECT_LT(lines, 300);
  // The window's own work (reading all 300 children's roles and texts) is never cut short.
  EXPECT_GE(clock.steady() - start, 650ms);
}

TEST_F(EmrBridgeTest, WindowTitleFallsBackToTheApplicationName) {
  for (std::optional<std::string> title : {std::optional<std::string>("  "), std::optional<std::string>()}) {
    window({}, title);
    const auto s = scan();
    EXPECT_EQ(s.windowTitle, "Chart");
    EXPECT_TRUE(s.fields.empty());
    EXPECT_EQ(s.visibleText, "");
  }
}

TEST_F(EmrBridgeTest, ScanFailures) {
  EXPECT_EQ(bridge.capture_snapshot().error().message, kNoExternalWindow);
  desktop().add_app({.pid = kChart, .name = "Chart"});
  desktop().set_frontmost(kChart);
  EXPECT_EQ(bridge.capture_snapshot().error().message,
            "Couldn't read a visible window from Chart. Make sure the chart window is open and not minimized.");
  desktop().set_trusted(false);
  EXPECT_EQ(bridge.capture_snapshot().error().message, kScanNotTrusted.sim);
  EXPECT_TRUE(bridge.stored_ids().empty());
  // The Linux desktop's bridge names its own accessibility switch.
  EmrBridge on_linux{clock, host::Platform::Linux};
  EXPECT_EQ(on_linux.capture_snapshot().error().message,
            "ACCESSIBILITY_NOT_GRANTED: Turn on the desktop's accessibility support (AT-SPI) for Corvale to read and "
            "fill EMR windows.");
  EXPECT_EQ(on_linux.push_fields("any", kTitle, {}).error().message,
            "ACCESSIBILITY_NOT_GRANTED: Turn on the desktop's accessibility support (AT-SPI) for Corvale.");
}

TEST_F(EmrBridgeTest, StoreKeepsTheLastThreeScans) {
  window({text_field("f")});
  std::vector<EmrWindowSnapshot> scans;
  for (int i = 0; i < 4; ++i) scans.push_back(scan());  // all in one tick of the clock
  auto ids = bridge.stored_ids();
  std::ranges::sort(ids);
  std::vector<std::string> expected{scans[1].snapshotId, scans[2].snapshotId, scans[3].snapshotId};
  std::ranges::sort(expected);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(desktop().retain_count(el("f")), 3);
  auto r = bridge.push_fields(scans[0].snapshotId, kTitle, {{"cv_field_0", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kSnapshotExpired);
  // One scan serves several pushes.
  EXPECT_EQ(push(scans[1], {{"cv_field_0", "one"}}).filledCount, 1u);
  EXPECT_EQ(push(scans[1], {{"cv_field_0", "two"}}).filledCount, 1u);
}

// ---------------------------------------------------------------- the push

TEST_F(EmrBridgeTest, DirectSetFillsAndAppends) {
  window({text_field("a", "Old"), text_field("b", "Existing   "), text_field("c", ""),
          AxTreeNode{
              .id = "d", .role = "AXTextArea", .value = "", .settable = true, .on_set = AxTreeNode::OnSet::JoinLines}});
  const auto s = scan();
  native::sim_pasteboard().reset();
  ASSERT_TRUE(native::pasteboard().write_plain("clinician's clipboard"));
  clock.clear();
  const auto r = push(s, {{"cv_field_0", "**New** text"},
                          {"cv_field_1", "**New**", false, false},
                          {"cv_field_2", "Only", false, false},
                          {"cv_field_3", "Line one\nLine two\n\n- item"}});
  EXPECT_EQ(r.filledCount, 4u);
  EXPECT_EQ(r.failedCount, 0u);
  EXPECT_EQ(r.abortedReason, std::nullopt);
  ASSERT_EQ(r.results.size(), 4u);
  for (const auto& item : r.results) {
    EXPECT_EQ(item.status, "filled") << item.fieldId;
    EXPECT_EQ(item.method, "ax_value");
    EXPECT_EQ(item.error, std::nullopt);
  }
  EXPECT_EQ(r.results[0].label, "Field 1");
  EXPECT_EQ(desktop().value_of(el("a")), "New text");
  EXPECT_EQ(desktop().value_of(el("b")), "Existing\n\nNew");
  EXPECT_EQ(desktop().value_of(el("c")), "Only");  // empty at scan time: replaced, no blank lines
  EXPECT_EQ(desktop().value_of(el("d")), "Line one Line two  • item");
  EXPECT_TRUE(desktop().key_log().empty());
  EXPECT_EQ(native::pasteboard().read().plain, "clinician's clipboard");
  EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{60}));  // only the restore's pause
}

TEST_F(EmrBridgeTest, APushedValueCarriesNoHiddenControls) {
  window({text_field("a", "")});
  const auto s = scan();
  using namespace std::string_literals;
  const auto r = push(s, {{"cv_field_0", "Dose\0 5 mg\x1b \xe2\x80\xae"s + "gm 01" + "\xe2\x81\xa9"}});
  ASSERT_EQ(r.filledCount, 1u);
  EXPECT_EQ(desktop().value_of(el("a")), "Dose 5 mg gm 01");
}

TEST_F(EmrBridgeTest, PasteStepsAndDelaysInOrder) {
  window({AxTreeNode{.id = "refuse",
                     .role = "AXTextField",
                     .value = "Old",
                     .settable = true,
                     .on_set = AxTreeNode::OnSet::Refuse},
          AxTreeNode{.id = "web", .role = "AXWebArea", .value = "   ", .settable = true}});
  const auto s = scan();
  ASSERT_TRUE(native::pasteboard().write_plain("before"));
  clock.clear();
  const auto r = push(s, {{"cv_field_0", "**Plan**"}, {"cv_field_1", "Note"}});
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0], (EmrFillItemResult{"cv_field_0", "Field 1", "pasted", "clipboard_paste", std::nullopt}));
  EXPECT_EQ(r.results[1].status, "pasted");
  EXPECT_EQ(desktop().value_of(el("refuse")), "Plan");
  EXPECT_EQ(desktop().value_of(el("web")), "   Note");  // a blank value gets no Command+A
  EXPECT_EQ(desktop().key_log(), (std::vector<std::string>{"down:55", "down:0", "up:0", "up:55",  // select all
                                                           "down:55", "down:9", "up:9", "up:55",  // paste
                                                           "down:55", "down:9", "up:9", "up:55"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{55, 35, 25, 90, 55, 35, 90, 60}));
  EXPECT_EQ(native::pasteboard().read().plain, "before");
}

TEST_F(EmrBridgeTest, RichTextIsPastedAndTheClipboardTextComesBack) {
  window({text_field("f", "")});
  const auto s = scan();
  ASSERT_TRUE(native::pasteboard().write_plain("before"));
  const auto r = push(s, {{"cv_field_0", "**Bold** words", true, true}});
  EXPECT_EQ(r.results.at(0).status, "pasted");
  EXPECT_EQ(desktop().value_of(el("f")), "Bold words");
  EXPECT_EQ(native::pasteboard().read(), (native::PasteboardItem{.plain = "before"}));

  // With no text on the clipboard before, the last pasted text stays.
  native::sim_pasteboard().reset();
  clock.clear();
  (void)push(s, {{"cv_field_0", "Second", true, true}});
  EXPECT_EQ(native::pasteboard().read().plain, "Second");
  EXPECT_EQ(clock.sleeps().back(), 90);
}

// The simulated pasteboard, logging each write and each wait for a reader: on X11 the chart fetches
// a paste's text only when it gets to it, so a write that came first would be what it pastes.
class LoggingPasteboard final : public native::Pasteboard {
 public:
  Result<> write_plain(const std::string& text) override {
    log.push_back("write " + text);
    return native::sim_pasteboard().write_plain(text);
  }
  bool write_item(const native::PasteboardItem& item) override {
    log.push_back("write " + item.plain.value_or(""));
    return native::sim_pasteboard().write_item(item);
  }
  native::PasteboardItem read() const override { return native::sim_pasteboard().read(); }
  Result<> clear() override {
    log.push_back("clear");
    return native::sim_pasteboard().clear();
  }
  bool wait_for_fetch(uint64_t, std::chrono::milliseconds) override {
    log.push_back("wait");
    return true;
  }
  std::vector<std::string> log;
};

TEST_F(EmrBridgeTest, EachPasteIsFetchedBeforeTheNextWriteOrTheRestore) {
  window({text_field("a", "", false), text_field("b", "", false)});
  const auto s = scan();
  ASSERT_TRUE(native::sim_pasteboard().write_plain("before"));
  auto board = std::make_shared<LoggingPasteboard>();
  native::install_pasteboard(board);
  const auto r = push(s, {{"cv_field_0", "First"}, {"cv_field_1", "Second", true, true}});
  native::install_pasteboard(nullptr);
  EXPECT_EQ(r.filledCount, 2u);
  EXPECT_EQ(desktop().value_of(el("a")), "First");
  EXPECT_EQ(desktop().value_of(el("b")), "Second");
  EXPECT_EQ(board->log, (std::vector<std::string>{"write First", "wait", "write Second", "wait", "write before"}));
}

TEST_F(EmrBridgeTest, AFormReLaidSinceTheScanGetsNoPaste) {
  // Fields that take no value directly: both go by the paste road.
  window({static_text("Chief complaint"), text_field("cc", "", false), static_text("Plan"),
          text_field("plan", "", false)});
  const auto s = scan();
  // Same title, new elements; the caret stands in a field that was not aimed at.
  ASSERT_TRUE(desktop().set_window_tree(kChart, "Chart", kTitle,
                                        {text_field("cc_new", "", false), text_field("plan_new", "", false),
                                         text_field("search", "", false)},
                                        true));
  desktop().focus_element(el("search"));
  ASSERT_TRUE(native::pasteboard().write_plain("before"));
  const auto r = push(s, {{"cv_field_0", "cough"}, {"cv_field_1", "rest and fluids"}});
  EXPECT_EQ(r.filledCount, 0u);
  EXPECT_EQ(r.failedCount, 2u);
  EXPECT_EQ(r.abortedReason, std::nullopt);
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0],
            (EmrFillItemResult{"cv_field_0", "Chief complaint", "failed", "clipboard_paste", std::string(kNotFocused)}));
  EXPECT_EQ(r.results[1].error, kNotFocused);
  for (const char* id : {"search", "cc_new", "plan_new"}) EXPECT_EQ(desktop().value_of(el(id)), "") << id;
  EXPECT_EQ(desktop().pastes(), 0);
  EXPECT_TRUE(desktop().key_log().empty());
  EXPECT_EQ(native::pasteboard().read().plain, "before");
}

TEST_F(EmrBridgeTest, AppendOnThePasteRoadGoesAfterTheTextWithABlankLine) {
  struct Case {
    const char* what;
    std::string before;
    bool rich;
    std::string after;
  };
  const Case cases[] = {
      {"plain", "Plan: denies chest", false, "Plan: denies chest\n\nSubjective: cough"},
      {"trailing white space goes", "Plan: denies chest \n ", false, "Plan: denies chest\n\nSubjective: cough"},
      {"formatted text", "Plan: denies chest", true, "Plan: denies chest\n\nSubjective: cough"},
      {"a blank field takes the text alone", "  ", false, "Subjective: cough"},
  };
  for (const auto& c : cases) {
    window({AxTreeNode{.id = "notes", .role = "AXTextArea", .value = c.before, .on_set = AxTreeNode::OnSet::Refuse}});
    // As a toolkit entry does: the focus selects the field's whole text, which a paste would replace.
    desktop().select_all_on_focus(el("notes"));
    const auto s = scan();
    const auto r = push(s, {{"cv_field_0", c.rich ? "**Subjective:** cough" : "Subjective: cough", c.rich, false}});
    ASSERT_EQ(r.results.size(), 1u) << c.what;
    EXPECT_EQ(r.results[0].status, "pasted") << c.what;
    EXPECT_EQ(desktop().value_of(el("notes")), c.after) << c.what;
    // No select-all before an append.
    EXPECT_EQ(std::ranges::count(desktop().key_log(), std::string("down:0")), 0) << c.what;
  }
}

TEST_F(EmrBridgeTest, TitleGuardTakesOnlyAnApplicationNameAppended) {
  ASSERT_TRUE(desktop().set_window_tree(kChart, "Chart App", "Chart App", {text_field("a")}, true));
  auto s = scan();
  desktop().set_window_title(kChart, "Chart App - Patient B");
  EXPECT_EQ(push(s, {{"cv_field_0", "x"}}, "Chart App").abortedReason,
            "EMR window changed to \"Chart App - Patient B\". Stopped to avoid writing into the wrong chart.");
  EXPECT_EQ(desktop().value_of(el("a")), "");

  ASSERT_TRUE(desktop().set_window_tree(kChart, "Chromium", "Chart - Ward EMR", {text_field("b")}, true));
  s = scan();
  desktop().set_window_title(kChart, "Chart - Ward EMR - Chromium");
  EXPECT_EQ(push(s, {{"cv_field_0", "x"}}, "Chart - Ward EMR").filledCount, 1u);
  EXPECT_EQ(desktop().value_of(el("b")), "x");
  // The expected title against the scan's: a longer one with another window's words is refused.
  EXPECT_EQ(push(s, {{"cv_field_0", "y"}}, "Chart - Ward EMR - Patient B").abortedReason, kTargetChanged);
}

TEST_F(EmrBridgeTest, FocusRefusedIsPressedInstead) {
  window({AxTreeNode{.id = "f", .role = "AXTextField", .value = "", .on_set = AxTreeNode::OnSet::Refuse}});
  const auto s = scan();
  desktop().refuse_focus(el("f"));
  EXPECT_EQ(push(s, {{"cv_field_0", "Typed"}}).results.at(0).status, "pasted");
  EXPECT_EQ(desktop().value_of(el("f")), "Typed");
}

TEST_F(EmrBridgeTest, FocusLostAfterTwoOfFourFills) {
  window({text_field("a"), text_field("b"), text_field("c"), text_field("d")});
  const auto s = scan();
  desktop().steal_front_after(kChart, 2, kOther);
  const auto r = push(s, {{"cv_field_0", "1"}, {"cv_field_1", "2"}, {"cv_field_2", "3"}, {"cv_field_3", "4"}});
  EXPECT_EQ(r.filledCount, 2u);
  EXPECT_EQ(r.failedCount, 2u);
  EXPECT_EQ(r.abortedReason, kFocusLeft);
  ASSERT_EQ(r.results.size(), 4u);
  EXPECT_EQ(r.results[2], (EmrFillItemResult{"cv_field_2", "Field 3", "skipped", "none", std::string(kFocusChanged)}));
  EXPECT_EQ(r.results[3].status, "skipped");
  EXPECT_EQ(desktop().value_of(el("c")), "");
}

TEST_F(EmrBridgeTest, UnknownFieldFails) {
  window({text_field("a")});
  const auto s = scan();
  const auto r = push(s, {{"nope", "x"}, {"cv_field_0", "y"}});
  EXPECT_EQ(r.results.at(0), (EmrFillItemResult{"nope", "", "failed", "none", std::string(kFieldGone)}));
  EXPECT_EQ(r.filledCount, 1u);
  EXPECT_EQ(r.failedCount, 1u);
  EXPECT_EQ(r.abortedReason, std::nullopt);
}

TEST_F(EmrBridgeTest, PasteFailuresAreReportedPerField) {
  window({AxTreeNode{.id = "f", .role = "AXTextField", .value = "", .on_set = AxTreeNode::OnSet::Refuse}});
  const auto s = scan();
  native::sim_pasteboard().fail_plain_writes("pasteboard busy");
  auto r = push(s, {{"cv_field_0", "x"}});
  EXPECT_EQ(r.results.at(0), (EmrFillItemResult{"cv_field_0", "Field 1", "failed", "clipboard_paste",
                                                "Failed to write clipboard: pasteboard busy"}));
  native::sim_pasteboard().fail_plain_writes("");

  desktop().fail_key(native::kKeyV, "no input");
  r = push(s, {{"cv_field_0", "x"}});
  EXPECT_EQ(r.results.at(0).error, "Paste key press failed: no input");
  EXPECT_EQ(desktop().key_log().back(), "up:55");  // the Command key is not left down

  desktop().fail_simulator("no event source");
  r = push(s, {{"cv_field_0", "x"}});
  EXPECT_EQ(r.results.at(0).error, "Couldn't initialize the keyboard simulator: no event source");
  EXPECT_EQ(r.failedCount, 1u);
}

TEST_F(EmrBridgeTest, FailedSelectAllLetsTheCommandKeyGo) {
  window({AxTreeNode{.id = "f", .role = "AXTextField", .value = "Old", .on_set = AxTreeNode::OnSet::Refuse}});
  const auto s = scan();
  desktop().fail_key(native::kKeyA, "no input");
  const auto r = push(s, {{"cv_field_0", "New"}});
  // A failed Command+A is ignored: the paste still goes, after the Command key came up again.
  EXPECT_EQ(r.results.at(0).status, "pasted");
  EXPECT_EQ(desktop().key_log(), (std::vector<std::string>{"down:55", "up:55", "down:55", "down:9", "up:9", "up:55"}));
}

TEST_F(EmrBridgeTest, StopsBeforeTheFirstFill) {
  window({text_field("f", "Old")});
  const auto s = scan();
  ASSERT_TRUE(native::pasteboard().write_plain("before"));
  const int writes = native::sim_pasteboard().writes();
  const std::vector<EmrFieldFill> two{{"cv_field_0", "x"}, {"cv_field_0", "y"}};
  auto run = [&](const std::string& expected) {
    auto r = bridge.push_fields(s.snapshotId, expected, two);
    EXPECT_TRUE(r);
    return r.value_or(EmrPushResult{});
  };

  EXPECT_EQ(run("John Roe - Chart"), stopped(std::string(kTargetChanged), 2));
  // Contained or differing only in case and spacing: passes.
  EXPECT_EQ(run("jane  DOE - chart").filledCount, 2u);

  desktop().set_window_title(kChart, "John Roe - Chart");
  EXPECT_EQ(run(kTitle), stopped("EMR window changed to \"John Roe - Chart\". Stopped to avoid writing into the wrong "
                                 "chart.",
                                 2));
  // An empty expected title no longer lets a different chart through.
  EXPECT_EQ(run("").abortedReason,
            "EMR window changed to \"John Roe - Chart\". Stopped to avoid writing into the wrong chart.");
  desktop().set_window_title(kChart, std::nullopt);  // unreadable: the push goes on
  EXPECT_EQ(run(kTitle).filledCount, 2u);

  desktop().ignore_activation(kChart, true);
  desktop().set_frontmost(desktop().own_pid());
  clock.clear();
  EXPECT_EQ(run(kTitle), stopped(std::string(kNotFront), 2));
  EXPECT_EQ(clock.sleeps(), std::vector<int64_t>(18, 25));

  desktop().terminate(kChart);
  EXPECT_EQ(run(kTitle), stopped(std::string(kCouldNotFocus), 2));
  EXPECT_EQ(desktop().value_of(el("f")), "y");
  EXPECT_EQ(native::sim_pasteboard().writes(), writes + 2);  // only the two restores of the pushes that ran
  EXPECT_EQ(native::pasteboard().read().plain, "before");
}

TEST_F(EmrBridgeTest, PushRefusals) {
  window({text_field("f")});
  const auto s = scan();
  auto r = bridge.push_fields("nope", kTitle, {{"cv_field_0", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kSnapshotExpired);
  desktop().set_trusted(false);
  r = bridge.push_fields(s.snapshotId, kTitle, {{"cv_field_0", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kPushNotTrusted.sim);
}

TEST_F(EmrBridgeTest, TwoPushesAtOnceDoNotInterleave) {
  std::vector<AxTreeNode> tree;
  for (const char* id : {"a0", "a1", "b0", "b1"})
    tree.push_back(AxTreeNode{.id = id, .role = "AXTextField", .value = "", .on_set = AxTreeNode::OnSet::Refuse});
  window(tree);
  // Real sleeps: without the push lock, one push's clipboard write lands between the other's
  // write and its Command+V.
  EmrBridge live;
  auto s = live.capture_snapshot();
  ASSERT_TRUE(s);
  ASSERT_TRUE(native::pasteboard().write_plain("before"));
  Result<EmrPushResult> first, second;
  std::thread a([&] { first = live.push_fields(s->snapshotId, kTitle, {{"cv_field_0", "A0"}, {"cv_field_1", "A1"}}); });
  std::thread b([&] {
    second = live.push_fields(s->snapshotId, kTitle, {{"cv_field_2", "B0"}, {"cv_field_3", "B1"}});
  });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filledCount + second->filledCount, 4u);
  EXPECT_EQ(desktop().value_of(el("a0")), "A0");
  EXPECT_EQ(desktop().value_of(el("a1")), "A1");
  EXPECT_EQ(desktop().value_of(el("b0")), "B0");
  EXPECT_EQ(desktop().value_of(el("b1")), "B1");
  EXPECT_EQ(native::pasteboard().read().plain, "before");
}

TEST_F(EmrBridgeTest, TwoPushesIntoTwoChartsAtOnceStayInTheirOwnChart) {
  auto fields = [](const char* a, const char* b) {
    return std::vector<AxTreeNode>{
        AxTreeNode{.id = a, .role = "AXTextField", .value = "", .on_set = AxTreeNode::OnSet::Refuse},
        AxTreeNode{.id = b, .role = "AXTextField", .value = "", .on_set = AxTreeNode::OnSet::Refuse}};
  };
  // Real sleeps: without the push lock around the activation, the second push brings its chart
  // to the front while the first is still pasting, and the first one's text lands there.
  EmrBridge live;
  ASSERT_TRUE(desktop().set_window_tree(kOther, "Other chart", "John Roe - Chart", fields("b0", "b1"), true));
  auto other = live.capture_snapshot();
  ASSERT_TRUE(desktop().set_window_tree(kChart, "Chart", kTitle, fields("a0", "a1"), true));
  auto chart = live.capture_snapshot();
  ASSERT_TRUE(other && chart);
  Result<EmrPushResult> first, second;
  std::thread a([&] {
    first = live.push_fields(chart->snapshotId, kTitle, {{"cv_field_0", "A0"}, {"cv_field_1", "A1"}});
  });
  std::thread b([&] {
    second = live.push_fields(other->snapshotId, "John Roe - Chart", {{"cv_field_0", "B0"}, {"cv_field_1", "B1"}});
  });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filledCount, 2u);
  EXPECT_EQ(second->filledCount, 2u);
  EXPECT_EQ(desktop().value_of(el("a0")), "A0");
  EXPECT_EQ(desktop().value_of(el("a1")), "A1");
  EXPECT_EQ(desktop().value_of(el("b0")), "B0");
  EXPECT_EQ(desktop().value_of(el("b1")), "B1");
}

}  // namespace
}  // namespace corvale::emr_bridge
