// Entry points of the toolkit module (see platform/UiModule.h).
#include <gtk/gtk.h>

#include <memory>

#include "BuildConfig.h"
#include "app/gtk/DockApplication.h"
#include "browser/DownloadFiles.h"
#include "browser/gtk/BrowserWindowFactory.h"
#include "notify/ChildDelegate.h"
#include "notify/ExitCode.h"
#include "notify/NotificationLock.h"
#include "notify/NotifyCommand.h"
#include "platform/ConfigFiles.h"
#include "platform/Log.h"
#include "platform/UserDirectories.h"
#include "platform/WorkerPool.h"
#include "platform/gio/GioConnectivityEvents.h"
#include "platform/gio/GioProxySource.h"
#include "platform/gtk/GLibMainLoop.h"
#include "platform/gtk/GtkApplicationState.h"
#include "platform/gtk/GtkFatalAlert.h"
#include "platform/gtk/LauncherEntryBadge.h"
#include "platform/gtk/WindowActivation.h"
#include "platform/net/CurlHttpClient.h"
#include "service/TorvaneService.h"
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

extern "C" __attribute__((visibility("default"))) int torvane_ui_run_gui(int argc, char** argv, void* frontDoor,
                                                                         const char* openURL,
                                                                         int launchedInBackground) {
    auto door = adoptGRef(G_APPLICATION(frontDoor));
    // Wayland desktops match a window to its desktop entry by the window's
    // application id, which GTK takes from the program name; X11's window
    // class stays the one the desktop entry names.
    g_set_prgname(build::AppIdentifier);
    gdk_set_program_class("TorvaneDesktop");
    // This launch's own startup id or activation token is for its first
    // window; the programs it starts later must not inherit it.
    {
        const char* id = g_getenv("DESKTOP_STARTUP_ID");
        const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
        gtk::WindowActivation::setLaunchIdentifiers(id, token);
        g_unsetenv("XDG_ACTIVATION_TOKEN");
    }
    if (!gtk_init_check(&argc, &argv)) {
        log::programLine("Torvane Desktop: No display is available.");
        return 1;
    }
    addOwnIcons();
    // The front door owns the application's name; this object has none of its
    // own and only gathers windows, menus and shortcuts.
    gtk::DockApplication dock(adoptGRef(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE)), std::move(door));
    // The threads that call back into the service stop before it goes, so that
    // it (and the platform it holds) is destroyed here, on the main thread.
    auto background = std::make_shared<WorkerPool>(2);
    // Downloads this program was ended in the middle of left their private directories behind.
    if (auto downloads = gtk::WebKitBrowserView::downloadsFolder()) {
        background->async([folder = *downloads] { DownloadFiles::removeStalePrivateDirectories(folder); });
    }
    // The desktop's proxy settings, as the window's web view follows them.
    auto http = std::make_shared<net::CurlHttpClient>("TorvaneDesktop", std::make_shared<gio::GioProxySource>());
    TorvaneService::Platform platform;
    auto mainLoop = std::make_shared<gtk::GLibMainLoop>();
    platform.mainLoop = mainLoop;
    platform.background = background;
    platform.http = http;
    platform.badge = std::make_shared<gtk::LauncherEntryBadge>(std::string(build::AppIdentifier) + ".desktop");
    platform.files = std::make_shared<FileSystemConfigFiles>();
    platform.alert = std::make_shared<gtk::GtkFatalAlert>();
    platform.connectivity = gio::makeConnectivityEvents();
    platform.application =
        std::make_shared<gtk::GtkApplicationState>(launchedInBackground != 0, [&dock] { dock.quit(); });
    gtk::WebKitBrowserView::Options windowOptions;
    windowOptions.application = dock.ui();
    platform.makeBrowserWindow = [mainLoop = platform.mainLoop, http,
                                  windowOptions]() -> std::shared_ptr<BrowserWindowInterface> {
        return gtk::makeBrowserWindow(mainLoop, http, windowOptions);
    };
    auto service = TorvaneService::create(
        {build::AgentPreferencesPath, build::AgentLaunchDaemonPath, AgentConfiguration::tokenFileFromEnvironment()},
        std::move(platform));
    int status = dock.run(service, openURL ? std::optional<std::string>(openURL) : std::nullopt);
    // A worker may be waiting for work posted to the loop (the fatal alert):
    // dropping that work releases it, so that the pool's threads can be joined.
    mainLoop->stop();
    http->shutdown();
    background->shutdown();
    service.reset();
    return status;
}

extern "C" __attribute__((visibility("default"))) void torvane_ui_run_toast(const char* url, int handshakeFD,
                                                                            int lockFD) {
    // Placing the card in a corner and grabbing the break-glass key need X11
    // (XWayland on a Wayland session); other backends only as a last resort.
    gdk_set_allowed_backends("x11,*");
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
