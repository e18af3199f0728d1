/*
 * Checks how shortcut texts become key combinations and how presses reach their handlers. A text
 * is parsed into a Shortcut, which has a canonical form for the program and a label for the user.
 * The registry keeps one handler for a combination and calls it on delivery. The last test goes
 * the whole way, from a sim request over the bridge to a handler on the main thread.
 */
#include "host/global_shortcut.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_app.h"

namespace corvale::host {
namespace {

TEST(ShortcutParser, ReadsTheFrontEndsTextsIntoOneCanonicalForm) {
  // Case, outer spaces and modifier order do not matter, and repeated modifiers collapse: cmd,
  // meta, win, super and windows together give one "super". The canonical order is shift, control,
  // alt, super, then the key.
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"option+space", "alt+Space"},
      {"  Option + SPACE ", "alt+Space"},
      {"ctrl+shift+a", "shift+control+KeyA"},
      {"command+1", "super+Digit1"},
      {"cmd+meta+win+super+windows+f12", "super+F12"},
      {"control+page up", "control+PageUp"},
      {"alt+PageDown", "alt+PageDown"},
      {"shift+esc", "shift+Escape"},
      {"ctrl+,", "control+Comma"},
      {"ctrl+/", "control+Slash"},
      {"up", "ArrowUp"},
      {"shift+control+alt+super+KeyZ", "shift+control+alt+super+KeyZ"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(to_string(*parsed), c.canonical) << c.text;
    // The canonical text must itself parse to an equal shortcut, so it can be stored and read
    // back.
    auto again = parse_shortcut(to_string(*parsed));
    ASSERT_TRUE(again.has_value()) << c.canonical;
    EXPECT_EQ(*again, *parsed) << c.canonical;
  }
}

TEST(ShortcutParser, RefusesTextsWithoutExactlyOneKnownKey) {
  // These fail for different reasons: no key at all, an empty part beside a plus, two keys, or a
  // name the parser does not know.
  for (const char* text : {"", "option+", "+space", "shift", "ctrl+alt", "ctrl+a+b", "ctrl+hyper", "fn+a", "f25"}) {
    auto parsed = parse_shortcut(text);
    EXPECT_FALSE(parsed.has_value()) << text;
  }
  EXPECT_EQ(parse_shortcut("ctrl+hyper").error().message, "unknown key name 'hyper'");
  EXPECT_EQ(parse_shortcut("ctrl+a+b").error().message, "more than one non-modifier key ('A' and 'B')");
}

// What the user reads names the keys as the keyboard prints them, never by their key codes.
TEST(ShortcutLabels, NameKeysAsPrinted) {
  // Labels keep the word the user typed, so "command" gives Cmd and "super" gives Super. "ctrl+fn"
  // and "option+" get labels too, since labelling a text does not require that it parses.
  const struct {
    const char* text;
    const char* label;
  } cases[] = {
      {"ctrl+shift+k", "Ctrl+Shift+K"},      {"option+space", "Option+Space"}, {"command+page up", "Cmd+Page Up"},
      {"super+f5", "Super+F5"},              {"alt+1", "Alt+1"},               {"ctrl+esc", "Ctrl+Esc"},
      {"shift+/", "Shift+/"},                {"ctrl+fn", "Ctrl+Fn"},           {"option+", "Option+"},
      {"control+KeyA", "Ctrl+A"},            {"shift+ArrowUp", "Shift+Up"},
  };
  for (const auto& c : cases) EXPECT_EQ(label_of_text(c.text), c.label) << c.text;
  // A parsed shortcut no longer knows the typed order, so its label has a fixed one, Ctrl, Alt,
  // Shift, Super, which differs from the canonical order.
  EXPECT_EQ(to_label(*parse_shortcut("shift+super+ctrl+alt+backslash")), "Ctrl+Alt+Shift+Super+\\");
  GlobalShortcuts registry;
  auto k = *parse_shortcut("ctrl+shift+k");
  ASSERT_TRUE(registry.register_shortcut(k, [](App&, const Shortcut&, ShortcutState) {}));
  EXPECT_EQ(registry.register_shortcut(k, [](App&, const Shortcut&, ShortcutState) {}).error().message,
            "Ctrl+Shift+K is already registered");
}

TEST(GlobalShortcuts, OneHandlerPerCombinationAndDeliveryOnlyToIt) {
  testing::TestApp t;
  GlobalShortcuts registry;
  auto a = *parse_shortcut("ctrl+a");
  std::vector<std::string> seen;
  ASSERT_TRUE(registry.register_shortcut(a, [&](App&, const Shortcut& s, ShortcutState st) {
    seen.push_back(to_string(s) + " " + std::string(to_string(st)));
  }));
  // Handlers are found by the parsed combination, so another spelling of the same keys finds the
  // same one.
  EXPECT_TRUE(registry.is_registered(*parse_shortcut("control+KeyA")));
  EXPECT_FALSE(registry.register_shortcut(a, [](App&, const Shortcut&, ShortcutState) {}).has_value());

  EXPECT_TRUE(registry.deliver(t.app(), a, ShortcutState::Pressed));
  // deliver() returns whether a handler was found, so false here means nobody was called.
  EXPECT_FALSE(registry.deliver(t.app(), *parse_shortcut("ctrl+b"), ShortcutState::Pressed));
  EXPECT_TRUE(registry.deliver(t.app(), a, ShortcutState::Released));
  EXPECT_EQ(seen, (std::vector<std::string>{"control+KeyA Pressed", "control+KeyA Released"}));

  ASSERT_TRUE(registry.unregister(a));
  EXPECT_FALSE(registry.is_registered(a));
  // Removing a combination that is no longer registered counts as success.
  EXPECT_TRUE(registry.unregister(a).has_value());
  EXPECT_FALSE(registry.deliver(t.app(), a, ShortcutState::Pressed));
}

TEST(GlobalShortcuts, AHandlerMayUnregisterItselfWhileItRuns) {
  testing::TestApp t;
  GlobalShortcuts registry;
  auto a = *parse_shortcut("alt+space");
  int calls = 0;
  ASSERT_TRUE(registry.register_shortcut(a, [&](App&, const Shortcut& s, ShortcutState) {
    // Removes the registration of the very handler that is running, so the delivery must not
    // depend on the registry's entry past this point.
    ++calls;
    ASSERT_TRUE(registry.unregister(s));
  }));
  EXPECT_TRUE(registry.deliver(t.app(), a, ShortcutState::Pressed));
  EXPECT_FALSE(registry.deliver(t.app(), a, ShortcutState::Pressed));
  EXPECT_EQ(calls, 1);
}

TEST(GlobalShortcutPlugin, TheSimVerbPlaysPressesAndReleasesThroughTheBridge) {
  testing::TestApp t(
      {.bridge = true, .configure = [](Builder& b) { b.plugin(std::make_unique<GlobalShortcutPlugin>()); }});
  // The plugin puts the registry into the app's state, which is where the sim verb and this test
  // meet.
  auto registry = t.app().try_state<GlobalShortcuts>();
  ASSERT_TRUE(registry);
  std::vector<std::string> seen;
  // The handler runs on the app's main thread while the test reads the list from its own.
  std::mutex mu;
  ASSERT_TRUE(
      registry->register_shortcut(*parse_shortcut("option+space"), [&](App& app, const Shortcut&, ShortcutState st) {
        std::lock_guard lock(mu);
        seen.push_back(std::string(to_string(st)) + (app.on_main_thread() ? " on main" : " elsewhere"));
      }));
  auto client = t.client();
  EXPECT_EQ(client.sim("shortcut", {{"verb", "shortcut"}, {"shortcut", "alt+Space"}, {"state", "Pressed"}}),
            Result<nlohmann::json>(nullptr));
  EXPECT_TRUE(client.sim("shortcut", {{"verb", "shortcut"}, {"shortcut", "option+space"}, {"state", "Released"}}));
  // Valid but unregistered: the verb succeeds, and nothing is added to the list.
  EXPECT_TRUE(client.sim("shortcut", {{"verb", "shortcut"}, {"shortcut", "ctrl+q"}, {"state", "Pressed"}}));
  {
    // Read with no further wait, so the check relies on the sim answer coming after the handler
    // has run.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"Pressed on main", "Released on main"}));
  }
  auto bad_state = client.sim("shortcut", {{"verb", "shortcut"}, {"shortcut", "ctrl+q"}, {"state", "Down"}});
  ASSERT_FALSE(bad_state.has_value());
  EXPECT_EQ(bad_state.error().message, "shortcut: expected \"state\" \"Pressed\" or \"Released\"");
  auto bad_text = client.sim("shortcut", {{"verb", "shortcut"}, {"shortcut", "ctrl+"}, {"state", "Pressed"}});
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().message, "shortcut: a key name is missing");
}

}  // namespace
}  // namespace corvale::host
