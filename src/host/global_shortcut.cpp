/*
 * Shortcut texts are split at "+", and each token is folded and looked up in two word tables,
 * first as a modifier and then as a key. Parsing yields a modifier bit mask plus one canonical key
 * name, and that pair is the map key under which the registry stores handlers. Different spellings
 * of one combination therefore reach the same entry. The registry keeps its handler map and the
 * optional backend's grabs in step under one mutex, but runs a handler only after letting go of
 * it. The plugin puts the registry into the application's managed state, feeds it simulated
 * presses through a verb, and empties it on exit.
 */
#include "host/global_shortcut.h"

#include <array>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/sim.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::host {
namespace {

// Lower-cased with every blank removed, so "Page Up", "page up" and "PageUp" meet.
std::string fold(std::string_view token) {
  // Blanks inside the token go as well as those around it, and only ASCII letters change case. A
  // token made of blanks alone folds to the empty string, which parse_shortcut refuses.
  std::string out;
  for (char c : token) {
    if (!unicode::is_ascii_white_space(static_cast<unsigned char>(c))) out.push_back(unicode::ascii_lower(c));
  }
  return out;
}

// Expects a token that has been through fold: the lookup is exact, so "Ctrl" would not be found.
// Several words share one modifier, so which word was typed is lost in the result.
std::optional<Modifier> modifier_of(std::string_view folded) {
  static const std::unordered_map<std::string_view, Modifier> names = {
      {"shift", Modifier::Shift},   {"ctrl", Modifier::Control},  {"control", Modifier::Control},
      {"alt", Modifier::Alt},       {"option", Modifier::Alt},    {"cmd", Modifier::Super},
      {"command", Modifier::Super}, {"super", Modifier::Super},   {"meta", Modifier::Super},
      {"win", Modifier::Super},     {"windows", Modifier::Super},
  };
  auto it = names.find(folded);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Folded key name -> canonical key name.
const std::unordered_map<std::string, std::string>& key_names() {
  // Built once, on the first call, and only read afterwards, so callers on several threads can
  // share the reference without a lock.
  static const auto table = [] {
    std::unordered_map<std::string, std::string> t;
    auto add = [&](std::string canonical, std::initializer_list<std::string_view> aliases) {
      // The canonical name is folded into a key too, which is what lets parse_shortcut read back
      // the output of to_string: "PageUp" is stored under "pageup". Aliases are stored as given,
      // so they must be written here in folded form, lower case and without blanks. emplace keeps
      // the first entry, so an alias that is already taken would be ignored without notice.
      t.emplace(fold(canonical), canonical);
      for (auto a : aliases) t.emplace(std::string(a), canonical);
    };
    // For 'a' this stores "keya" and "a", both leading to "KeyA"; the digits below follow the same
    // pattern, with "digit1" and "1" leading to "Digit1".
    for (char c = 'a'; c <= 'z'; ++c) {
      std::string canonical = "Key";
      canonical.push_back(static_cast<char>(c - 'a' + 'A'));
      add(canonical, {std::string_view(&c, 1)});
    }
    for (char c = '0'; c <= '9'; ++c) add(std::string("Digit") + c, {std::string_view(&c, 1)});
    for (int n = 1; n <= 24; ++n) add("F" + std::to_string(n), {});
    add("Space", {});
    add("Tab", {});
    add("Enter", {"return"});
    add("Escape", {"esc"});
    add("Backspace", {});
    add("Delete", {"del"});
    add("Insert", {"ins"});
    add("ArrowUp", {"up"});
    add("ArrowDown", {"down"});
    add("ArrowLeft", {"left"});
    add("ArrowRight", {"right"});
    add("Home", {});
    add("End", {});
    add("PageUp", {"pgup"});
    add("PageDown", {"pgdn"});
    add("Backquote", {"`"});
    add("Minus", {"-"});
    add("Equal", {"="});
    add("BracketLeft", {"["});
    add("BracketRight", {"]"});
    add("Backslash", {"\\"});
    add("Semicolon", {";"});
    add("Quote", {"'"});
    add("Comma", {","});
    add("Period", {"."});
    add("Slash", {"/"});
    return t;
  }();
  return table;
}

// What a modifier word is printed as.
std::string_view modifier_label(Modifier m, std::string_view folded) {
  // The modifier alone cannot tell "option" from "alt" or "cmd" from "win", so the folded word
  // decides between them and the user sees the name they typed. "meta" and "super" both print as
  // "Super".
  switch (m) {
    case Modifier::Shift: return "Shift";
    case Modifier::Control: return "Ctrl";
    case Modifier::Alt: return folded == "option" ? "Option" : "Alt";
    case Modifier::Super:
      if (folded == "cmd" || folded == "command") return "Cmd";
      if (folded == "win" || folded == "windows") return "Win";
      return "Super";
  }
  return "";
}

}  // namespace

// Takes a canonical name, not a typed one. Names that are neither a letter, a digit nor in the
// table, such as "F5" or "Space", are already what is printed and come back unchanged.
std::string key_label(std::string_view key) {
  static const std::unordered_map<std::string_view, std::string_view> printed = {
      {"Escape", "Esc"},      {"ArrowUp", "Up"},     {"ArrowDown", "Down"},    {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"}, {"PageUp", "Page Up"}, {"PageDown", "Page Down"}, {"Backquote", "`"},
      {"Minus", "-"},          {"Equal", "="},        {"BracketLeft", "["},     {"BracketRight", "]"},
      {"Backslash", "\\"},     {"Semicolon", ";"},    {"Quote", "'"},           {"Comma", ","},
      {"Period", "."},         {"Slash", "/"},
  };
  // The length check keeps the prefix test to names with exactly one character after it: "KeyA"
  // gives "A", and "Digit1" below gives "1".
  if (key.size() == 4 && key.starts_with("Key")) return std::string(key.substr(3));
  if (key.size() == 6 && key.starts_with("Digit")) return std::string(key.substr(5));
  if (auto it = printed.find(key); it != printed.end()) return std::string(it->second);
  return std::string(key);
}

std::string to_label(const Shortcut& s) {
  std::string out;
  // This order is for reading and differs from the one in to_string. Modifiers 3 (Shift 1 +
  // Control 2) with "KeyK" gives "Ctrl+Shift+K" here and "shift+control+KeyK" there.
  static constexpr std::array<std::pair<Modifier, std::string_view>, 4> order = {
      {{Modifier::Control, "Ctrl"}, {Modifier::Alt, "Alt"}, {Modifier::Shift, "Shift"}, {Modifier::Super, "Super"}}};
  for (const auto& [m, name] : order) {
    if (!s.has(m)) continue;
    out += name;
    out += '+';
  }
  return out + key_label(s.key);
}

// Never fails, unlike parse_shortcut: empty tokens, unknown words and several keys all pass
// through, and the tokens stay in the order they were typed. "option+page up" becomes "Option+Page
// Up".
std::string label_of_text(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    // The trimmed text is kept beside the folded token because an unknown word is printed from it,
    // with its inner blanks and letter case intact.
    auto raw = unicode::ascii_trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    auto token = fold(raw);
    if (auto m = modifier_of(token)) {
      out += modifier_label(*m, token);
    } else if (auto it = key_names().find(token); it != key_names().end()) {
      out += key_label(it->second);
    } else {
      std::string word(raw);
      // Only a first letter from a to z is raised; a word starting with any other byte, including
      // a multi-byte character, is left as it is.
      if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
      out += word;
    }
    if (plus == std::string_view::npos) break;
    out += '+';
    start = plus + 1;
  }
  return out;
}

// "ctrl+shift+page up" sets bits 2 and 1, giving modifiers 3, and the key "PageUp". Tokens may
// come in any order, so "a+ctrl" equals "ctrl+a".
Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut out;
  bool have_key = false;
  size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    auto raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    auto token = fold(raw);
    // Catches an empty text as well as a leading, trailing or doubled "+": "ctrl+" ends with an
    // empty token and fails here, before the check for a missing key.
    if (token.empty()) return fail("a key name is missing");
    if (auto m = modifier_of(token)) {
      // Or-ing makes a repeated modifier harmless: "ctrl+control+a" still has modifiers 2.
      out.modifiers |= static_cast<uint8_t>(*m);
    } else {
      auto it = key_names().find(token);
      if (it == key_names().end()) return fail("unknown key name '{}'", unicode::ascii_trim(raw));
      if (have_key)
        return fail("more than one non-modifier key ('{}' and '{}')", key_label(out.key), key_label(it->second));
      out.key = it->second;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return fail("no non-modifier key");
  return out;
}

// The key is written in its canonical form and the modifiers in a fixed order, so equal shortcuts
// always give equal texts.
std::string to_string(const Shortcut& s) {
  std::string out;
  static constexpr std::array<std::pair<Modifier, std::string_view>, 4> order = {
      {{Modifier::Shift, "shift"}, {Modifier::Control, "control"}, {Modifier::Alt, "alt"}, {Modifier::Super, "super"}}};
  for (const auto& [m, name] : order) {
    if (!s.has(m)) continue;
    out += name;
    out += '+';
  }
  return out + s.key;
}

std::string_view to_string(ShortcutState state) { return state == ShortcutState::Pressed ? "Pressed" : "Released"; }

bool GlobalShortcuts::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(mu_);
  return handlers_.contains(shortcut);
}

// The lock is held from the duplicate check to the insertion, so two threads cannot both register
// the same combination.
Result<> GlobalShortcuts::register_shortcut(const Shortcut& shortcut, Handler handler) {
  std::lock_guard lock(mu_);
  if (handlers_.contains(shortcut)) return fail("{} is already registered", to_label(shortcut));
  // The grab comes before the insertion: when the desktop refuses, the error goes back to the
  // caller and no entry is left behind. Without a backend the entry is stored at once, and
  // set_backend grabs it later.
  if (backend_) {
    if (auto grabbed = backend_->grab(shortcut); !grabbed) return grabbed;
  }
  handlers_.emplace(shortcut, std::make_shared<Handler>(std::move(handler)));
  return {};
}

Result<> GlobalShortcuts::unregister(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  // The backend is asked to release only what was really registered; an unknown combination leaves
  // it alone.
  if (handlers_.erase(shortcut) && backend_) backend_->release(shortcut);
  return {};
}

void GlobalShortcuts::unregister_all() {
  std::lock_guard lock(mu_);
  if (backend_)
    for (const auto& [shortcut, handler] : handlers_) backend_->release(shortcut);
  handlers_.clear();
}

void GlobalShortcuts::set_backend(std::shared_ptr<ShortcutBackend> backend) {
  std::lock_guard lock(mu_);
  // The old backend gives up its grabs while it is still installed, before the new one tries to
  // take the same combinations. Passing null stops after this step and keeps the registrations for
  // a later backend.
  if (backend_)
    for (const auto& [shortcut, handler] : handlers_) backend_->release(shortcut);
  backend_ = std::move(backend);
  if (!backend_) return;
  for (const auto& [shortcut, handler] : handlers_) {
    if (auto grabbed = backend_->grab(shortcut); !grabbed)
      log::get("corvale::host::global_shortcut")
          ->error("Couldn't grab shortcut '{}': {}", to_string(shortcut), grabbed.error().message);
  }
}

// The copied pointer keeps the handler alive while it runs, even if the handler or another thread
// unregisters the combination meanwhile. It follows that a handler may still be running after
// unregister has returned.
bool GlobalShortcuts::deliver(App& app, const Shortcut& shortcut, ShortcutState state) const {
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(shortcut);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  (*handler)(app, shortcut, state);
  return true;
}

Result<Plugin::Outcome> GlobalShortcutPlugin::setup(App& app) {
  app.manage(std::make_shared<GlobalShortcuts>());
  if (app.platform() == Platform::Sim) {
    // Body fields are checked before the text is parsed, and each failure is returned as an error
    // of the verb. The registry is looked up on every call rather than captured, so the verb does
    // not keep it alive.
    app.sim_verbs().add("shortcut", [](App& a, const nlohmann::json& body) -> Result<nlohmann::json> {
      auto text = body.find("shortcut");
      if (text == body.end() || !text->is_string()) return fail("shortcut: expected a text \"shortcut\"");
      auto state_field = body.find("state");
      if (state_field == body.end() || !state_field->is_string() ||
          (*state_field != "Pressed" && *state_field != "Released"))
        return fail("shortcut: expected \"state\" \"Pressed\" or \"Released\"");
      auto shortcut = parse_shortcut(text->get<std::string>());
      if (!shortcut) return fail("shortcut: {}", shortcut.error().message);
      auto registry = a.try_state<GlobalShortcuts>();
      if (!registry) return fail("shortcut: the global-shortcut registry is gone");
      // A combination nobody registered is a key press the desktop keeps to itself.
      registry->deliver(a, *shortcut, *state_field == "Pressed" ? ShortcutState::Pressed : ShortcutState::Released);
      return nullptr;
    });
  }
  return Outcome::Continue;
}

void GlobalShortcutPlugin::on_exit(App& app) {
  // Handlers hold what their owners gave them; none may outlive the application's managers.
  if (auto registry = app.try_state<GlobalShortcuts>()) registry->unregister_all();
}

}  // namespace corvale::host
