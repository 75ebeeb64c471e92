// Entry points of the toolkit module (see platform/UiModule.h).
#include <gtk/gtk.h>

#include <memory>

#include "BuildConfig.h"
#include "app/gtk/DockApplication.h"
#include "app/gtk/WindowChild.h"
#include "browser/WindowProtocol.h"
#include "browser/gtk/BrowserWindowFactory.h"
#include "notify/ChildDelegate.h"
#include "notify/ExitCode.h"
#include "notify/NotificationLock.h"
#include "notify/NotifyCommand.h"
#include "platform/Log.h"
#include "platform/StartupTrace.h"
#include "platform/Translation.h"
#include "platform/UserDirectories.h"
#include "platform/gio/GioProxySource.h"
#include "platform/gtk/GLibMainLoop.h"
#include "platform/gtk/GtkFatalAlert.h"
#include "platform/net/CurlHttpClient.h"
#include "toast/gtk/ToastWindowFactory.h"

using namespace torvane;
using torvane::gtk::adoptGRef;

namespace {

// The application's icon (the window's, About's logo) from the share/icons
// beside the program: an install into a prefix the desktop's data directories
// do not name, and the build tree, which lays its icons out the same way.
void addOwnIcons() {
    std::string program = ownExecutablePath();
    if (program.empty()) return;
    gtk::GUniquePtr<char> folder(g_path_get_dirname(program.c_str()));
    gtk::GUniquePtr<char> icons(g_build_filename(folder.get(), "..", "share", "icons", nullptr));
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.get());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int torvane_ui_run_window(int argc, char** argv, int ipcFD) {
    // Wayland desktops match a window to its desktop entry by the window's
    // application id, which GTK takes from the program name; X11's window
    // class stays the one the desktop entry names.
    g_set_prgname(build::AppIdentifier);
    gdk_set_program_class("TorvaneDesktop");
    translation::start();
    if (!gtk_init_check(&argc, &argv)) {
        log::programLine("Torvane Desktop: No display is available.");
        // Which one: the next look at a failure starts there.
        const char* display = gdk_get_display_arg_name();
        const char* wayland = g_getenv("WAYLAND_DISPLAY");
        WindowProtocol::logger().error(std::string("The window cannot open the display (DISPLAY ") +
                                       (display ? display : "unset") + ", WAYLAND_DISPLAY " +
                                       (wayland ? wayland : "unset") + ")");
        return 1;
    }
    startup::mark("toolkit ready");
    addOwnIcons();
    // No id of its own (the primary's front door owns the application's name):
    // this object only gathers the window, menus and shortcuts.
    gtk::DockApplication dock(adoptGRef(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE)));
    auto mainLoop = std::make_shared<gtk::GLibMainLoop>();
    // The window's own requests (the transparency link), through the desktop's proxy settings.
    auto http = std::make_shared<net::CurlHttpClient>("TorvaneDesktop", std::make_shared<gio::GioProxySource>());
    gtk::WebKitBrowserView::Options windowOptions;
    windowOptions.application = dock.ui();
    gtk::WindowChild::Environment environment;
    environment.makeWindow = [mainLoop, http, windowOptions] {
        return gtk::makeBrowserWindow(mainLoop, http, windowOptions);
    };
    environment.isActive = [] {
        gtk::GUniquePtr<GList> windows(gtk_window_list_toplevels());  // the windows themselves are not ours
        for (GList* item = windows.get(); item; item = item->next) {
            if (gtk_window_is_active(GTK_WINDOW(item->data))) return true;
        }
        return false;
    };
    environment.quit = [&dock] { dock.quit(); };
    auto child = gtk::WindowChild::create(ipcFD, std::move(environment));
    std::weak_ptr<gtk::WindowChild> weak = child;
    dock.onStarted = [weak, ui = dock.ui()] {
        auto self = weak.lock();
        if (!self) return;
        self->start();
        // The focus moving between our windows and others is state the primary asks about.
        g_signal_connect_data(
            ui, "window-added", G_CALLBACK(+[](GtkApplication*, GtkWindow* window, gpointer data) {
                g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer owner) {
                                     if (auto reporter = static_cast<std::weak_ptr<gtk::WindowChild>*>(owner)->lock()) {
                                         reporter->reportState();
                                     }
                                 }),
                                 data);
            }),
            new std::weak_ptr<gtk::WindowChild>(weak),
            +[](gpointer owner, GClosure*) { delete static_cast<std::weak_ptr<gtk::WindowChild>*>(owner); },
            GConnectFlags(0));
    };
    dock.onReloadRequested = [weak] {
        if (auto self = weak.lock()) self->send(WindowProtocol::ReloadRequested{});
    };
    dock.onQuitRequested = [weak] {
        if (auto self = weak.lock()) self->send(WindowProtocol::QuitRequested{});
    };
    int status = dock.run();
    // The web view and WebKit's processes go with the window, before this process ends.
    child->closeWindow();
    child.reset();
    mainLoop->stop();
    http->shutdown();
    return status;
}

extern "C" __attribute__((visibility("default"))) void torvane_ui_show_fatal_alert(const char* title,
                                                                                   const char* message,
                                                                                   const char* englishMessage) {
    g_set_prgname(build::AppIdentifier);
    gdk_set_program_class("TorvaneDesktop");
    translation::start();
    if (!gtk_init_check(nullptr, nullptr)) {
        log::programLine(std::string("Torvane Desktop: ") + englishMessage);
        return;
    }
    addOwnIcons();
    gtk::GtkFatalAlert().show(title, message, englishMessage);
}

extern "C" __attribute__((visibility("default"))) void torvane_ui_run_toast(const char* url, int handshakeFD,
                                                                            int lockFD) {
    // Placing the card in a corner and grabbing the break-glass key need X11
    // (XWayland on a Wayland session); other backends only as a last resort.
    gdk_set_allowed_backends("x11,*");
    translation::start();
    bool haveDisplay = gtk_init_check(nullptr, nullptr);
    auto parsed = Url::parse(url);
    if (!parsed) return;
    ChildDelegate::Environment environment;
    environment.hasScreens = [haveDisplay] {
        if (!haveDisplay) return false;
        GdkDisplay* display = gdk_display_get_default();
        return display && gdk_display_get_n_monitors(display) > 0;
    };
    environment.releaseLock = [lockFD] { NotificationLock::release(lockFD); };
    environment.makeToast = [](const Url& toastURL, const log::Logger& logger) -> std::shared_ptr<ToastPresenter> {
        return gtk::makeToastWindow(toastURL, logger);
    };
    auto delegate = std::make_shared<ChildDelegate>(*parsed, Handshake(handshakeFD), NotifyCommand::logger(),
                                                    std::move(environment));
    delegate->applicationDidFinishLaunching();
    gtk_main();
}
