// The launch check's alert as a GTK dialog on the test session's display, answered from inside
// its own loop as a user would: Return (the default), the Quit button, or the window's close.

#include "native/desktop/launch_alert.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "native/desktop/desktop_display.h"

namespace corvale::native {
namespace {

using namespace std::chrono_literals;

// Filled by inspect_and_answer on the GTK thread and read by the test only after that thread's
// future is ready, so it needs no lock.
struct Seen {
  bool found = false;
  std::string heading, text;
  std::vector<std::string> buttons;  // left to right
  std::string focused, default_button;
};

// One case's exchange with the timer callback, handed over as its untyped data pointer. The alert
// is borrowed and must outlive the dialog.
struct Script {
  const Alert* alert;
  std::function<void(GtkWindow*)> answer;
  Seen seen;
};

// A null widget, a widget that is no button and a button without a label all give "", so a
// std::string is never built from a null pointer.
std::string label_of(GtkWidget* w) {
  return w && GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) ? gtk_button_get_label(GTK_BUTTON(w)) : "";
}

// Runs inside gtk_dialog_run: reads the dialog as shown, then answers it.
gboolean inspect_and_answer(gpointer data) {
  auto* script = static_cast<Script*>(data);
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* dialog = nullptr;
  for (GList* l = toplevels; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_title(w) &&
        script->alert->title == gtk_window_get_title(w))
      dialog = w;
  }
  // The list belongs to the caller but the windows in it do not, so only the list is freed.
  g_list_free(toplevels);
  if (!dialog) return G_SOURCE_CONTINUE;  // not presented yet
  Seen& seen = script->seen;
  seen.found = true;
  // g_object_get hands out newly allocated copies of string properties, hence the g_free calls
  // once they are copied into Seen.
  gchar *heading = nullptr, *text = nullptr;
  g_object_get(dialog, "text", &heading, "secondary-text", &text, nullptr);
  seen.heading = heading ? heading : "";
  seen.text = text ? text : "";
  g_free(heading);
  g_free(text);
  // The Quit button is found by its response, and its parent is the box holding the dialog's
  // buttons, whose children give the labels and their order.
  GtkWidget* quit = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  GList* buttons = quit ? gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(quit))) : nullptr;
  for (GList* l = buttons; l; l = l->next) seen.buttons.push_back(label_of(GTK_WIDGET(l->data)));
  g_list_free(buttons);
  seen.focused = label_of(gtk_window_get_focus(dialog));
  seen.default_button = label_of(gtk_window_get_default_widget(dialog));
  // The answer comes last because it can end the dialog's loop, after which the widgets may be
  // gone.
  script->answer(dialog);
  return G_SOURCE_REMOVE;
}

TEST(LaunchAlert, ADialogWithQuitAndTheAlertsButtonWhichReturnChooses) {
  const Alert alert{"Move Corvale to Applications",
                    "Install this version before granting permissions so every restart opens the same app. Your notes "
                    "and settings will be kept.",
                    "Move & open"};
  struct Case {
    const char* how;
    std::function<void(GtkWindow*)> answer;
    bool consent;
  };
  const Case cases[] = {
      {"Return", [](GtkWindow* w) { gtk_window_activate_default(w); }, true},
      {"the Quit button",
       [](GtkWindow* w) { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_REJECT))); },
       false},
      {"the window's close", [](GtkWindow* w) { gtk_window_close(w); }, false},
  };
  for (const auto& c : cases) {
    // Declared before the future, whose destructor waits for the async thread, so the callback's
    // pointer to script stays valid.
    Script script{&alert, c.answer, {}};
    // GTK runs on a thread of its own, as the program's main thread would run it.
    auto answered = std::async(std::launch::async, [&] {
      // An empty optional means no display, which keeps it apart from false, the answer for Quit.
      if (!open_display()) return std::optional<bool>();
      // The timer has to be set first: show_launch_alert returns only once the dialog is answered,
      // and it is this callback that answers it.
      g_timeout_add(20, &inspect_and_answer, &script);
      return show_launch_alert(alert);
    });
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready) << c.how;
    const auto answer = answered.get();
    ASSERT_TRUE(answer.has_value()) << "no display";
    EXPECT_EQ(*answer, c.consent) << c.how;
    const Seen& seen = script.seen;
    ASSERT_TRUE(seen.found) << c.how;
    EXPECT_EQ(seen.heading, alert.title);
    EXPECT_EQ(seen.text, alert.text);
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Quit", "Move & open"}));
    EXPECT_EQ(seen.focused, "Move & open");
    EXPECT_EQ(seen.default_button, "Move & open");
  }
}

}  // namespace
}  // namespace corvale::native
