/*
 * Brings up the browser window and keeps its page in step with the device token and the badge
 * count. run() claims the setup, setup() reads the configuration on the background queue,
 * completeSetup() builds the window on the main loop and starts the poller, and
 * presentAfterSetup() decides whether to show it. Deep links that arrive before the window is
 * usable leave flags in the guarded state for completeSetup() to collect. Later, poll ticks,
 * window callbacks, navigation errors and connectivity events lead to token checks or reloads. The
 * callbacks hold the service weakly, so they do nothing once it is gone.
 */
#include "service/TorvaneService.h"

#include <future>
#include <utility>
#include <variant>

#include "BuildConfig.h"
#include "platform/StartupTrace.h"
#include "platform/Translation.h"
#include "service/DeepLink.h"
#include "service/DevicePages.h"

namespace torvane {
namespace {

// Kept in English here because showError needs both texts: completeSetup passes tr() of it for the
// user and the original as the English message.
constexpr const char* selfServiceURLMessage =
    trNoop("Unable to construct self-service URL. Check Torvane configuration.");

// Makes sure a caller waiting for posted work is released even if the work is
// dropped unrun (the main loop went away).
struct CompletionSignal {
    // Shared, so that each copy of the signal completes the same promise.
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    void fire() const {
        try {
            // A second set_value on one promise throws; catching it makes repeated calls to fire()
            // harmless.
            promise->set_value();
        } catch (const std::future_error&) {}
    }
};

}  // namespace

std::shared_ptr<TorvaneService> TorvaneService::create(ConfigPaths paths, Platform platform) {
    // The callbacks are attached here and not in the constructor, because no weak pointer to the
    // service exists until a shared_ptr owns it. They must stay weak: the service owns the poller
    // and shares the connectivity events, so a strong capture would form a cycle and the
    // destructor would never run.
    auto service = std::shared_ptr<TorvaneService>(new TorvaneService(std::move(paths), std::move(platform)));
    std::weak_ptr<TorvaneService> weak = service;
    service->poller->onTick = [weak] {
        if (auto self = weak.lock()) self->refreshTokenIfNeeded();
    };
    // The server answering a poll again, or the network coming back, is the
    // moment to try the page again if the window shows that it could not load it.
    service->poller->onReachableAgain = [weak] {
        if (auto self = weak.lock()) self->retryUnreachablePage();
    };
    if (auto& events = service->platform.connectivity) {
        auto restored = [weak] {
            if (auto self = weak.lock()) self->connectivityRestored();
        };
        events->onNetworkUp = restored;
        events->onResumed = restored;
    }
    return service;
}

// Members are initialised in the order the header declares them, and this relies on it:
// configuration and poller read the member platform, since platformIn has been moved from, and
// poller needs stateQueue. The poller gets the same queue, so both work on one state. The
// constructing thread is recorded as the main one, which showError depends on.
TorvaneService::TorvaneService(ConfigPaths configPaths, Platform platformIn)
    : platform(std::move(platformIn)),
      configuration(std::move(configPaths), platform.files),
      mainThread(std::this_thread::get_id()),
      stateQueue(std::make_shared<StateQueue<ServiceState>>(std::string(build::AppIdentifier) + ".state")),
      poller(BadgePoller::create(
          {platform.mainLoop, platform.background, platform.http, platform.badge, platform.random, {}, {}},
          stateQueue)),
      rechecks(platform.background) {}

TorvaneService::~TorvaneService() {
    rechecks.cancelAll();
    poller->stop();
    activityToken.reset();
}

// Configuration

bool TorvaneService::resolveConfig() {
    auto base = configuration.baseURL();
    if (auto* failure = std::get_if<AgentConfiguration::Failure>(&base)) {
        showError(failure->message, failure->englishMessage);
        return false;
    }
    // The base URL is stored before the token is read, so it stays set even if the token turns out
    // to be missing. File reading stays outside the sync blocks, which keeps the lock short.
    stateQueue->sync([&](ServiceState& s) { s._baseURL = std::get<std::string>(base); });

    auto token = configuration.readToken();
    if (!token) {
        auto failure = configuration.tokenFailure();
        showError(failure.message, failure.englishMessage);
        return false;
    }
    stateQueue->sync([&](ServiceState& s) { s._currentToken = token; });
    return true;
}

void TorvaneService::showError(const std::string& message, const std::string& englishMessage) {
    // Captures the two collaborators and the texts instead of the service, so the posted alert
    // does not depend on the service's lifetime.
    auto present = [alert = platform.alert, application = platform.application, message, englishMessage] {
        alert->show(std::string(BrowserWindowInterface::windowTitle), message, englishMessage);
        application->terminate();
    };
    // On the main thread the alert must run directly: posting it and then waiting would block the
    // very thread that has to run it.
    if (isMainThread()) {
        present();
        return;
    }
    CompletionSignal signal;
    auto done = signal.promise->get_future();
    // A shared_ptr holding null still runs its deleter when the last copy goes. The posted closure
    // carries a copy, so the signal fires when that closure is destroyed, whether it ran or not.
    auto guard = std::shared_ptr<void>(nullptr, [signal](void*) { signal.fire(); });
    platform.mainLoop->post([present, guard]() { present(); });
    // Without this reset the local copy would keep the guard alive and the wait below would never
    // end.
    guard.reset();
    done.wait();
}

// Page URLs and deep links

std::optional<Url> TorvaneService::deviceURL(std::string_view page, const std::optional<std::string>& categoryId) {
    // Both values are copied in one block, so they come from the same moment although the token
    // can change on another thread.
    auto [base, token] = stateQueue->sync([](ServiceState& s) { return std::pair(s._baseURL, s._currentToken); });
    if (!base || !token) return std::nullopt;
    return DevicePages::deviceURL(*base, *token, page, categoryId);
}

void TorvaneService::handleTorvaneURL(const Url& url) {
    bool usable = isWindowUsable();
    // Lets presentAfterSetup show the window even when the application is not active.
    if (!usable) stateQueue->sync([](ServiceState& s) { s._userRequestedTorvaneUI = true; });

    auto request = DeepLink::parse(url);
    if (std::holds_alternative<DeepLink::Refetch>(request)) {
        // Test and flag share one block because resolveConfig sets the base URL on the background
        // queue. The refetch therefore either runs now or is left for completeSetup, with no gap
        // between the two.
        bool configured = stateQueue->sync([](ServiceState& s) {
            if (s._baseURL) return true;
            s._pendingRefetch = true;
            return false;
        });
        if (configured) poller->performRefetch();
        run();
    } else if (std::holds_alternative<DeepLink::UpdateAll>(request)) {
        if (usable) {
            pressPageButton(DevicePages::updateAllScript(), std::nullopt);
        } else {
            stateQueue->sync([](ServiceState& s) { s._pendingUpdateAll = true; });
            run();
        }
    } else if (auto* installAll = std::get_if<DeepLink::InstallAll>(&request)) {
        if (usable) {
            pressPageButton(DevicePages::installAllScript(), installAll->categoryId);
        } else {
            stateQueue->sync([&](ServiceState& s) {
                s._pendingInstallAll = true;
                s._pendingInstallAllCategoryId = installAll->categoryId;
            });
            run();
        }
    } else {
        auto& page = std::get<DeepLink::ShowPage>(request).page;
        if (usable) {
            showPage(page);
        } else {
            stateQueue->sync([&](ServiceState& s) { s._pendingPage = page; });
            run();
        }
    }
}

void TorvaneService::showPage(const std::optional<std::string>& page) {
    std::optional<Url> pageURL;
    if (page) pageURL = deviceURL(*page, std::nullopt);
    // Reached with no page named or no URL to be had; the window then comes forward with the page
    // it already has.
    if (!pageURL) {
        postToWindow([](BrowserWindowInterface& w) { w.show(); });
        return;
    }
    // The page about to load will reflect the latest count. Recording that now keeps
    // reloadIfPoliciesStale from loading it a second time when the window reports that it is
    // shown.
    stateQueue->sync([](ServiceState& s) { s._pageBadgeCount = s._lastBadgeCount; });
    postToWindow([target = *pageURL](BrowserWindowInterface& w) {
        w.reload(target);
        w.show();
    });
}

void TorvaneService::pressPageButton(std::string script, const std::optional<std::string>& categoryId) {
    auto url = deviceURL(DevicePages::defaultPage, categoryId);
    // Leaves before the count is touched, so _pageBadgeCount is not marked current for a page that
    // will not load.
    if (!url || windowReference().expired()) return;
    stateQueue->sync([](ServiceState& s) { s._pageBadgeCount = s._lastBadgeCount; });
    postToWindow([target = *url, script = std::move(script)](BrowserWindowInterface& w) {
        // The script must be queued before the reload, since it is meant for the load that the
        // next line starts.
        w.runOnNextLoad(script);
        w.reload(target);
        w.show();
    });
}

// Lifecycle

std::shared_ptr<BrowserWindowInterface> TorvaneService::currentWindow() {
    std::lock_guard lock(browserWindowMutex);
    return browserWindow;
}

std::weak_ptr<BrowserWindowInterface> TorvaneService::windowReference() {
    std::lock_guard lock(browserWindowMutex);
    return browserWindow;
}

bool TorvaneService::isWindowUsable() {
    auto window = currentWindow();
    return window && window->isAvailable();
}

void TorvaneService::postToWindow(std::function<void(BrowserWindowInterface&)> work) {
    // Only a weak reference travels with the work, and it is locked on the main loop. The caller's
    // thread therefore never holds the window, and work for a window released in the meantime is
    // dropped.
    auto window = windowReference();
    if (window.expired()) return;
    platform.mainLoop->post([window, work = std::move(work)] {
        if (auto w = window.lock()) work(*w);
    });
}

void TorvaneService::run() {
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    if (isWindowUsable()) {
        platform.mainLoop->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->deferredPresentationFromHeadlessLaunch = false;
            if (auto window = self->currentWindow()) window->show();
        });
        return;
    }
    // Test and set in one block, so that several calls to run() start one setup. The flag stays
    // true across setup() and completeSetup() until presentAfterSetup() or a failure clears it.
    bool startsSetup = stateQueue->sync([](ServiceState& s) {
        if (s._isSettingUp) return false;
        s._isSettingUp = true;
        return true;
    });
    if (!startsSetup) return;
    platform.background->async([weak] {
        if (auto self = weak.lock()) self->setup();
    });
}

void TorvaneService::setup() {
    if (!resolveConfig()) {
        // Clearing the flag lets a later run() try again.
        stateQueue->sync([](ServiceState& s) { s._isSettingUp = false; });
        return;
    }
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    platform.mainLoop->post([weak] {
        if (auto self = weak.lock()) self->completeSetup();
    });
}

void TorvaneService::completeSetup() {
    startup::mark("configuration read");
    struct Pending {
        std::string page;
        bool refetch;
        bool updateAll;
        bool installAll;
        std::optional<std::string> category;
    };
    // Copies and clears the requests in one block, so each is taken once and a link arriving
    // during the copy is not wiped unseen.
    auto pending = stateQueue->sync([](ServiceState& s) {
        Pending p{s._pendingPage.value_or(std::string(DevicePages::defaultPage)), s._pendingRefetch,
                  s._pendingUpdateAll, s._pendingInstallAll, s._pendingInstallAllCategoryId};
        s._pendingPage.reset();
        s._pendingRefetch = false;
        s._pendingUpdateAll = false;
        s._pendingInstallAll = false;
        s._pendingInstallAllCategoryId.reset();
        return p;
    });

    if (pending.refetch) poller->performRefetch();

    std::string page = pending.page;
    std::optional<std::string> category;
    // A button request overrides a pending page, because its script belongs to the default page.
    // With page "x" and an install-all both waiting, the default page is loaded with the
    // install-all's category.
    if (pending.updateAll || pending.installAll) {
        page = DevicePages::defaultPage;
        if (pending.installAll) category = pending.category;
    }
    auto url = deviceURL(page, category);
    if (!url) {
        stateQueue->sync([](ServiceState& s) { s._isSettingUp = false; });
        showError(tr(selfServiceURLMessage), selfServiceURLMessage);
        return;
    }

    auto window = platform.makeBrowserWindow();
    std::shared_ptr<BrowserWindowInterface> previous;
    {
        std::lock_guard lock(browserWindowMutex);
        previous = std::exchange(browserWindow, window);
    }
    // Torn down here, on the main thread and outside the lock: its teardown may call into the service.
    previous.reset();
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    // The callbacks go in before preload(), so an error in the first load already finds its
    // handler. They are weak because the service owns the window.
    window->onNavigationError = [weak] {
        if (auto self = weak.lock()) self->handleNavigationError();
    };
    window->onWindowShow = [weak] {
        if (auto self = weak.lock()) {
            self->refreshTokenIfNeeded();
            self->reloadIfPoliciesStale();
        }
    };
    window->onRetryRequested = [weak] {
        if (auto self = weak.lock()) self->retryUnreachablePage();
    };
    if (pending.updateAll) {
        window->runOnNextLoad(DevicePages::updateAllScript());
    } else if (pending.installAll) {
        window->runOnNextLoad(DevicePages::installAllScript());
    }
    startup::mark("page asked for");
    window->preload(*url);

    // A later setup, after the window became unusable, keeps the activity already begun.
    if (!activityToken) {
        activityToken = platform.application->beginActivity(activityOptions, std::string(activityReason));
    }
    // Its first poll comes within a few seconds, so that computers started together do not ask together.
    poller->start();

    platform.mainLoop->post([weak] {
        if (auto self = weak.lock()) self->presentAfterSetup();
    });
}

void TorvaneService::presentAfterSetup() {
    // Reads and clears together, so one request brings up the window for one setup only.
    bool requested = stateQueue->sync([](ServiceState& s) { return std::exchange(s._userRequestedTorvaneUI, false); });
    if (platform.application->isActive() || requested) {
        if (auto window = currentWindow()) window->show();
        deferredPresentationFromHeadlessLaunch = false;
    } else {
        // Started without the user looking (at login, say): the window waits for the first activation.
        deferredPresentationFromHeadlessLaunch = true;
    }
    stateQueue->sync([](ServiceState& s) { s._isSettingUp = false; });
}

void TorvaneService::onApplicationDidBecomeActive() {
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    platform.mainLoop->post([weak] {
        auto self = weak.lock();
        // Checked when the posted work runs, not when it was queued. If the application is no
        // longer active by then, the flag stays set and the next activation gets its chance.
        if (!self || !self->deferredPresentationFromHeadlessLaunch || !self->platform.application->isActive()) return;
        auto window = self->currentWindow();
        if (window && window->isAvailable() && !window->isWindowVisible()) window->show();
        self->deferredPresentationFromHeadlessLaunch = false;
    });
}

void TorvaneService::retryUnreachablePage() {
    if (auto window = currentWindow()) window->retryUnreachablePage();
}

void TorvaneService::reloadCurrentPage() {
    postToWindow([](BrowserWindowInterface& w) { w.reloadCurrent(); });
}

void TorvaneService::reloadIfPoliciesStale() {
    auto [last, shown] =
        stateQueue->sync([](ServiceState& s) { return std::pair(s._lastBadgeCount, s._pageBadgeCount); });
    // With the page loaded at count 2 and the latest poll at 3, the page reloads and 3 is
    // recorded, so showing the window again does nothing until the count moves. A count still
    // unknown on either side means no reload.
    if (!last || !shown || *last == *shown) return;
    if (windowReference().expired()) return;
    stateQueue->sync([](ServiceState& s) { s._pageBadgeCount = s._lastBadgeCount; });
    postToWindow([](BrowserWindowInterface& w) { w.reloadCurrent(); });
}

// Recovery

void TorvaneService::handleNavigationError() {
    auto current = stateQueue->sync([](ServiceState& s) { return s._currentToken; });
    auto token = configuration.readToken();
    // A token that differs from the stored one may explain the error, so the page is loaded with
    // it at once and the re-check count starts afresh.
    if (token && token != current) {
        stateQueue->sync([&](ServiceState& s) {
            s._currentToken = token;
            s._retryCount = 0;
        });
        auto url = deviceURL(DevicePages::defaultPage, std::nullopt);
        if (!url) return;
        postToWindow([target = *url](BrowserWindowInterface& w) { w.reload(target); });
        return;
    }
    // With maximumRechecks at 3, three errors in a row raise the count to 1, 2 and 3 and each
    // schedules a re-check. The fourth sets it back to 0 and schedules none, which ends the run; a
    // later error starts a new one.
    bool recheck = stateQueue->sync([](ServiceState& s) {
        if (s._retryCount < maximumRechecks) {
            ++s._retryCount;
            return true;
        }
        s._retryCount = 0;
        return false;
    });
    if (!recheck) return;
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    // The re-check reloads only if the token has changed by then; it does not repeat the failed
    // load itself.
    rechecks.after(recheckDelay, [weak] {
        if (auto self = weak.lock()) self->refreshTokenIfNeeded();
    });
}

void TorvaneService::connectivityRestored() {
    // Main thread. The poll is spread so that a whole site coming back online does not ask at once.
    poller->pollSoon();
    // One page load per window, at once: not the fleet-wide load the poll's spread is for.
    retryUnreachablePage();
}

void TorvaneService::refreshTokenIfNeeded() {
    auto token = configuration.readToken();
    // A failed read keeps the token in use.
    if (!token) return;
    // Without a window the new token is not stored either: once stored it would no longer count as
    // a change, and the reload would be missed. This can run off the main thread, hence the weak
    // reference.
    if (windowReference().expired()) return;
    // Comparing and storing in one block means that when two threads find the same new token, only
    // one goes on to reload.
    bool changed = stateQueue->sync([&](ServiceState& s) {
        if (token == s._currentToken) return false;
        s._currentToken = token;
        s._retryCount = 0;
        return true;
    });
    if (!changed) return;
    auto url = deviceURL(DevicePages::defaultPage, std::nullopt);
    if (!url) return;
    stateQueue->sync([](ServiceState& s) { s._pageBadgeCount = s._lastBadgeCount; });
    postToWindow([target = *url](BrowserWindowInterface& w) { w.reload(target); });
}

}  // namespace torvane
