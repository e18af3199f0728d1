/*
 * Shows one alert as a modal GTK dialog and turns its response into the answer. The display is
 * opened first, as no widget can be made without one, and the dialog is destroyed before the
 * function returns.
 */
#include "native/desktop/launch_alert.h"

#include <gtk/gtk.h>

#include "native/desktop/desktop_display.h"

namespace corvale::native {

std::optional<bool> show_launch_alert(const Alert& alert) {
  if (!open_display()) return std::nullopt;
  // The texts pass through "%s", so a percent sign in them is shown as it stands.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             alert.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  // Added left to right: the button that consents ends the row, where GTK puts the affirmative one.
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_REJECT);
  GtkWidget* consent = gtk_dialog_add_button(GTK_DIALOG(dialog), alert.button.c_str(), GTK_RESPONSE_ACCEPT);
  // The dialog turns mnemonics on for its buttons; here an underscore in the alert's own text must
  // stay visible.
  gtk_button_set_use_underline(GTK_BUTTON(consent), FALSE);
  gtk_style_context_add_class(gtk_widget_get_style_context(consent), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_widget_grab_focus(consent);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);  // the unmap reaches the server now
  // Closing the window or pressing Escape gives GTK_RESPONSE_DELETE_EVENT, which counts as "Quit"
  // like every response but ACCEPT.
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace corvale::native
