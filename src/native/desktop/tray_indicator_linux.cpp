#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "host/app.h"
#include "host/tray.h"
#include "native/desktop/tray_indicator.h"
#include "util/fs.h"
#include "util/log.h"

namespace corvale::native {
namespace {

auto logger() { return log::get("corvale::native::desktop::tray_indicator_linux"); }

constexpr const char* kIndicatorId = "com.corvale.app";

class AyatanaTray final : public PanelTray {
 public:
  AyatanaTray(host::App& app, std::shared_ptr<host::TrayIcon> icon, std::filesystem::path dir)
      : app_(app), icon_(std::move(icon)), dir_(std::move(dir)), alive_(std::make_shared<std::atomic<bool>>(true)) {
    create_indicator();
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                              &AyatanaTray::host_appeared, &AyatanaTray::no_host, this, nullptr);
    // Changes come from any thread; they are folded into one rebuild on the main thread.
    icon_->set_observer([this, app = &app_, alive = alive_, pending = pending_] {
      if (pending->exchange(true)) return;
      // Dropped at exit, when the tray goes anyway.
      (void)app->post([this, alive, pending] {
        pending->store(false);
        if (alive->load()) update();
      });
    });
  }

  ~AyatanaTray() override {
    alive_->store(false);
    icon_->set_observer(nullptr);
    if (check_) g_source_remove(check_);
    if (watch_) g_bus_unwatch_name(watch_);
    drop_indicator();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  void create_indicator() {
    indicator_ = app_indicator_new_with_path(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    app_indicator_set_title(indicator_, "Corvale");
    update();
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  // withdraw: the indicator missed its host. It then holds a reference to itself that is never
  // given back; disposing it takes its objects off the bus so that a new one can have the path,
  // and our reference is left with it, since a second dispose at its end would free twice.
  void drop_indicator(bool withdraw = false) {
    if (menu_) g_object_unref(menu_);
    menu_ = nullptr;
    shown_menu_.clear();
    shown_image_.reset();
    if (indicator_ && withdraw) {
      g_object_run_dispose(G_OBJECT(indicator_));
    } else if (indicator_) {
      g_object_unref(indicator_);
    }
    indicator_ = nullptr;
  }

  bool connected() const {
    gboolean c = FALSE;
    g_object_get(indicator_, "connected", &c, nullptr);
    return c != FALSE;
  }

  // The indicator learns of a watcher through a name watch of its own that can report the
  // watcher before the indicator has its bus connection; it then never registers (until the
  // watcher restarts). So an indicator still unregistered a while after the watcher showed up is
  // made anew; the model redraws it.
  static constexpr guint kRegisterGraceSeconds = 5;
  static constexpr int kMaxRecreations = 5;

  static void host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer p) {
    auto* self = static_cast<AyatanaTray*>(p);
    self->host_present_ = true;
    self->recreations_ = 0;
    self->arm_check();
  }

  void arm_check() {
    if (check_) return;
    check_ = g_timeout_add_seconds(kRegisterGraceSeconds, &AyatanaTray::check_registered, this);
  }

  static gboolean check_registered(gpointer p) {
    auto* self = static_cast<AyatanaTray*>(p);
    self->check_ = 0;
    if (!self->host_present_ || self->connected()) return G_SOURCE_REMOVE;
    if (self->recreations_ >= kMaxRecreations) {
      logger()->warn("The tray icon did not register with the tray host; it may not show");
      return G_SOURCE_REMOVE;
    }
    ++self->recreations_;
    logger()->debug("The tray icon did not register with the tray host; making it anew");
    self->drop_indicator(/*withdraw=*/true);
    self->create_indicator();
    self->arm_check();
    return G_SOURCE_REMOVE;
  }

  static void no_host(GDBusConnection*, const gchar*, gpointer p) {
    auto* self = static_cast<AyatanaTray*>(p);
    self->host_present_ = false;
    if (self->told_no_host_) return;
    self->told_no_host_ = true;
    logger()->warn(
        "No tray host on the desktop (nothing owns org.kde.StatusNotifierWatcher): the tray icon cannot show; "
        "launch Corvale again to bring its window back");
  }

  void update() {
    auto image = icon_->icon();
    if (image && image != shown_image_) write_icon(*image);
    shown_image_ = image;
    auto title = icon_->title();
    app_indicator_set_label(indicator_, title ? title->c_str() : "", "");
    rebuild_menu();
  }

  void write_icon(const host::Image& image) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                 static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
    // A new name for every picture: the panel caches icons by name.
    const std::string name = "corvale-tray-" + std::to_string(++icon_serial_);
    const auto file = dir_ / (name + ".png");
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      logger()->error("Cannot write the tray icon: {}", error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return;
    }
    app_indicator_set_icon_full(indicator_, name.c_str(), "Corvale");
    if (!icon_file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(icon_file_, ec);
    }
    icon_file_ = file;
  }

  static bool same(const std::vector<host::MenuItem>& a, const std::vector<host::MenuItem>& b) {
    return std::ranges::equal(a, b, [](const host::MenuItem& x, const host::MenuItem& y) {
      return x.separator == y.separator && x.id == y.id && x.text == y.text && x.enabled == y.enabled;
    });
  }

  void rebuild_menu() {
    auto items = icon_->menu();
    // An unchanged menu keeps its widgets, so the panel's item ids stay valid.
    if (menu_ && same(items, shown_menu_)) return;
    shown_menu_ = items;
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* widget;
      if (item.separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        g_object_set_data_full(G_OBJECT(widget), "corvale-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&AyatanaTray::activated), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
  }

  static void activated(GtkMenuItem* item, gpointer p) {
    auto* self = static_cast<AyatanaTray*>(p);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvale-id"));
    if (!id) return;
    if (auto r = self->icon_->click(self->app_, id); !r) logger()->warn("Tray click refused: {}", r.error().message);
  }

  host::App& app_;
  std::shared_ptr<host::TrayIcon> icon_;
  std::filesystem::path dir_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<host::MenuItem> shown_menu_;
  std::shared_ptr<const host::Image> shown_image_;
  std::filesystem::path icon_file_;
  unsigned icon_serial_ = 0;
  guint watch_ = 0;
  guint check_ = 0;
  int recreations_ = 0;
  bool host_present_ = false;
  bool told_no_host_ = false;
};

}  // namespace

std::unique_ptr<PanelTray> show_panel_tray(host::App& app, std::shared_ptr<host::TrayIcon> icon) {
  if (!icon) return nullptr;
  const std::filesystem::path runtime = g_get_user_runtime_dir();
  const auto base = runtime / "com.corvale.app";
  const auto dir = base / ("tray-" + std::to_string(::getpid()));
  auto made = util::create_private_dir(base);
  if (made) made = util::create_private_dir(dir);
  if (!made) {
    logger()->error("Cannot show the tray icon: {}", made.error().message);
    return nullptr;
  }
  return std::make_unique<AyatanaTray>(app, std::move(icon), dir);
}

}  // namespace corvale::native
