#include "platform/gtk/GtkFatalAlert.h"

#include <gtk/gtk.h>

#include "platform/Translation.h"

namespace torvane::gtk {

void GtkFatalAlert::show(const std::string& title, const std::string& message, const std::string&) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // A message dialog names itself after its kind ("Error") for screen
    // readers; the title says whose alert it is.
    atk_object_set_name(gtk_widget_get_accessible(dialog), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), tr("Quit"), GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace torvane::gtk
