#pragma once
// The dock application's one service object: finds the server and the device
// token, builds the device's page URLs, handles deep links, polls the failing
// policy count for the badge, and drives the browser window through setup and
// recovery.
//
// Threads: the main thread (the MainLoop) runs the public calls, the window and
// the poll timer; configuration is read on the background queue; HTTP
// completions arrive on the HTTP client's thread. Every property whose name
// begins with "_" is touched only inside a short block on stateQueue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "browser/BrowserWindowInterface.h"
#include "platform/ApplicationState.h"
#include "platform/BackgroundQueue.h"
#include "platform/ConfigFiles.h"
#include "platform/DockBadge.h"
#include "platform/FatalAlert.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"
#include "platform/PropertyList.h"
#include "platform/Url.h"

namespace torvane {

// A serial queue whose blocks are short and synchronous: a mutex with a name.
class StateQueue {
public:
    explicit StateQueue(std::string label) : label_(std::move(label)) {}
    template <typename Block>
    auto sync(Block&& block) {
        std::lock_guard lock(mutex_);
        return block();
    }
    const std::string& label() const { return label_; }

private:
    std::mutex mutex_;
    std::string label_;
};

class TorvaneService : public std::enable_shared_from_this<TorvaneService> {
public:
    // Where the agent's files are. The program passes its build settings and
    // tokenFileFromEnvironment(); tests pass their own.
    struct ConfigPaths {
        std::string preferencesPath;   // managed preferences ("TorvaneURL")
        std::string launchDaemonPath;  // launch daemon ("EnvironmentVariables" → "TARROW_TORVANE_URL")
        std::string tokenFile;
    };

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

    // "/identifier" under TARROW_ROOT_DIR when that variable is set (even empty),
    // else under "/opt/tarrow"; plain concatenation.
    static std::string tokenFileFromEnvironment();
    static std::string tokenFilePath(const char* rootDir);

    static constexpr std::string_view trimCharacters = "\n\r ";
    static constexpr std::string_view tokenAllowedCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    static const std::set<std::string, std::less<>> validPages;
    static constexpr std::string_view defaultPage = "self-service";

    // Scripts that press the self-service page's buttons after its next load.
    static std::string updateAllScript();
    static std::string installAllScript();

    static constexpr std::chrono::seconds pollInterval{60};
    static constexpr std::chrono::seconds requestTimeout{60};
    static constexpr std::chrono::seconds firstPollAfterRefetch{15};
    static constexpr std::chrono::seconds secondPollAfterRefetch{30};
    static constexpr std::chrono::seconds recheckDelay{5};
    static constexpr int maximumRechecks = 3;
    static constexpr std::uint64_t activityOptions = 0xEFFFFF;
    static constexpr std::string_view activityReason = "Torvane Desktop badge polling";

    // Helpers with no state of their own, public so that they can be checked alone.
    static std::optional<std::string> normalizedTorvaneURL(const PropertyListValue* value);
    static std::optional<std::string> categoryID(const Url& from);

    // What the tests look at; each reads under the state queue.
    struct Snapshot {
        std::optional<std::string> baseURL;
        std::optional<std::string> currentToken;
        bool isSettingUp = false;
        int retryCount = 0;
        std::optional<std::string> pendingPage;
        bool pendingRefetch = false;
        bool pendingUpdateAll = false;
        bool pendingInstallAll = false;
        std::optional<std::string> pendingInstallAllCategoryId;
        bool userRequestedTorvaneUI = false;
        std::optional<std::int64_t> lastBadgeCount;
        std::optional<std::int64_t> pageBadgeCount;
    };
    Snapshot snapshot();
    const std::string& tokenFilePathInUse() const { return tokenFile; }
    bool isDeferredPresentation() const { return deferredPresentationFromHeadlessLaunch; }

private:
    TorvaneService(ConfigPaths paths, Platform platform);

    // Configuration.
    bool resolveConfig();
    std::optional<std::string> readFileTrimmed(const std::string& path);
    std::optional<std::string> readToken();
    void showError(const std::string& message);

    // Page URLs and deep links.
    std::optional<Url> deviceURL(std::string_view page, const std::optional<std::string>& categoryId);
    void triggerUpdateAll();
    void triggerInstallAll(const std::optional<std::string>& categoryId);
    // Queues the script for the next load of the self-service page and shows it.
    void pressPageButton(std::string script, const std::optional<std::string>& categoryId);

    // Polling.
    void fetchDesktopData();
    void updateBadge(const std::string& from);
    void performRefetch();
    void startRefreshTimer();

    // Lifecycle.
    void setup();
    void completeSetup();
    void presentAfterSetup();
    void reloadIfPoliciesStale();

    // Recovery.
    void handleNavigationError();
    void refreshTokenIfNeeded();

    bool isWindowUsable();
    std::shared_ptr<BrowserWindowInterface> currentWindow();
    std::optional<std::string> apiURL(std::string_view endpoint);
    void runDelayed(std::chrono::milliseconds delay, std::function<void(TorvaneService&)> work);
    bool isMainThread() const { return std::this_thread::get_id() == mainThread; }

    Platform platform;
    ConfigPaths paths;
    std::thread::id mainThread;

    // Replaced only on the main thread; read from other threads by the token re-check.
    std::mutex browserWindowMutex;
    std::shared_ptr<BrowserWindowInterface> browserWindow;
    const std::string tokenFile;
    StateQueue stateQueue;
    std::optional<std::string> _baseURL;
    std::optional<std::string> _currentToken;
    bool _isSettingUp = false;
    std::unique_ptr<Timer> refreshTimer;
    std::unique_ptr<ProcessActivity> activityToken;
    int _retryCount = 0;
    std::optional<std::string> _pendingPage;
    bool _pendingRefetch = false;
    bool _pendingUpdateAll = false;
    bool _pendingInstallAll = false;
    std::optional<std::string> _pendingInstallAllCategoryId;
    bool _userRequestedTorvaneUI = false;
    bool deferredPresentationFromHeadlessLaunch = false;
    std::optional<std::int64_t> _lastBadgeCount;
    std::optional<std::int64_t> _pageBadgeCount;

    // Follow-up polls and token re-checks not yet run; cancelled when the service goes.
    std::mutex delayedMutex;
    std::uint64_t nextDelayedId = 0;
    std::map<std::uint64_t, std::unique_ptr<Timer>> delayedWork;
};

}  // namespace torvane
