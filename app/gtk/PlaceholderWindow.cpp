/*
 * Shows a plain GTK window with a label naming the page it was asked for, and loads nothing.
 * preload() has to come first, because show() does nothing until then. The GTK window is created
 * on the first show and forgotten when destroyed, so a later show builds a new one from the stored
 * page text.
 */
#include "app/gtk/PlaceholderWindow.h"

namespace torvane {

PlaceholderWindow::~PlaceholderWindow() {
    if (window_) gtk_widget_destroy(window_);
}

// Replaces the path segment after "/device/" and keeps the rest: ".../device/abc/home" becomes
// ".../device/…/home". Without a further slash everything after the marker is dropped; without the
// marker the URL is returned unchanged.
std::string PlaceholderWindow::redacted(const Url& url) {
    std::string text = url.absoluteString();
    const std::string marker = "/device/";
    auto start = text.find(marker);
    if (start == std::string::npos) return text;
    start += marker.size();
    auto end = text.find('/', start);
    return text.substr(0, start) + "…" + (end == std::string::npos ? "" : text.substr(end));
}

void PlaceholderWindow::preload(const Url& url) {
    loaded_ = true;
    page_ = redacted(url);
    updateLabel();
}

void PlaceholderWindow::reload(const Url& url) {
    page_ = redacted(url);
    updateLabel();
}

bool PlaceholderWindow::isWindowVisible() const { return window_ && gtk_widget_get_visible(window_); }

void PlaceholderWindow::show(std::string_view title) {
    if (!loaded_) return;
    if (window_) {
        gtk_window_present(GTK_WINDOW(window_));
        return;
    }
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 200);
    label_ = gtk_label_new(nullptr);
    gtk_container_add(GTK_CONTAINER(window_), label_);
    std::weak_ptr<PlaceholderWindow> weak = weak_from_this();
    // The handler owns a heap copy of the weak pointer, freed with the connection. When the
    // destructor destroys the window, lock() already fails, so the members are left alone.
    g_signal_connect_data(
        window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* owner = static_cast<std::weak_ptr<PlaceholderWindow>*>(data);
            if (auto self = owner->lock()) {
                self->window_ = nullptr;
                self->label_ = nullptr;
            }
        }),
        new std::weak_ptr<PlaceholderWindow>(weak),
        +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<PlaceholderWindow>*>(data); },
        GConnectFlags(0));
    updateLabel();
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    if (onWindowShow) onWindowShow();
}

void PlaceholderWindow::updateLabel() {
    if (!label_) return;
    std::string text = "Torvane Desktop\n\n" + page_.value_or("");
    if (pendingScript_) text += "\n(page action waiting for the web view)";
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
}

}  // namespace torvane
