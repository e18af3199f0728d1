// A screen reader's load on one application, for desktop tests: it follows the events a screen
// reader follows (focus, states, text, children, windows) and walks the application's
// accessibility tree again and again without libatspi's cache, reading what a reader reads (name,
// description, role, states, text), so that every read is a call the application serves.
//
//   fake-screen-reader --pid PID
//   fake-screen-reader --pid PID --dump
//
// Standard output gets {"pass":N,"elements":M,"events":E} after each walk of the application with
// that pid (M is 0 while it is not on the accessibility bus; E counts the events seen so far). It
// runs until it is killed. With --dump it walks once and prints what a reader would announce of
// each showing element, one JSON line {"elements": [{"name", "role", "text", "x", "y", "width",
// "height"}]} (screen coordinates), and ends; the tests read a window's words and find its
// buttons there.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <atspi/atspi.h>

#include <nlohmann/json.hpp>

namespace {

constexpr int kMaxElements = 3000;

long events = 0;

void on_event(AtspiEvent* event, void*) {
  ++events;
  g_boxed_free(ATSPI_TYPE_EVENT, event);  // ours to free
}

AtspiAccessible* application_of(AtspiAccessible* desktop, int pid) {
  GError* error = nullptr;
  const gint n = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    const guint app_pid = atspi_accessible_get_process_id(app, &error);
    g_clear_error(&error);
    if (static_cast<int>(app_pid) == pid) return app;
    g_object_unref(app);
  }
  return nullptr;
}

// Reads one element as a reader announces it; answers its children.
std::deque<AtspiAccessible*> read(AtspiAccessible* node) {
  GError* error = nullptr;
  g_free(atspi_accessible_get_name(node, &error));
  g_clear_error(&error);
  g_free(atspi_accessible_get_description(node, &error));
  g_clear_error(&error);
  (void)atspi_accessible_get_role(node, &error);
  g_clear_error(&error);
  if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) g_object_unref(states);
  if (GHashTable* attributes = atspi_accessible_get_attributes(node, &error)) g_hash_table_unref(attributes);
  g_clear_error(&error);
  if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
    g_free(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error));
    g_clear_error(&error);
    g_object_unref(component);
  }
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    const gint count = atspi_text_get_character_count(text, &error);
    g_clear_error(&error);
    g_free(atspi_text_get_text(text, 0, count < 200 ? count : 200, &error));
    g_clear_error(&error);
    g_object_unref(text);
  }
  std::deque<AtspiAccessible*> children;
  const gint n = atspi_accessible_get_child_count(node, &error);
  g_clear_error(&error);
  for (gint i = 0; i < n && i < 500; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    g_clear_error(&error);
    if (child) children.push_back(child);
  }
  return children;
}

std::string owned(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// One showing element as a reader announces it, and its place on the screen.
nlohmann::json describe(AtspiAccessible* node) {
  GError* error = nullptr;
  nlohmann::json e;
  e["name"] = owned(atspi_accessible_get_name(node, &error));
  g_clear_error(&error);
  e["role"] = owned(atspi_accessible_get_role_name(node, &error));
  g_clear_error(&error);
  std::string text;
  if (AtspiText* t = atspi_accessible_get_text_iface(node)) {
    const gint count = atspi_text_get_character_count(t, &error);
    g_clear_error(&error);
    text = owned(atspi_text_get_text(t, 0, count < 2000 ? count : 2000, &error));
    g_clear_error(&error);
    g_object_unref(t);
  }
  e["text"] = text;
  int x = 0, y = 0, w = 0, h = 0;
  if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
      x = r->x, y = r->y, w = r->width, h = r->height;
      g_free(r);
    }
    g_clear_error(&error);
    g_object_unref(component);
  }
  e["x"] = x, e["y"] = y, e["width"] = w, e["height"] = h;
  return e;
}

bool showing(AtspiAccessible* node) {
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  if (!states) return false;
  const bool shown = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  g_object_unref(states);
  return shown;
}

nlohmann::json dump(AtspiAccessible* app) {
  nlohmann::json out = nlohmann::json::array();
  std::deque<AtspiAccessible*> queue{ATSPI_ACCESSIBLE(g_object_ref(app))};
  int seen = 0;
  while (!queue.empty()) {
    AtspiAccessible* node = queue.front();
    queue.pop_front();
    if (seen < kMaxElements) {
      // GTK's containers between a window and its web view are not marked showing themselves.
      if (seen == 0 || showing(node)) out.push_back(describe(node));
      ++seen;
      GError* error = nullptr;
      const gint n = atspi_accessible_get_child_count(node, &error);
      g_clear_error(&error);
      for (gint i = 0; i < n && i < 500; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
        g_clear_error(&error);
        if (child) queue.push_back(child);
      }
    }
    g_object_unref(node);
  }
  return out;
}

int walk(AtspiAccessible* app) {
  std::deque<AtspiAccessible*> queue{ATSPI_ACCESSIBLE(g_object_ref(app))};
  int seen = 0;
  while (!queue.empty()) {
    AtspiAccessible* node = queue.front();
    queue.pop_front();
    if (seen < kMaxElements) {
      ++seen;
      for (AtspiAccessible* child : read(node)) queue.push_back(child);
    }
    g_object_unref(node);
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  int pid = 0;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pid") == 0 && i + 1 < argc) pid = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dump") == 0) once = true;
  }
  if (pid <= 0) {
    std::fprintf(stderr, "usage: fake-screen-reader --pid PID [--dump]\n");
    return 2;
  }
  if (atspi_init() > 1) {
    std::fprintf(stderr, "fake-screen-reader: the accessibility bus cannot be reached\n");
    return 1;
  }
  if (once) {
    nlohmann::json elements = nlohmann::json::array();
    if (AtspiAccessible* desktop = atspi_get_desktop(0)) {
      if (AtspiAccessible* app = application_of(desktop, pid)) {
        elements = dump(app);
        g_object_unref(app);
      }
      g_object_unref(desktop);
    }
    std::printf("%s\n", nlohmann::json{{"elements", elements}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  AtspiEventListener* listener = atspi_event_listener_new(on_event, nullptr, nullptr);
  for (const char* type :
       {"focus:", "object:state-changed", "object:children-changed", "object:text-changed", "object:text-caret-moved",
        "object:property-change", "window:activate", "window:deactivate"}) {
    GError* error = nullptr;
    atspi_event_listener_register(listener, type, &error);
    g_clear_error(&error);
  }
  for (long pass = 1;; ++pass) {
    int elements = 0;
    if (AtspiAccessible* desktop = atspi_get_desktop(0)) {
      if (AtspiAccessible* app = application_of(desktop, pid)) {
        elements = walk(app);
        g_object_unref(app);
      }
      g_object_unref(desktop);
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::printf("{\"pass\":%ld,\"elements\":%d,\"events\":%ld}\n", pass, elements, events);
    std::fflush(stdout);
    if (elements == 0) g_usleep(100 * 1000);
  }
}
