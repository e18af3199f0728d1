/*
 * Plays the desktop side of the tray protocol: it owns the watcher name on the session bus,
 * accepts items that register, and describes each as a JSON line of title, icon and menu. All bus
 * work runs on one thread with its own GLib main context. A registration subscribes to the item's
 * signals and reads it once; each later signal reads it again and adds a line if something
 * differs. Test threads see only `ready` and `lines`, guarded by `mu`, and clicks are handed over
 * to the context's thread.
 */
#include "fakes/fake_tray_host.h"

#include <map>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace corvale::fakes {

namespace {

// Parsed when the host is constructed. GDBus checks incoming calls against it, so method() can
// rely on receiving a single string.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Blocks the calling thread for up to 5 seconds. Returns a reference the caller must release, or
// null on any failure, whose reason is dropped. A null `reply_type` accepts any reply.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &error);
  if (error) g_error_free(error);
  return r;
}

}  // namespace

// A single underscore marks the shortcut letter and is dropped, a double one stands for a real
// underscore: "_Quit" becomes "Quit" and "a__b" becomes "a_b". One at the very end is dropped too.
std::string strip_mnemonics(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size() && label[i + 1] == '_') {
        out.push_back('_');
        ++i;
      }
      continue;
    }
    out.push_back(label[i]);
  }
  return out;
}

struct FakeTrayHost::Impl {
  // Held by unique_ptr so its address stays put while `items` grows; the signal subscriptions
  // carry a raw pointer to it.
  struct Item {
    Impl* owner = nullptr;
    std::string bus_name, path, menu_path, last_line;
    std::vector<guint> subscriptions;
  };

  // Called on the context's thread.
  LineFn on_line;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  guint owner = 0;
  guint registration = 0;
  std::thread thread;

  // Guards `ready` and `lines`, which the test threads read.
  mutable std::mutex mu;
  std::condition_variable cv;
  // Empty until the bus has answered whether the name was obtained.
  std::optional<bool> ready;
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<Item>> items;  // the context's thread only

  void run() {
    // GDBus delivers calls and signals to the context that is the thread's default when they are
    // registered, so this must precede all the bus work below.
    g_main_context_push_thread_default(context);
    // A connection of its own, apart from the process's shared one: an item in the same process
    // (the in-process tests) then talks to the host as another program would.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (!bus) {
      // Without a bus the loop is never entered; wait_ready gets its negative answer at once.
      set_ready(false);
    } else {
      static const GDBusInterfaceVTable vtable = {&Impl::method, &Impl::property, nullptr, {}};
      // The object is registered before the name is requested, so whoever sees the name appear
      // finds the object behind it.
      registration = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
      // Without queueing, a name already owned by another watcher is reported as lost right away,
      // and `ready` becomes false.
      owner = g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<Impl*>(p)->set_ready(true); },
          +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<Impl*>(p)->set_ready(false); }, this, nullptr);
      g_main_loop_run(loop);
      // The subscriptions go before the items, because their callbacks use the raw Item pointers.
      for (auto& item : items)
        for (guint s : item->subscriptions) g_dbus_connection_signal_unsubscribe(bus, s);
      items.clear();
      g_bus_unown_name(owner);
      g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }

  void set_ready(bool owned) {
    std::lock_guard l(mu);
    // The first answer stays; losing the name later does not change it.
    if (!ready) ready = owned;
    cv.notify_all();
  }

  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // Answered before the item is read. An item that waits for this reply might not serve the
    // property calls made by watch and report, and both sides would block until the timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Registering a host is acknowledged and has no further effect.
    if (std::string_view(name) != "RegisterStatusNotifierItem") return;
    auto item = std::make_unique<Item>();
    item->owner = self;
    // An item names its bus name, or only its object path on the caller's connection.
    if (service[0] == '/') {
      // With "/my/item" from ":1.42", the item is ":1.42" at "/my/item", announced as
      // ":1.42/my/item".
      item->bus_name = sender;
      item->path = service;
    } else {
      item->bus_name = service;
      item->path = "/StatusNotifierItem";
    }
    g_dbus_connection_emit_signal(self->bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item->bus_name + item->path).c_str()), nullptr);
    Item* raw = item.get();
    self->items.push_back(std::move(item));
    // Subscribed before the first reading, so a change made during that reading still brings a
    // signal and another report.
    self->watch(*raw);
    self->report(*raw);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer p) {
    auto* self = static_cast<Impl*>(p);
    std::string_view n = name;
    // True from the start, since this watcher displays the items itself.
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // The same joined form that the registration signal carries.
    for (const auto& item : self->items) g_variant_builder_add(&b, "s", (item->bus_name + item->path).c_str());
    return g_variant_builder_end(&b);
  }

  // The signal's content is ignored: whatever it was, the whole item is read again.
  static void changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer p) {
    auto* item = static_cast<Item*>(p);
    item->owner->report(*item);
  }

  void watch(Item& item) {
    // A null member subscribes to every signal of the interface, so title and icon changes need no
    // separate handling.
    item.subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus, item.bus_name.c_str(), "org.kde.StatusNotifierItem", nullptr, item.path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::changed, &item, nullptr));
    GVariant* menu = call(bus, item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (menu) {
      GVariant* inner = nullptr;
      g_variant_get(menu, "(v)", &inner);
      // A "Menu" of another type leaves `menu_path` empty, which means no menu: read_menu gives an
      // empty array and click does nothing.
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
        item.menu_path = g_variant_get_string(inner, nullptr);
      g_variant_unref(inner);
      g_variant_unref(menu);
    }
    if (!item.menu_path.empty()) {
      for (const char* member : {"LayoutUpdated", "ItemsPropertiesUpdated"})
        item.subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus, item.bus_name.c_str(), "com.canonical.dbusmenu", member, item.menu_path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::changed, &item, nullptr));
    }
  }

  nlohmann::json read_menu(const Item& item) {
    auto menu = nlohmann::json::array();
    if (item.menu_path.empty()) return menu;
    // Asks for the tree from the root item 0, at unlimited depth (-1), with an empty name list for
    // all properties.
    GVariant* layout = call(bus, item.bus_name, item.menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!layout) return menu;
    // Child 1 of the reply is the root item after the revision number; child 2 of the root is its
    // list of children.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    // Only the top level is listed; entries of submenus are not.
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      // A lookup that finds nothing leaves its variable alone, so these are the values of
      // properties the menu does not send. The strings found point into `props` and must be copied
      // before it is released.
      const gchar* label = "";
      const gchar* type = "standard";
      gboolean enabled = TRUE, visible = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "enabled", "b", &enabled);
      g_variant_lookup(props, "visible", "b", &visible);
      // Hidden entries are left out entirely, so hiding one changes the line.
      if (visible) {
        menu.push_back({{"id", id},
                        {"label", strip_mnemonics(label)},
                        {"enabled", enabled != FALSE},
                        {"separator", std::string_view(type) == "separator"}});
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return menu;
  }

  // An item that does not answer still gives a line, with null title and icon.
  void report(Item& item) {
    nlohmann::json title = nullptr, icon = nullptr;
    GVariant* all = call(bus, item.bus_name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    if (all) {
      GVariant* dict = g_variant_get_child_value(all, 0);
      const gchar* s = nullptr;
      // A label that is present wins even when empty: the title is then null and "Title" is not
      // consulted.
      if (g_variant_lookup(dict, "XAyatanaLabel", "&s", &s)) {
        if (*s) title = s;
      } else if (g_variant_lookup(dict, "Title", "&s", &s) && *s) {
        title = s;
      }
      if (g_variant_lookup(dict, "IconName", "&s", &s) && *s) icon = s;
      g_variant_unref(dict);
      g_variant_unref(all);
    }
    nlohmann::json line{{"title", title}, {"icon", icon}, {"menu", read_menu(item)}};
    // The JSON object keeps its keys sorted, so equal contents give equal text and can be compared
    // as strings.
    std::string text = line.dump();
    if (text == item.last_line) return;  // a signal that changed nothing shown
    item.last_line = text;
    {
      std::lock_guard l(mu);
      lines.push_back(text);
    }
    cv.notify_all();
    // Called after the lock is released, so the callback may call lines() without blocking itself.
    if (on_line) on_line(text);
  }

  void click(int id) {
    // Clicks go to the item registered last. This runs on the context's thread, the only one that
    // may touch `items`.
    if (items.empty()) return;
    const auto& item = *items.back();
    if (item.menu_path.empty()) return;
    GVariant* r = call(bus, item.bus_name, item.menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
  }
};

FakeTrayHost::FakeTrayHost(LineFn on_line) : impl_(std::make_unique<Impl>()) {
  // Set before the thread starts, which may call it at any time from then on.
  impl_->on_line = std::move(on_line);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

FakeTrayHost::~FakeTrayHost() {
  // The quit request is passed to the context, so a running loop carries it out on its own thread.
  g_main_context_invoke(
      impl_->context,
      +[](gpointer p) -> gboolean {
        g_main_loop_quit(static_cast<Impl*>(p)->loop);
        return G_SOURCE_REMOVE;
      },
      impl_.get());
  // The thread uses the loop, the context and the node until it ends, so they are released only
  // after the join.
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  g_dbus_node_info_unref(impl_->node);
}

// False stands both for a name not obtained and for no answer in time.
bool FakeTrayHost::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait_for(l, timeout, [&] { return impl_->ready.has_value(); });
  return impl_->ready.value_or(false);
}

void FakeTrayHost::click(int id) {
  struct Job {
    Impl* impl;
    int id;
  };
  // With the loop running, this only queues the click and returns. The Job lives on the heap
  // because the caller's frame may be gone by then; GLib calls the last function to delete it.
  g_main_context_invoke_full(
      impl_->context, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        job->impl->click(job->id);
        return G_SOURCE_REMOVE;
      },
      new Job{impl_.get(), id}, +[](gpointer p) { delete static_cast<Job*>(p); });
}

// Returns a copy, as the context's thread may append at any moment.
std::vector<std::string> FakeTrayHost::lines() const {
  std::lock_guard l(impl_->mu);
  return impl_->lines;
}

std::string FakeTrayHost::wait_for_line(const std::function<bool(const std::string&)>& pred,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  std::string found;
  impl_->cv.wait_for(l, timeout, [&] {
    // The newest matching line wins, and lines from before the call count. `pred` runs with the
    // lock held, so it must not call lines(). An empty string means the time ran out.
    for (auto it = impl_->lines.rbegin(); it != impl_->lines.rend(); ++it)
      if (pred(*it)) {
        found = *it;
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace corvale::fakes
