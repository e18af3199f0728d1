#pragma once
// The tray icon of the desktop: an image, an optional title beside it and a menu whose clicks go
// to the icon's menu handler and then to the application-wide menu handler. Every call is safe
// from any thread; the last change wins. On the simulated platform the verbs "tray" and
// "menu_click" show it and click its items.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace corvale::host {

class App;

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // 8-bit RGBA, rows top to bottom
};

// Any PNG, converted to 8-bit RGBA; fails with the decoder's reason.
Result<Image> decode_png(std::span<const uint8_t> bytes);

struct MenuItem {
  std::string id;  // what the menu event carries; empty for a separator
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool separator = false;

  static MenuItem item(std::string id, std::string text, bool enabled = true,
                       std::optional<std::string> accelerator = std::nullopt);
  static MenuItem make_separator();
};

class TrayIcon {
 public:
  using MenuHandler = std::function<void(App&, const std::string& id)>;

  struct Options {
    std::shared_ptr<const Image> icon;
    // In place of `icon`: makes it on the first call of icon(), when a desktop shows the tray. A
    // run without one never decodes it (nor loads the PNG library for it). None: no picture.
    std::function<std::shared_ptr<const Image>()> icon_source = nullptr;
    std::string icon_name;  // which picture the application means to show ("Idle", ...)
    bool icon_as_template = false;
    bool menu_on_left_click = true;
    MenuHandler on_menu_event;
  };
  // Fails when the image is empty or its size does not match its pixels (a source's image is
  // judged when it is made).
  static Result<std::shared_ptr<TrayIcon>> create(Options options);

  void set_icon(std::shared_ptr<const Image> icon, std::string name);
  void set_icon_name(std::string name);
  void set_icon_as_template(bool is_template);
  void set_title(std::optional<std::string> title);
  void set_menu(std::vector<MenuItem> menu);

  std::string icon_name() const;
  std::shared_ptr<const Image> icon() const;  // made from the source here the first time
  bool icon_as_template() const;
  bool menu_on_left_click() const;
  std::optional<std::string> title() const;
  std::vector<MenuItem> menu() const;

  // Told after every change (icon, title, menu), on the changing thread and outside the icon's
  // lock: the desktop's tray reads the new state back. One observer; none removes it.
  void set_observer(std::function<void()> observer);

  // A click on the item with that id, on the main thread: the icon's handler runs, then the
  // application-wide menu handler gets the event. Fails for an id that is not in the menu, or
  // an item that is disabled, because nothing could be clicked there.
  Result<> click(App& app, const std::string& id);

  // {"icon", "title", "menu": [{"id", "text", "enabled"[, "accelerator"]}]}; separators have the
  // id null and an empty text.
  nlohmann::json describe() const;

 private:
  explicit TrayIcon(Options options) : options_(std::move(options)) {}
  void changed();

  mutable std::mutex mu_;
  mutable Options options_;  // icon() keeps what its source made
  std::optional<std::string> title_;
  std::vector<MenuItem> menu_;
  std::shared_ptr<std::function<void()>> observer_;
};

// "tray" and "menu_click" on the app's registered TrayIcon.
void add_tray_sim_verbs(App& app);

}  // namespace corvale::host
