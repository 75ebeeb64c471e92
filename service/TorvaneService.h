#pragma once
// The dock application's one service object. It finds the server and the
// device token (AgentConfiguration), builds the device's page URLs
// (DevicePages), acts on deep links (DeepLink), keeps the badge
// (BadgePoller), and owns the browser window through setup and recovery.
//
// Threads: the main thread (the MainLoop) runs the public calls, the window and
// the poll timer; configuration is read on the background queue; HTTP
// completions arrive on the HTTP client's thread. Every property whose name
// begins with "_" lives in ServiceState and is touched only inside a short
// block on stateQueue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "browser/BrowserWindowInterface.h"
#include "platform/ApplicationState.h"
#include "platform/BackgroundQueue.h"
#include "platform/ConfigFiles.h"
#include "platform/ConnectivityEvents.h"
#include "platform/DockBadge.h"
#include "platform/FatalAlert.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"
#include "platform/PendingWork.h"
#include "platform/RandomSource.h"
#include "platform/Url.h"
#include "service/AgentConfiguration.h"
#include "service/BadgePoller.h"
#include "service/ServiceState.h"
#include "service/StateQueue.h"

namespace torvane {

class TorvaneService : public std::enable_shared_from_this<TorvaneService> {
public:
    using ConfigPaths = AgentConfiguration::Paths;

    // The platform the service runs on, one collaborator per concern.
    struct Platform {
        std::shared_ptr<MainLoop> mainLoop;
        std::shared_ptr<BackgroundQueue> background;
        std::shared_ptr<HttpClient> http;
        std::shared_ptr<DockBadge> badge;
        std::shared_ptr<ConfigFiles> files;
        std::shared_ptr<FatalAlert> alert;
        std::shared_ptr<ApplicationState> application;
        BrowserWindowFactory makeBrowserWindow;
        // Network back, computer awake; none: no such events.
        std::shared_ptr<ConnectivityEvents> connectivity;
        // Spreads the polls; none: the system's.
        std::shared_ptr<RandomSource> random;
    };

    // Construct on the main thread.
    static std::shared_ptr<TorvaneService> create(ConfigPaths paths, Platform platform);
    ~TorvaneService();
    TorvaneService(const TorvaneService&) = delete;
    TorvaneService& operator=(const TorvaneService&) = delete;

    // Called by the application delegate on the main thread.
    void run();
    void onApplicationDidBecomeActive();
    void reloadCurrentPage();
    // A deep link whose scheme the caller already checked.
    void handleTorvaneURL(const Url& url);
    // When the window shows its page for an unreachable server, loads the page
    // that failed again (once: not while a load is under way). Safe to call at
    // any time, on the main thread: otherwise it does nothing. The page's
    // "Try Again" button comes here too.
    void retryUnreachablePage();

    static constexpr std::chrono::seconds recheckDelay{5};
    static constexpr int maximumRechecks = 3;
    static constexpr std::uint64_t activityOptions = 0xEFFFFF;
    static constexpr std::string_view activityReason = "Torvane Desktop badge polling";

    // What the tests look at: the guarded state, copied in one block.
    using Snapshot = ServiceState;
    Snapshot snapshot() { return stateQueue->snapshot(); }
    const std::string& tokenFilePathInUse() const { return configuration.tokenFile(); }
    bool isDeferredPresentation() const { return deferredPresentationFromHeadlessLaunch; }

private:
    TorvaneService(ConfigPaths paths, Platform platform);

    // Configuration.
    bool resolveConfig();
    // message in the user's language, englishMessage for the log.
    void showError(const std::string& message, const std::string& englishMessage);

    // Page URLs and deep links.
    std::optional<Url> deviceURL(std::string_view page, const std::optional<std::string>& categoryId);
    // Queues the script for the next load of the self-service page and shows it.
    void pressPageButton(std::string script, const std::optional<std::string>& categoryId);
    void showPage(const std::optional<std::string>& page);

    // Lifecycle.
    void setup();
    void completeSetup();
    void presentAfterSetup();
    void reloadIfPoliciesStale();

    // Recovery.
    void handleNavigationError();
    void refreshTokenIfNeeded();
    // The network came back or the computer woke: everything that waits for
    // the server to be reachable again starts here.
    void connectivityRestored();

    // Main thread only: a strong reference must not end on another thread,
    // where the window would be torn down.
    bool isWindowUsable();
    std::shared_ptr<BrowserWindowInterface> currentWindow();
    // Any thread; never keeps the window alive.
    std::weak_ptr<BrowserWindowInterface> windowReference();
    // Runs work on the window on the main thread, if the window is still there then.
    void postToWindow(std::function<void(BrowserWindowInterface&)> work);
    bool isMainThread() const { return std::this_thread::get_id() == mainThread; }

    Platform platform;
    AgentConfiguration configuration;
    std::thread::id mainThread;
    std::shared_ptr<StateQueue<ServiceState>> stateQueue;
    std::shared_ptr<BadgePoller> poller;

    // Replaced only on the main thread; other threads (the token re-check) see
    // it only through windowReference(). Windows are released on the main thread.
    std::mutex browserWindowMutex;
    std::shared_ptr<BrowserWindowInterface> browserWindow;

    // Main thread only.
    std::unique_ptr<ProcessActivity> activityToken;
    bool deferredPresentationFromHeadlessLaunch = false;

    // Token re-checks not yet run; cancelled when the service goes.
    PendingWork rechecks;
};

}  // namespace torvane
