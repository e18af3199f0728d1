/*
 * Registers global shortcuts with the XDG desktop portal over D-Bus. The first grab() finds the
 * bus, checks for the interface and asks for a session without waiting for it; on_created() marks
 * the session ready, and from then on changes to the shortcut map lead to a posted bind() that
 * sends the whole map. on_activated() looks up the portal's id in the same map and passes the
 * shortcut to the registry. mu_ guards the state that callers and callbacks share.
 */
#include <map>
#include <mutex>
#include <string>

#include <gio/gio.h>

#include "host/app.h"
#include "native/desktop/shortcut_backend.h"
#include "util/log.h"

namespace corvale::native {
namespace {

auto logger() { return log::get("corvale::native::desktop::shortcut_backend_portal_linux"); }

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kNoPortal =
    "this Wayland desktop offers no global-shortcuts portal; use an X11 session for global shortcuts";
constexpr const char* kToken = "corvale_shortcuts";

// The portal keeps one session for the program; the bindings are sent again, whole, whenever the
// set changes. Its replies and signals arrive on the main thread (the default GLib context).
class PortalShortcuts final : public DesktopShortcuts {
 public:
  explicit PortalShortcuts(host::App& app) : app_(app) {}
  ~PortalShortcuts() override { stop(); }

  // Success means that the portal exists and the shortcut is recorded, not that it is bound:
  // binding happens later and its result is not reported here. The text form of the shortcut is
  // the key, so grabbing it twice leaves one entry.
  Result<> grab(const host::Shortcut& shortcut) override {
    std::lock_guard l(mu_);
    if (stopped_) return fail("the desktop's shortcuts have stopped");
    if (!ensure_bus()) return fail(kNoPortal);
    shortcuts_[host::to_string(shortcut)] = shortcut;
    schedule_bind();
    return {};
  }

  void release(const host::Shortcut& shortcut) override {
    std::lock_guard l(mu_);
    // A shortcut that was never recorded changes nothing, so no bind is scheduled.
    if (shortcuts_.erase(host::to_string(shortcut))) schedule_bind();
  }

  void stop() override {
    std::lock_guard l(mu_);
    if (stopped_) return;
    // Set first and never cleared: later grabs fail, and a bind() already posted returns without
    // touching the released bus.
    stopped_ = true;
    if (bus_) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
      if (!session_.empty())
        g_dbus_connection_call(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
  }

 private:
  // Under mu_. The session bus and a portal that has the interface; the session is made once.
  bool ensure_bus() {
    if (bus_) return true;
    // A failed search is final, so later grabs fail at once instead of each waiting up to five
    // seconds for the portal.
    if (checked_) return false;
    checked_ = true;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      if (error) g_error_free(error);
      return false;
    }
    // The value is not used: getting an answer at all shows that the portal has the interface.
    GVariant* version =
        g_dbus_connection_call_sync(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!version) {
      if (error) g_error_free(error);
      g_object_unref(bus);
      return false;
    }
    g_variant_unref(version);
    bus_ = bus;
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
    for (char& c : sender)
      if (c == '.') c = '_';
    // The portal builds these paths from the caller's bus name and its token, so they are known
    // beforehand: for ":1.42" the session ends in "/session/1_42/corvale_shortcuts".
    session_ = std::string(kPortalPath) + "/session/" + sender + "/" + kToken;
    const std::string request = std::string(kPortalPath) + "/request/" + sender + "/" + kToken;
    // Subscribed before CreateSession is sent, or a quick Response could arrive with nobody
    // listening.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, kPortal, "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &PortalShortcuts::on_created, this, nullptr));
    for (const char* member : {"Activated", "Deactivated"})
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kPortal, kShortcutsInterface, member,
                                                                  kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  &PortalShortcuts::on_activated, this, nullptr));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // Must be the token used in the two paths above; with another one the Response and the
    // shortcut signals would not match.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(kToken));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kToken));
    g_dbus_connection_call(bus_, kPortal, kPortalPath, kShortcutsInterface, "CreateSession",
                           g_variant_new("(a{sv})", &options), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    return true;
  }

  // Call with mu_ held. Until the session is ready the shortcuts only collect in the map, and
  // on_created() calls this again to send them. bind_pending_ merges changes: three grabs before
  // bind() runs cause one call.
  void schedule_bind() {
    if (!session_ready_ || bind_pending_) return;
    bind_pending_ = true;
    (void)app_.post([this] { bind(); });  // dropped at exit, when nothing needs binding
  }

  void bind() {
    std::lock_guard l(mu_);
    // Cleared under the same lock as the map is read, so a later change schedules a new bind.
    bind_pending_ = false;
    if (stopped_ || !bus_) return;
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, shortcut] : shortcuts_) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Corvale dictation"));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(id.c_str()));
      // Adding the builder to the list ends it and takes over its content, so it needs no
      // clearing.
      g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(bus_, kPortal, kPortalPath, kShortcutsInterface, "BindShortcuts",
                           g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_created(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer p) {
    auto* self = static_cast<PortalShortcuts*>(p);
    // Starts as a failure, as only 0 means that the session was granted.
    guint32 response = 2;
    g_variant_get_child(params, 0, "u", &response);
    std::lock_guard l(self->mu_);
    if (response != 0) {
      logger()->error("The desktop portal refused a global-shortcuts session ({})", response);
      return;
    }
    self->session_ready_ = true;
    self->schedule_bind();
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                           GVariant* params, gpointer p) {
    auto* self = static_cast<PortalShortcuts*>(p);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    // "&o" and "&s" borrow the strings from params, so they are not freed and hold only during
    // this callback.
    g_variant_get_child(params, 0, "&o", &session);
    g_variant_get_child(params, 1, "&s", &id);
    std::optional<host::Shortcut> fired;
    {
      std::lock_guard l(self->mu_);
      // Signals for another session are ignored, and so is an id released in the meantime.
      if (!session || !id || self->session_ != session) return;
      auto it = self->shortcuts_.find(id);
      if (it == self->shortcuts_.end()) return;
      fired = it->second;
    }
    const auto state =
        std::string_view(member) == "Activated" ? host::ShortcutState::Pressed : host::ShortcutState::Released;
    // Delivered from a copy after mu_ is released: the registry calls grab and release under its
    // own lock, and holding mu_ here could take the two locks in the opposite order and deadlock.
    if (auto registry = self->app_.try_state<host::GlobalShortcuts>()) registry->deliver(self->app_, *fired, state);
  }

  host::App& app_;
  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  bool checked_ = false;
  bool stopped_ = false;
  bool session_ready_ = false;
  bool bind_pending_ = false;
  std::string session_;
  std::vector<guint> subscriptions_;
  std::map<std::string, host::Shortcut> shortcuts_;
};

}  // namespace

std::shared_ptr<DesktopShortcuts> make_portal_shortcuts(host::App& app) {
  return std::make_shared<PortalShortcuts>(app);
}

}  // namespace corvale::native
