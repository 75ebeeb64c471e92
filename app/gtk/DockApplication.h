#pragma once
// The dock application's primary instance on GTK: the menus and their
// shortcuts, and the requests that reach it through the front door (a second
// launch's Activate or Open, D-Bus activation, the desktop's launchers), all
// passed to the one device service.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/GRef.h"
#include "service/TorvaneService.h"

namespace torvane::gtk {

class DockApplication {
public:
    // ui: the toolkit's application object (windows, menus, shortcuts); frontDoor:
    // the GApplication that owns the application's name on the bus.
    DockApplication(GRefPtr<GtkApplication> ui, GRefPtr<GApplication> frontDoor);
    ~DockApplication();
    DockApplication(const DockApplication&) = delete;
    DockApplication& operator=(const DockApplication&) = delete;

    // Runs until the user quits; the service is created by then (see attach).
    // launchLink: the deep link this launch was started with.
    int run(std::shared_ptr<TorvaneService> service, std::optional<std::string> launchLink);

    // Ends the main loop after the current event ("Quit", a fatal alert).
    void quit();

    GtkApplication* ui() const { return ui_.get(); }

private:
    void buildMenus();
    void handleLink(const char* uri);
    void allowFocusForLaunch();
    void runEditingCommand(const char* command);

    static void onStartup(GApplication*, gpointer self);
    static void onLaunched(GApplication*, gpointer self);
    static void onActivate(GApplication*, gpointer self);
    static void onOpen(GApplication*, GFile** files, gint count, const gchar* hint, gpointer self);

    GRefPtr<GtkApplication> ui_;
    GRefPtr<GApplication> frontDoor_;
    std::shared_ptr<TorvaneService> service_;
    std::optional<std::string> launchLink_;
    gulong activateHandler_ = 0;
    gulong openHandler_ = 0;
};

}  // namespace torvane::gtk
