// A small GTK 3 application with text fields, for tests that reach another application's window
// through the desktop: its accessibility tree, its keyboard focus and the clipboard.
//
//   fake-text-app --title TITLE
//
// The window holds a label "Name:" before an entry (widget name "name"), a password entry
// "secret" holding "hunter2", and a multi-line text view "notes" labelled "Notes". Standard output
// gets {"ready":true,"pid":N} once the window is shown, then {"field":NAME,"text":VALUE} after every
// change of a field. Standard input takes one command per line:
//   focus NAME          gives the field the keyboard focus (and the window the input focus)
//   selection NAME      prints {"field":NAME,"selection":[START,END]}, in characters (the caret
//                       alone when START equals END)
//   clipboard           prints {"clipboard": the clipboard's text or null}
//   set-clipboard TEXT  puts TEXT on the clipboard, owned by this application
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace {

struct Fields {
  GtkWidget* window = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* secret = nullptr;
  GtkWidget* notes = nullptr;
  bool ready = false;
};

Fields fields;

void print_line(const nlohmann::ordered_json& line) {
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void entry_changed(GtkEditable* editable, gpointer) {
  print_line({{"field", gtk_widget_get_name(GTK_WIDGET(editable))}, {"text", gtk_entry_get_text(GTK_ENTRY(editable))}});
}

void notes_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  print_line({{"field", "notes"}, {"text", text}});
  g_free(text);
}

gboolean announce_ready(gpointer) {
  if (!fields.ready) {
    fields.ready = true;
    print_line({{"ready", true}, {"pid", static_cast<int>(getpid())}});
  }
  return G_SOURCE_REMOVE;
}

// Mapped is not yet painted: give the compositor-less X server a moment's turn of the loop.
void window_mapped(GtkWidget*, GdkEvent*, gpointer) { g_idle_add(announce_ready, nullptr); }

GtkWidget* field_named(const std::string& name) {
  if (name == "name") return fields.name;
  if (name == "secret") return fields.secret;
  if (name == "notes") return fields.notes;
  return nullptr;
}

void run_command(const std::string& line) {
  if (line.starts_with("focus ")) {
    GtkWidget* field = field_named(line.substr(6));
    if (!field) {
      std::fprintf(stderr, "fake-text-app: no field %s\n", line.substr(6).c_str());
      return;
    }
    gtk_window_present(GTK_WINDOW(fields.window));
    GdkWindow* gdk = gtk_widget_get_window(fields.window);
    if (gdk) gdk_window_focus(gdk, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(field);
    return;
  }
  if (line.starts_with("selection ")) {
    GtkWidget* field = field_named(line.substr(10));
    gint start = 0, end = 0;
    if (GTK_IS_ENTRY(field)) {
      if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(field), &start, &end))
        start = end = gtk_editable_get_position(GTK_EDITABLE(field));
    } else if (GTK_IS_TEXT_VIEW(field)) {
      GtkTextIter a, b;
      gtk_text_buffer_get_selection_bounds(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), &a, &b);
      start = gtk_text_iter_get_offset(&a);
      end = gtk_text_iter_get_offset(&b);
    } else {
      std::fprintf(stderr, "fake-text-app: no field %s\n", line.substr(10).c_str());
      return;
    }
    print_line({{"field", line.substr(10)}, {"selection", {start, end}}});
    return;
  }
  // "set FIELD TEXT": the field holds TEXT with the caret at its end, as after the user typed it.
  if (line.starts_with("set ")) {
    const auto space = line.find(' ', 4);
    GtkWidget* field = field_named(line.substr(4, space == std::string::npos ? std::string::npos : space - 4));
    const std::string text = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (GTK_IS_ENTRY(field)) {
      gtk_entry_set_text(GTK_ENTRY(field), text.c_str());
      gtk_editable_set_position(GTK_EDITABLE(field), -1);
    } else if (GTK_IS_TEXT_VIEW(field)) {
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
      gtk_text_buffer_set_text(buffer, text.data(), static_cast<gint>(text.size()));
      GtkTextIter end;
      gtk_text_buffer_get_end_iter(buffer, &end);
      gtk_text_buffer_place_cursor(buffer, &end);
    } else {
      std::fprintf(stderr, "fake-text-app: no field in %s\n", line.c_str());
    }
    return;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (line == "clipboard") {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    print_line({{"clipboard", text ? nlohmann::ordered_json(text) : nlohmann::ordered_json(nullptr)}});
    g_free(text);
    return;
  }
  if (line.starts_with("set-clipboard ")) {
    const std::string text = line.substr(14);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return;
  }
  std::fprintf(stderr, "fake-text-app: unknown command: %s\n", line.c_str());
}

gboolean stdin_ready(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) {
    // The test closed our input: nothing more will come, but the window stays for its checks.
    if (!(condition & G_IO_IN)) return G_SOURCE_REMOVE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF) return G_SOURCE_REMOVE;
  if (status == G_IO_STATUS_NORMAL && line) {
    std::string text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    run_command(text);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Fake Text App";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      title = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake-text-app --title TITLE\n");
      return 2;
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "fake-text-app: cannot open a display\n");
    return 1;
  }

  fields.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(fields.window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(fields.window), 480, 360);
  g_signal_connect(fields.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(fields.window, "map-event", G_CALLBACK(window_mapped), nullptr);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 6);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  gtk_container_add(GTK_CONTAINER(fields.window), grid);

  // A mnemonic widget gives the field its labelled-by relation, as a form's label would.
  GtkWidget* name_label = gtk_label_new("Name:");
  fields.name = gtk_entry_new();
  gtk_widget_set_name(fields.name, "name");
  gtk_widget_set_hexpand(fields.name, TRUE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(name_label), fields.name);
  gtk_grid_attach(GTK_GRID(grid), name_label, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), fields.name, 1, 0, 1, 1);

  GtkWidget* secret_label = gtk_label_new("Secret:");
  fields.secret = gtk_entry_new();
  gtk_widget_set_name(fields.secret, "secret");
  gtk_entry_set_visibility(GTK_ENTRY(fields.secret), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(fields.secret), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_text(GTK_ENTRY(fields.secret), "hunter2");
  gtk_label_set_mnemonic_widget(GTK_LABEL(secret_label), fields.secret);
  gtk_grid_attach(GTK_GRID(grid), secret_label, 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), fields.secret, 1, 1, 1, 1);

  GtkWidget* notes_label = gtk_label_new("Notes");
  fields.notes = gtk_text_view_new();
  gtk_widget_set_name(fields.notes, "notes");
  gtk_widget_set_hexpand(fields.notes, TRUE);
  gtk_widget_set_vexpand(fields.notes, TRUE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(notes_label), fields.notes);
  gtk_grid_attach(GTK_GRID(grid), notes_label, 0, 2, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), fields.notes, 1, 2, 1, 1);

  // Connected after the initial text so that only changes are reported.
  g_signal_connect(fields.name, "changed", G_CALLBACK(entry_changed), nullptr);
  g_signal_connect(fields.secret, "changed", G_CALLBACK(entry_changed), nullptr);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(fields.notes)), "changed", G_CALLBACK(notes_changed),
                   nullptr);

  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), stdin_ready, nullptr);

  gtk_widget_show_all(fields.window);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
