/*
 * Holds the state of one tray icon (picture, title, menu) behind a mutex and turns PNG bytes into
 * the pixels such an icon needs. A setter stores its value under the lock, releases it and then
 * calls changed(), which tells the single observer to read the new state back through the getters.
 * Clicks travel the other way: click() looks the item up in the stored menu, runs the icon's own
 * handler and then passes the id to the app. The simulator verbs at the end reach the same click()
 * and describe() through the registered TrayIcon.
 */
#include "host/tray.h"

#include <png.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/sim.h"

namespace corvale::host {

Result<Image> decode_png(std::span<const uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("cannot decode the PNG image: {}", why);
  }
  // The format is set before PNG_IMAGE_SIZE is evaluated, because that macro derives the buffer
  // size from it: a 32x32 image as RGBA needs 32 * 32 * 4 = 4096 bytes. The row stride of 0 passed
  // below means tightly packed rows.
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("cannot decode the PNG image: {}", why);
  }
  return out;
}

MenuItem MenuItem::item(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator) {
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator), false};
}

MenuItem MenuItem::make_separator() { return MenuItem{{}, {}, false, std::nullopt, true}; }

namespace {
bool whole_image(const std::shared_ptr<const Image>& icon) {
  // Widening to size_t before multiplying keeps the product from wrapping at 32 bits. A 22x22 icon
  // must hold exactly 1936 bytes.
  return icon && icon->width != 0 && icon->height != 0 && icon->rgba.size() == size_t{icon->width} * icon->height * 4;
}
}  // namespace

Result<std::shared_ptr<TrayIcon>> TrayIcon::create(Options options) {
  // A source alone passes unjudged. An icon that is given is checked even when a source comes with
  // it, and having neither fails.
  if (!(options.icon_source && !options.icon) && !whole_image(options.icon))
    return fail("the tray icon needs a non-empty RGBA image");
  return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(options)));
}

void TrayIcon::set_icon(std::shared_ptr<const Image> icon, std::string name) {
  // A null picture changes nothing, neither the name nor the observer's view.
  if (!icon) return;
  {
    std::lock_guard l(mu_);
    options_.icon = std::move(icon);
    options_.icon_name = std::move(name);
  }
  changed();
}

void TrayIcon::set_icon_name(std::string name) {
  {
    std::lock_guard l(mu_);
    options_.icon_name = std::move(name);
  }
  // Called after the inner block ends: changed() locks the same non-recursive mutex and would
  // deadlock inside it.
  changed();
}

void TrayIcon::set_icon_as_template(bool is_template) {
  {
    std::lock_guard l(mu_);
    options_.icon_as_template = is_template;
  }
  changed();
}

void TrayIcon::set_title(std::optional<std::string> title) {
  {
    std::lock_guard l(mu_);
    title_ = std::move(title);
  }
  changed();
}

void TrayIcon::set_menu(std::vector<MenuItem> menu) {
  {
    std::lock_guard l(mu_);
    menu_ = std::move(menu);
  }
  changed();
}

std::string TrayIcon::icon_name() const {
  std::lock_guard l(mu_);
  return options_.icon_name;
}
std::shared_ptr<const Image> TrayIcon::icon() const {
  std::lock_guard l(mu_);
  // The source runs under the lock, so two first callers cannot both run it, and it must not call
  // back into this icon. If it yields no whole image, icon() returns null until set_icon()
  // supplies one.
  if (!options_.icon && options_.icon_source) {
    auto made = options_.icon_source();
    options_.icon_source = nullptr;  // once: a source that failed does not run on every change
    if (whole_image(made)) options_.icon = std::move(made);
  }
  return options_.icon;
}
bool TrayIcon::icon_as_template() const {
  std::lock_guard l(mu_);
  return options_.icon_as_template;
}
bool TrayIcon::menu_on_left_click() const {
  std::lock_guard l(mu_);
  return options_.menu_on_left_click;
}
std::optional<std::string> TrayIcon::title() const {
  std::lock_guard l(mu_);
  return title_;
}
std::vector<MenuItem> TrayIcon::menu() const {
  std::lock_guard l(mu_);
  return menu_;
}

void TrayIcon::set_observer(std::function<void()> observer) {
  std::lock_guard l(mu_);
  observer_ = std::make_shared<std::function<void()>>(std::move(observer));
}

void TrayIcon::changed() {
  std::shared_ptr<std::function<void()>> observer;
  {
    std::lock_guard l(mu_);
    // Copying the shared pointer keeps the observer alive for this call even if set_observer()
    // replaces it meanwhile.
    observer = observer_;
  }
  if (observer && *observer) (*observer)();
}

Result<> TrayIcon::click(App& app, const std::string& id) {
  MenuHandler handler;
  {
    std::lock_guard l(mu_);
    // Separators are skipped, so an empty id cannot match one. With duplicate ids the first item
    // decides.
    auto it = std::ranges::find_if(menu_, [&](const MenuItem& m) { return !m.separator && m.id == id; });
    if (it == menu_.end()) return fail("The tray menu has no item {}", id);
    if (!it->enabled) return fail("The tray menu item {} is disabled", id);
    handler = options_.on_menu_event;
  }
  // The handler may change the menu, so it runs without the lock.
  if (handler) handler(app, id);
  app.menu_event(id);
  return {};
}

nlohmann::json TrayIcon::describe() const {
  std::lock_guard l(mu_);
  auto items = nlohmann::json::array();
  for (const auto& m : menu_) {
    if (m.separator) {
      items.push_back({{"id", nullptr}, {"text", ""}, {"enabled", false}});
      continue;
    }
    nlohmann::json item{{"id", m.id}, {"text", m.text}, {"enabled", m.enabled}};
    if (m.accelerator) item["accelerator"] = *m.accelerator;
    items.push_back(std::move(item));
  }
  // Only the picture's name is reported, so describing the icon does not run its source.
  return {{"icon", options_.icon_name},
          {"title", title_ ? nlohmann::json(*title_) : nlohmann::json(nullptr)},
          {"menu", std::move(items)}};
}

void add_tray_sim_verbs(App& app) {
  // The icon is looked up on each call, so the verbs may be added before a TrayIcon is registered.
  auto tray_of = [](App& a) -> Result<std::shared_ptr<TrayIcon>> {
    if (auto t = a.try_state<TrayIcon>()) return t;
    return fail("There is no tray icon");
  };
  app.sim_verbs().add("tray", [tray_of](App& a, const nlohmann::json&) -> Result<nlohmann::json> {
    auto tray = tray_of(a);
    if (!tray) return std::unexpected(tray.error());
    return (*tray)->describe();
  });
  app.sim_verbs().add("menu_click", [tray_of](App& a, const nlohmann::json& body) -> Result<nlohmann::json> {
    auto id = body.find("id");
    if (id == body.end() || !id->is_string()) return fail("menu_click needs an id (text)");
    auto tray = tray_of(a);
    if (!tray) return std::unexpected(tray.error());
    if (auto r = (*tray)->click(a, id->get<std::string>()); !r) return std::unexpected(r.error());
    return nullptr;
  });
}

}  // namespace corvale::host
