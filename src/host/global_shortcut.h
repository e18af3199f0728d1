#pragma once
// System-wide key combinations: the parser of the texts the front end composes ("option+space",
// "ctrl+shift+page up"), a canonical text form, and the registry that delivers each press and
// release of a registered combination to its handler.
//
// On the simulated platform the `shortcut` verb ({"shortcut": text, "state": "Pressed" |
// "Released"}) plays the key presses. On a desktop a ShortcutBackend grabs each registered
// combination and delivers its presses on the main thread; without one (no display) the
// registrations are kept but nothing fires them. Handlers run on the thread that delivers the
// event, never under the registry's lock, so a handler may register or unregister combinations
// itself. The backend is called under the registry's lock (it must never call back into the
// registry synchronously; it posts its deliveries).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/app.h"
#include "util/result.h"

namespace corvale::host {

enum class Modifier : uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };

// One combination: a set of modifiers and exactly one other key, named by its canonical key name
// ("KeyA", "Digit1", "F5", "Space", "ArrowUp", "Comma", ...).
struct Shortcut {
  uint8_t modifiers = 0;
  std::string key;

  bool has(Modifier m) const { return (modifiers & static_cast<uint8_t>(m)) != 0; }
  auto operator<=>(const Shortcut&) const = default;
};

// Tokens joined by "+", any letter case, blanks around tokens ignored. Modifier words: shift;
// ctrl, control; alt, option; cmd, command, super, meta, win, windows. Exactly one other key.
Result<Shortcut> parse_shortcut(std::string_view text);

// "shift+control+alt+super+Key", modifiers in that order; parse_shortcut reads it back.
std::string to_string(const Shortcut& shortcut);

// For what the user reads: each key as printed on the keyboard, "Ctrl+Shift+K". to_label names a
// parsed combination (modifiers in the order Ctrl, Alt, Shift, Super); label_of_text a text as
// typed or stored, token by token, unknown words with a capital.
std::string key_label(std::string_view canonical_key);
std::string to_label(const Shortcut& shortcut);
std::string label_of_text(std::string_view text);

enum class ShortcutState { Pressed, Released };
std::string_view to_string(ShortcutState state);

// The desktop's grabs. grab fails with the desktop's reason ("another application already uses
// this key combination", ...), which the registration answers.
class ShortcutBackend {
 public:
  virtual ~ShortcutBackend() = default;
  virtual Result<> grab(const Shortcut& shortcut) = 0;
  virtual void release(const Shortcut& shortcut) = 0;
};

class GlobalShortcuts {
 public:
  using Handler = std::function<void(App&, const Shortcut& fired, ShortcutState)>;

  bool is_registered(const Shortcut& shortcut) const;
  // Fails when the combination is already registered.
  Result<> register_shortcut(const Shortcut& shortcut, Handler handler);
  // Removing a combination that is not registered succeeds: there is nothing left to undo.
  Result<> unregister(const Shortcut& shortcut);
  void unregister_all();
  // Installs the desktop's backend; combinations registered earlier are grabbed now (those the
  // desktop refuses are logged and stay registered without firing).
  void set_backend(std::shared_ptr<ShortcutBackend> backend);

  // Hands the event to the combination's handler; false when nothing is registered for it.
  bool deliver(App& app, const Shortcut& shortcut, ShortcutState state) const;

 private:
  mutable std::mutex mu_;
  // shared_ptr so a delivery can run its handler after the lock is released.
  std::map<Shortcut, std::shared_ptr<Handler>> handlers_;
  std::shared_ptr<ShortcutBackend> backend_;
};

// Registers GlobalShortcuts as managed state and, on the simulated platform, the `shortcut` verb.
class GlobalShortcutPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  Result<Outcome> setup(App& app) override;
  void on_exit(App& app) override;
};

}  // namespace corvale::host
