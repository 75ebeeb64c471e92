/*
 * Creates a single GTK box when it is first needed and packs each form into it, so every later
 * request returns the same widget.
 */
#include "psso/gtk/GtkExtensionView.h"

#include "psso/gtk/RegistrationFormView.h"

namespace torvane::psso::gtk {

GtkExtensionView::~GtkExtensionView() {
    if (view_) g_object_unref(view_);
}

void* GtkExtensionView::nativeView() {
    if (!view_) {
        view_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // A new widget's reference is floating; sinking it makes it ours, to be released in the
        // destructor.
        g_object_ref_sink(view_);
        gtk_widget_set_size_request(view_, formWidth, formHeight);
        gtk_widget_show(view_);
    }
    return view_;
}

std::shared_ptr<RegistrationForm> GtkExtensionView::addRegistrationForm(
    const std::optional<std::string>& initialUserName) {
    auto* view = static_cast<GtkWidget*>(nativeView());
    auto form = std::make_shared<RegistrationFormView>(initialUserName);
    gtk_box_pack_start(GTK_BOX(view), form->widget(), TRUE, TRUE, 0);
    return form;
}

}  // namespace torvane::psso::gtk
