// The dock application's primary process: the front door's requests, the
// device service, the badge poller and the launcher badge, on GLib and GIO
// only. The window runs in a process of its own (WindowProcess), so this
// process never loads GTK or WebKit while the program runs; the one fatal
// alert, after which the program ends, loads the toolkit module for its dialog.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "BuildConfig.h"
#include "app/gio/DockEntry.h"
#include "app/gio/FrontDoor.h"
#include "app/gio/WindowProcess.h"
#include "browser/DownloadFiles.h"
#include "platform/ConfigFiles.h"
#include "platform/Log.h"
#include "platform/Translation.h"
#include "platform/UiModule.h"
#include "platform/UserDirectories.h"
#include "platform/WorkerPool.h"
#include "platform/gio/GioConnectivityEvents.h"
#include "platform/gio/GioProxySource.h"
#include "platform/gtk/GLibMainLoop.h"
#include "platform/gtk/LauncherEntryBadge.h"
#include "platform/net/CurlHttpClient.h"
#include "service/TorvaneService.h"

using namespace torvane;
using torvane::gtk::adoptGRef;

namespace {

// The alert's dialog needs GTK: the toolkit module is loaded for it (the program ends after it).
class ModuleFatalAlert final : public FatalAlert {
public:
    void show(const std::string& title, const std::string& message, const std::string& englishMessage) override {
        std::string error;
        auto alert = reinterpret_cast<UiModule::ShowFatalAlertFunction>(
            UiModule::symbol(UiModule::showFatalAlertEntryPoint, &error));
        if (!alert) {
            log::programLine("Torvane Desktop: " + englishMessage);
            return;
        }
        alert(title.c_str(), message.c_str(), englishMessage.c_str());
    }
};

// "Active": the window (or its sheet) has the focus; before it is on screen, a
// launch counts as active unless the program was started in the background.
class DockApplicationState final : public ApplicationState {
public:
    DockApplicationState(bool launchedInBackground, std::function<std::shared_ptr<gio::WindowProcess>()> window,
                         std::function<void()> quit)
        : launchedInBackground_(launchedInBackground), window_(std::move(window)), quit_(std::move(quit)) {}

    bool isActive() override {
        auto window = window_();
        if (window && window->isWindowActive()) return true;
        bool visible = window && window->isWindowVisible();
        return !visible && !launchedInBackground_;
    }
    void terminate() override { quit_(); }
    // Nothing throttles a Linux process in the background: the handle only marks the span.
    std::unique_ptr<ProcessActivity> beginActivity(std::uint64_t, const std::string&) override {
        return std::make_unique<ProcessActivity>();
    }

private:
    bool launchedInBackground_;
    std::function<std::shared_ptr<gio::WindowProcess>()> window_;
    std::function<void()> quit_;
};

std::string objectText(GApplication* door, const char* key) {
    const char* value = static_cast<const char*>(g_object_get_data(G_OBJECT(door), key));
    return value ? value : "";
}

std::string takeEnvironment(const char* name) {
    const char* value = g_getenv(name);
    std::string text = value ? value : "";
    g_unsetenv(name);
    return text;
}

// What the front door's signals reach: the service and the window of the moment.
struct Dock {
    std::shared_ptr<TorvaneService> service;
    std::weak_ptr<gio::WindowProcess> window;
    GMainLoop* loop = nullptr;

    // The launch that handed over carried the launcher's startup id or
    // activation token: with it the desktop lets the window come forward.
    void allowFocusForLaunch(GApplication* door) {
        if (auto current = window.lock()) {
            current->setLaunchIdentifiers(objectText(door, FrontDoor::startupIdKey),
                                          objectText(door, FrontDoor::activationTokenKey));
        }
    }
    void handleLink(const char* uri) {
        auto url = Url::parse(uri);
        if (!url || url->schemeLower() != "torvane") return;  // not ours: ignored
        service->handleTorvaneURL(*url);
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int torvane_dock_run(void* frontDoor, const char* openURL,
                                                                       int launchedInBackground) {
    auto door = adoptGRef(G_APPLICATION(frontDoor));
    g_set_prgname(build::AppIdentifier);
    g_set_application_name("Torvane Desktop");
    // The fatal alert's message is worded here, before the toolkit is loaded for it.
    translation::start();
    // This launch's own startup id or activation token is for its first
    // window; the window process gets it with the first show, and no program
    // started later inherits it.
    std::string launchStartupId = takeEnvironment("DESKTOP_STARTUP_ID");
    std::string launchToken = takeEnvironment("XDG_ACTIVATION_TOKEN");

    Dock dock;
    dock.loop = g_main_loop_new(nullptr, FALSE);
    // The threads that call back into the service stop before it goes, so that
    // it (and the platform it holds) is destroyed here, on the main thread.
    auto background = std::make_shared<WorkerPool>(2);
    // Downloads this program was ended in the middle of left their private directories behind.
    {
        const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        if (auto downloads = DownloadFiles::downloadsFolder(
                special ? std::optional<std::string>(special) : std::nullopt, std::string(g_get_home_dir()))) {
            background->async([folder = *downloads] { DownloadFiles::removeStalePrivateDirectories(folder); });
        }
    }
    // The desktop's proxy settings, as the window's web view follows them.
    auto http = std::make_shared<net::CurlHttpClient>("TorvaneDesktop", std::make_shared<gio::GioProxySource>());
    auto mainLoop = std::make_shared<gtk::GLibMainLoop>();
    auto quit = [loop = dock.loop] { g_main_loop_quit(loop); };
    gio::WindowProcess::Options windowOptions{ownExecutablePath(), gio::WindowProcess::gracePeriodFromEnvironment()};

    TorvaneService::Platform platform;
    platform.mainLoop = mainLoop;
    platform.background = background;
    platform.http = http;
    platform.badge = std::make_shared<gtk::LauncherEntryBadge>(std::string(build::AppIdentifier) + ".desktop");
    platform.files = std::make_shared<FileSystemConfigFiles>();
    platform.alert = std::make_shared<ModuleFatalAlert>();
    platform.connectivity = gio::makeConnectivityEvents();
    platform.application = std::make_shared<DockApplicationState>(
        launchedInBackground != 0, [&dock] { return dock.window.lock(); }, quit);
    platform.makeBrowserWindow = [&dock, mainLoop, windowOptions, quit, &launchStartupId,
                                  &launchToken]() -> std::shared_ptr<BrowserWindowInterface> {
        auto window = gio::WindowProcess::create(mainLoop, windowOptions);
        window->setLaunchIdentifiers(std::exchange(launchStartupId, {}), std::exchange(launchToken, {}));
        window->onReloadRequested = [&dock] {
            if (dock.service) dock.service->reloadCurrentPage();
        };
        window->onQuitRequested = quit;
        dock.window = window;
        return window;
    };
    dock.service = TorvaneService::create(
        {build::AgentPreferencesPath, build::AgentLaunchDaemonPath, AgentConfiguration::tokenFileFromEnvironment()},
        std::move(platform));

    // Requests of later launches, from the bus.
    gulong activateHandler = g_signal_connect(door.get(), "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                                                  auto* self = static_cast<Dock*>(data);
                                                  self->allowFocusForLaunch(app);
                                                  self->service->run();
                                              }),
                                              &dock);
    gulong openHandler = g_signal_connect(
        door.get(), "open", G_CALLBACK(+[](GApplication* app, GFile** files, gint count, const gchar*, gpointer data) {
            auto* self = static_cast<Dock*>(data);
            self->allowFocusForLaunch(app);
            for (gint i = 0; i < count; ++i) {
                gtk::GUniquePtr<char> uri(g_file_get_uri(files[i]));
                if (uri) self->handleLink(uri.get());
            }
        }),
        &dock);
    // The launch itself, once the loop runs: the window (or setup), then its link.
    std::optional<std::string> launchLink = openURL ? std::optional<std::string>(openURL) : std::nullopt;
    mainLoop->post([&dock, launchLink] {
        dock.service->run();
        if (launchLink) dock.handleLink(launchLink->c_str());
    });
    g_main_loop_run(dock.loop);

    g_signal_handler_disconnect(door.get(), activateHandler);
    g_signal_handler_disconnect(door.get(), openHandler);
    // A worker may be waiting for work posted to the loop (the fatal alert):
    // dropping that work releases it, so that the pool's threads can be joined.
    mainLoop->stop();
    http->shutdown();
    background->shutdown();
    dock.service.reset();  // the window process is told to quit
    g_main_loop_unref(dock.loop);
    return 0;
}
