/*
 * Keeps the identifiers of the latest launch until a window is presented, then hands the one that
 * suits the display to GDK before asking GTK to bring the window forward. A launch must therefore
 * call setLaunchIdentifiers before present.
 */
#include "platform/gtk/WindowActivation.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string>
#include <utility>

namespace torvane::gtk::WindowActivation {
namespace {

// The main thread's only: GTK is used from there alone.
std::string pendingStartupId;
std::string pendingActivationToken;

}  // namespace

void setLaunchIdentifiers(const char* startupId, const char* activationToken) {
    pendingStartupId = startupId ? startupId : "";
    pendingActivationToken = activationToken ? activationToken : "";
}

void present(GtkWindow* window) {
    // Both are emptied whatever the display, so that a later present() cannot reuse an old
    // launch's identifiers.
    std::string startupId = std::exchange(pendingStartupId, {});
    std::string activationToken = std::exchange(pendingActivationToken, {});
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display) && !startupId.empty()) {
        gdk_x11_display_set_startup_notification_id(display, startupId.c_str());
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // Desktops that launch Wayland programs often pass the token as the
        // startup id too.
        const std::string& token = activationToken.empty() ? startupId : activationToken;
        if (!token.empty()) {
            gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        } else if (gtk_widget_get_mapped(GTK_WIDGET(window)) && !gtk_window_is_active(window)) {
            // Hiding unmaps the window so that the present below maps it anew. A window that is
            // already active, or not yet mapped, is spared this.
            gtk_widget_hide(GTK_WIDGET(window));
        }
    }
#endif
    gtk_window_present(window);
}

}  // namespace torvane::gtk::WindowActivation
