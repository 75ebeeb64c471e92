#pragma once
// The dock application's window process on GTK: the menus and their
// shortcuts around the window. What the menus ask of the program as a whole
// (View › Reload Page, Quit) goes to the primary process, which decides.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>

#include "platform/gtk/GRef.h"

namespace torvane::gtk {

class DockApplication {
public:
    // ui: the toolkit's application object (windows, menus, shortcuts).
    explicit DockApplication(GRefPtr<GtkApplication> ui);
    ~DockApplication();
    DockApplication(const DockApplication&) = delete;
    DockApplication& operator=(const DockApplication&) = delete;

    // The menu's Reload Page and Quit.
    std::function<void()> onReloadRequested;
    std::function<void()> onQuitRequested;
    // Once the main loop runs.
    std::function<void()> onStarted;

    // Runs until quit() is called.
    int run();
    // Ends the main loop after the current event.
    void quit();

    GtkApplication* ui() const { return ui_.get(); }

private:
    void buildMenus();
    void runEditingCommand(const char* command);

    static void onStartup(GApplication*, gpointer self);
    static void onLaunched(GApplication*, gpointer self);

    GRefPtr<GtkApplication> ui_;
    bool started_ = false;
};

}  // namespace torvane::gtk
