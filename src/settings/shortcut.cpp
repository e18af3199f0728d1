/*
 * Keeps the stored shortcut texts registered with the host and turns their presses and releases
 * into actions. register_binding checks, parses and registers a text; the handler it installs
 * carries the binding id and the parsed combination, from which handle_shortcut_event_with finds
 * the action and decides between start, stop and the recording controls. Changing, resetting,
 * suspending and resuming all go through register_binding and unregister_binding, then publish the
 * status to the windows. A managed record of failed registrations, written by register_binding,
 * lets binding_status say why a stored text is not registered. At start-up the stored record must
 * be loaded and repaired before its bindings are registered, because they are read back from the
 * store.
 */
#include "settings/shortcut.h"

#include <array>

#include "host/app.h"
#include "host/ipc.h"
#include "settings/settings_store.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::shortcut {
namespace {

using host::GlobalShortcuts;
using host::Shortcut;
using host::ShortcutState;
using settings::ShortcutBinding;

auto logger() { return log::get("corvale::settings::shortcut"); }

// Compares exactly, so the caller must trim and lower-case the token first: "ctrl" matches, "Ctrl"
// does not. A word missing from the list counts as a key in validate_shortcut_string.
bool is_modifier_word(std::string_view token) {
  static constexpr std::array<std::string_view, 11> words = {"alt",   "cmd",    "win",     "ctrl",    "meta",   "shift",
                                                             "super", "option", "control", "command", "windows"};
  for (auto w : words)
    if (w == token) return true;
  return false;
}

// Turns the missing facility into an error with a text, so that register_binding and
// unregister_binding can report it like a refusal by the registry itself.
Result<std::shared_ptr<GlobalShortcuts>> registry(host::App& app) {
  auto r = app.try_state<GlobalShortcuts>();
  if (!r) return fail("the global-shortcut facility is not available");
  return r;
}

// Created on demand if start-up has not registered it. The state is looked up again after manage
// instead of returning the new object, so callers share the instance the app really holds.
std::shared_ptr<shortcut::ShortcutToggleStates> toggle_states(host::App& app) {
  if (auto t = app.try_state<shortcut::ShortcutToggleStates>()) return t;
  app.manage(std::make_shared<shortcut::ShortcutToggleStates>());
  return app.try_state<shortcut::ShortcutToggleStates>();
}

// A refusal the page should show is a normal answer with success false, not a failed command.
BindingResponse failed_response(std::string error) { return BindingResponse{false, std::nullopt, std::move(error)}; }

// The last failed registration of each binding id: the text tried and the reason.
struct RegistrationFailures {
  // Guards by_id, which note_registration writes and binding_status reads.
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> by_id;
};

std::shared_ptr<RegistrationFailures> failures(host::App& app) {
  if (auto f = app.try_state<RegistrationFailures>()) return f;
  app.manage(std::make_shared<RegistrationFailures>());
  return app.try_state<RegistrationFailures>();
}

// Without a reason the registration succeeded and the id's entry goes; with one it replaces the
// entry. The text tried is kept beside the reason because it may never be stored: a refused change
// leaves the old text in the settings.
void note_registration(host::App& app, const ShortcutBinding& binding, std::optional<std::string> reason) {
  auto f = failures(app);
  if (!f) return;
  std::lock_guard l(f->mu);
  if (reason)
    f->by_id[binding.id] = {binding.current_binding, std::move(*reason)};
  else
    f->by_id.erase(binding.id);
}

// Tells every window what is registered now; the pages show a shortcut that is not.
void publish_status(host::App& app) {
  app.emit_best_effort("shortcut-status", binding_status_json(binding_status(app)));
}

}  // namespace

nlohmann::ordered_json BindingResponse::to_json() const {
  nlohmann::ordered_json j;
  j["success"] = success;
  j["binding"] = binding ? settings::binding_to_json(*binding) : nlohmann::ordered_json(nullptr);
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return j;
}

// Splits at each "+": "ctrl+shift+a" gives two modifiers and the key "a". Repeated modifiers count
// each time, and an empty token counts as a key, so "ctrl+" passes here and is left to the parser.
Result<> validate_shortcut_string(std::string_view text) {
  if (text.size() > kMaxShortcutLength) return fail("Shortcut is too long (at most {} characters)", kMaxShortcutLength);
  size_t start = 0, modifiers = 0;
  bool has_key = false;
  while (true) {
    auto plus = text.find('+', start);
    auto token = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (is_modifier_word(unicode::ascii_lowercase(unicode::ascii_trim(token))))
      ++modifiers;
    else
      has_key = true;
    // Tested after the token is counted, since the last token has no "+" behind it.
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Comes before the modifier limit, so five modifiers without a key are answered with the missing
  // key.
  if (!has_key) return fail("Shortcut must contain at least one non-modifier key");
  if (modifiers > kMaxShortcutModifiers)
    return fail("Shortcut has too many modifiers (at most {})", kMaxShortcutModifiers);
  return {};
}

Result<> register_binding(host::App& app, const ShortcutBinding& binding) {
  const auto& text = binding.current_binding;
  if (auto v = validate_shortcut_string(text); !v) {
    logger()->error("register_binding validation error for binding '{}': {}", text, v.error().message);
    note_registration(app, binding, v.error().message);
    return v;
  }
  auto parsed = host::parse_shortcut(text);
  if (!parsed) {
    auto error = fmt::format("Failed to parse shortcut '{}': {}", host::label_of_text(text), parsed.error().message);
    logger()->error("register_binding parse error: {}", error);
    // The record keeps the bare reason, as the status carries the binding's text in its own field;
    // the returned error names the shortcut as well.
    note_registration(app, binding, parsed.error().message);
    return fail(std::move(error));
  }
  auto shortcuts = registry(app);
  // Also true when this very binding already holds the combination, so a binding must be
  // unregistered before it is registered again. No reason is noted, because binding_status finds
  // the combination registered and would not show one.
  if (shortcuts && (*shortcuts)->is_registered(*parsed)) {
    auto error = fmt::format("Shortcut '{}' is already in use", host::label_of_text(text));
    logger()->error("register_binding duplicate error: {}", error);
    return fail(std::move(error));
  }
  // A missing registry becomes a failed registration here, so it takes the same path below and is
  // noted too. The handler captures its own copies of the id and the combination, since it
  // outlives the binding passed in.
  Result<> registered = shortcuts
                            ? (*shortcuts)
                                  ->register_shortcut(*parsed,
                                                      [context = HandlerContext{binding.id, *parsed}](
                                                          host::App& a, const Shortcut& fired, ShortcutState state) {
                                                        handle_shortcut_event(a, context, fired, state);
                                                      })
                            : Result<>(std::unexpected(shortcuts.error()));
  if (!registered) {
    auto error = fmt::format("Couldn't register shortcut '{}': {}", host::label_of_text(text), registered.error().message);
    logger()->error("register_binding registration error: {}", error);
    note_registration(app, binding, registered.error().message);
    return fail(std::move(error));
  }
  note_registration(app, binding, std::nullopt);
  return {};
}

// The registry is addressed by combination, not by binding id, so the binding must still carry the
// text it was registered with. The failure record is left as it is.
Result<> unregister_binding(host::App& app, const ShortcutBinding& binding) {
  const auto& text = binding.current_binding;
  auto parsed = host::parse_shortcut(text);
  if (!parsed) {
    auto error =
        fmt::format("Failed to parse shortcut '{}' for unregistration: {}", host::label_of_text(text), parsed.error().message);
    logger()->error("unregister_binding parse error: {}", error);
    return fail(std::move(error));
  }
  auto shortcuts = registry(app);
  auto removed = shortcuts ? (*shortcuts)->unregister(*parsed) : Result<>(std::unexpected(shortcuts.error()));
  if (!removed) {
    auto error = fmt::format("Failed to unregister shortcut '{}': {}", text, removed.error().message);
    logger()->error("unregister_binding error: {}", error);
    return fail(std::move(error));
  }
  return {};
}

Result<BindingResponse> change_binding(host::App& app, std::string_view id, const std::string& new_text) {
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());

  // The read, the registration and the write form one step under the settings lock, so a
  // concurrent writer cannot slip a stale record in between. An outcome that must not write
  // aborts the update and is carried out through these.
  std::optional<BindingResponse> answer;
  // Set only when the new text fails validation: that reaches the caller as an error, while the
  // other refusals travel in `answer`.
  std::optional<Error> command_error;
  auto updated = settings::update_settings(**store, [&](settings::AppSettings& s) -> Result<> {
    auto it = s.bindings.find(std::string(id));
    if (it == s.bindings.end()) {
      auto error = fmt::format("Binding with id '{}' not found", id);
      logger()->error("change_binding error: {}", error);
      answer = failed_response(std::move(error));
      // This text only aborts the update. The caller never sees it, because `answer` or
      // `command_error` is returned first.
      return fail("not written");
    }
    // The old combination goes first; otherwise choosing the same text again would meet the
    // "already in use" check. A failure is only logged, as the old text may never have been
    // registered. A refusal further down does not put the combination back; reset_binding does
    // that for itself.
    if (auto r = unregister_binding(app, it->second); !r)
      logger()->error("change_binding error: {}", fmt::format("Failed to unregister shortcut: {}", r.error().message));
    if (auto v = validate_shortcut_string(new_text); !v) {
      logger()->error("change_binding validation error: {}", v.error().message);
      command_error = v.error();
      return fail("not written");
    }
    // Works on a copy, so the record takes the new text only once its registration has succeeded.
    auto binding = it->second;
    binding.current_binding = new_text;
    if (auto r = register_binding(app, binding); !r) {
      auto error = fmt::format("Failed to register shortcut: {}", r.error().message);
      logger()->error("change_binding error: {}", error);
      answer = failed_response(std::move(error));
      return fail("not written");
    }
    it->second = binding;
    answer = BindingResponse{true, binding, std::nullopt};
    return {};
  });
  // Runs after the update has returned, because the status is built from the stored bindings.
  // Refusals publish as well: the old combination may be gone by then.
  publish_status(app);
  if (command_error) return std::unexpected(*command_error);
  if (answer) return *answer;
  // Every path through the edit sets one of the two above, so this is reached only when the update
  // failed without running the edit.
  return std::unexpected(updated.error());
}

Result<BindingResponse> reset_binding(host::App& app, std::string_view id) {
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());
  // Read before the change, so this copy still holds the combination to give back. If
  // "ctrl+shift+d" is stored and the default "ctrl+space" is refused, "ctrl+shift+d" is registered
  // again from here.
  auto stored = settings::get_stored_binding(**store, id);
  if (!stored) return change_binding(app, id, "");  // answers the not-found response, registers nothing
  auto answer = change_binding(app, id, stored->default_binding);
  // Covers both kinds of failure: an error, and an answer with success false.
  if (!answer || !answer->success) {
    // The change took the old combination away; give it back so the shortcut keeps working.
    if (auto r = register_binding(app, *stored); !r)
      logger()->error("reset_binding could not restore '{}': {}", stored->current_binding, r.error().message);
    // change_binding has already published a status without the old combination, so the windows
    // need the restored one.
    publish_status(app);
  }
  return answer;
}

// The stored text stays untouched, which is what lets resume_binding register it again.
Result<> suspend_binding(host::App& app, std::string_view id) {
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());
  auto stored = settings::get_stored_binding(**store, id);
  if (!stored) return {};
  auto removed = unregister_binding(app, *stored);
  // Published before the result is looked at, so the windows learn the present state on failure
  // too.
  publish_status(app);
  if (!removed) {
    logger()->error("suspend_binding error for id '{}': {}", id, removed.error().message);
    return removed;
  }
  return {};
}

// Reads the stored text afresh, so a text changed since the suspension is the one registered.
// Resuming a binding whose combination is still registered fails as already in use.
Result<> resume_binding(host::App& app, std::string_view id) {
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());
  auto stored = settings::get_stored_binding(**store, id);
  if (!stored) return {};
  auto registered = register_binding(app, *stored);
  publish_status(app);
  if (!registered) {
    logger()->error("resume_binding error for id '{}': {}", id, registered.error().message);
    return registered;
  }
  return {};
}

void register_stored_bindings(host::App& app) {
  auto store = settings::app_store(app);
  if (!store) {
    logger()->error("Failed to register shortcuts during init: {}", store.error().message);
    return;
  }
  // If two bindings share a combination, the first one visited gets it and the other is refused as
  // a duplicate.
  for (const auto& [id, binding] : settings::get_bindings(**store)) {
    if (auto r = register_binding(app, binding); !r)
      logger()->error("Failed to register shortcut {} during init: {}", id, r.error().message);
  }
  // One event after the loop covers all the bindings.
  publish_status(app);
}

std::vector<BindingStatus> binding_status(host::App& app) {
  std::vector<BindingStatus> out;
  auto store = settings::app_store(app);
  if (!store) return out;
  // A missing registry is no error here: the bindings are then listed as not registered.
  auto shortcuts = app.try_state<GlobalShortcuts>();
  auto failed = failures(app);
  for (const auto& [id, binding] : settings::get_bindings(**store)) {
    BindingStatus s{id, binding.current_binding, false, std::nullopt};
    auto parsed = host::parse_shortcut(binding.current_binding);
    // Asked of the registry each time instead of remembered. A text that does not parse counts as
    // not registered, and its reason comes from the failure record.
    s.registered = parsed && shortcuts && shortcuts->is_registered(*parsed);
    if (!s.registered && failed) {
      std::lock_guard l(failed->mu);
      // A failure of another text (a change the settings view tried) says nothing of this one.
      auto it = failed->by_id.find(id);
      if (it != failed->by_id.end() && it->second.first == binding.current_binding) s.reason = it->second.second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

nlohmann::json binding_status_json(const std::vector<BindingStatus>& status) {
  // Starts as an array, so that no bindings give [] and not null.
  auto out = nlohmann::json::array();
  for (const auto& s : status)
    out.push_back({{"id", s.id},
                   {"binding", s.binding},
                   {"registered", s.registered},
                   {"reason", s.reason ? nlohmann::json(*s.reason) : nlohmann::json(nullptr)}});
  return out;
}

Result<settings::AppSettings> init_shortcuts(host::App& app) {
  auto store = settings::app_store(app);
  if (!store) return std::unexpected(store.error());
  std::optional<std::string> notice;
  auto loaded = settings::load_or_create_app_settings(**store, util::system_clock(), &notice);
  if (notice) settings::keep_repair_notice(app, std::move(*notice));
  // Registration failures do not fail the set-up; they show in the log and in the published
  // status.
  register_stored_bindings(app);
  return loaded;
}

// ---------------------------------------------------------------- press and release

TranscribeEffect transcribe_effect(RecordingState recording, ShortcutState state, bool push_to_talk) {
  bool pressed = state == ShortcutState::Pressed;
  switch (recording) {
    // A press resumes in both modes. With push-to-talk, the release of that same press then
    // finishes if the state has become Recording.
    case RecordingState::Paused: return pressed ? TranscribeEffect::Resume : TranscribeEffect::Nothing;
    // Toggle mode: the press gives true != false, Finish, and the release false != false, Nothing.
    // Push-to-talk: the press gives true != true, Nothing, and the release false != true, Finish.
    case RecordingState::Recording:
      // Toggle mode finishes on the press, push-to-talk on the release.
      return pressed != push_to_talk ? TranscribeEffect::Finish : TranscribeEffect::Nothing;
    // Ignoring the release matters after a toggle-mode finish, whose key comes up when the
    // recording may already be over.
    case RecordingState::Idle: return pressed ? TranscribeEffect::Start : TranscribeEffect::Nothing;
  }
  return TranscribeEffect::Nothing;
}

// Null both when no table is installed and when the table lacks the id. The shared pointer keeps
// the action alive while the handler runs it.
std::shared_ptr<ShortcutAction> find_action(host::App& app, std::string_view id) {
  auto installed = app.try_state<InstalledActions>();
  if (!installed) return nullptr;
  auto it = installed->actions.find(id);
  return it == installed->actions.end() ? nullptr : it->second;
}

void handle_shortcut_event(host::App& app, const HandlerContext& context, const Shortcut& fired, ShortcutState state) {
  handle_shortcut_event_with(app, context, fired, state,
                             [&app](std::string_view id) { return find_action(app, id); });
}

void handle_shortcut_event_with(host::App& app, const HandlerContext& context, const Shortcut& fired,
                                ShortcutState state, const ActionLookup& lookup) {
  if (fired != context.registered) return;
  const auto text = host::to_string(fired);
  // Read at each event, so a changed mode applies to the next press or release without registering
  // anything again.
  const bool push_to_talk = settings::get_settings(app).push_to_talk;
  const auto& id = context.binding_id;

  // Looked up before the branches, so the dictation binding needs an installed action even for an
  // event that would only finish or resume.
  auto action = lookup(id);
  if (!action) {
    logger()->warn("Warning: No action defined in action_map for shortcut ID '{}'. Shortcut: '{}', State: {}", id, text,
                   host::to_string(state));
    return;
  }

  // This binding follows the real recording state instead of the toggle map, so it stays right
  // when a recording starts or ends by other means than the shortcut.
  if (id == kTranscribeBindingId) {
    auto controls = app.try_state<TranscribeControls>();
    if (!controls) {
      logger()->error("Shortcut '{}' ignored: the recording controls are not available", text);
      return;
    }
    switch (transcribe_effect(controls->recording_state(app), state, push_to_talk)) {
      // The result can be dropped: the next event asks for the recording state again.
      case TranscribeEffect::Start: (void)action->start(app, id, text); break;
      case TranscribeEffect::Finish: controls->finish_recording(app); break;
      case TranscribeEffect::Resume: controls->resume_visit(app); break;
      case TranscribeEffect::Nothing: break;
    }
    return;
  }

  if (push_to_talk) {
    if (state == ShortcutState::Pressed) {
      (void)action->start(app, id, text);
    } else {
      // Sent on release whether or not the start succeeded, so stop must cope with an action that
      // is not running. The toggle map is not used in this mode.
      action->stop(app, id, text);
    }
    return;
  }
  // In toggle mode one press and its release make a single flip, so the release is dropped.
  if (state != ShortcutState::Pressed) return;

  auto toggles = toggle_states(app);
  bool was_active = false;
  {
    std::lock_guard lock(toggles->mu);
    // Inserts false only for an id not seen yet and otherwise leaves the present value alone.
    auto [it, inserted] = toggles->active.try_emplace(id, false);
    was_active = it->second;
    // Cleared under the same lock as the read, so checking and clearing are one step, and the
    // toggle is already inactive when stop runs.
    if (was_active) it->second = false;
  }
  if (was_active) {
    action->stop(app, id, text);
    return;
  }
  // The lock is not held across the action: start may take long and may reach the toggles itself.
  if (action->start(app, id, text)) {
    // Marked active only after a start that returned true, so a failed start lets the next press
    // try again. With successful starts, the first press starts, the second stops and the third
    // starts.
    std::lock_guard lock(toggles->mu);
    toggles->active[id] = true;
  }
}

// ---------------------------------------------------------------- commands

void register_commands(host::CommandTable& t) {
  using namespace host::ipc;
  // Only an error of the Result fails the command; a refused change still goes out as JSON with
  // success false.
  auto answer = [](Result<BindingResponse> r) -> Result<host::Answer> {
    if (!r) return std::unexpected(r.error());
    return r->to_json();
  };
  t.direct(
      "change_binding",
      [answer](host::App& app, std::string id, std::string binding) {
        return answer(change_binding(app, id, binding));
      },
      AppRef{}, Arg<std::string>{"id"}, Arg<std::string>{"binding"});
  t.direct(
      "reset_binding", [answer](host::App& app, std::string id) { return answer(reset_binding(app, id)); }, AppRef{},
      Arg<std::string>{"id"});
  t.direct(
      "suspend_binding", [](host::App& app, std::string id) { return suspend_binding(app, id); }, AppRef{},
      Arg<std::string>{"id"});
  t.direct(
      "resume_binding", [](host::App& app, std::string id) { return resume_binding(app, id); }, AppRef{},
      Arg<std::string>{"id"});
  // Only reads the status and answers it; no event is sent to the windows.
  t.direct(
      "get_shortcut_status", [](host::App& app) -> Result<nlohmann::json> { return binding_status_json(binding_status(app)); },
      AppRef{});
}

}  // namespace corvale::shortcut
