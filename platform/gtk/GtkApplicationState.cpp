/*
 * Works out whether the program is in front from GTK's list of toplevel windows, read afresh on
 * each call, and ends the program through the callback given at construction.
 */
#include "platform/gtk/GtkApplicationState.h"

#include <gtk/gtk.h>

#include "platform/gtk/GRef.h"

namespace torvane::gtk {

bool GtkApplicationState::isActive() {
    GUniquePtr<GList> windows(gtk_window_list_toplevels());  // the windows themselves are not ours
    bool anyActive = false;
    bool anyVisible = false;
    for (GList* item = windows.get(); item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        anyVisible = anyVisible || gtk_widget_get_visible(GTK_WIDGET(window));
        anyActive = anyActive || gtk_window_is_active(window);
    }
    if (anyActive) return true;
    // No window has the focus here: a visible one makes the answer false, while with none visible,
    // even if hidden ones exist, the way of launching decides.
    return !anyVisible && !launchedInBackground_;
}

void GtkApplicationState::terminate() {
    if (quit_) quit_();
}

std::unique_ptr<ProcessActivity> GtkApplicationState::beginActivity(std::uint64_t, const std::string&) {
    return std::make_unique<ProcessActivity>();
}

}  // namespace torvane::gtk
