/*
 * Checks the shortcut settings at three levels: the text validator alone, the binding commands run
 * against a whole test app, and the event handler fed with made-up key events. The command tests
 * go through App, whose start() makes start-up register the stored combinations, so a backend or a
 * binding that start-up should see has to be set before it. They compare what a command answers
 * with what the registry holds and what the settings store, because a change can touch one without
 * the others. The handler tests go through Handler, which skips the registry and lets FakeAction
 * record the calls that come out.
 */
#include "settings/shortcut.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation/actions.h"
#include "host/global_shortcut.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"
#include "setup.h"
#include "support/log_capture.h"
#include "support/test_app.h"

namespace corvale::shortcut {
namespace {

using host::GlobalShortcuts;
using host::ShortcutState;
using nlohmann::json;
using settings::ShortcutBinding;

TEST(ValidateShortcutString, NeedsOneTokenThatIsNoModifierWord) {
  // Case and spaces around a token do not matter. The last text also breaks the limit of four
  // modifiers with its nine, so it pins which message wins when both rules fail.
  for (const char* text :
       {"shift", "Shift + CTRL", " option+command ", "alt+cmd+win+ctrl+meta+shift+super+control+windows"})
    EXPECT_EQ(validate_shortcut_string(text), fail("Shortcut must contain at least one non-modifier key")) << text;
  // Passing here does not mean the text can be registered: "option+" gets through because its
  // empty last token is no modifier word, and only the parser refuses it later. The last text sits
  // exactly on the limit of four modifiers.
  for (const char* text : {"option+space", "fn", "shift+fn", "", "option+", "ctrl+a", "ctrl+alt+shift+super+k"})
    EXPECT_TRUE(validate_shortcut_string(text).has_value()) << text;
}

TEST(ValidateShortcutString, BoundsLengthAndModifiers) {
  std::string flood;
  // Ten thousand rounds of five characters plus the "k" make 50,001 characters and far too many
  // modifiers. The expected message is the one about length, so that rule has to be applied before
  // the modifiers are counted.
  for (int i = 0; i < 10'000; ++i) flood += "ctrl+";
  flood += "k";
  EXPECT_EQ(validate_shortcut_string(flood), fail("Shortcut is too long (at most 64 characters)"));
  EXPECT_EQ(validate_shortcut_string(std::string(65, 'k')), fail("Shortcut is too long (at most 64 characters)"));
  // Repeats count: these are only four different modifiers, but five modifier tokens. At 27
  // characters the text stays clear of the length rule.
  EXPECT_EQ(validate_shortcut_string("ctrl+ctrl+alt+shift+super+k"),
            fail("Shortcut has too many modifiers (at most 4)"));
  // The limit is inclusive: 64 characters pass where 65 fail above.
  EXPECT_TRUE(validate_shortcut_string(std::string(64, 'k')).has_value());
}

struct App {
  testing::TestApp t{{.configure = [](host::Builder& b) { b.plugin(std::make_unique<host::GlobalShortcutPlugin>()); }}};

  std::shared_ptr<GlobalShortcuts> registry() { return t.app().try_state<GlobalShortcuts>(); }
  // Looks up the parsed combination, so case and modifier spelling make no difference. The parse
  // result is dereferenced unchecked, so the text must be one that parses.
  bool registered(std::string_view text) { return registry()->is_registered(*host::parse_shortcut(text)); }
  std::shared_ptr<settings::SettingsStore> store() { return *settings::app_store(t.app()); }
  // Writes to the settings only; the registry learns nothing until start-up or a command acts on
  // the binding. An id that exists already is replaced, which a later test uses to change the
  // stored combination behind the registry's back. Note the order of the arguments: current before
  // default.
  void add_binding(std::string id, std::string current, std::string default_binding) {
    auto s = settings::get_settings(*store());
    s.bindings[id] = ShortcutBinding{id, id, "", std::move(default_binding), std::move(current)};
    settings::write_settings(*store(), s);
  }
  // Gives the text exactly as stored, not a normalised form. The id has to exist, as the result is
  // dereferenced unchecked.
  std::string stored(std::string_view id) { return settings::get_stored_binding(*store(), id)->current_binding; }
  // Waits for the posted initialisation, so registrations are settled on return. A failed ASSERT
  // here only leaves this helper; the calling test still runs on.
  void start() {
    auto r = t.app().post_and_wait([this] { return init_shortcuts(t.app()); });
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
};

TEST(Bindings, StartUpStoresTheDefaultsAndRegistersEveryBindingThatCan) {
  App a;
  a.add_binding("bad", "shift", "shift");
  // The capture has to exist before start(), since the message is written during start-up. That
  // start() still succeeds shows that one binding that cannot be registered does not fail the
  // whole initialisation.
  testing::LogCapture log("corvale::settings::shortcut", spdlog::level::err);
  a.start();
  EXPECT_TRUE(a.registered("option+space"));
  auto errors = log.at(spdlog::level::err);
  EXPECT_NE(
      std::find(errors.begin(), errors.end(),
                "Failed to register shortcut bad during init: Shortcut must contain at least one non-modifier key"),
      errors.end());
}

TEST(Bindings, ChangeMovesTheRegistrationAndStoresTheTextAsReceived) {
  App a;
  a.start();
  // The mixed case is deliberate: the answer and the store must keep "ctrl+Shift+d" letter for
  // letter, while the registry matches it as ctrl+shift+d and messages print it as 'Ctrl+Shift+D'.
  auto r = a.t.invoke("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+Shift+d"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, json::parse(R"({"success": true, "error": null, "binding": {"id": "transcribe", "name": "Transcribe",
      "description": "Converts your speech into text.", "default_binding": "option+space",
      "current_binding": "ctrl+Shift+d"}})"));
  EXPECT_TRUE(a.registered("ctrl+shift+d"));
  EXPECT_FALSE(a.registered("option+space"));
  EXPECT_EQ(a.stored("transcribe"), "ctrl+Shift+d");
  // The settings view resumes after every change; the new combination is already in force.
  EXPECT_EQ(a.t.invoke("resume_binding", {{"id", "transcribe"}}), fail("Shortcut 'Ctrl+Shift+D' is already in use"));
  // The refused resume must not drop the registration that the change has just made.
  EXPECT_TRUE(a.registered("ctrl+shift+d"));
}

TEST(Bindings, FailedChangesStoreNothingAndLeaveTheOldCombinationToResume) {
  App a;
  a.add_binding("test", "ctrl+t", "ctrl+t");
  a.start();
  // The first text is refused by the validator and comes back as a command error. The other two
  // pass it and fail at registration, which is a successful command whose answer carries success
  // false and the reason.
  struct Case {
    const char* text;
    Result<json> answer;
  } cases[] = {
      {"Shift + CTRL", fail("Shortcut must contain at least one non-modifier key")},
      {"option+",
       json{{"success", false},
            {"binding", nullptr},
            {"error", "Failed to register shortcut: Failed to parse shortcut 'Option+': a key name is missing"}}},
      {"control+T", json{{"success", false},
                         {"binding", nullptr},
                         {"error", "Failed to register shortcut: Shortcut 'Ctrl+T' is already in use"}}},
  };
  // Each round ends by resuming the old combination, so the next one starts from the same state:
  // option+space registered and stored.
  for (const auto& c : cases) {
    EXPECT_EQ(a.t.invoke("change_binding", {{"id", "transcribe"}, {"binding", c.text}}), c.answer) << c.text;
    // The old combination is gone after a failed change, even one the validator refused. Getting
    // it back takes the explicit resume below.
    EXPECT_FALSE(a.registered("option+space")) << c.text;
    EXPECT_EQ(a.stored("transcribe"), "option+space") << c.text;
    EXPECT_EQ(a.t.invoke("resume_binding", {{"id", "transcribe"}}), Result<json>(nullptr)) << c.text;
    EXPECT_TRUE(a.registered("option+space")) << c.text;
  }
  // "control+T" names the combination the other binding holds; the failed attempt to take it must
  // leave that holder registered.
  EXPECT_TRUE(a.registered("ctrl+t"));
}

TEST(Bindings, UnknownIdsFailChangeAndResetButNotSuspendOrResume) {
  App a;
  a.start();
  json not_found = {{"success", false}, {"binding", nullptr}, {"error", "Binding with id 'nope' not found"}};
  EXPECT_EQ(a.t.invoke("change_binding", {{"id", "nope"}, {"binding", "ctrl+a"}}), Result<json>(not_found));
  EXPECT_EQ(a.t.invoke("reset_binding", {{"id", "nope"}}), Result<json>(not_found));
  // Suspend and resume answer null for an unknown id, so a caller cannot tell from the answer
  // whether anything happened.
  EXPECT_EQ(a.t.invoke("suspend_binding", {{"id", "nope"}}), Result<json>(nullptr));
  EXPECT_EQ(a.t.invoke("resume_binding", {{"id", "nope"}}), Result<json>(nullptr));
  EXPECT_TRUE(a.registered("option+space"));
  EXPECT_FALSE(a.registered("ctrl+a"));
}

TEST(Bindings, SuspendAndResumeLeaveTheSettingsAlone) {
  App a;
  a.start();
  EXPECT_EQ(a.t.invoke("suspend_binding", {{"id", "transcribe"}}), Result<json>(nullptr));
  EXPECT_FALSE(a.registered("option+space"));
  EXPECT_EQ(a.stored("transcribe"), "option+space");
  EXPECT_EQ(a.t.invoke("resume_binding", {{"id", "transcribe"}}), Result<json>(nullptr));
  EXPECT_TRUE(a.registered("option+space"));
}

TEST(Bindings, ResetRegistersTheDefaultAndAFailedResetGivesTheOldCombinationBack) {
  App a;
  a.add_binding("test", "ctrl+t", "ctrl+t");
  a.start();
  // Current and default are both option+space here, and it is registered already. Success shows
  // that the binding's own registration does not stand in the way of its reset.
  auto same = a.t.invoke("reset_binding", {{"id", "transcribe"}});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)["success"], true);
  EXPECT_TRUE(a.registered("option+space"));

  // A default that another binding holds cannot be registered: the user keeps the current one.
  a.add_binding("transcribe", "ctrl+shift+d", "ctrl+t");
  // The store now says ctrl+shift+d but the registry has not heard of it; the resume registers it,
  // so that the failed reset has something to give back.
  ASSERT_TRUE(a.t.invoke("resume_binding", {{"id", "transcribe"}}).has_value());
  auto refused = a.t.invoke("reset_binding", {{"id", "transcribe"}});
  EXPECT_EQ(refused, Result<json>(json{{"success", false},
                                       {"binding", nullptr},
                                       {"error", "Failed to register shortcut: Shortcut 'Ctrl+T' is already in use"}}));
  // Unlike a failed change, a failed reset restores the registration itself, without a resume.
  EXPECT_TRUE(a.registered("ctrl+shift+d"));
  EXPECT_EQ(a.stored("transcribe"), "ctrl+shift+d");
}

// ---------------------------------------------------------------- press and release

class FakeAction : public actions::ShortcutAction {
 public:
  std::vector<std::string> calls;
  std::vector<bool> start_answers;  // consumed in order; true once empty
  bool start(host::App&, std::string_view id, std::string_view text) override {
    // Recorded before the answer is picked, so a refused start shows up in the list too.
    calls.push_back(fmt::format("start {} {}", id, text));
    if (start_answers.empty()) return true;
    bool a = start_answers.front();
    start_answers.erase(start_answers.begin());
    return a;
  }
  void stop(host::App&, std::string_view id, std::string_view text) override {
    calls.push_back(fmt::format("stop {} {}", id, text));
  }
};

struct Handler {
  testing::TestApp t;
  std::shared_ptr<FakeAction> action = std::make_shared<FakeAction>();
  // The combination this handler accepts; events carrying another one are dropped before an action
  // is looked up.
  HandlerContext context{"dictate", *host::parse_shortcut("ctrl+d")};

  void push_to_talk(bool on) {
    auto store = *settings::app_store(t.app());
    auto s = settings::get_settings(*store);
    s.push_to_talk = on;
    settings::write_settings(*store, s);
  }
  // Calls the handler directly, with no key registered anywhere. The lookup knows only "dictate"
  // and returns null for other ids, which is how a binding without an action is played.
  void fire(ShortcutState state, std::string_view text = "ctrl+d") {
    handle_shortcut_event_with(t.app(), context, *host::parse_shortcut(text), state,
                               [this](std::string_view id) -> std::shared_ptr<actions::ShortcutAction> {
                                 return id == "dictate" ? action : nullptr;
                               });
  }
};

TEST(ShortcutHandler, ToggleModeStartsAndStopsOnPressesAndRetriesAFailedStart) {
  Handler h;
  // Toggle mode keeps its on/off flags in this managed state, shared with whoever ends a
  // dictation.
  h.t.app().manage(std::make_shared<shortcut::ShortcutToggleStates>());
  // One refusal: the first press gets false, and later presses find the list empty and get true.
  h.action->start_answers = {false};
  h.fire(ShortcutState::Pressed);                  // start refused: still inactive
  h.fire(ShortcutState::Released);                 // releases never act in toggle mode
  h.fire(ShortcutState::Pressed);                  // start again
  h.fire(ShortcutState::Pressed);                  // stop
  h.fire(ShortcutState::Pressed, "ctrl+shift+d");  // not this registration's combination
  // Two starts in a row prove that the refused one left the flag off; had it been set, the second
  // press would have been a stop. The action receives the normalised text "control+KeyD", not
  // "ctrl+d".
  EXPECT_EQ(h.action->calls, (std::vector<std::string>{"start dictate control+KeyD", "start dictate control+KeyD",
                                                       "stop dictate control+KeyD"}));

  // A finish or cancel clears the flags: the next press starts.
  h.fire(ShortcutState::Pressed);
  {
    auto toggles = h.t.app().try_state<shortcut::ShortcutToggleStates>();
    // The flags are guarded by this mutex, so it is held for both the read and the write. The
    // block releases it before the next press.
    std::lock_guard lock(toggles->mu);
    EXPECT_TRUE(toggles->active.at("dictate"));
    toggles->active["dictate"] = false;
  }
  h.fire(ShortcutState::Pressed);
  EXPECT_EQ(h.action->calls.back(), "start dictate control+KeyD");
  // Three calls from the first part, then a start on either side of the cleared flag. Without the
  // clearing, the fifth would be a stop.
  EXPECT_EQ(h.action->calls.size(), 5u);
}

TEST(ShortcutHandler, PushToTalkStartsOnPressAndStopsOnRelease) {
  Handler h;
  h.push_to_talk(true);
  h.fire(ShortcutState::Pressed);
  h.fire(ShortcutState::Released);
  // No flag is kept in this mode: a second release calls stop again, so an action has to bear a
  // stop without a matching start.
  h.fire(ShortcutState::Released);
  EXPECT_EQ(h.action->calls, (std::vector<std::string>{"start dictate control+KeyD", "stop dictate control+KeyD",
                                                       "stop dictate control+KeyD"}));
}

TEST(ShortcutHandler, ABindingWithoutAnActionWarnsOnEveryEvent) {
  Handler h;
  h.context.binding_id = "workspace";
  testing::LogCapture log("corvale::settings::shortcut", spdlog::level::warn);
  h.fire(ShortcutState::Pressed);
  // Toggle mode ignores releases, yet this one warns as well, so the action is looked up before
  // the mode is considered.
  h.fire(ShortcutState::Released);
  h.fire(ShortcutState::Pressed, "ctrl+e");  // another combination: not even a warning
  EXPECT_EQ(
      log.at(spdlog::level::warn),
      (std::vector<std::string>{
          "Warning: No action defined in action_map for shortcut ID 'workspace'. Shortcut: 'control+KeyD', State: Pressed",
          "Warning: No action defined in action_map for shortcut ID 'workspace'. Shortcut: 'control+KeyD', State: Released"}));
  EXPECT_TRUE(h.action->calls.empty());
}

TEST(ShortcutHandler, TheDictationBindingFinishesWhenTheEventMatchesTheMode) {
  using enum RecordingState;
  using enum TranscribeEffect;
  // The table below covers the three recording states with both key states and both modes, twelve
  // rows in all. A press resumes a paused recording in either mode; a running one finishes on a
  // press in toggle mode and on a release in push-to-talk.
  const auto P = ShortcutState::Pressed, R = ShortcutState::Released;
  struct Case {
    RecordingState recording;
    ShortcutState state;
    bool push_to_talk;
    TranscribeEffect effect;
  } cases[] = {
      {Paused, P, false, Resume},    {Paused, P, true, Resume},     {Paused, R, false, Nothing},
      {Paused, R, true, Nothing},    {Recording, P, false, Finish}, {Recording, R, false, Nothing},
      {Recording, P, true, Nothing}, {Recording, R, true, Finish},  {Idle, P, false, Start},
      {Idle, P, true, Start},        {Idle, R, false, Nothing},     {Idle, R, true, Nothing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transcribe_effect(c.recording, c.state, c.push_to_talk), c.effect)
        << static_cast<int>(c.recording) << " " << host::to_string(c.state) << " " << c.push_to_talk;
}

// A desktop that keeps some combinations for itself (the window manager's Alt+Space).
struct RefusingDesktop final : host::ShortcutBackend {
  Result<> grab(const host::Shortcut& s) override {
    // Compared as parsed shortcuts, so spelling does not matter. Two combinations are held because
    // the test needs one refusal at start-up and another for a change.
    for (const char* held : {"option+space", "shift+alt+space"})
      if (s == *host::parse_shortcut(held)) return fail("another application already uses this key combination");
    return {};
  }
  void release(const host::Shortcut&) override {}
};

// What the pages learn of the registrations: a refusal with the desktop's reason, none while the
// editor has it suspended or after a change that failed for another text, and the change that
// works; every change reaches the windows as "shortcut-status".
TEST(Bindings, TheStatusSaysWhichStoredCombinationTheDesktopRefusedAndWhy) {
  App a;
  // Has to come before start(), or start-up would try option+space without this refusal.
  a.registry()->set_backend(std::make_shared<RefusingDesktop>());
  a.start();
  auto status = [&] { return a.t.invoke("get_shortcut_status"); };
  const json refused = json::parse(R"([{"id": "transcribe", "binding": "option+space", "registered": false,
      "reason": "another application already uses this key combination"}])");
  EXPECT_EQ(status(), Result<json>(refused));
  // The event may arrive after the command has answered, hence the wait before its payload is
  // read.
  ASSERT_TRUE(a.t.events().wait_for("shortcut-status", 1, std::chrono::seconds(5)));
  EXPECT_EQ(a.t.events().named("shortcut-status").back().payload, refused);

  ASSERT_TRUE(a.t.invoke("suspend_binding", {{"id", "transcribe"}}).has_value());
  // A combination the desktop refuses too: reported for the new text, never for the stored one.
  auto failed = a.t.invoke("change_binding", {{"id", "transcribe"}, {"binding", "shift+alt+space"}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["success"], false);
  // The failed change was for shift+alt+space, but the status still lists the stored text.
  EXPECT_EQ(status()->at(0)["binding"], "option+space");
  ASSERT_TRUE(a.t.invoke("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+alt+space"}}).has_value());
  (void)a.t.invoke("resume_binding", {{"id", "transcribe"}});
  // The resume above comes after the new combination is in force, so it fails as already in use
  // and its result is dropped. The status must still say registered, with no reason, rather than
  // pick up that failure.
  const json working = json::parse(R"([{"id": "transcribe", "binding": "ctrl+alt+space", "registered": true,
      "reason": null}])");
  EXPECT_EQ(status(), Result<json>(working));
  EXPECT_EQ(a.t.events().named("shortcut-status").back().payload, working);
}

TEST(ShortcutHandler, ASimulatedPressReachesTheTestActionOfItsBinding) {
  App a;
  a.add_binding("test", "ctrl+t", "ctrl+t");
  setup::install_seams(a.t.app());  // the dictation's action_map as the shortcuts' action table
  a.start();
  testing::LogCapture log("corvale::dictation::actions", spdlog::level::debug);
  ASSERT_TRUE(a.t.app().sim("shortcut", {{"shortcut", "ctrl+t"}, {"state", "Pressed"}}).has_value());
  // Two presses with no release between them: in toggle mode the first starts and the second
  // stops. The stop is logged at debug level, which is why the capture goes down that far.
  ASSERT_TRUE(a.t.app().sim("shortcut", {{"shortcut", "ctrl+t"}, {"state", "Pressed"}}).has_value());
  auto product = a.t.app().context().product_name;
  EXPECT_EQ(log.records(),
            (std::vector<testing::LogCapture::Record>{
                {spdlog::level::info, "Shortcut ID 'test': Started - control+KeyT (App: " + product + ")"},
                {spdlog::level::debug, "Shortcut ID 'test': Stopped - control+KeyT (App: " + product + ")"}}));
}

}  // namespace
}  // namespace corvale::shortcut
